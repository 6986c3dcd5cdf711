// Outputs that appear under their name only when complete.
//
// An output is written to a temporary file in its target's
// directory and given the target's name on commit(), so a failed run leaves
// an existing file of that name as it was. Where the kernel and file system
// allow it the temporary file is unnamed (O_TMPFILE): a new name is linked
// straight to it, so that not even SIGKILL leaves anything. Replacing an
// existing file needs a name for the rename; the finished file takes a
// hidden .qpk-<hex> name only between two system calls (linkat, renameat),
// and where no unnamed file is possible that hidden file is what a signal
// handler removes. Every step after the target's directory has been opened
// works on that directory's descriptor: the name is looked up once, and what
// is found there is decided from fstat on the descriptor that was opened.
//
// Three ways to reach the target:
//   - create_beneath: a name that came from an archive, resolved beneath a
//     directory one component at a time with O_NOFOLLOW. A directory
//     component that is a symbolic link is refused (link_in_path); a final
//     component that is a link is replaced, never written through; a FIFO or
//     device there is refused (not_regular), or replaced when the policy
//     says so, never opened.
//   - create_following: the user's own argument, followed as the shell's '>'
//     follows it, with the kernel's rule for links in sticky world-writable
//     directories (such as /tmp): a link there that belongs neither to this
//     user nor to the directory's owner is not followed (EACCES), so a link
//     planted by another user cannot redirect the output. A link to a
//     regular file has that file replaced (the link stays a link); a device,
//     FIFO or /proc/self/fd path is written in place.
//   - create_named: a name the program made itself (FILE.qpk): its directory
//     part is followed, its final component never; a link there is replaced
//     as an entry of its own.
// A special file that is written in place (a device or FIFO entry) is opened
// once, without blocking; a FIFO that no process reads is refused
// (no_reader) instead of hanging the run.
//
// Races. With replace_existing off, commit gives the name with a call that
// fails when the name exists by then (linkat, or renameat2 with
// RENAME_NOREPLACE, or link and unlink), so two runs that make the same
// name never overwrite each other: the second one's commit is refused
// (exists) and its output goes.
//
// Permissions and owners. The caller passes what the output comes from
// (OutputAccess); the output gets its rwx bits, never set-user-ID,
// set-group-ID or sticky, and a file it replaces keeps no wider mode than it
// had. It takes the source's group where this user may set it, and as root
// its owner too; where the group cannot be kept the group and other bits are
// cleared, so the output is never readable by someone who could not read
// its source. The temporary file is 0600 until commit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/io/file_streams.h"
#include "core/io/input_file.h"

namespace qpk {

// Why create_beneath or create_following failed.
enum class OutputRefusal : uint8_t {
  none,
  system_error,    // error() holds the errno
  link_in_path,    // a directory component is a symbolic link: link_path()
  no_reader,       // the target is a FIFO that no process reads
  same_as_stdout,  // the target is the file standard output writes to
  not_regular,     // a FIFO or device stands at a name that may not open one
  exists,          // the name was taken when commit came, and is kept
};

// What a create does with what it finds at the name.
enum class SpecialTarget : uint8_t {
  write_in_place,  // a device or FIFO is written itself
  refuse,          // not_regular
  replace,         // replaced by the regular file, as a link would be
};
struct OutputPolicy {
  bool replace_existing = true;  // false: commit refuses (exists) if the name is taken
  SpecialTarget special = SpecialTarget::write_in_place;
  bool sync = false;  // commit syncs the file and its directory entry
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandons the output unless committed

  // relative is resolved beneath the directory base_dir_fd (AT_FDCWD for the
  // current directory). Empty and "." components are skipped; the caller has
  // refused ".." and absolute names. False with refusal() set on failure;
  // nothing has then been created.
  bool create_beneath(int base_dir_fd, std::string_view relative, const OutputAccess& access,
                      const OutputPolicy& policy = {.special = SpecialTarget::refuse});
  // path is followed as the shell's '>' follows it (see the file comment).
  // A target that is the same file as standard output is refused, but for a
  // character device that keeps nothing (/dev/null).
  bool create_following(const std::string& path, const OutputAccess& access, const OutputPolicy& policy = {});
  // path's directory part is followed; its last component is not.
  bool create_named(const std::string& path, const OutputAccess& access, const OutputPolicy& policy);

  // Access and modification times the output gets at commit, before it has
  // its name (a file written in place keeps its own).
  void keep_times(const struct timespec times[2]) {
    times_[0] = times[0];
    times_[1] = times[1];
    has_times_ = true;
  }

  // Makes the next create use a named temporary file even where an unnamed
  // one is possible, so that the signal handling of that path can be tested.
  void avoid_unnamed_temporary() { avoid_unnamed_ = true; }

  FileSink& sink() { return *sink_; }
  // Flushes, sets the mode and gives the file its name; false with error()
  // set on failure (nothing is then left but the old file, if any).
  bool commit();
  void abandon();

  OutputRefusal refusal() const { return refusal_; }
  int error() const { return error_; }
  // The directory component found to be a link, as a path relative to the
  // base (link_in_path).
  const std::string& link_path() const { return link_path_; }
  bool in_place() const { return in_place_; }
  // After a commit with policy.sync: whether the directory entry is known to
  // be on disk too (the file's own data always is, or commit failed).
  bool durable() const { return durable_; }
  // After a commit as root: false when the source's owner could not be given.
  bool owner_kept() const { return owner_kept_; }
  uint64_t bytes_written() const;

 private:
  bool refuse(OutputRefusal why, int error_number);
  bool open_at(int dir_fd, const std::string& leaf, const OutputAccess& access, const OutputPolicy& policy,
               bool check_stdout);
  bool give_name();
  void keep_access(int fd);
  bool open_in_place(int fd);
  bool open_temporary();

  int dir_fd_ = -1;        // the target's directory, owned
  std::string leaf_;       // the target's name in that directory
  std::string temp_name_;  // named temporary file in dir_fd_, if one is used
  int temp_slot_ = -1;     // where the signal handler knows of temp_name_
  std::FILE* file_ = nullptr;
  FileSink* sink_ = nullptr;
  bool in_place_ = false;       // writing to a special file itself
  bool unnamed_ = false;        // file_ is an O_TMPFILE file
  bool target_exists_ = false;  // a file, link or other entry is replaced
  bool avoid_unnamed_ = false;
  bool durable_ = false;
  bool owner_kept_ = true;
  bool has_times_ = false;
  struct timespec times_[2]{};
  unsigned final_mode_ = 0600;
  OutputAccess access_;
  OutputPolicy policy_;
  OutputRefusal refusal_ = OutputRefusal::none;
  int error_ = 0;
  std::string link_path_;
};

}  // namespace qpk
