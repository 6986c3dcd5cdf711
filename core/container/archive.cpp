/*
 * Writes and reads the archive header, and turns the name stored in it into a path to restore to.
 * The writer and reader walk the same field order, with the layout choosing which optional fields
 * exist, so a change to one must be made in the other. The path check is separate: reading a
 * header accepts any name bytes.
 */
#include "core/container/archive.h"

#include <cstdio>

#include "core/base/endian.h"

namespace qpk {
namespace {

// The low `bytes` bytes of v, lowest first.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  uint8_t b[8];
  store_le64(b, v);
  for (int i = 0; i < bytes; ++i) out.push_back(b[i]);
}

// The low `bytes` bytes of a little-endian field; the rest of v is 0.
bool get_le(ByteSource& src, uint64_t& v, int bytes, uint64_t& count) {
  uint8_t b[8] = {};
  size_t got = src.read(b, static_cast<size_t>(bytes));
  // Counted before the length check, so a truncated header still reports the bytes it consumed.
  count += got;
  if (got != static_cast<size_t>(bytes)) return false;
  v = load_le64(b);
  return true;
}

}  // namespace

// With dict16 and a 5-byte name the header takes 8 + 1 + 5 + 1 + 2 = 17 bytes.
std::vector<uint8_t> encode_header(const ArchiveHeader& header, HeaderLayout layout) {
  std::vector<uint8_t> out;
  put_le(out, header.input_length, 8);
  if (layout == HeaderLayout::mode_byte) out.push_back(header.mode);
  out.push_back(static_cast<uint8_t>(header.stored_name.size()));
  out.insert(out.end(), header.stored_name.begin(), header.stored_name.end());
  out.push_back(header.type_code);
  if (layout == HeaderLayout::dict32) put_le(out, header.dict_limit, 4);
  if (layout == HeaderLayout::dict16) put_le(out, header.dict_limit, 2);
  return out;
}

// Fields are stored as they arrive, so a failure can leave header partly filled; a field the
// layout lacks keeps the caller's value.
DecodeStatus read_header(ByteSource& src, HeaderLayout layout, ArchiveHeader& header, uint64_t& bytes_read) {
  const DecodeStatus truncated = decode_failure(DecodeError::truncated_header);
  bytes_read = 0;
  uint64_t v;
  if (!get_le(src, v, 8, bytes_read)) return truncated;
  header.input_length = v;
  if (layout == HeaderLayout::mode_byte) {
    if (!get_le(src, v, 1, bytes_read)) return truncated;
    header.mode = static_cast<uint8_t>(v);
  }
  if (!get_le(src, v, 1, bytes_read)) return truncated;
  // The length came from one byte, so this allocates at most 255 bytes.
  std::string name(static_cast<size_t>(v), '\0');
  size_t got = src.read(reinterpret_cast<uint8_t*>(name.data()), name.size());
  bytes_read += got;
  if (got != name.size()) return truncated;
  header.stored_name = std::move(name);
  if (!get_le(src, v, 1, bytes_read)) return truncated;
  header.type_code = static_cast<uint8_t>(v);
  if (layout == HeaderLayout::dict32 || layout == HeaderLayout::dict16) {
    if (!get_le(src, v, layout == HeaderLayout::dict32 ? 4 : 2, bytes_read)) return truncated;
    header.dict_limit = static_cast<uint32_t>(v);
  }
  return {};
}

RestoreTarget restore_target(std::string_view name) {
  RestoreTarget t;
  if (name.empty()) {
    t.error = DecodeError::empty_stored_name;
    return t;
  }
  // A trailing slash would leave the last component empty.
  if (name.find('\0') != std::string_view::npos || name.back() == '/') {
    t.error = DecodeError::unsafe_stored_name;
    return t;
  }
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Tested before the search for "..", because the last component alone becomes the path when the
  // name is moved.
  if (last == "." || last == "..") {
    t.error = DecodeError::unsafe_stored_name;
    return t;
  }
  bool outside = name.front() == '/';
  // Compares whole components: "a/../b" is moved to "b", while "a..b/c" stays as it is.
  for (size_t start = 0; !outside && start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") outside = true;
    start = end + 1;
  }
  t.moved = outside;
  t.path = std::string(outside ? last : name);
  return t;
}

}  // namespace qpk
