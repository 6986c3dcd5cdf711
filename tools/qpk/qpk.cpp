// qpk's main: the options, then each file named (or met in a -r walk) in
// turn, compressed, restored, tested or listed.
#include "tools/qpk/qpk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "api/formats.h"
#include "core/io/files.h"
#include "core/io/tree_walk.h"
#include "core/run/checks.h"
#include "tools/qpk/compress.h"
#include "tools/qpk/identify.h"
#include "tools/qpk/restore.h"
#include "tools/qpk/run.h"

namespace qpk::tool {
namespace {

// One file named on the command line or met in a walk.
void act_on(Run& run, const std::string& name) {
  try {
    switch (run.o.action) {
      case Action::compress: compress_one(run, name); break;
      case Action::restore:
      case Action::test: restore_one(run, name); break;
      case Action::list: list_one(run, name); break;
      default: break;
    }
  } catch (const std::bad_alloc&) {
    // What qpk itself and the library's identify calls allocate: the flows
    // give their own lack of memory back as a status.
    report(run, name == "-" ? "stdin" : run.shown_dir + name, IoFailure::out_of_memory, 0);
  } catch (const std::system_error& e) {
    report(run, name == "-" ? "stdin" : run.shown_dir + name, IoFailure::read, e.code().value());
  }
}

// -r, over the core's walk (core/io/tree_walk.h), which never leaves the
// tree. Links (to directories or not), devices, FIFOs and sockets are
// passed over, and so are the files the run does not take: archives when
// compressing (gzip's habit), anything without the suffix otherwise; said
// under -v, the status unchanged.
class Walk final : public TreeVisitor {
 public:
  explicit Walk(Run& run) : run_(run) {}

  bool take(const std::string& name, const std::string& path, EntryKind kind) override {
    const Options& o = run_.o;
    if (kind == EntryKind::link) return passed_over(path, "is a symbolic link -- skipped");
    if (kind != EntryKind::regular) return passed_over(path, "is not a regular file -- skipped");
    const bool has_suffix = ends_with(name, o.suffix);
    if (o.action == Action::compress) {
      return has_suffix ? passed_over(path, "already has the " + o.suffix + " suffix -- unchanged") : true;
    }
    return has_suffix && name.size() != o.suffix.size();
  }
  void visit(const std::string& name, const std::string& dir_path) override {
    run_.shown_dir = dir_path;
    act_on(run_, name);
    run_.shown_dir.clear();
  }
  void failed(const std::string& path, int error_number) override { report(run_, path, IoFailure::read, error_number); }

 private:
  bool passed_over(const std::string& path, const std::string& why) {
    if (run_.o.verbosity >= 2) say(path, why);
    return false;
  }
  Run& run_;
};

// A name on the command line: under -r a directory is walked (a link
// named there is followed, as the user named it); anything else is done as
// without -r. home is the current directory at start, which each walk
// returns to. False when the run cannot go on.
bool act_on_argument(Run& run, const std::string& name, int home) {
  if (!run.o.recursive || name == "-") {
    act_on(run, name);
    return true;
  }
  const int top = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (top < 0) {
    act_on(run, name);  // not a directory, or not there: as without -r, which says why
    return true;
  }
  Walk walk(run);
  bool go_on = walk_tree(top, name.back() == '/' ? name : name + "/", walk);
  close(top);
  if (fchdir(home) != 0) {
    say(std::string("cannot return to the starting directory: ") + std::strerror(errno));
    run.status.error();
    go_on = false;
  }
  return go_on;
}

std::string version_text() {
  std::string formats;
  for (Format f : available_formats()) formats += std::string(" ") + format_name(f);
  return "qpk 0.1.0 (formats" + formats + "; trailer version " + std::to_string(kTrailerVersion) + ", XXH64)\n";
}

}  // namespace

int run_qpk(int argc, char** argv) {
  const ParsedOptions parsed = parse_options(argc, argv, std::getenv("QPK_OPTIONS"));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "qpk: %s\nTry 'qpk -h' for help.\n", parsed.error.c_str());
    return 1;
  }
  const Options& o = parsed.options;
  if (o.verbosity >= 1) {
    for (const std::string& warning : parsed.warnings) say(warning);
  }
  if (o.action == Action::help) {
    std::fputs(usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (o.action == Action::version) {
    std::fputs(version_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  install_signal_handlers();
  const bool bar = o.progress == ProgressChoice::on ||
                   (o.progress == ProgressChoice::automatic && o.verbosity >= 1 && isatty(STDERR_FILENO) != 0);
  Run run{o, {}, bar, false, 0, 0, 0, {}};
  int home = -1;
  if (o.recursive) {
#ifdef O_PATH
    home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (home < 0) {
      say(std::string("cannot open the current directory: ") + std::strerror(errno));
      return 1;
    }
  }
  for (const std::string& name : o.files) {
    if (!act_on_argument(run, name, home)) break;
  }
  if (home >= 0) close(home);
  if (o.action == Action::list) print_list_totals(run);
  if (std::fflush(stdout) != 0) run.status.error();
  return run.status.code();
}

}  // namespace qpk::tool
