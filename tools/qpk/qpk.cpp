// qpk's main: the options, then each file named (or met in a -r walk) in
// turn, compressed, restored, tested or listed.
#include "tools/qpk/qpk.h"

#include <dirent.h>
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
#include "core/container/checks.h"
#include "core/io/files.h"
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

// -r. The walk holds each directory open, opened beneath its parent
// without following a link, and makes it the current directory while its
// files are done by their bare names: no path is looked up from the top
// again, so a directory swapped for a link while the walk runs leads
// nowhere outside the tree. Links (to directories or not), devices, FIFOs
// and sockets are passed over, and so are the files the run does not
// take: archives when compressing (gzip's habit), anything without the
// suffix otherwise; said under -v, the status unchanged. The entries are
// read before any is acted on, so the walk never meets its own outputs.
// dir_fd is the directory; shown is its path for messages, ending in '/'.
// False when the run cannot go on (the current directory is lost).
bool walk_directory(Run& run, int dir_fd, const std::string& shown) {
  std::vector<std::string> names;
  const int list_fd = dup(dir_fd);  // closedir closes it
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!dir) {
    say(shown, std::strerror(errno));
    if (list_fd >= 0) close(list_fd);
    run.status.error();
    return true;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    say(shown, std::strerror(read_error));
    run.status.error();
    return true;
  }
  std::sort(names.begin(), names.end());
  const Options& o = run.o;
  const bool compressing = o.action == Action::compress;
  auto passed_over = [&](const std::string& path, const std::string& why) {
    if (o.verbosity >= 2) say(path, why);
  };
  for (const std::string& name : names) {
    const std::string path = shown + name;
    struct stat st{};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      say(path, std::strerror(errno));
      run.status.error();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      if (sub < 0) {
        // ELOOP or ENOTDIR: it became a link or a file since fstatat saw it.
        say(path, std::strerror(errno));
        run.status.error();
        continue;
      }
      const bool go_on = walk_directory(run, sub, path + "/");
      close(sub);
      if (!go_on) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      passed_over(path, "is a symbolic link -- skipped");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      passed_over(path, "is not a regular file -- skipped");
      continue;
    }
    const bool has_suffix = ends_with(name, o.suffix);
    if (compressing && has_suffix) {
      passed_over(path, "already has the " + o.suffix + " suffix -- unchanged");
      continue;
    }
    if (!compressing && (!has_suffix || name.size() == o.suffix.size())) continue;
    if (fchdir(dir_fd) != 0) {
      say(shown, std::strerror(errno));
      run.status.error();
      return false;
    }
    run.shown_dir = shown;
    act_on(run, name);
    run.shown_dir.clear();
  }
  return true;
}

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
  bool go_on = walk_directory(run, top, name.back() == '/' ? name : name + "/");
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
