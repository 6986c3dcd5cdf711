// qpk's seam over the core's file layer (core/io/files.h): outputs that appear
// under their name only when complete, from an unnamed temporary file where
// the system allows it, with the source's permission bits; names from an
// archive resolved beneath the current directory without following links;
// the user's own names followed as the shell's '>' follows them.
//
// What qpk adds: the look at what already stands at a name before anything
// is written (gzip's "already exists; not overwritten", and never writing
// over the input), and the source's times on the finished output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/io/files.h"

namespace qpk::tool {

// What stands at a name now. from_archive: every directory on the way is
// opened without following links, and a final link is not followed either
// (it would be replaced); otherwise the name is followed as the system does.
struct Existing {
  bool exists = false;
  bool is_directory = false;
  bool is_regular = false;  // a regular file, or a link that a restore would replace
  dev_t dev = 0;
  ino_t ino = 0;
};
Existing existing_at(const std::string& path, bool from_archive);

// How the output is to look when it is in place.
struct OutputMode {
  unsigned mode_bits = 0666;  // rwx bits, at most the source's
  bool has_times = false;
  struct timespec times[2]{};  // access and modification times to give it
};

class SafeOutput final : public ByteSink {
 public:
  // False with error_text() set when the file cannot be created; nothing is
  // then made.
  bool create(const std::string& path, bool from_archive, const OutputMode& mode);
  void write(const uint8_t* data, size_t n) override { file_.sink().write(data, n); }
  bool commit();  // false with error_text() set; the output is then gone
  void abandon() { file_.abandon(); }
  const std::string& error_text() const { return error_; }

 private:
  OutputFile file_;
  std::string path_;
  bool from_archive_ = false;
  OutputMode mode_;
  std::string error_;
};

}  // namespace qpk::tool
