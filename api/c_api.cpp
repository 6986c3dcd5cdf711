// The C interface (qpk.h) over the library's runs (api/streams.h).
//
// Every call is wrapped so that nothing leaves it but a return value: the
// arguments are checked here first, so that a caller's mistake has its own
// code; an exception from beneath (std::bad_alloc, or anything else) ends
// as QPK_ERROR_MEMORY or QPK_ERROR_GENERIC. The callbacks' failures are
// recorded in the run's RunGuard and reported once the run is back.
#include "qpk.h"

#include <cstring>
#include <ios>
#include <new>
#include <string>

#include "api/formats.h"
#include "api/streams.h"
#include "qpk/qpk.h"

// What a caller keeps between calls: settings that options_of copies into each run, and the text
// of the last failure. guarded and fail write error_text without a lock, so one context must not
// serve two calls at the same time.
struct qpk_ctx_s {
  unsigned threads = 0;
  qpk_progress_fn progress = nullptr;
  void* progress_opaque = nullptr;
  std::string error_text;  // of the last failed call
};

namespace qpk::api {
namespace {

// Negating the code in size_t puts errors at the very top of the range, away from real sizes: code
// 3 becomes SIZE_MAX - 2. qpk_is_error and qpk_get_error_code undo this.
size_t error_of(qpk_error_code code) { return static_cast<size_t>(0) - static_cast<size_t>(code); }

size_t fail(qpk_ctx* ctx, qpk_error_code code, const std::string& text = std::string()) {
  if (ctx) {
    // Copying the text can itself run out of memory, and guarded calls this from its catch
    // handlers, where a second exception would escape to the C caller. The text is given up then,
    // and the code still gets back.
    try {
      ctx->error_text = text.empty() ? qpk_error_name(error_of(code)) : text;
    } catch (...) {
      ctx->error_text.clear();
    }
  }
  return error_of(code);
}

// Runs body, which returns a size or an error code, and lets nothing out.
template <class Body>
size_t guarded(qpk_ctx* ctx, Body&& body) {
  // Cleared before the body runs, so that after a success the context does not still show an older
  // failure.
  if (ctx) ctx->error_text.clear();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(ctx, QPK_ERROR_MEMORY);
  } catch (const std::exception& e) {
    return fail(ctx, QPK_ERROR_GENERIC, e.what());
  } catch (...) {
    return fail(ctx, QPK_ERROR_GENERIC);
  }
}

// format is assigned even when the answer is false because the build lacks it, so callers may use
// it only after true.
bool to_format(int number, Format& format) {
  switch (number) {
    case QPK_FORMAT_05: format = Format::f05; break;
    case QPK_FORMAT_04: format = Format::f04; break;
    case QPK_FORMAT_03: format = Format::f03; break;
    case QPK_FORMAT_01: format = Format::f01; break;
    default: return false;
  }
  return format_available(format);
}

int number_of(Format format) {
  switch (format) {
    case Format::f05: return QPK_FORMAT_05;
    case Format::f04: return QPK_FORMAT_04;
    case Format::f03: return QPK_FORMAT_03;
    case Format::f01: return QPK_FORMAT_01;
  }
  return 0;
}

Options options_of(const qpk_ctx* ctx) {
  Options options;
  if (!ctx) return options;
  options.threads = ctx->threads;
  if (ctx->progress) {
    const qpk_progress_fn call = ctx->progress;
    void* const opaque = ctx->progress_opaque;
    options.progress = [call, opaque](uint64_t done, uint64_t total) { call(opaque, done, total); };
  }
  return options;
}

// The code of a restore that failed, and its text in the context.
size_t restore_failed(qpk_ctx* ctx, const Restored& r) {
  qpk_error_code code = QPK_ERROR_GENERIC;
  if (!r.status.ok()) {
    // Mapped by position: DecodeError value 1 gives QPK_ERROR_TRUNCATED_HEADER, value 2 the code
    // after it, and so on. Both enums must therefore keep the same order without gaps; an error
    // added to one needs its partner at the same place in the other.
    code = static_cast<qpk_error_code>(QPK_ERROR_TRUNCATED_HEADER - 1 + static_cast<int>(r.status.error));
  } else {
    switch (r.failure) {
      case RestoreFailure::none: break;
      case RestoreFailure::trailer_length_mismatch: code = QPK_ERROR_TRAILER_LENGTH_MISMATCH; break;
      case RestoreFailure::checksum_mismatch: code = QPK_ERROR_CHECKSUM_MISMATCH; break;
      case RestoreFailure::no_format_fits: code = QPK_ERROR_NOT_AN_ARCHIVE; break;
      case RestoreFailure::no_format_sound: code = QPK_ERROR_DAMAGED; break;
      case RestoreFailure::formats_ambiguous: code = QPK_ERROR_FORMAT_AMBIGUOUS; break;
      case RestoreFailure::bytes_after_archive: code = QPK_ERROR_BYTES_AFTER_ARCHIVE; break;
    }
  }
  return fail(ctx, code, r.error());
}

size_t run_failed(qpk_ctx* ctx, const RunGuard& guard) {
  switch (guard.what()) {
    // Callers come here only after guard.stopped(), so none is not expected; it falls through to
    // the generic code, so that a failed run cannot come back as 0.
    case RunFailure::none: break;
    case RunFailure::read: return fail(ctx, QPK_ERROR_READ);
    case RunFailure::read_short: return fail(ctx, QPK_ERROR_READ_SHORT);
    case RunFailure::write: return fail(ctx, QPK_ERROR_WRITE);
    case RunFailure::dst_full: return fail(ctx, QPK_ERROR_DST_TOO_SMALL);
  }
  return fail(ctx, QPK_ERROR_GENERIC);
}

// The checks of the compressing calls; 0 when all is well.
size_t check_compress(qpk_ctx* ctx, const char* stored_name, int number, int mode, unsigned flags, Format& format) {
  if (!stored_name) return fail(ctx, QPK_ERROR_ARGUMENT, "no stored name");
  // This has to come before the mode check, because it fills in format and the highest mode
  // depends on the format.
  if (!to_format(number, format)) return fail(ctx, QPK_ERROR_FORMAT_UNAVAILABLE);
  if (mode < 1 || mode > max_mode(format)) {
    return fail(ctx, QPK_ERROR_MODE_UNAVAILABLE,
                "format " + std::string(format_name(format)) + " has modes 1 to " + std::to_string(max_mode(format)));
  }
  const size_t length = std::strlen(stored_name);
  if (length > QPK_STORED_NAME_MAX) return fail(ctx, QPK_ERROR_NAME_INVALID, "a stored name holds at most 255 bytes");
  // The name goes through the same kind of check that yields a restore's target, so a name it
  // refuses is turned down before any output is written.
  const RestoreTarget target = restore_target(std::string_view(stored_name, length));
  if (target.error != DecodeError::ok) return fail(ctx, QPK_ERROR_NAME_INVALID, describe(target.error));
  // Any bit besides QPK_WITH_CHECKSUM survives the mask and is refused, so a caller asking for
  // something this library does not know hears of it instead of having it ignored.
  if ((flags & ~QPK_WITH_CHECKSUM) != 0) return fail(ctx, QPK_ERROR_ARGUMENT, "unknown flags");
  // Without libxxhash the digest is a constant 0, so going on would store a checksum that says
  // nothing about the data.
  if ((flags & QPK_WITH_CHECKSUM) && !kHaveXxh64) return fail(ctx, QPK_ERROR_CHECKSUM_UNAVAILABLE);
  return 0;
}

class CallbackSource final : public ByteSource {
 public:
  CallbackSource(qpk_read_fn read, void* opaque) : read_(read), opaque_(opaque) {}
  // Loops because a callback may hand over less than it was asked for: for n = 100 it may give 60
  // and then 40. A result shorter than n therefore means that the callback returned 0, the end of
  // the input.
  size_t read(uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const size_t got = read_(opaque_, data + done, n - done);
      if (got == 0) break;
      // An error, or more than there was room for: either way nothing it
      // gave can be trusted (the GuardedSource around stops the run).
      if (got > n - done) throw std::ios_base::failure("the read callback failed");
      done += got;
    }
    return done;
  }

 private:
  qpk_read_fn read_;
  void* opaque_;
};

class CallbackSink final : public ByteSink {
 public:
  CallbackSink(qpk_write_fn write, void* opaque, RunGuard& guard) : write_(write), opaque_(opaque), guard_(guard) {}
  void write(const uint8_t* data, size_t n) override {
    // Once the run has stopped the callback is not called again, and it never sees an empty write.
    // write returns nothing, so a nonzero answer from the callback is left in the guard, where the
    // public call finds it after the run.
    if (guard_.stopped() || n == 0) return;
    if (write_(opaque_, data, n) != 0) guard_.fail(RunFailure::write);
  }

 private:
  qpk_write_fn write_;
  void* opaque_;
  RunGuard& guard_;
};

class BufferOutput final : public FoundOutput {
 public:
  explicit BufferOutput(BufferSink& sink) : sink_(sink) {}
  ByteSink& sink() override { return sink_; }
  // Output in the caller's buffer can be begun again, so this rewinds the sink and answers true.
  // The sink is only referred to and must outlive this object.
  bool restart() override {
    sink_.restart();
    return true;
  }

 private:
  BufferSink& sink_;
};

}  // namespace
}  // namespace qpk::api

using namespace qpk;
using namespace qpk::api;

// Version 1.2.3 gives 10203. Numbers compare in version order as long as minor and patch stay
// below 100.
unsigned qpk_version_number(void) { return QPK_VERSION_MAJOR * 10000u + QPK_VERSION_MINOR * 100u + QPK_VERSION_PATCH; }

const char* qpk_version_string(void) { return QPK_VERSION_STRING; }

// Strictly greater, so QPK_ERROR_MAX_CODE itself is not an error: were it 100, the errors would be
// SIZE_MAX - 98 and up, which are codes 99 down to 1. A real size must stay at or below that
// limit, which qpk_compress_bound sees to for its own result.
unsigned qpk_is_error(size_t code) { return code > error_of(QPK_ERROR_MAX_CODE) ? 1u : 0u; }

qpk_error_code qpk_get_error_code(size_t code) {
  return qpk_is_error(code) ? static_cast<qpk_error_code>(static_cast<size_t>(0) - code) : QPK_ERROR_NONE;
}

// Takes the size_t a call returned, not a qpk_error_code: a bare 5 is an ordinary size here and
// reads as "no error". That is why fail passes error_of(code).
const char* qpk_error_name(size_t code) {
  switch (qpk_get_error_code(code)) {
    case QPK_ERROR_NONE: return "no error";
    case QPK_ERROR_GENERIC: return "error (see qpk_ctx_error_text)";
    case QPK_ERROR_ARGUMENT: return "invalid argument";
    case QPK_ERROR_FORMAT_UNAVAILABLE: return "format not built into this library";
    case QPK_ERROR_MODE_UNAVAILABLE: return "mode not available in this format";
    case QPK_ERROR_NAME_INVALID: return "stored name is invalid";
    case QPK_ERROR_CHECKSUM_UNAVAILABLE: return "this library was built without XXH64";
    case QPK_ERROR_DST_TOO_SMALL: return "destination buffer is too small";
    case QPK_ERROR_MEMORY: return "out of memory";
    case QPK_ERROR_READ: return "reading failed";
    case QPK_ERROR_READ_SHORT: return "the input ended before its announced size";
    case QPK_ERROR_WRITE: return "writing failed";
    case QPK_ERROR_TRUNCATED_HEADER: return describe(DecodeError::truncated_header);
    case QPK_ERROR_BAD_TYPE_CODE: return describe(DecodeError::bad_type_code);
    case QPK_ERROR_BAD_DICT_LIMIT: return describe(DecodeError::bad_dict_limit);
    case QPK_ERROR_BAD_MODE: return describe(DecodeError::bad_mode);
    case QPK_ERROR_EMPTY_STORED_NAME: return describe(DecodeError::empty_stored_name);
    case QPK_ERROR_UNSAFE_STORED_NAME: return describe(DecodeError::unsafe_stored_name);
    case QPK_ERROR_LENGTH_TOO_LARGE: return describe(DecodeError::length_too_large);
    case QPK_ERROR_PHRASE_INDEX_OUT_OF_RANGE: return describe(DecodeError::phrase_index_out_of_range);
    case QPK_ERROR_COPY_PAST_BLOCK_END: return describe(DecodeError::copy_past_block_end);
    case QPK_ERROR_BAD_LITERAL: return describe(DecodeError::bad_literal);
    case QPK_ERROR_STREAM_ENDED_EARLY: return describe(DecodeError::stream_ended_early);
    case QPK_ERROR_TRAILER_LENGTH_MISMATCH: return describe(RestoreFailure::trailer_length_mismatch);
    case QPK_ERROR_CHECKSUM_MISMATCH: return describe(RestoreFailure::checksum_mismatch);
    case QPK_ERROR_NOT_AN_ARCHIVE: return describe(RestoreFailure::no_format_fits);
    case QPK_ERROR_DAMAGED: return describe(RestoreFailure::no_format_sound);
    case QPK_ERROR_FORMAT_AMBIGUOUS: return describe(RestoreFailure::formats_ambiguous);
    case QPK_ERROR_BYTES_AFTER_ARCHIVE: return describe(RestoreFailure::bytes_after_archive);
    // A limit and not an error, listed so that the switch names it. Codes without a case of their
    // own end at the same text.
    case QPK_ERROR_MAX_CODE: break;
  }
  return "unknown error";
}

int qpk_format_available(int number) {
  Format format;
  return to_format(number, format) ? 1 : 0;
}

int qpk_max_mode(int number) {
  Format format;
  // Modes start at 1, so 0 can stand for a format that is unknown or not built in.
  return to_format(number, format) ? max_mode(format) : 0;
}

int qpk_has_checksum(void) { return kHaveXxh64 ? 1 : 0; }

// The nothrow form gives null when memory is short, where a plain new would throw into C code.
qpk_ctx* qpk_create_ctx(void) { return new (std::nothrow) qpk_ctx_s(); }

// A null context is fine, as delete ignores it.
void qpk_free_ctx(qpk_ctx* ctx) { delete ctx; }

size_t qpk_ctx_set_threads(qpk_ctx* ctx, unsigned threads) {
  // The setters run outside guarded, so they neither clear nor set the text of the last failed
  // call.
  if (!ctx) return error_of(QPK_ERROR_ARGUMENT);
  ctx->threads = threads;
  return 0;
}

size_t qpk_ctx_set_progress(qpk_ctx* ctx, qpk_progress_fn progress, void* opaque) {
  if (!ctx) return error_of(QPK_ERROR_ARGUMENT);
  ctx->progress = progress;
  // Only the pointer is kept, so what it points to must live as long as runs may report to it.
  // options_of copies both values when a run starts, so a change made during a run takes effect
  // with the next one. A null progress turns reporting off.
  ctx->progress_opaque = opaque;
  return 0;
}

// The pointer leads into the context's own string: the next call with this context may change or
// free the text, so a caller who needs it longer has to copy it.
const char* qpk_ctx_error_text(const qpk_ctx* ctx) { return ctx ? ctx->error_text.c_str() : ""; }

size_t qpk_compress_bound(size_t src_size, int number) {
  Format format;
  if (!to_format(number, format)) return error_of(QPK_ERROR_FORMAT_UNAVAILABLE);
  // Held in 64 bits until it is compared, so that where size_t has 32 bits a bound above 4 GiB is
  // refused before the cast could cut it down to a small, wrong size.
  const uint64_t bound = compress_bound(src_size, format);
  // Sizes this close to SIZE_MAX would read as error codes.
  if (bound >= error_of(QPK_ERROR_MAX_CODE)) return error_of(QPK_ERROR_ARGUMENT);
  return static_cast<size_t>(bound);
}

// With no context the run has default options, and a failure is told by its code alone.
size_t qpk_compress(void* dst, size_t dst_capacity, const void* src, size_t src_size, const char* stored_name,
                    int format, int mode, unsigned flags) {
  return qpk_compress_ctx(nullptr, dst, dst_capacity, src, src_size, stored_name, format, mode, flags);
}

size_t qpk_compress_ctx(qpk_ctx* ctx, void* dst, size_t dst_capacity, const void* src, size_t src_size,
                        const char* stored_name, int number, int mode, unsigned flags) {
  return guarded(ctx, [&]() -> size_t {
    // A null pointer is accepted together with size 0, so an empty input or an empty destination
    // needs no dummy buffer; null with any other size is refused.
    if ((!dst && dst_capacity) || (!src && src_size)) return fail(ctx, QPK_ERROR_ARGUMENT, "no buffer");
    Format format;
    // A nonzero result is already an error code with its text recorded, so it is passed on
    // unchanged.
    if (const size_t refused = check_compress(ctx, stored_name, number, mode, flags, format)) return refused;
    Options options = options_of(ctx);
    options.with_checksum = (flags & QPK_WITH_CHECKSUM) != 0;
    RunGuard guard;
    SpanSource in(std::span<const uint8_t>(static_cast<const uint8_t*>(src), src_size));
    BufferSink out(static_cast<uint8_t*>(dst), dst_capacity, guard);
    compress_run(format, mode, stored_name, src_size, in, out, options, guard);
    // A failure recorded in the guard need not arrive as an exception, so out.size counts as the
    // archive's size only after this check.
    if (guard.stopped()) return run_failed(ctx, guard);
    return out.size;
  });
}

// Has its own try because guarded returns size_t codes, while this returns 64 bits and has one
// failure value; compare the result with QPK_SIZE_ERROR. A null src fails even with size 0.
uint64_t qpk_restored_size(const void* src, size_t src_size) {
  if (!src) return QPK_SIZE_ERROR;
  try {
    const std::optional<uint64_t> length =
        fitting_length(std::span<const uint8_t>(static_cast<const uint8_t*>(src), src_size));
    return length ? *length : QPK_SIZE_ERROR;
  } catch (...) {
    return QPK_SIZE_ERROR;
  }
}

size_t qpk_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size, int format) {
  return qpk_decompress_ctx(nullptr, dst, dst_capacity, src, src_size, format);
}

size_t qpk_decompress_ctx(qpk_ctx* ctx, void* dst, size_t dst_capacity, const void* src, size_t src_size, int number) {
  return guarded(ctx, [&]() -> size_t {
    if ((!dst && dst_capacity) || (!src && src_size)) return fail(ctx, QPK_ERROR_ARGUMENT, "no buffer");
    Format format = Format::f05;
    // QPK_FORMAT_FIND is let past to_format, which would refuse it as an unknown number. format
    // then keeps its initial f05, which the finding branch does not use.
    if (number != QPK_FORMAT_FIND && !to_format(number, format)) return fail(ctx, QPK_ERROR_FORMAT_UNAVAILABLE);
    const std::span<const uint8_t> archive(static_cast<const uint8_t*>(src), src_size);
    // The header's length is the same field in every format: a buffer too
    // small for it is known before anything is decoded.
    const std::optional<uint64_t> length = fitting_length(archive);
    // An exact fit passes: a length of 1000 needs a capacity of 1000, and 999 is refused. When no
    // length can be read the run goes ahead, so that the restore itself names what is wrong with
    // the archive.
    if (length && *length > dst_capacity) return fail(ctx, QPK_ERROR_DST_TOO_SMALL);
    const Options options = options_of(ctx);
    RunGuard guard;
    BufferSink out(static_cast<uint8_t*>(dst), dst_capacity, guard);
    Restored restored;
    if (number == QPK_FORMAT_FIND) {
      BufferOutput found(out);
      // Finding is given the archive whole, trailer included, whereas the branch for a named
      // format splits the trailer off first.
      restored = restore_found(archive, found, options, guard);
    } else {
      // The trailer is cut off so that the decoder's input and coded.size() cover the coded bytes
      // alone; the trailer is passed beside them.
      const auto [trailer, coded] = split_trailer(archive);
      SpanSource in(coded);
      restored = restore_run(format, in, coded.size(), trailer, false, out, options, guard);
    }
    // Asked before restored.ok(), so that a full buffer is reported as such and not as a fault in
    // the archive.
    if (guard.stopped()) return run_failed(ctx, guard);
    if (!restored.ok()) return restore_failed(ctx, restored);
    return out.size;
  });
}

// There is no context here, so failures are returned with error_of and leave no text. info may be
// null when only the verdict is wanted, and it is written only on success.
size_t qpk_identify(const void* src, size_t src_size, qpk_archive_info* info) {
  return guarded(nullptr, [&]() -> size_t {
    if (!src && src_size) return error_of(QPK_ERROR_ARGUMENT);
    const Identification id = identify(static_cast<const uint8_t*>(src), src_size);
    if (id.verdict == Verdict::not_qpk) return error_of(QPK_ERROR_NOT_AN_ARCHIVE);
    if (id.verdict == Verdict::damaged) return error_of(QPK_ERROR_DAMAGED);
    if (!info) return 0;
    // With the other two verdicts returned above, at least one trial is sound, so best() is not
    // null; it gives the first sound trial in the order they were run.
    const FormatTrial& best = *id.best();
    // Zeroed first: formats is built up with |= below, and the bytes after a short stored name
    // stay 0.
    qpk_archive_info found{};
    found.format = number_of(best.format);
    // One bit for each format that restores the archive soundly: number 3 sets bit 3, which is 8.
    // More than one bit can be set, while format and the header fields come from the best trial
    // alone.
    for (Format f : id.sound_formats()) found.formats |= 1u << number_of(f);
    found.restored_size = best.header.input_length;
    found.mode = best.header.mode;
    found.type_code = best.header.type_code;
    found.has_trailer = id.trailer ? 1 : 0;
    const std::string& name = best.header.stored_name;
    // Copies at most QPK_STORED_NAME_MAX bytes; a longer name is cut there instead of running over
    // the field.
    std::memcpy(found.stored_name, name.data(), name.size() < QPK_STORED_NAME_MAX ? name.size() : QPK_STORED_NAME_MAX);
    *info = found;
    return 0;
  });
}

// Success is 0, not a size: the archive may be larger than size_t can tell, so its length goes out
// as 64 bits through archive_size, which may be null and is left alone on failure.
size_t qpk_compress_stream(qpk_ctx* ctx, qpk_read_fn read, void* read_opaque, uint64_t src_size, qpk_write_fn write,
                           void* write_opaque, const char* stored_name, int number, int mode, unsigned flags,
                           uint64_t* archive_size) {
  return guarded(ctx, [&]() -> size_t {
    if (!read || !write) return fail(ctx, QPK_ERROR_ARGUMENT, "no callback");
    Format format;
    if (const size_t refused = check_compress(ctx, stored_name, number, mode, flags, format)) return refused;
    Options options = options_of(ctx);
    options.with_checksum = (flags & QPK_WITH_CHECKSUM) != 0;
    RunGuard guard;
    CallbackSource in(read, read_opaque);
    CallbackSink out(write, write_opaque, guard);
    const uint64_t size = compress_run(format, mode, stored_name, src_size, in, out, options, guard);
    if (guard.stopped()) return run_failed(ctx, guard);
    if (archive_size) *archive_size = size;
    return 0;
  });
}

size_t qpk_decompress_stream(qpk_ctx* ctx, qpk_read_fn read, void* read_opaque, qpk_write_fn write, void* write_opaque,
                             int number, uint64_t* restored_size) {
  return guarded(ctx, [&]() -> size_t {
    if (!read || !write) return fail(ctx, QPK_ERROR_ARGUMENT, "no callback");
    Format format = Format::f05;
    if (number != QPK_FORMAT_FIND && !to_format(number, format)) return fail(ctx, QPK_ERROR_FORMAT_UNAVAILABLE);
    const Options options = options_of(ctx);
    RunGuard guard;
    CallbackSource callback_in(read, read_opaque);
    CallbackSink out(write, write_opaque, guard);
    Restored restored;
    if (number == QPK_FORMAT_FIND) {
      GuardedSource in(callback_in, guard);
      // Finding the format needs the archive as one span in memory, so this mode takes as much
      // memory as the archive is long; naming the format avoids that.
      const std::vector<uint8_t> archive = read_whole(in);
      // A failed read can leave only part of the archive, and trying formats on it would blame the
      // archive for the callback's failure.
      if (guard.stopped()) return run_failed(ctx, guard);
      StreamOutput found(out);
      restored = restore_found(archive, found, options, guard);
    } else {
      // A stream's length is not known ahead, so UINT64_MAX stands in for the size, and no trailer
      // can be split from the end beforehand.
      restored = restore_run(format, callback_in, UINT64_MAX, std::nullopt, true, out, options, guard);
    }
    if (guard.stopped()) return run_failed(ctx, guard);
    if (!restored.ok()) return restore_failed(ctx, restored);
    if (restored_size) *restored_size = restored.header.input_length;
    return 0;
  });
}
