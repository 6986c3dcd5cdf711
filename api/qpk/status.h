// DecodeStatus: how a restore ends. Decoders and header readers return one;
// they never print and never exit. Only the front end (or a library caller)
// turns it into text.
#pragma once

#include <cstdint>
#include <string>

#include "qpk/export.h"

namespace qpk {

enum class DecodeError : uint8_t {
  ok,
  truncated_header,  // the archive ends inside its header
  bad_type_code,     // TypeCode outside this format's table
  bad_dict_limit,    // dict_limit that no mode (or profile) of this format writes
  bad_mode,          // format 0.01 mode byte outside 1 to 4
  empty_stored_name,
  unsafe_stored_name,         // holds a 0 byte, ends in '/', or names '.' or '..'
  length_too_large,           // input_length larger than the coded stream can fill
  phrase_index_out_of_range,  // names a phrase the context does not hold
  copy_past_block_end,        // a phrase copy would pass the end of the block
  bad_literal,                // a literal-only code word that decoded as a phrase
  stream_ended_early,         // the coded stream ran out before the block was full
};

struct DecodeStatus {
  DecodeError error = DecodeError::ok;
  uint64_t block = 0;     // 0-based block number where it happened
  uint64_t position = 0;  // position within that block

  bool ok() const { return error == DecodeError::ok; }
};

// A short lower-case phrase such as "phrase index out of range".
QPK_API const char* describe(DecodeError error);

// Whether the error was found in the coded stream (the header was sound).
QPK_API bool stream_error(DecodeError error);

// describe(), with the block and position for errors of the coded stream:
// "phrase index out of range (block 0, position 7)".
QPK_API std::string status_text(const DecodeStatus& status);

}  // namespace qpk
