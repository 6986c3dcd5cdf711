// In-memory compress and restore through the same flows the programs use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run/flows.h"
#include "core/run/progress_lines.h"

namespace qpk::test {

inline std::vector<uint8_t> compress_memory(const ProgramConfig& config, int mode, const std::string& name,
                                            const std::vector<uint8_t>& data) {
  SpanSource input(data);
  VectorSink output;
  Progress progress;
  NullConsole console;
  compress_archive(config, mode, name, data.size(), input, output, progress, console);
  return output.bytes;
}

struct CompressWithLines {
  std::vector<uint8_t> archive;
  std::string lines;  // the console text, without the speeds
};

// Compresses on the given number of threads with the progress lines on.
// Speeds vary from run to run, so the lines keep only what must not.
inline CompressWithLines compress_with_lines(const ProgramConfig& config, int mode, const std::string& name,
                                             const std::vector<uint8_t>& data, unsigned threads) {
  SpanSource input(data);
  VectorSink output;
  StringConsole console;
  Progress progress;
  ProgressLines lines(console, true, name, std::chrono::steady_clock::now());
  progress.print_to(lines);
  compress_archive(config, mode, name, data.size(), input, output, progress, console, threads);
  std::string text = console.out_text;
  size_t kb;
  while ((kb = text.find("KB/s")) != std::string::npos) {
    const size_t start = text.rfind(' ', kb);
    text.erase(start, kb + 4 - start);
  }
  return {output.bytes, text};
}

class VectorRestoreOutput final : public RestoreOutput {
 public:
  ByteSink* open(const RestoreTarget& t) override {
    target = t;
    opened = true;
    return &sink;
  }
  RestoreTarget target;
  bool opened = false;
  VectorSink sink;
};

struct MemoryRestore {
  RestoreResult result;
  bool opened = false;  // the restore got as far as asking for its output
  std::vector<uint8_t> bytes;
};

inline MemoryRestore restore_memory(const ProgramConfig& config, const std::vector<uint8_t>& archive) {
  SpanSource input(archive);
  VectorRestoreOutput output;
  Progress progress;
  NullConsole console;
  MemoryRestore r;
  r.result = restore_archive(config, input, archive.size(), output, progress, console);
  r.opened = output.opened;
  r.bytes = std::move(output.sink.bytes);
  return r;
}

// The corpus directory, shared/corpus beside the repository.
inline std::string corpus_dir() {
#ifdef QPK_CORPUS_DIR
  return QPK_CORPUS_DIR;
#else
  return "../shared/corpus";
#endif
}

}  // namespace qpk::test
