/*
 * Reads and writes whole files through C streams, keeping failures as errno values. For output,
 * create() chooses between writing in place and a temporary file and makes the sink; the caller
 * writes through that, and commit() gathers errors from sink, flush, close and rename. Whatever
 * was not committed is cleaned up by abandon(), which the destructor calls. The temporary path is
 * also copied to a process-wide buffer, so that the signal handler can delete the file without
 * reaching the OutputFile.
 */
#include "core/files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace qpk {
namespace {

// The one process-wide datum: the temporary file a signal must remove.
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};

void on_signal(int sig) {
  if (g_temp_live.load()) std::remove(g_temp_path);
  // Restoring the default action and raising again ends the process by the signal itself, so its
  // parent sees that cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void track_temp(const std::string& path) {
  // The terminator must fit too, so 4095 bytes is the longest path tracked; a longer one is still
  // removed by commit() or abandon().
  if (path.size() < sizeof g_temp_path) {
    std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
    g_temp_live.store(true);
  }
}

void untrack_temp() { g_temp_live.store(false); }

}  // namespace

std::string system_error_text(int error_number) { return std::strerror(error_number); }

size_t FileSource::read(uint8_t* data, size_t n) {
  size_t got = std::fread(data, 1, n, file_);
  // A short count alone may just be the end of the file; ferror tells the two apart.
  if (got < n && std::ferror(file_) && !error_) error_ = errno ? errno : EIO;
  return got;
}

void FileSink::write(const uint8_t* data, size_t n) {
  // After the first failure later data is dropped, and commit() finds the error here.
  if (error_) return;
  if (std::fwrite(data, 1, n, file_) != n) error_ = errno ? errno : EIO;
}

InputFile::~InputFile() {
  if (file) std::fclose(file);
}

void open_input(const std::string& path, InputFile& input) {
  errno = 0;
  input.file = std::fopen(path.c_str(), "rb");
  if (!input.file) {
    input.error = errno ? errno : ENOENT;
    return;
  }
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) {
    input.error = ec.value();
    return;
  }
  if (!std::filesystem::is_regular_file(status)) {
    input.not_regular = true;
    input.is_directory = std::filesystem::is_directory(status);
    return;
  }
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    input.error = ec.value();
    return;
  }
  input.length = size;
}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::create(const std::string& target) {
  target_ = target;
  std::error_code ec;
  auto status = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) {
      error_ = EISDIR;
      return false;
    }
    if (!std::filesystem::is_regular_file(status)) in_place_ = true;
  }
  if (in_place_) {
    errno = 0;
    file_ = std::fopen(target.c_str(), "wb");
    if (!file_) {
      error_ = errno ? errno : EIO;
      return false;
    }
  } else {
    std::string dir;
    size_t slash = target.rfind('/');
    // Keeps the slash: "out/a" gives "out/", and a bare "a" leaves dir empty, the current
    // directory. Staying beside the target keeps the rename within one file system.
    if (slash != std::string::npos) dir = target.substr(0, slash + 1);
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
    for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".qpk-%016llx", static_cast<unsigned long long>(gen()));
      temp_ = dir + suffix;
      errno = 0;
      // The "x" makes fopen fail on an existing name instead of truncating it; only that failure
      // is worth another random name.
      file_ = std::fopen(temp_.c_str(), "wbx");
      if (!file_ && errno != EEXIST) break;
    }
    if (!file_) {
      error_ = errno ? errno : EIO;
      temp_.clear();
      return false;
    }
    track_temp(temp_);
  }
  sink_ = new FileSink(file_);
  return true;
}

uint64_t OutputFile::bytes_written() const {
  if (!file_) return 0;
  long long pos = std::ftell(file_);
  return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

bool OutputFile::commit() {
  if (!file_) return false;
  if (sink_->error()) error_ = sink_->error();
  errno = 0;
  if (std::fflush(file_) != 0 && !error_) error_ = errno ? errno : EIO;
  errno = 0;
  // Closed before the rename, since closing can still report a failed write.
  if (std::fclose(file_) != 0 && !error_) error_ = errno ? errno : EIO;
  file_ = nullptr;
  delete sink_;
  sink_ = nullptr;
  if (!error_ && !in_place_) {
    errno = 0;
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) error_ = errno ? errno : EIO;
  }
  if (error_) {
    if (!in_place_ && !temp_.empty()) std::remove(temp_.c_str());
    untrack_temp();
    temp_.clear();
    return false;
  }
  untrack_temp();
  // An empty temp_ leaves the destructor's abandon() nothing to remove.
  temp_.clear();
  return true;
}

void OutputFile::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  delete sink_;
  sink_ = nullptr;
  if (!temp_.empty()) {
    std::remove(temp_.c_str());
    untrack_temp();
    temp_.clear();
  }
}

void install_signal_handlers() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifdef SIGHUP
  std::signal(SIGHUP, on_signal);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace qpk
