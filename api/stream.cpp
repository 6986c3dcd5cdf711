// The runs beneath every library call (api/streams.h), and the C++ calls
// over buffers and streams.
//
// A restore verifies the trailer whenever the archive ends in one: a
// damaged coded stream that still decodes cleanly gives other bytes with no
// notice from the decoder, and the trailer's length and XXH64 are what
// catch it.
#include <algorithm>
#include <istream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>

#include "api/formats.h"
#include "api/streams.h"
#include "core/run/checks.h"

namespace qpk {
namespace api {
namespace {

// Hashes what passes on to the caller's sink (a stream's trailer is known
// only at its end, so every restore hashes).
class HashingSink final : public ByteSink {
 public:
  explicit HashingSink(ByteSink& inner) : inner_(inner) {}
  void write(const uint8_t* data, size_t n) override {
    hash.update(data, n);
    inner_.write(data, n);
  }
  Xxh64 hash;

 private:
  ByteSink& inner_;
};

// Hashes what it hands out, when the archive is to have a trailer: the
// whole, and each block on its own for the trailer's index, as qpk does.
class HashingSource final : public ByteSource {
 public:
  HashingSource(ByteSource& inner, bool active, uint64_t block_bytes)
      : blocks(block_bytes), inner_(inner), active_(active) {}
  size_t read(uint8_t* data, size_t n) override {
    const size_t got = inner_.read(data, n);
    if (active_) {
      hash.update(data, got);
      blocks.update(data, got);
    }
    return got;
  }
  Xxh64 hash;
  BlockHashes blocks;

 private:
  ByteSource& inner_;
  const bool active_;
};

// Keeps the last kKept bytes that passed, and counts them, so that a
// stream's trailer (which begins where the coded stream ends) is known once
// the stream has been read to its end.
class TailSource final : public ByteSource {
 public:
  // The largest trailer a stream's restore looks at: an index of 60,000
  // blocks, 6 TB of input in blocks of 100 MB.
  static constexpr size_t kKept = size_t{1} << 20;
  explicit TailSource(ByteSource& inner) : inner_(inner) {}
  size_t read(uint8_t* data, size_t n) override {
    const size_t got = inner_.read(data, n);
    count += got;
    tail.insert(tail.end(), data, data + got);
    if (tail.size() > 2 * kKept) tail.erase(tail.begin(), tail.end() - kKept);
    return got;
  }
  void drain() {
    uint8_t scratch[4096];
    while (read(scratch, sizeof scratch) != 0) {
    }
  }
  // The bytes after the first `from` of the stream, when they are still kept.
  std::optional<std::span<const uint8_t>> after(uint64_t from) const {
    if (from > count || count - from > tail.size()) return std::nullopt;
    return std::span<const uint8_t>(tail.data() + (tail.size() - (count - from)), count - from);
  }
  std::vector<uint8_t> tail;
  uint64_t count = 0;

 private:
  ByteSource& inner_;
};

class NullSink final : public ByteSink {
 public:
  void write(const uint8_t*, size_t) override {}
};

class SinkOutput final : public RestoreOutput {
 public:
  explicit SinkOutput(ByteSink& sink) : sink_(sink) {}
  ByteSink* open(const RestoreTarget&) override { return &sink_; }

 private:
  ByteSink& sink_;
};

// The options' progress callback as the core's progress lines.
class ProgressCall final : public ProgressPrinter {
 public:
  explicit ProgressCall(const Options& options) : call_(options.progress) {}
  void begin(uint64_t input_length, std::string) override { total_ = input_length; }
  void line(uint64_t bytes_done, uint64_t) override {
    if (bytes_done < total_) call_(bytes_done, total_);
  }
  void end() const { call_(total_, total_); }

 private:
  const std::function<void(uint64_t, uint64_t)>& call_;
  uint64_t total_ = 0;
};

std::string format_list(const std::vector<Format>& formats) {
  std::string names;
  for (Format f : formats) names += (names.empty() ? "" : " and ") + std::string(format_name(f));
  return names;
}

class VectorOutput final : public FoundOutput {
 public:
  ByteSink& sink() override { return vector; }
  bool restart() override {
    vector.bytes.clear();
    return true;
  }
  VectorSink vector;
};

ReadFunction istream_reader(std::istream& in) {
  return [&in](uint8_t* data, size_t n) -> size_t {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
    if (in.bad()) throw std::ios_base::failure("qpk: reading the input stream failed");
    return static_cast<size_t>(in.gcount());
  };
}

WriteFunction ostream_writer(std::ostream& out) {
  return [&out](const uint8_t* data, size_t n) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
  };
}

}  // namespace

SplitArchive split_trailer(std::span<const uint8_t> archive) {
  SplitArchive split{decode_trailer(archive.data(), archive.size()), archive};
  if (split.trailer) {
    split.coded = archive.first(archive.size() - split.trailer->trailer_bytes());
  } else if (archive.size() >= kTrailerFooterBytes &&
             std::equal(archive.end() - 4, archive.end(), reinterpret_cast<const uint8_t*>("QPKE"))) {
    // A trailer's footer ends the archive, but what it closes is no sound
    // trailer: damaged, it vouches for nothing, and the restore fails
    // rather than pass over it.
    Trailer damaged;
    damaged.version = 0;
    split.trailer = damaged;
    const uint32_t length = load_le32(archive.data() + archive.size() - kTrailerFooterBytes);
    if (length <= archive.size()) split.coded = archive.first(archive.size() - length);
  }
  return split;
}

std::vector<uint8_t> read_whole(ByteSource& in) {
  std::vector<uint8_t> bytes;
  size_t got = 0;
  do {
    const size_t at = bytes.size();
    bytes.resize(at + (at < 65536 ? 65536 : at));
    got = in.read(bytes.data() + at, bytes.size() - at);
    bytes.resize(at + got);
  } while (got != 0);
  return bytes;
}

void RunGuard::rethrow(uint64_t read_bytes, uint64_t length) const {
  if (error) std::rethrow_exception(error);
  switch (what()) {
    case RunFailure::none: return;
    case RunFailure::read: throw std::ios_base::failure("qpk: reading the input failed");
    case RunFailure::read_short:
      throw std::ios_base::failure("qpk: the input ended after " + std::to_string(read_bytes) + " of the " +
                                   std::to_string(length) + " bytes it was to have");
    case RunFailure::write: throw std::ios_base::failure("qpk: writing the output failed");
    case RunFailure::dst_full: throw std::ios_base::failure("qpk: the output buffer is too small");
  }
}

size_t GuardedSource::read(uint8_t* data, size_t n) {
  if (guard_.stopped()) return 0;
  try {
    const size_t got = inner_.read(data, n);
    count += got;
    return got;
  } catch (...) {
    if (guard_.fail(RunFailure::read)) guard_.error = std::current_exception();
    return 0;
  }
}

size_t FunctionSource::read(uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t got = read_(data + done, n - done);
    if (got == 0) break;
    // A function that claims more than it was given room for has written
    // past the buffer already; what it says cannot be trusted.
    if (got > n - done) throw std::ios_base::failure("qpk: a read function returned more bytes than asked for");
    done += got;
  }
  return done;
}

void FunctionSink::write(const uint8_t* data, size_t n) {
  if (guard_.stopped() || n == 0) return;
  try {
    if (!write_(data, n)) guard_.fail(RunFailure::write);
  } catch (...) {
    if (guard_.fail(RunFailure::write)) guard_.error = std::current_exception();
  }
}

void BufferSink::write(const uint8_t* data, size_t n) {
  if (guard_.stopped()) return;
  if (n > capacity_ - size) {
    guard_.fail(RunFailure::dst_full);
    return;
  }
  if (n) std::copy(data, data + n, dst_ + size);
  size += n;
}

uint64_t compress_run(Format format, int mode, std::string_view stored_name, uint64_t length, ByteSource& in,
                      ByteSink& out, const Options& options, RunGuard& guard) {
  const ProgramConfig& config = require_config(format);
  if (mode < 1 || mode > config.max_mode) {
    throw std::invalid_argument("qpk: format " + std::string(config.format_name) + " has modes 1 to " +
                                std::to_string(config.max_mode) + ", not " + std::to_string(mode));
  }
  if (stored_name.size() > 255) throw std::invalid_argument("qpk: a stored name holds at most 255 bytes");
  // An archive whose name every restore refuses would be of no use.
  const RestoreTarget target = restore_target(stored_name);
  if (target.error != DecodeError::ok) throw std::invalid_argument(std::string("qpk: ") + describe(target.error));
  if (options.with_checksum && !kHaveXxh64) {
    throw std::invalid_argument("qpk: this library was built without XXH64, so it writes no trailer");
  }
  GuardedSource guarded(in, guard);
  HashingSource hashed(guarded, options.with_checksum, config.block_size);
  Progress progress;
  ProgressCall call(options);
  if (options.progress) progress.print_to(call);
  NullConsole console;
  const CompressResult result =
      compress_archive(config, mode, stored_name, length, hashed, out, progress, console, options.threads);
  if (result.io == IoFailure::read && !guard.stopped()) guard.fail(RunFailure::read_short);
  // Coding threads that ran out of memory say so in the status; the
  // library's callers are promised std::bad_alloc.
  if (result.io == IoFailure::out_of_memory && !guard.stopped()) throw std::bad_alloc();
  if (guard.stopped()) return 0;
  uint64_t archive_bytes = result.archive_bytes;
  if (options.with_checksum) {
    // qpk's own trailer, byte for byte: the format, and where each block
    // begins so that a restore can run the blocks side by side.
    Trailer t{length, hashed.hash.digest()};
    t.format = format;
    t.member_bytes = result.archive_bytes;
    const std::vector<uint64_t>& sums = hashed.blocks.finish();
    if (sums.size() == result.blocks.size()) {
      for (size_t b = 0; b < sums.size(); ++b) {
        t.blocks.push_back({result.blocks[b].bit, result.blocks[b].coder_state, sums[b]});
      }
    }
    const std::vector<uint8_t> trailer = encode_indexed_trailer(t);
    out.write(trailer.data(), trailer.size());
    archive_bytes += trailer.size();
  }
  if (options.progress && !guard.stopped()) call.end();
  return guard.stopped() ? 0 : archive_bytes;
}

Restored restore_run(Format format, ByteSource& in, uint64_t archive_size, const std::optional<Trailer>& trailer,
                     bool trailer_at_end, ByteSink& out, const Options& options, RunGuard& guard) {
  const ProgramConfig& config = require_config(format);
  GuardedSource guarded(in, guard);
  TailSource tail(guarded);
  HashingSink hashed(out);
  SinkOutput output(hashed);
  Progress progress;
  ProgressCall call(options);
  if (options.progress) progress.print_to(call);
  NullConsole console;
  const RestoreResult r = restore_archive(config, tail, archive_size, output, progress, console, options.threads);
  if (r.io == IoFailure::out_of_memory && !guard.stopped()) throw std::bad_alloc();
  Restored restored;
  restored.format = format;
  restored.status = r.status;
  restored.header = fields_of(config, r.header);
  restored.path = r.target.path;
  if (!r.ok() || guard.stopped()) return restored;

  std::optional<Trailer> found = trailer;
  if (!found && trailer_at_end) {
    tail.drain();
    // The trailer begins where the coded stream ends, and is all that
    // follows it: anything else there (a second archive joined on) is
    // not restored, so it fails the restore rather than go unseen.
    if (const auto rest = tail.after(r.archive_bytes); rest && !rest->empty()) {
      // Found from the stream's end, as every trailer can be. Between the
      // coded stream and it there may be the 0 byte of a flush that had no
      // bits pending, nothing else.
      found = decode_trailer(rest->data(), rest->size());
      const uint64_t gap = found ? rest->size() - found->trailer_bytes() : 0;
      if (gap > 1 || (gap == 1 && (*rest)[0] != 0)) {
        restored.failure = RestoreFailure::bytes_after_archive;
        return restored;
      }
    }
    if (guard.stopped()) return restored;
  }
  if (found) {
    if (found->version == 0) {
      restored.failure = RestoreFailure::checksum_mismatch;  // a damaged trailer (split_trailer)
    } else if (found->input_length != r.header.input_length) {
      restored.failure = RestoreFailure::trailer_length_mismatch;
    } else if (!kHaveXxh64) {
      restored.trailer = TrailerCheck::length_only;
    } else if (hashed.hash.digest() != found->checksum) {
      restored.failure = RestoreFailure::checksum_mismatch;
    } else {
      restored.trailer = TrailerCheck::verified;
    }
  }
  if (restored.ok() && options.progress) call.end();
  return restored;
}

Restored restore_found(std::span<const uint8_t> archive, FoundOutput& out, const Options& options, RunGuard& guard) {
  const SplitArchive split = split_trailer(archive);
  const std::optional<Trailer>& trailer = split.trailer;
  if (trailer && trailer->version == 0) {
    Restored failed;
    failed.failure = RestoreFailure::checksum_mismatch;  // a damaged trailer vouches for no format's bytes
    return failed;
  }
  Options quiet = options;
  quiet.progress = nullptr;
  auto attempt = [&](Format f, ByteSink& sink, const Options& o) {
    SpanSource source(split.coded);
    return restore_run(f, source, split.coded.size(), trailer, false, sink, o, guard);
  };

  // With a trailer the first format whose bytes match its checksum is one
  // that restores the archive right: one decode in the common case. Into
  // an output that cannot take bytes back, the trial decodes only hash.
  std::vector<Restored> probes;
  if (trailer && kHaveXxh64) {
    for (Format f : available_formats()) {
      NullSink none;
      const bool direct = out.restart();
      Restored r = direct ? attempt(f, out.sink(), options) : attempt(f, none, quiet);
      if (guard.stopped()) return r;
      if (r.ok()) return direct ? r : attempt(f, out.sink(), options);
      probes.push_back(std::move(r));
    }
  }

  // Otherwise identify decides, and says what is wrong with an archive that
  // no format restores.
  const Identification id = identify(archive.data(), archive.size());
  Restored failed;
  if (id.verdict == Verdict::not_qpk) {
    failed.failure = RestoreFailure::no_format_fits;
    return failed;
  }
  const FormatTrial& best = *id.best();
  failed.format = best.format;
  failed.header = best.header;
  if (id.verdict == Verdict::damaged) {
    failed.failure = RestoreFailure::no_format_sound;
    failed.detail = "as format " + std::string(format_name(best.format)) + ", " + best.reason;
    return failed;
  }
  const std::vector<Format> formats = id.sound_formats();
  // Every format was tried against the trailer above: a sound one failed
  // it, and its result says how.
  for (Restored& probe : probes) {
    if (probe.format == formats.front()) return std::move(probe);
  }
  if (formats.size() > 1) {
    failed.failure = RestoreFailure::formats_ambiguous;
    failed.candidates = formats;
    failed.detail = "as format " + format_list(formats);
    return failed;
  }
  out.restart();
  return attempt(formats.front(), out.sink(), options);
}

std::optional<uint64_t> fitting_length(std::span<const uint8_t> archive) {
  const auto [trailer, coded] = split_trailer(archive);
  for (Format f : available_formats()) {
    const ProgramConfig& config = *config_for(f);
    SpanSource source(coded);
    ArchiveHeader h;
    uint64_t header_bytes = 0;
    if (!read_header(source, config.layout, h, header_bytes).ok()) continue;
    if (config.layout == HeaderLayout::mode_byte) {
      if (h.mode < 1 || h.mode > config.max_mode) continue;
      h.dict_limit = dict_limit_for_mode(h.mode);
    }
    if (!type_code_known(h.type_code, config.types) || !dict_limit_valid(config, h.dict_limit, h.type_code)) continue;
    if (!length_possible(h.input_length, coded.size() - header_bytes)) continue;
    if (restore_target(h.stored_name).error != DecodeError::ok) continue;
    if (trailer && trailer->input_length != h.input_length) continue;
    return h.input_length;
  }
  return std::nullopt;
}

}  // namespace api

std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name, const uint8_t* data, size_t size,
                              const Options& options) {
  api::RunGuard guard;
  SpanSource in(std::span<const uint8_t>(data, size));
  VectorSink out;
  api::compress_run(format, mode, stored_name, size, in, out, options, guard);
  return std::move(out.bytes);
}

std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name, const uint8_t* data, size_t size) {
  return compress(format, mode, stored_name, data, size, Options{});
}

bool checksum_available() { return api::kHaveXxh64; }

uint64_t compress_bound(uint64_t size, Format format) {
  const ProgramConfig* config = api::config_for(format);
  if (!config) return 0;
  // A position's code word covers at least one byte and takes at most
  // bit_length(phrases + 256) + 1 bits: the widest code value, and a flag or
  // a literal-mode bit before it (a literal's 8 bits are never wider). A
  // context holds no more phrases than the block has positions, nor than
  // the largest mode's dict_limit. The escape forms move bits between code
  // words; they add none.
  const uint64_t positions = std::min<uint64_t>(size, config->block_size);
  const uint64_t phrases = std::min<uint64_t>(positions, dict_limit_for_mode(config->max_mode));
  uint64_t width = 1;
  while ((uint64_t{1} << width) <= phrases + 256) ++width;
  ArchiveHeader largest;
  largest.stored_name.assign(255, 'n');
  const uint64_t header = encode_header(largest, config->layout).size();
  // qpk's trailer: its fixed part and an entry for every block.
  const uint64_t blocks = size / config->block_size + 1;
  if (blocks > (UINT64_MAX / 4) / kTrailerBlockBytes) return UINT64_MAX;
  const uint64_t trailer = kTrailerFixedBytes + kTrailerBlockBytes * blocks;
  const uint64_t most = (UINT64_MAX - header - trailer - 2) / (width + 1) * 8;
  if (size > most) return UINT64_MAX;
  // One byte for the flush, and one for the bits of a last partial byte.
  return header + (size * (width + 1) + 7) / 8 + 2 + trailer;
}

Restored restore(Format format, const uint8_t* archive, size_t size, const Options& options) {
  api::RunGuard guard;
  const auto [trailer, coded] = api::split_trailer(std::span<const uint8_t>(archive, size));
  SpanSource in(coded);
  VectorSink out;
  Restored restored = api::restore_run(format, in, coded.size(), trailer, false, out, options, guard);
  if (restored.ok()) restored.bytes = std::move(out.bytes);
  return restored;
}

Restored restore(Format format, const uint8_t* archive, size_t size) {
  return restore(format, archive, size, Options{});
}

Restored restore(const uint8_t* archive, size_t size, const Options& options) {
  api::RunGuard guard;
  api::VectorOutput out;
  Restored restored = api::restore_found(std::span<const uint8_t>(archive, size), out, options, guard);
  if (restored.ok()) restored.bytes = std::move(out.vector.bytes);
  return restored;
}

uint64_t compress_stream(Format format, int mode, std::string_view stored_name, uint64_t length,
                         const ReadFunction& read, const WriteFunction& write, const Options& options) {
  api::RunGuard guard;
  api::FunctionSource function_in(read);
  api::GuardedSource in(function_in, guard);
  api::FunctionSink out(write, guard);
  const uint64_t archive_bytes = api::compress_run(format, mode, stored_name, length, in, out, options, guard);
  guard.rethrow(in.count, length);
  return archive_bytes;
}

uint64_t compress_stream(Format format, int mode, std::string_view stored_name, std::istream& in, std::ostream& out,
                         const Options& options) {
  const std::istream::pos_type start = in.tellg();
  if (start == std::istream::pos_type(-1) || !in.seekg(0, std::ios_base::end)) {
    throw std::invalid_argument("qpk: the input stream cannot seek; give its length to compress_stream");
  }
  const std::istream::pos_type end = in.tellg();
  in.seekg(start);
  if (end == std::istream::pos_type(-1) || !in) {
    throw std::invalid_argument("qpk: the input stream cannot seek; give its length to compress_stream");
  }
  return compress_stream(format, mode, stored_name, static_cast<uint64_t>(end - start), api::istream_reader(in),
                         api::ostream_writer(out), options);
}

Restored restore_stream(Format format, const ReadFunction& read, const WriteFunction& write, const Options& options) {
  api::RunGuard guard;
  api::FunctionSource in(read);
  api::FunctionSink out(write, guard);
  Restored restored = api::restore_run(format, in, UINT64_MAX, std::nullopt, true, out, options, guard);
  guard.rethrow(0, 0);
  return restored;
}

Restored restore_stream(Format format, std::istream& in, std::ostream& out, const Options& options) {
  return restore_stream(format, api::istream_reader(in), api::ostream_writer(out), options);
}

Restored restore_stream(const ReadFunction& read, const WriteFunction& write, const Options& options) {
  api::FunctionSource in(read);
  const std::vector<uint8_t> archive = api::read_whole(in);
  api::RunGuard guard;
  api::FunctionSink sink(write, guard);
  api::StreamOutput out(sink);
  Restored restored = api::restore_found(archive, out, options, guard);
  guard.rethrow(0, 0);
  return restored;
}

Restored restore_stream(std::istream& in, std::ostream& out, const Options& options) {
  return restore_stream(api::istream_reader(in), api::ostream_writer(out), options);
}

const char* describe(RestoreFailure failure) {
  switch (failure) {
    case RestoreFailure::none: return "ok";
    case RestoreFailure::trailer_length_mismatch: return "the trailer's length is not the header's";
    case RestoreFailure::checksum_mismatch: return "the restored bytes do not match the trailer's checksum";
    case RestoreFailure::no_format_fits: return "not a qpk archive";
    case RestoreFailure::no_format_sound: return "damaged archive";
    case RestoreFailure::formats_ambiguous: return "the archive restores soundly in more than one format";
    case RestoreFailure::bytes_after_archive: return "more than its trailer follows the archive's coded stream";
  }
  return "unknown failure";
}

std::string Restored::error() const {
  if (!status.ok()) return status_text(status);
  if (failure == RestoreFailure::none) return std::string();
  return detail.empty() ? describe(failure) : std::string(describe(failure)) + ": " + detail;
}

}  // namespace qpk
