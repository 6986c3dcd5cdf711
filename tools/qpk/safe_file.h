// The file layer of qpk: output files that appear under their name only when
// complete, on directory descriptors, and names from an archive resolved
// beneath the current directory without following links.
//
// An output is written to an unnamed file (O_TMPFILE) in its target's
// directory and linked in on commit, so even a killed run leaves nothing;
// where the file system has no O_TMPFILE, to a named temporary file beside
// the target that a caught signal removes. Its permissions start at owner
// only and end as the source's (never wider); the owner's group and times
// follow the source where the system allows.
//
// Names typed by the user are theirs: the directories on their way are
// followed as the system does. A name that came from an archive is opened
// one component at a time from the current directory with O_NOFOLLOW, so a
// link planted in the tree cannot carry the output elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bitstream.h"

namespace qpk::tool {

// Where a name lands: a directory descriptor and the last component.
struct Place {
  int dir_fd = -1;   // AT_FDCWD or an owned descriptor
  std::string leaf;  // never empty, never "." or ".."
  int error = 0;     // errno when it could not be resolved
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  Place(Place&& other) noexcept;
  Place& operator=(Place&& other) noexcept;
  ~Place();
};

// from_archive: the name came from a stored name (already brought inside
// the current directory); every directory component is then opened without
// following links.
Place resolve_place(const std::string& path, bool from_archive);

// What stands at a place now, without following a final link.
struct Existing {
  bool exists = false;
  bool is_directory = false;
  bool is_regular = false;
  bool is_link = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
Existing existing_at(const Place& place);

// How the output is to look when it is in place.
struct OutputMode {
  mode_t mode = 0666;     // permission bits (the umask applies when has_source is false)
  bool has_source = false;
  struct stat source{};   // owner, group and times to copy
};

class SafeOutput final : public ByteSink {
 public:
  SafeOutput() = default;
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;
  ~SafeOutput() override;  // abandons unless committed

  // Creates the unnamed or temporary file for place (taken over). A target
  // that exists and is not a regular file nor a directory (a device such
  // as /dev/null) is written in place when allow_special. False with error().
  bool create(Place place, const OutputMode& mode, bool allow_special);
  void write(const uint8_t* data, size_t n) override;
  // Puts the file under its name; replaces an existing file only when
  // overwrite (exists_error() tells the refusal apart). False with error().
  bool commit(bool overwrite);
  void abandon();
  int error() const { return error_; }
  bool refused_existing() const { return refused_existing_; }
  uint64_t bytes_written() const { return written_; }

 private:
  bool flush();

  Place place_;
  OutputMode mode_;
  int fd_ = -1;
  bool unnamed_ = false;   // O_TMPFILE
  bool in_place_ = false;  // a special file written directly
  std::string temp_;       // the named temporary file, when not unnamed
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  int error_ = 0;
  bool refused_existing_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file being written
// (a signal ignored at start stays ignored), and lets a file size limit fail
// a write instead of killing the process.
void install_cleanup_handlers();

}  // namespace qpk::tool
