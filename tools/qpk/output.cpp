/*
 * Looks after an output around the writing of its data: its attributes, its creation, its commit
 * and the removal of the input under --rm. prepare_file comes first, the data then goes through
 * Output::sink(), and finish_output flushes or commits it. remove_input must come last, because it
 * asks the output file whether it is durable and has kept its owner. Problems go to the user at
 * once and into run.status.
 */
#include "tools/qpk/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qpk::tool {
namespace {

// Shared by the early look and the lost race at the commit, so the user reads the same message for
// both.
constexpr const char* kExists = "already exists; not overwritten (use -f to overwrite)";

}  // namespace

OutputMode mode_from(const Input& in) {
  OutputMode m;
  if (in.has_stat) {
    m.access = access_of(in.st);
    m.has_times = true;
    m.times[0] = in.st.st_atim;
    m.times[1] = in.st.st_mtim;
  } else {
    m.access = access_of_new_file();
  }
  return m;
}

bool prepare_file(Run& run, const std::string& path, OutputName kind, const Input& in, Output& out) {
  const Existing e = existing_at(path, kind);
  // Compares device and inode, not names, so another path to the same file is caught too. It comes
  // first because -f must not get past it.
  if (e.exists && in.has_stat && e.dev == in.st.st_dev && e.ino == in.st.st_ino) {
    say(run.shown_dir + path, "is the input itself; not overwritten");
    run.status.error();
    return false;
  }
  if (e.is_special && kind == OutputName::from_archive && !run.o.force) {
    // A name from an archive never leads into a FIFO or device.
    say(run.shown_dir + path, "is a FIFO or a device, not a regular file; nothing restored (use -f to replace it)");
    run.status.error();
    return false;
  }
  // A FIFO or device named by the user is not replaced, so -o /dev/null needs no -f.
  const bool replaced = e.is_regular || (e.is_special && kind != OutputName::given);
  if (e.exists && replaced && !run.o.force) {
    say(run.shown_dir + path, kExists);
    run.status.warning();
    return false;
  }
  if (!out.file.create(path, kind, mode_from(in), run.o.force, run.o.remove_input && !in.is_stdin)) {
    report(run, run.shown_dir + path, out.file.cause());
    return false;
  }
  return true;
}

bool finish_output(Run& run, const std::string& path, Output& out) {
  if (out.to_stdout()) {
    if (std::fflush(stdout) != 0 || out.stdout_error()) {
      // The sink's own error comes first: errno may have changed since the write that failed.
      report(run, "stdout", IoFailure::write, out.stdout_error() ? out.stdout_error() : errno);
      return false;
    }
    return true;
  }
  if (!out.file.commit()) {
    if (out.file.lost_race()) {
      say(run.shown_dir + path, kExists);
      run.status.warning();
      return false;
    }
    report(run, run.shown_dir + path, out.file.cause());
    return false;
  }
  return true;
}

void remove_input(Run& run, const Input& in, const Output& out) {
  if (in.is_stdin || !run.o.remove_input) return;
  const auto keep = [&](const std::string& why) {
    say(in.shown, "not removed: " + why);
    run.status.error();
  };
  if (out.to_stdout()) {
    // A pipe's reader may not have kept anything yet.
    if (run.o.verbosity >= 1) say(in.shown, "not removed: the output went to standard output");
    return;
  }
  if (!out.file.durable()) return keep("its output could not be synced to disk");
  if (!out.file.owner_kept()) return keep("its output could not be given the input's owner");
  struct stat now, at_name;
  // fstat asks about the open file, not the name, so in.file must still be open here.
  if (!in.has_stat || !in.file || fstat(fileno(in.file), &now) != 0 || !same_contents_stamp(in.st, now)) {
    return keep("it changed while it was being read");
  }
  // lstat does not follow links: a name that has become a link to the same file does not match,
  // and stays.
  if (lstat(in.name.c_str(), &at_name) != 0 || at_name.st_dev != in.st.st_dev || at_name.st_ino != in.st.st_ino) {
    return keep("its name now leads to another file");
  }
  if (unlink(in.name.c_str()) != 0) {
    say(in.shown, std::string("not removed: ") + std::strerror(errno));
    run.status.warning();
  }
}

}  // namespace qpk::tool
