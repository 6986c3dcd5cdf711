// The direction of the tree's #include "..." lines. The layers below are the
// one place it is written: a file may include its own folder and any folder
// of a lower layer, never one of its own layer (those stay apart) or above.
// Every source file has to have a place, so a new folder is placed here
// before it can include anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qpk {
namespace {

namespace fs = std::filesystem;

// A part is a folder ("core/base/") or a file ("api/qpk.h"). A '*' stands for
// one folder name or the end of one ("format*/"), and each folder it matches
// is a part of its own: format05/ and format04/ may not include each other.
// The parts of a layer that is one whole include each other freely.
struct Layer {
  const char* what;
  std::vector<std::string_view> parts;
  bool whole = false;
};

// Lowest first.
const std::vector<Layer>& layers() {
  static const std::vector<Layer> list = {
      // Installed as they are, so they include only each other; the build's
      // forced header comes before everything.
      {"the public headers", {"api/qpk/", "api/qpk.h", "cmake/"}, true},
      {"byte order, statuses, table memory, printable names", {"core/base/"}},
      {"bit streams and the code-word coder", {"core/bits/"}},
      {"file types and filters, the archive header", {"core/analysis/", "core/container/"}},
      {"the contract between the core and a format", {"core/seam/"}},
      {"the compressing and the restoring side", {"core/compress/", "core/restore/"}},
      // Above the coders, which work on memory alone.
      {"the file system and the writer thread", {"core/io/"}},
      {"the flows from a source to an archive and back", {"core/run/"}},
      {"the library", {"api/"}},
      // The front ends: the formats' command line beside the tools, so that
      // neither the library nor a tool reaches it.
      {"the command line, the tools, the web page", {"core/cli/", "tools/*/", "web/"}},
      {"each format's coder and program", {"format*/"}},
      {"what the tests and the fuzz targets share", {"tests/support/"}},
      {"the tests, fuzz targets, benchmarks and examples", {"tests/", "fuzz/", "bench/", "examples/"}},
  };
  return list;
}

// Headers the build writes, under the name they are included by: placed
// where they belong.
struct Generated {
  std::string_view include, stands_for;
};
constexpr Generated kGenerated[] = {
    {"qpk/version.h", "api/qpk/version.h"},
    {"qpk_format_list.h", "core/seam/qpk_format_list.h"},
};
// Headers from outside the tree that are included with quotes.
constexpr std::string_view kOutside[] = {"xxhash.h"};

// Where a path of the tree stands: its layer and the part it belongs to
// ("format05/" for "format*/").
struct Place {
  size_t layer = 0;
  std::string part;
  friend bool operator==(const Place&, const Place&) = default;
};

// The part's match for path, if any.
std::optional<std::string> match(std::string_view part, std::string_view path) {
  const size_t star = part.find('*');
  if (star == std::string_view::npos) {
    const bool folder = part.ends_with('/');
    if (folder ? path.starts_with(part) : path == part) return std::string(part);
    return std::nullopt;
  }
  if (!path.starts_with(part.substr(0, star))) return std::nullopt;
  const size_t slash = path.find('/', star);
  if (slash == std::string_view::npos || part.substr(star + 1) != "/") return std::nullopt;
  return std::string(path.substr(0, slash + 1));
}

// The longest part that matches wins: tests/support/ before tests/.
std::optional<Place> place_of(std::string_view path) {
  std::optional<Place> best;
  size_t best_length = 0;
  for (size_t layer = 0; layer < layers().size(); ++layer) {
    for (std::string_view part : layers()[layer].parts) {
      const auto found = match(part, path);
      if (found && part.size() > best_length) {
        best = Place{layer, layers()[layer].whole ? std::string(layers()[layer].what) : *found};
        best_length = part.size();
      }
    }
  }
  return best;
}

enum class Verdict { ok, upward, sideways, unplaced };

Verdict judge(std::string_view from, std::string_view to) {
  const auto a = place_of(from), b = place_of(to);
  if (!a || !b) return Verdict::unplaced;
  if (*a == *b || b->layer < a->layer) return Verdict::ok;
  return b->layer == a->layer ? Verdict::sideways : Verdict::upward;
}

struct Report {
  std::vector<std::string> against;     // "from -> to (why)"
  std::vector<std::string> unplaced;    // files no layer holds
  std::vector<std::string> unresolved;  // "from -> include" that names nothing
};

bool is_source(const fs::path& path) {
  static const std::string_view kinds[] = {".h", ".hpp", ".c", ".cc", ".cpp"};
  const std::string ext = path.extension().string();
  return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
}

// Build trees (wherever they are configured), version control and installed
// packages are not the tree's sources.
bool skipped_folder(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.starts_with('.') || name == "node_modules" || fs::exists(dir / "CMakeCache.txt");
}

// The include as the compiler finds it: beside the file, then from the
// root and from api/ (the include folders the core and the library add).
std::optional<std::string> resolve(const fs::path& root, const std::string& from, const std::string& include) {
  const fs::path beside = fs::path(from).parent_path() / include;
  for (const fs::path& candidate : {beside, fs::path(include), fs::path("api") / include}) {
    if (fs::is_regular_file(root / candidate)) return candidate.lexically_normal().generic_string();
  }
  for (const Generated& g : kGenerated) {
    if (include == g.include) return std::string(g.stands_for);
  }
  return std::nullopt;
}

// The name of an #include "..." line, or nothing for any other line.
std::optional<std::string> quoted_include(std::string_view line) {
  const auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  const auto take = [&](std::string_view word) {
    skip_blanks();
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  if (!take("#") || !take("include") || !take("\"")) return std::nullopt;
  const size_t end = line.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(line.substr(0, end));
}

Report scan(const fs::path& root) {
  Report report;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_folder(it->path())) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && is_source(it->path())) {
      files.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& from : files) {
    if (!place_of(from)) {
      report.unplaced.push_back(from);
      continue;
    }
    std::ifstream in(root / from);
    std::string line;
    while (std::getline(in, line)) {
      const auto found = quoted_include(line);
      if (!found) continue;
      const std::string& include = *found;
      if (std::find(std::begin(kOutside), std::end(kOutside), include) != std::end(kOutside)) continue;
      const auto to = resolve(root, from, include);
      if (!to) {
        report.unresolved.push_back(from + " -> " + include);
        continue;
      }
      const Verdict v = judge(from, *to);
      if (v == Verdict::upward) report.against.push_back(from + " -> " + *to + " (a higher layer)");
      if (v == Verdict::sideways) report.against.push_back(from + " -> " + *to + " (a folder of its own layer)");
      if (v == Verdict::unplaced) report.unplaced.push_back(*to);
    }
  }
  return report;
}

std::string lines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& s : list) text += "  " + s + "\n";
  return text;
}

TEST(Layers, TheTreeIncludesOnlyDownward) {
  const Report r = scan(QPK_SOURCE_DIR);
  EXPECT_TRUE(r.against.empty()) << "includes against the direction:\n" << lines(r.against);
  EXPECT_TRUE(r.unplaced.empty()) << "files no layer holds (place their folder in layers()):\n" << lines(r.unplaced);
  EXPECT_TRUE(r.unresolved.empty()) << "includes that name no file of the tree:\n" << lines(r.unresolved);
}

TEST(Layers, EachPartHasOnePlace) {
  std::vector<std::string> seen;
  for (const Layer& layer : layers()) {
    for (std::string_view part : layer.parts) seen.emplace_back(part);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The edges the tree once had against the direction, and their neighbours
// that are fine.
TEST(Layers, JudgesEdges) {
  struct Case {
    const char* from;
    const char* to;
    Verdict verdict;
  };
  const Case cases[] = {
      {"core/base/status.h", "api/qpk/status.h", Verdict::ok},
      {"api/qpk.h", "api/qpk/export.h", Verdict::ok},
      {"core/base/status.h", "api/formats.h", Verdict::upward},
      {"api/formats.h", "core/cli/program.h", Verdict::upward},
      {"api/formats.h", "core/run/flows.h", Verdict::ok},
      {"tools/qpk/progress_bar.h", "core/cli/program.h", Verdict::sideways},
      {"tools/qpk/qpk.cpp", "tools/qpkinfo/main.cpp", Verdict::sideways},
      {"tools/qpk/qpk.cpp", "tools/qpk/options.h", Verdict::ok},
      {"core/container/archive.h", "core/io/files.h", Verdict::upward},
      {"core/container/archive.h", "core/analysis/profile.h", Verdict::sideways},
      {"core/compress/scheduler.cpp", "core/io/block_writer.h", Verdict::upward},
      {"api/identify.cpp", "core/io/input_file.h", Verdict::ok},
      {"core/container/checks.h", "core/seam/program_config.h", Verdict::upward},
      {"core/compress/scheduler.cpp", "core/restore/indexed_blocks.h", Verdict::sideways},
      {"core/seam/coder.h", "core/compress/trace.h", Verdict::upward},
      {"core/seam/coder.h", "core/seam/blocks.h", Verdict::ok},
      {"format05/coder.cpp", "format04/coder.h", Verdict::sideways},
      {"format05/main.cpp", "core/cli/program.h", Verdict::ok},
      {"fuzz/differential_target.cpp", "tests/format05/golden_test.cpp", Verdict::sideways},
      {"tests/hostile/hostile_test.cpp", "tests/support/fuzz_targets.h", Verdict::ok},
      {"tests/support/memory_run.h", "tests/hostile/programs.h", Verdict::upward},
      {"tests/faults/faults_test.cpp", "tests/hostile/programs.h", Verdict::ok},
      {"core/newfolder/a.h", "core/base/endian.h", Verdict::unplaced},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.from, c.to), c.verdict) << c.from << " -> " << c.to;
  }
}

// A tree of a few files with one edge against the direction, one through a
// name beside the file, one generated header and a build tree that must
// not be read.
TEST(Layers, ScanFindsWhatATreeIncludes) {
  const fs::path root = fs::temp_directory_path() / ("qpk_layers_" + std::to_string(getpid()));
  fs::remove_all(root);
  const auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  write("core/base/a.h", "#include \"core/bits/b.h\"\n#include <vector>\n// #include \"core/run/x.h\"\n");
  write("core/bits/b.h", "  #  include \"core/base/a.h\"\n");
  write("api/qpk.h", "#include \"qpk/version.h\"\n");
  write("api/c.cpp", "#include \"qpk.h\"\n#include \"core/cli/p.h\"\n");
  write("core/cli/p.h", "#include \"core/seam/gone.h\"\n");
  write("misc/m.cpp", "\n");
  write("build-x/CMakeCache.txt", "");
  write("build-x/core/base/z.h", "#include \"tests/t.h\"\n");
  const Report r = scan(root);
  fs::remove_all(root);
  EXPECT_EQ(r.against, (std::vector<std::string>{"api/c.cpp -> core/cli/p.h (a higher layer)",
                                                 "core/base/a.h -> core/bits/b.h (a higher layer)"}));
  EXPECT_EQ(r.unplaced, (std::vector<std::string>{"misc/m.cpp"}));
  EXPECT_EQ(r.unresolved, (std::vector<std::string>{"core/cli/p.h -> core/seam/gone.h"}));
}

}  // namespace
}  // namespace qpk
