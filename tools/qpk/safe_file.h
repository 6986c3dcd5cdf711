// qpk's seam over the core's file layer (core/io/files.h): outputs that appear
// under their name only when complete, from an unnamed temporary file where
// the system allows it, with the source's permission bits, group and (as
// root) owner; names from an archive resolved beneath the current directory
// without following links; and no link ever followed at a name qpk writes.
//
// What qpk adds: the look at what already stands at a name before anything
// is written (gzip's "already exists; not overwritten", and never writing
// over the input), the same refusal made race-free when the name is given
// (without -f the finished file never replaces what appeared meanwhile), and
// the source's times on the finished output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/io/files.h"
#include "core/run/messages.h"

namespace qpk::tool {

// Where an output name comes from.
enum class OutputName : uint8_t {
  made,          // made by qpk from an input's name (FILE.qpk, FILE): its last
                 // component is never followed and never opened
  given,         // -o NAME: the same, but a device or FIFO there is written in place
  from_archive,  // -N: beneath the current directory, no link followed on the way
};

// What stands at a name now, its last component not followed.
struct Existing {
  bool exists = false;
  bool is_directory = false;
  bool is_regular = false;  // a regular file, or a link, which a run would replace
  bool is_special = false;  // a device, FIFO or socket
  dev_t dev = 0;
  ino_t ino = 0;
};
Existing existing_at(const std::string& path, OutputName kind);

// How the output is to look when it is in place.
struct OutputMode {
  OutputAccess access;  // rwx bits, group and owner, at most the source's
  bool has_times = false;
  struct timespec times[2]{};  // access and modification times to give it
};

class SafeOutput final : public ByteSink {
 public:
  // False with cause() set when the file cannot be created; nothing is
  // then made. force: an existing entry is replaced (never written through);
  // without it, one that appears before commit is kept. sync: commit puts the
  // data and the name on disk before it returns.
  bool create(const std::string& path, OutputName kind, const OutputMode& mode, bool force, bool sync);
  void write(const uint8_t* data, size_t n) override { file_.sink().write(data, n); }
  // False with cause() set; the output is then gone. lost_race(): the
  // name was taken by another file meanwhile, which stays.
  bool commit();
  void abandon() { file_.abandon(); }
  bool lost_race() const { return file_.refusal() == OutputRefusal::exists; }
  bool durable() const { return file_.durable(); }
  bool owner_kept() const { return file_.owner_kept(); }
  // Why create or commit failed, for core/run/messages.h.
  const Cause& cause() const { return cause_; }

 private:
  OutputFile file_;
  Cause cause_;
};

}  // namespace qpk::tool
