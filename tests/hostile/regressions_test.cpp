// Inputs the fuzzers once broke the programs with, kept under
// regressions/<target>/ (restore05, round_trip01, ...) and replayed through
// the same target bodies; a target whose format this build lacks is skipped.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/run/flows.h"
#include "core/seam/formats.h"
#include "tests/hostile/programs.h"
#include "tests/support/fuzz_targets.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

TEST(Regressions, EverySavedFindingIsHandled) {
  const fs::path dir = QPK_REGRESSION_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& format : built_formats()) {
    for (const char* kind : {"restore", "round_trip"}) {
      const fs::path sub = dir / (std::string(kind) + format.tag);
      if (!fs::is_directory(sub)) continue;
      for (const auto& entry : fs::directory_iterator(sub)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = test::slurp(entry.path());
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // A broken promise aborts the whole test program, naming the file.
        std::fprintf(stderr, "replaying %s\n", entry.path().string().c_str());
        if (std::string(kind) == "restore") {
          fuzz::restore_one(*format.config, data, bytes.size());
        } else {
          fuzz::round_trip_one(*format.config, data, bytes.size());
        }
        ++replayed;
      }
    }
  }
  std::printf("[ hostile  ] %d saved findings replayed\n", replayed);
}

}  // namespace
}  // namespace qpk
