// The archive header and the stored file name.
//
// All fields are little-endian; there is no magic number and no format
// number. Layouts:
//   0.05:       input_length u64, name length u8, name, TypeCode u8, dict_limit u32
//   0.04, 0.03: input_length u64, name length u8, name, TypeCode u8, dict_limit u16
//   0.01:       input_length u64, mode u8, name length u8, name, TypeCode u8
// The coded stream follows at once and runs to the end of the archive.
//
// input_length holds the true 64-bit length (files of 2^31 bytes and more
// are stored as they are, not sign-extended from 32 bits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/printable_name.h"  // for everything that prints a stored name
#include "core/base/status.h"
#include "core/bits/bitstream.h"

namespace qpk {

enum class HeaderLayout : uint8_t {
  dict32,     // format 0.05
  dict16,     // formats 0.04 and 0.03
  mode_byte,  // format 0.01
};

struct ArchiveHeader {
  uint64_t input_length = 0;
  uint8_t mode = 0;         // format 0.01 only
  std::string stored_name;  // 0 to 255 bytes, as typed when compressing
  uint8_t type_code = 0;
  uint32_t dict_limit = 0;  // formats 0.05 to 0.03; 0.01 derives it from mode
};

// The header's bytes in archive order.
std::vector<uint8_t> encode_header(const ArchiveHeader& header, HeaderLayout layout);

// Reads the header from the front of src. bytes_read is the header's size.
// Checks only that the archive holds the whole header; field ranges belong to
// the format (see the front end).
DecodeStatus read_header(ByteSource& src, HeaderLayout layout, ArchiveHeader& header, uint64_t& bytes_read);

// Where a stored name is restored. Names come from outside: nothing may be
// written outside the current directory. An absolute name or one with a
// ".." component is brought in under its last component (moved = true); a
// name that cannot be a file name is refused.
struct RestoreTarget {
  DecodeError error = DecodeError::ok;
  std::string path;
  bool moved = false;
};
RestoreTarget restore_target(std::string_view stored_name);

}  // namespace qpk
