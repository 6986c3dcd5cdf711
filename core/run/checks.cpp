#include "core/run/checks.h"

namespace qpk {

bool dict_limit_valid(const ProgramConfig& config, uint32_t dict_limit, uint8_t type_code) {
  if (config.pdf_jpeg_dict_256 && (type_code == TypePdf || type_code == TypeJpeg) && dict_limit == 256) {
    return true;
  }
  for (int mode = 1; mode <= config.max_mode; ++mode) {
    if (dict_limit == dict_limit_for_mode(mode)) return true;
  }
  return false;
}

// Every code word costs at least one bit and makes at most one byte more
// than the code word before it in its context, so n bits of coded stream
// restore at most n * (n + 3) / 2 bytes. A stored length above that cannot
// come from a sound archive; refusing it early spares allocating and
// writing a large file of garbage.
bool length_possible(uint64_t input_length, uint64_t coded_bytes) {
  if (coded_bytes >= (1ull << 28)) return true;
  uint64_t bits = coded_bytes * 8;
  return input_length <= bits * (bits + 3) / 2;
}

// Left uninitialised: every byte is written before it is read, and the pages
// of a block buffer larger than the file would otherwise all become resident.
// A large buffer is filled from front to back, so huge pages spare most of

}  // namespace qpk
