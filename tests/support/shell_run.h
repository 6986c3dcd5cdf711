// Running the programs as a user's shell does, and reading what they leave:
// a command line run in a directory with its output captured, and the small
// file helpers the program tests share.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qpk::test {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The word for a shell command line.
inline std::string sh(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command line in dir, standard input from /dev/null unless the
// line redirects it. The output is captured in files of this process's own,
// outside dir, since dir may be one that must stay as it is (the corpus).
inline Outcome run_in(const std::filesystem::path& dir, const std::string& command) {
  namespace fs = std::filesystem;
  const std::string stem = "qpk-test-" + std::to_string(::getpid());
  const fs::path out = fs::temp_directory_path() / (stem + ".out"), err = fs::temp_directory_path() / (stem + ".err");
  const std::string cmd = "cd " + sh(dir.string()) + " && ( " + command + " ) >" + sh(out.string()) + " 2>" +
                          sh(err.string()) + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

}  // namespace qpk::test
