// What the C++ and the C calls share beneath them: a run over any source
// and sink, with the trailer verified, and the restore that finds the
// format.
//
// The caller's functions (a ReadFunction, a C callback, a buffer of fixed
// size) can fail where the core's sources and sinks cannot, and the core
// must not be left by an exception: a compressing run's workers and a
// restoring run's writer and copy threads are still running then. So the
// wrappers here never throw into the core. The first failure is recorded in
// the run's RunGuard, every later write is dropped and every later read
// gives nothing, so the run comes to its end soon (at the next block when
// compressing, at the next code word when restoring, whose stream then runs
// dry), and the call reports the recorded failure once the core is back.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "api/checksum.h"
#include "core/bits/bitstream.h"
#include "qpk/qpk.h"

namespace qpk::api {

enum class RunFailure : int {
  none,
  read,        // the source failed (error holds the caller's exception, if any)
  read_short,  // the source ended before the length compressing was given
  write,       // the sink failed (error holds the caller's exception, if any)
  dst_full,    // the caller's buffer is too small
};

struct RunGuard {
  std::atomic<int> failure{static_cast<int>(RunFailure::none)};
  std::exception_ptr error;  // written only by the wrapper that set failure first

  bool stopped() const { return failure.load(std::memory_order_relaxed) != 0; }
  RunFailure what() const { return static_cast<RunFailure>(failure.load()); }
  // True for the first failure only: that caller may then set error.
  bool fail(RunFailure f) {
    int none = 0;
    return failure.compare_exchange_strong(none, static_cast<int>(f));
  }
  // Throws what the C++ calls promise for a recorded failure: the caller's
  // own exception, or std::ios_base::failure.
  void rethrow(uint64_t read_bytes, uint64_t length) const;
};

// Reads from inner until n bytes or its end, and gives nothing once the run
// is stopped. A throwing inner (a ReadFunction) stops the run.
class GuardedSource final : public ByteSource {
 public:
  GuardedSource(ByteSource& inner, RunGuard& guard) : inner_(inner), guard_(guard) {}
  size_t read(uint8_t* data, size_t n) override;
  uint64_t count = 0;

 private:
  ByteSource& inner_;
  RunGuard& guard_;
};

class FunctionSource final : public ByteSource {
 public:
  explicit FunctionSource(const ReadFunction& read) : read_(read) {}
  size_t read(uint8_t* data, size_t n) override;

 private:
  const ReadFunction& read_;
};

class FunctionSink final : public ByteSink {
 public:
  FunctionSink(const WriteFunction& write, RunGuard& guard) : write_(write), guard_(guard) {}
  void write(const uint8_t* data, size_t n) override;

 private:
  const WriteFunction& write_;
  RunGuard& guard_;
};

// The caller's buffer of capacity bytes; more stops the run as dst_full.
class BufferSink final : public ByteSink {
 public:
  BufferSink(uint8_t* dst, size_t capacity, RunGuard& guard) : dst_(dst), capacity_(capacity), guard_(guard) {}
  void write(const uint8_t* data, size_t n) override;
  void restart() { size = 0; }
  size_t size = 0;

 private:
  uint8_t* dst_;
  size_t capacity_;
  RunGuard& guard_;
};

// Where a restore that finds the format puts the bytes. A restartable
// output lets a wrong format's bytes be taken back, so the trial that
// finds the format can be the restore itself.
class FoundOutput {
 public:
  virtual ~FoundOutput() = default;
  virtual ByteSink& sink() = 0;
  virtual bool restart() = 0;  // false: what was written stays
};

// A sink that cannot take bytes back, such as the caller's stream.
class StreamOutput final : public FoundOutput {
 public:
  explicit StreamOutput(ByteSink& sink) : sink_(sink) {}
  ByteSink& sink() override { return sink_; }
  bool restart() override { return false; }

 private:
  ByteSink& sink_;
};

// An archive in memory cut where its trailer (decode_trailer's) begins, if
// it has one: what the decoder is given, so that past the coded stream it
// reads the format's fill, as at any archive's end. Every restore of an
// archive in memory takes its trailer this way.
// An archive cut where its trailer begins. A trailer of version 0 stands
// for one that is damaged: no restore passes it.
struct SplitArchive {
  std::optional<Trailer> trailer;
  std::span<const uint8_t> coded;
};
SplitArchive split_trailer(std::span<const uint8_t> archive);

// All of in, to its end.
std::vector<uint8_t> read_whole(ByteSource& in);

// Compresses length bytes of in into out; the options' trailer follows.
// Caller mistakes throw std::invalid_argument, running out of memory
// std::bad_alloc; the source's and sink's failures are left in guard.
// Returns the archive's size.
uint64_t compress_run(Format format, int mode, std::string_view stored_name, uint64_t length, ByteSource& in,
                      ByteSink& out, const Options& options, RunGuard& guard);

// Restores one archive of format from in (archive_size bytes, UINT64_MAX
// when unknown) into out. trailer: the archive's, when the caller has cut
// it off already; else, with trailer_at_end, in is read to its end after
// the coded stream and its last bytes are taken for a trailer when they
// are one.
Restored restore_run(Format format, ByteSource& in, uint64_t archive_size, const std::optional<Trailer>& trailer,
                     bool trailer_at_end, ByteSink& out, const Options& options, RunGuard& guard);

// Restores the archive held in memory, finding its format (qpk/qpk.h,
// restore(archive)).
Restored restore_found(std::span<const uint8_t> archive, FoundOutput& out, const Options& options, RunGuard& guard);

// The length in the header of an archive when some format's header fits it
// (its fields in range, a length its coded stream can hold and, with a
// trailer, the trailer's); nullopt otherwise. Decodes nothing.
std::optional<uint64_t> fitting_length(std::span<const uint8_t> archive);

}  // namespace qpk::api
