/*
 * Draws a one-line progress bar on standard error and wipes it again. update() records the bytes
 * done under the lock and redraws when enough time has passed; clear(), also run by the
 * destructor, erases the line.
 */
#include "tools/qpk/progress_bar.h"

#include <cstdio>

#include "core/base/printable_name.h"

namespace qpk::tool {

std::string human_bytes(double bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Steps of 1000, not 1024: 1500000 gives "1.5 MB" and 123456 gives "123 KB".
  while (bytes >= 1000.0 && unit < 4) {
    bytes /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 100.0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// last_draw_ starts at start_, so a run shorter than 100 ms draws nothing.
ProgressBar::ProgressBar(bool enabled, std::string label, uint64_t total)
    : enabled_(enabled), label_(std::move(label)), total_(total), start_(Clock::now()), last_draw_(start_) {}

void ProgressBar::update(uint64_t done) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (done <= done_ || total_ == 0) return;  // a restore's length comes with its first line
  // The cap keeps share at 1 or less; beyond it kWidth - filled would turn negative and total_ -
  // done_ would wrap.
  done_ = done > total_ ? total_ : done;
  const Clock::time_point now = Clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double share = static_cast<double>(done_) / static_cast<double>(total_);
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
  constexpr int kWidth = 24;
  const int filled = static_cast<int>(share * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  char left[32] = "";
  if (rate > 0) {
    // Adding 0.5 rounds to whole seconds: 900 bytes at 10 a second show as "1:30 left".
    const long long secs = static_cast<long long>(static_cast<double>(total_ - done_) / rate + 0.5);
    std::snprintf(left, sizeof left, "%lld:%02lld left", secs / 60, secs % 60);
  }
  // A name may hold bytes that drive the terminal: shown escaped, as everywhere.
  const std::string label = printable_name(label_.size() > 30 ? "..." + label_.substr(label_.size() - 27) : label_);
  std::fprintf(stderr, "\r%s %3d%% [%s] %s/s %s\033[K", label.c_str(), static_cast<int>(share * 100), bar.c_str(),
               human_bytes(rate).c_str(), left);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  // Lets a later update() draw the line anew.
  drawn_ = false;
}

}  // namespace qpk::tool
