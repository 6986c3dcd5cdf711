// Inputs opened without blocking, and what an output made from one takes
// from it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qpk {

// What an output takes from its source.
struct OutputAccess {
  unsigned mode_bits = 0600;  // rwx bits
  bool has_owner = false;     // owner and group below are the source's
  uid_t owner = 0;
  gid_t group = 0;
};
// 0666 less the umask: a new file's bits when the source has none.
OutputAccess access_of_new_file();
OutputAccess access_of(const struct stat& source);

// A file opened for reading with O_NONBLOCK, so that a FIFO without a writer
// or a device cannot hang the open; the descriptor is made blocking again
// once fstat has said what it is.
struct InputFile {
  std::FILE* file = nullptr;
  struct stat opened {};     // fstat of the descriptor right after opening
  uint64_t length = 0;       // opened.st_size for a regular file, else 0
  int error = 0;             // errno when it could not be opened
  bool not_regular = false;  // a directory, device, FIFO or socket
  bool is_directory = false;
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  // What an output made from this file gets: the file's own bits, owner and
  // group for a regular file; 0666 less the umask otherwise (a pipe has no
  // bits or owner of note).
  OutputAccess access() const;
};
// Opens path; a directory is refused (error EISDIR), any other file type is
// opened and marked not_regular for the caller to decide.
void open_input(const std::string& path, InputFile& input);
// False when the regular file's size, modification or change time now
// differs from when it was opened: it was written to while it was read.
bool input_unchanged(const InputFile& input);
// Opens the FIFO that input was opened on anew, waiting for a writer: one
// opened without waiting reads as ended until a writer comes. False with
// input.error set.
bool reopen_waiting(const std::string& path, InputFile& input);
bool same_contents_stamp(const struct stat& then, const struct stat& now);

}  // namespace qpk
