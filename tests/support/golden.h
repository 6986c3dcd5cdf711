// What every format's golden tests ask of an exact archive: its coded stream
// apart from its header, and a restore that gives the file back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memory_run.h"

namespace qpk::test {

// The coded stream: what follows a header of header_bytes.
inline std::vector<uint8_t> archive_body(const std::vector<uint8_t>& archive, size_t header_bytes) {
  return std::vector<uint8_t>(archive.begin() + static_cast<long>(header_bytes), archive.end());
}

// The archive restores data exactly, under the name path when one is given.
inline void expect_restores(const ProgramConfig& config, const std::vector<uint8_t>& archive,
                            const std::vector<uint8_t>& data, const std::string& path = "") {
  auto restored = restore_memory(config, archive);
  ASSERT_TRUE(restored.result.ok()) << describe(restored.result.status.error) << " at "
                                    << restored.result.status.position;
  EXPECT_TRUE(restored.bytes == data);
  if (!path.empty()) {
    EXPECT_EQ(restored.result.target.path, path);
  }
}

}  // namespace qpk::test
