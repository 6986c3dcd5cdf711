// Running the real programs in scratch directories, for the hostile and
// fault tests: the program path of each format, shell quoting, and a
// snapshot of a directory tree to prove what a run did not touch.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "core/seam/formats.h"
#include "tests/support/emulator.h"
#include "tests/support/program_path.h"

namespace qpk::test {

namespace fs = std::filesystem;

// 'text' for the shell, whatever text holds (but a 0 byte).
inline std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

inline void spit(const fs::path& p, const std::vector<uint8_t>& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
}

struct Outcome {
  int status;
  std::string out, err;
};

// A fresh directory under the system's temporary directory, removed at the
// end. Its subdirectory io/ takes the captured output of runs.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / ("qpk-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "io");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& root() const { return root_; }

  // Runs program with args (already quoted as needed) in cwd; prefix runs
  // in the same shell first (such as "ulimit -f 1; "); input is stdin (an
  // empty input leaves stdin to the prefix, such as "cat a | ").
  Outcome run(const fs::path& cwd, const std::string& program, const std::string& args, const std::string& prefix = "",
              const std::string& input = "/dev/null") const {
    const fs::path out = root_ / "io" / "out", err = root_ / "io" / "err";
    const std::string cmd = "cd " + quoted(cwd.string()) + " && " + prefix + program_command(quoted(program)) + " " +
                            args + " >" + quoted(out.string()) + " 2>" + quoted(err.string()) +
                            (input.empty() ? "" : " <" + input);
    const int raw = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

 private:
  fs::path root_;
};

// describe(entry) for every entry under dir that it describes (an entry
// gone while the walk ran has no description), keyed by its path relative to
// dir; skip names a subtree left out.
template <class Describe>
std::map<std::string, std::string> snapshot_by(const fs::path& dir, const fs::path& skip, Describe describe) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (std::optional<std::string> d = describe(*it)) entries[it->path().lexically_relative(dir).string()] = *d;
  }
  return entries;
}

// Every entry under dir with its content (files), its target (links) or
// "<dir>".
inline std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip = {}) {
  return snapshot_by(dir, skip, [](const fs::directory_entry& e) -> std::optional<std::string> {
    if (e.is_symlink()) return "-> " + fs::read_symlink(e.path()).string();
    if (e.is_directory()) return "<dir>";
    return slurp(e.path());
  });
}

// Names of the entries directly in dir, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The name of a row run for every format: qpk05_label.
template <class Row>
std::string format_row_name(const ::testing::TestParamInfo<std::tuple<BuiltFormat, Row>>& info) {
  return std::string("qpk") + std::get<0>(info.param).tag + "_" + std::get<1>(info.param).label;
}

}  // namespace qpk::test
