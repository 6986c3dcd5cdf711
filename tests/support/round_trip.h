// Round-trip checks shared by the format tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memory_run.h"

namespace qpk::test {

// Compresses and restores in memory and requires the very bytes back.
inline void expect_round_trip(const ProgramConfig& config, const std::string& name, const std::vector<uint8_t>& data,
                              int mode) {
  auto archive = compress_memory(config, mode, name, data);
  auto restored = restore_memory(config, archive);
  ASSERT_TRUE(restored.result.ok()) << name << " mode " << mode << ": " << describe(restored.result.status.error)
                                    << " at block " << restored.result.status.block << " position "
                                    << restored.result.status.position;
  ASSERT_EQ(restored.bytes.size(), data.size()) << name;
  ASSERT_TRUE(restored.bytes == data) << name << " mode " << mode;
  // Every byte but a final one that carries no bits is consumed.
  EXPECT_GE(restored.result.archive_bytes + 1, archive.size()) << name;
  EXPECT_LE(restored.result.archive_bytes, archive.size()) << name;
}

// Every file of the corpus, in a fixed order.
inline std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(corpus_dir())) {
    if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qpk::test
