// Compressing: the input (a regular file, or standard input read whole,
// since the header needs the length before any byte is coded) passes
// through a hashing source into compress_archive; the trailer (length and
// XXH64 of what was read) follows the coded stream unless --no-check.
#include "tools/qpk/compress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "api/formats.h"
#include "core/base/printable_name.h"
#include "core/run/checks.h"
#include "core/run/flows.h"
#include "tools/qpk/checksum.h"
#include "tools/qpk/input.h"
#include "tools/qpk/output.h"
#include "tools/qpk/progress_bar.h"

namespace qpk::tool {
namespace {

// The name stored in an archive of this input: the argument as typed, as
// the four programs store it; its last component when the whole does not fit.
std::string stored_name_for(const Input& in) {
  if (in.is_stdin) return "stdin";
  if (in.name.size() <= 255 && restore_target(in.name).error == DecodeError::ok) return in.name;
  const size_t slash = in.name.rfind('/');
  return slash == std::string::npos ? in.name : in.name.substr(slash + 1);
}

// An archive no smaller than its input is said so under -v; and always
// when the coded stream alone outgrew the input by more than a tenth
// (random or compressed bytes), so that the fixed header, name and trailer
// of a small file do not make every such file a warning. A warning that
// leaves the exit status as it was: the archive is sound. overhead_bytes
// is the archive's part that is not the coded stream.
void note_expansion(const Run& run, const Input& in, uint64_t archive_bytes, uint64_t overhead_bytes) {
  if (run.o.verbosity == 0 || in.size == 0 || archive_bytes < in.size) return;
  const uint64_t coded_bytes = archive_bytes - overhead_bytes;
  const bool outgrew = coded_bytes > in.size && coded_bytes - in.size > in.size / 10;
  if (!outgrew && run.o.verbosity < 2) return;
  say(in.shown, "did not compress: " + std::to_string(in.size) + " -> " + std::to_string(archive_bytes) + " bytes (" +
                    percent(archive_bytes, in.size) + ")");
}

}  // namespace

void compress_one(Run& run, const std::string& name) {
  const Options& o = run.o;
  const ProgramConfig& config = api::require_config(*o.format);
  if (name != "-" && ends_with(name, o.suffix) && !o.force && !o.to_stdout && !o.output) {
    say(run.shown_dir + name, "already has the " + o.suffix + " suffix -- unchanged");
    run.status.warning();
    return;
  }
  // Refused before anything is read: standard input may be a terminal too.
  const bool to_stdout = o.to_stdout || (name == "-" && !o.output);
  if (to_stdout && isatty(STDOUT_FILENO) && !o.force) {
    say("refusing to write an archive to a terminal (use -f to force)");
    run.status.error();
    return;
  }
  Input in;
  if (!open_input(run, name, false, in)) return;
  const std::string stored = stored_name_for(in);
  if (stored.size() > 255 || restore_target(stored).error != DecodeError::ok) {
    return report(run, in.shown, cause_of(Refused::name_not_storable));
  }
  const std::string path = to_stdout ? std::string("stdout") : o.output ? *o.output : name + o.suffix;
  Output out(to_stdout);
  if (!to_stdout && !prepare_file(run, path, o.output ? OutputName::given : OutputName::made, in, out)) return;

  ProgressBar bar(run.bar_allowed, in.shown, in.size);
  NullConsole quiet;
  Progress progress;
  if (bar.enabled()) progress.print_to(bar);
  std::unique_ptr<ByteSource> source = in.source(in.size);
  HashingSource hashed(*source);
  if (o.check) hashed.blocks = std::make_unique<BlockHashes>(config.block_size);
  const CompressResult result =
      compress_archive(config, o.mode, stored, in.size, hashed, out.sink(), progress, quiet, o.threads);
  bar.clear();
  if (result.io == IoFailure::out_of_memory) return report(run, in.shown, cause_of(result));
  uint8_t extra;
  struct stat now;
  const bool rewritten = in.has_stat && (fstat(fileno(in.file), &now) != 0 || !same_contents_stamp(in.st, now));
  if (result.io != IoFailure::none || hashed.count != in.size || (!in.in_memory && source->read(&extra, 1) != 0) ||
      rewritten) {
    const int err = in.read_error(*source);
    if (!to_stdout) out.file.abandon();
    report(run, in.shown, IoFailure::read, err);
    return;
  }
  uint64_t archive_bytes = result.archive_bytes;
  if (o.check) {
    Trailer t{in.size, hashed.hash.digest()};
    t.format = *o.format;
    t.member_bytes = result.archive_bytes;
    const std::vector<uint64_t>& sums = hashed.blocks->finish();
    if (sums.size() == result.blocks.size()) {
      for (size_t b = 0; b < sums.size(); ++b) {
        t.blocks.push_back({result.blocks[b].bit, result.blocks[b].coder_state, sums[b]});
      }
    }
    const std::vector<uint8_t> trailer = encode_indexed_trailer(t);
    out.sink().write(trailer.data(), trailer.size());
    archive_bytes += trailer.size();
  }
  if (!finish_output(run, path, out)) return;
  if (o.verbosity >= 2) {
    const std::string shown_path = to_stdout ? path : run.shown_dir + path;
    std::fprintf(stderr, "%s: %" PRIu64 " -> %" PRIu64 " bytes (%s), format %s mode %d, %s\n",
                 printable_name(in.shown).c_str(), in.size, archive_bytes, percent(archive_bytes, in.size).c_str(),
                 config.format_name, o.mode, printable_name(shown_path).c_str());
  }
  ArchiveHeader header;
  header.stored_name = stored;
  const uint64_t header_bytes = encode_header(header, config.layout).size();
  note_expansion(run, in, archive_bytes, archive_bytes - result.archive_bytes + header_bytes);
  remove_input(run, in, out);
}

}  // namespace qpk::tool
