// Writes the seed inputs of every fuzz target: small sound archives for the
// restoring targets and the matching inputs for the round-trip targets, one
// per TypeCode, body kind and a few sizes and modes.
//
//   make_seeds DIR   creates DIR/restore05/..., DIR/round_trip05/... and so on.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/flows.h"
#include "core/seam/formats.h"
#include "tests/support/fuzz_samples.h"
#include "tests/support/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;
using qpk::fuzz::Body;

// The entries in seeds() fill these fields by position, so their order matters. The label becomes
// the file name in each output directory and must be unique, or a later seed overwrites an earlier
// one.
struct Seed {
  std::string label;
  std::string name;
  int mode;
  uint16_t small_block;  // 0: the format's own block size
  std::vector<uint8_t> file;
};

std::vector<Seed> seeds() {
  // The fixed seed gives the same list on each call, which main relies on when it asks again for
  // every format. All bodies share this generator in turn, so a new entry is best added at the
  // end: one in the middle can change the bytes of those after it.
  std::mt19937 gen(20240601);
  std::vector<Seed> list;
  list.push_back({"empty", "e.txt", 1, 0, {}});
  list.push_back({"three", "t", 2, 0, {'a', 'b', 'c'}});
  list.push_back({"four", "four", 1, 0, {'a', 'a', 'a', 'a'}});
  list.push_back({"text", "notes.txt", 1, 0, qpk::fuzz::body(Body::text, 2000, gen)});
  list.push_back({"text_mode4", "notes.txt", 4, 0, qpk::fuzz::body(Body::text, 2000, gen)});
  list.push_back({"restarts", "long.txt", 1, 0, qpk::fuzz::body(Body::text, 24000, gen)});
  list.push_back({"runs", "runs", 1, 0, qpk::fuzz::body(Body::runs, 3000, gen)});
  list.push_back({"noise", "noise", 3, 0, qpk::fuzz::body(Body::noise, 1500, gen)});
  list.push_back({"records", "r.iso", 2, 0, qpk::fuzz::body(Body::records, 2500, gen)});
  list.push_back({"x86", "p.exe", 1, 0, qpk::fuzz::body(Body::x86, 3000, gen)});
  list.push_back({"blocks", "blocks.txt", 1, 100, qpk::fuzz::body(Body::mixed, 1200, gen)});
  // Blocks of 37 do not divide 900 bytes evenly: 24 full blocks cover 888 and a short one of 12 is
  // left.
  list.push_back({"blocks_exe", "b.dll", 2, 37, qpk::fuzz::body(Body::x86, 900, gen)});
  // The signature comes first and the name has no extension, so only the contents can hint at the
  // type; the extension loop below does the reverse.
  for (const auto& sig : qpk::fuzz::signatures()) {
    std::vector<uint8_t> file = sig.bytes;
    auto rest = qpk::fuzz::body(Body::mixed, 1500, gen);
    file.insert(file.end(), rest.begin(), rest.end());
    list.push_back({std::string("sig_") + sig.what, "f", 1, 0, file});
  }
  for (const char* ext : {"log", "dic", "txt", "iso", "wav", "doc", "pps", "mp3", "png"}) {
    list.push_back({std::string("ext_") + ext, std::string("f.") + ext, 1, 0, qpk::fuzz::body(Body::mixed, 1500, gen)});
  }
  return list;
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The round-trip target's input for a seed (see round_trip_one).
std::vector<uint8_t> round_trip_input(const Seed& s, int max_mode) {
  std::vector<uint8_t> in;
  // For "blocks_exe" (mode 2, blocks of 37, name "b.dll") the header is 0x81, 0x85, 0x25, 0x00:
  // mode less one plus the small-block bit, the name length plus 0x80, then the block size, low
  // byte first.
  in.push_back(static_cast<uint8_t>((s.mode - 1) % max_mode | (s.small_block ? 0x80 : 0)));
  // The length shares its byte with the top bit, so a name must stay under 128 characters.
  in.push_back(static_cast<uint8_t>(0x80 | s.name.size()));
  // Written even when 0, so that the name starts at offset 4 in every input.
  in.push_back(static_cast<uint8_t>(s.small_block));
  in.push_back(static_cast<uint8_t>(s.small_block >> 8));
  for (char c : s.name) in.push_back(static_cast<uint8_t>(c));
  in.insert(in.end(), s.file.begin(), s.file.end());
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 1;
  }
  const fs::path dir = argv[1];
  for (const auto& format : qpk::built_formats()) {
    const fs::path restore_dir = dir / (std::string("restore") + format.tag);
    const fs::path trip_dir = dir / (std::string("round_trip") + format.tag);
    // The differential target reads its input as the round trip does.
    const fs::path model_dir = dir / (std::string("differential") + format.tag);
    // Directories that already exist are left as they are, so a second run refreshes the seeds in
    // place.
    fs::create_directories(restore_dir);
    fs::create_directories(trip_dir);
    fs::create_directories(model_dir);
    for (const Seed& s : seeds()) {
      // A copy per seed, so a small block size reaches neither the next seed nor the format's
      // shared config.
      qpk::ProgramConfig config = *format.config;
      if (s.small_block) config.block_size = s.small_block;
      write(trip_dir / s.label, round_trip_input(s, config.max_mode));
      write(model_dir / s.label, round_trip_input(s, config.max_mode));
      // Restoring seeds must be archives of the format as it is.
      if (s.small_block) continue;
      qpk::SpanSource input(s.file);
      qpk::VectorSink archive;
      qpk::Progress progress;
      qpk::NullConsole console;
      // The mode is passed as it stands, 1 to 4 in this list, whereas round_trip_input wraps it by
      // max_mode.
      qpk::compress_archive(config, s.mode, s.name, s.file.size(), input, archive, progress, console);
      write(restore_dir / (s.label + ".qpk"), archive.bytes);
    }
  }
  return 0;
}
