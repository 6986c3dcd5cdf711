/*
 * Runs the command line of a packer: it compresses one file into an archive or restores one
 * archive to a file, and turns every outcome into console text and an exit status. run_program
 * checks the arguments, then compress_file or restore_file opens the input and hands sources,
 * sinks and progress to compress_archive or restore_archive, which see no file names beyond the
 * stored one. Data moves in blocks of at most config.block_size, and both directions reset the
 * dictionaries at each block start. Extra threads may code blocks or write restored ones. Output
 * files are committed only after the whole run has succeeded.
 */
#include "core/run.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include "core/files.h"
#include "core/filter.h"

namespace qpk {
namespace {

using Clock = std::chrono::steady_clock;

// Counts what passes to the archive, for the summary line.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  void write(const uint8_t* data, size_t n) override {
    count += n;
    inner_.write(data, n);
  }
  uint64_t count = 0;

 private:
  ByteSink& inner_;
};

// Fills each line with spaces up to width bytes before its newline; a longer line is kept whole.
// With width 10, "abc" gets seven spaces.
std::string padded(std::span<const char* const> lines, int width) {
  std::string text;
  for (const char* line : lines) {
    std::string l(line);
    if (static_cast<int>(l.size()) < width) l.append(static_cast<size_t>(width) - l.size(), ' ');
    text += l;
    text += '\n';
  }
  return text;
}

// Accepts just the limits a compressor with this config can store: those of modes 1 to max_mode,
// plus 256 for PDF and JPEG types when the config forces that value. For another type, 256 passes
// only if some mode also yields it.
bool dict_limit_valid(const ProgramConfig& config, uint32_t dict_limit, uint8_t type_code) {
  if (config.pdf_jpeg_dict_256 && (type_code == TypePdf || type_code == TypeJpeg) && dict_limit == 256) {
    return true;
  }
  for (int mode = 1; mode <= config.max_mode; ++mode) {
    if (dict_limit == dict_limit_for_mode(mode)) return true;
  }
  return false;
}

// Every code word costs at least one bit and makes at most one byte more
// than the code word before it in its context, so n bits of coded stream
// restore at most n * (n + 3) / 2 bytes. A stored length above that cannot
// come from a sound archive; refusing it early spares allocating and
// writing a large file of garbage.
bool length_possible(uint64_t input_length, uint64_t coded_bytes) {
  // At 2^28 bytes the stream has 2^31 bits and the bound already exceeds 2^61 bytes, so larger
  // streams are let through; below that the product stays under 2^63 and cannot overflow. One
  // coded byte, 8 bits, allows 8 * 11 / 2 = 44 restored bytes; zero coded bytes allow only length
  // 0.
  if (coded_bytes >= (1ull << 28)) return true;
  uint64_t bits = coded_bytes * 8;
  return input_length <= bits * (bits + 3) / 2;
}

// Left uninitialised: every byte is written before it is read, and the pages
// of a block buffer larger than the file would otherwise all become resident.
std::unique_ptr<uint8_t[]> allocate_block(uint64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new uint8_t[bytes + kBlockSlack]);
}

std::string summary_line(const std::string& first, uint64_t first_bytes, const std::string& second,
                         uint64_t second_bytes, uint64_t input_length, Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  float seconds = static_cast<float>(ms) / 1000.0f;
  long long speed = 0;
  // A run shorter than a millisecond reports speed 0 instead of dividing by zero. 1048576 bytes in
  // 2000 ms give 1048576 / 2.0 / 1024 = 512 KB/s.
  if (ms > 0) {
    float kbs = static_cast<float>(input_length) / seconds / 1024.0f;
    // The comparison is made in float before the cast, because converting a float too large for
    // the integer type is undefined.
    speed = kbs >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<long long>(kbs);
  }
  std::string text(first.size() + second.size() + 128, '\0');
  int n = std::snprintf(text.data(), text.size(), "%s (%" PRIu64 ") to %s (%" PRIu64 " ) in %1.2f s. %lldKB/s.\n",
                        first.c_str(), first_bytes, second.c_str(), second_bytes,
                        static_cast<double>(seconds), speed);
  // The string was sized for both names plus 128 bytes for numbers and fixed words; this cuts off
  // the unused zero bytes. A formatting failure gives an empty line.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

std::string usage_text(const ProgramConfig& config) { return padded(config.usage_lines, config.usage_width); }
std::string banner_text(const ProgramConfig& config) { return padded(config.banner_lines, config.banner_width); }

// Picks the smallest of the hardware's thread count, 8, the number of blocks and what fits in half
// the physical memory, but never less than 1. An empty input counts as one block.
unsigned compress_threads(const ProgramConfig& config, uint64_t input_length) {
  const uint64_t blocks = input_length == 0 ? 1 : (input_length + config.block_size - 1) / config.block_size;
  // hardware_concurrency may return 0 when the count is not known.
  uint64_t threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > 8) threads = 8;
  if (threads > blocks) threads = blocks;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2;
    // A worker holds its block and a trace of up to two 8-byte records per
    // byte (flagged literals of an incompressible block), plus its tables.
    const uint64_t per_worker = 18ull * config.block_size + (256ull << 20);
    // With 8 MiB blocks a worker is charged 18 * 8 + 256 = 400 MiB, so a machine with 4 GiB has
    // room in its 2048 MiB half for 5 workers. A result of 0 is raised to 1 at the return.
    const uint64_t fit = half / per_worker;
    if (threads > fit) threads = fit;
  }
#endif
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

namespace {

// Blocks coded on several threads: workers take blocks in file order, code
// them into traces, and the calling thread replays the traces in order
// through the run's encoder. At most threads + 1 traces exist at once.
// Returns false when the input could not be read.
bool compress_blocks_parallel(const ProgramConfig& config, const CoderSetup& setup, uint64_t input_length,
                              ByteSource& input, std::unique_ptr<uint8_t[]> first_block, size_t block_capacity,
                              unsigned threads, PhraseEncoder& encoder, Progress& progress) {
  const uint64_t blocks = (input_length + config.block_size - 1) / config.block_size;
  // Every block is full except possibly the last. With a block size of 100 and an input of 250,
  // block 2 has 250 - 200 = 50 bytes.
  auto block_length = [&](uint64_t b) {
    const uint64_t left = input_length - b * config.block_size;
    return static_cast<size_t>(left < config.block_size ? left : config.block_size);
  };
  // This mutex guards next_block, permits, the three flags, ready and the reads from input;
  // changed is signalled whenever one of the awaited conditions may have become true.
  std::mutex lock;
  std::condition_variable changed;
  uint64_t next_block = 1;  // block 0 is already read, for detection
  unsigned permits = threads + 1;
  bool read_failed = false, out_of_memory = false, stop = false;
  std::map<uint64_t, CodeTrace> ready;

  // Each worker keeps one buffer, one trace and one encoder for all its blocks. The first worker
  // is given the buffer that already holds block 0; the others allocate theirs inside the try, so
  // that running out of memory is reported and not thrown out of the thread, which would end the
  // process.
  auto worker = [&](unsigned id, std::unique_ptr<uint8_t[]> buffer, bool has_first) {
    try {
      if (!buffer) buffer.reset(new uint8_t[block_capacity + kBlockSlack]);
      CodeTrace trace;
      auto finder = config.coder.make_trace_encoder(setup, trace);
      (void)id;
      for (;;) {
        uint64_t b;
        {
          std::unique_lock<std::mutex> guard(lock);
          if (has_first) {
            b = 0;
            has_first = false;
            --permits;
          } else {
            // A permit is taken together with a block and comes back after that block's trace has
            // been replayed, so workers that run ahead of the replay wait here.
            changed.wait(guard, [&] { return permits > 0 || stop; });
            if (stop || next_block >= blocks) return;
            b = next_block++;
            --permits;
            // Reading under the lock keeps the blocks in file order.
            if (input.read(buffer.get(), block_length(b)) != block_length(b)) {
              read_failed = stop = true;
              changed.notify_all();
              return;
            }
          }
        }
        // From here the lock is free: filtering and coding touch only this worker's buffer,
        // encoder and trace, and can run beside the other workers.
        std::span<uint8_t> data(buffer.get(), block_length(b));
        if (setup.profile.branch_filter) filter_encode(data);
        finder->reset_dictionaries();
        // Progress made while coding is recorded in the trace instead of being shown, since
        // workers finish out of order; the calling thread passes the real progress object to
        // replay.
        Progress recorder;
        recorder.record_into(trace);
        finder->encode_block(data, recorder);
        std::lock_guard<std::mutex> guard(lock);
        // Keyed by block number, so a block that finishes early waits in the map until the replay
        // reaches it.
        ready.emplace(b, trace.take());
        changed.notify_all();
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> guard(lock);
      out_of_memory = stop = true;
      changed.notify_all();
    }
  };

  std::vector<std::thread> pool;
  pool.emplace_back(worker, 0u, std::move(first_block), true);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, t, nullptr, false);

  uint64_t total_done = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    CodeTrace trace;
    {
      std::unique_lock<std::mutex> guard(lock);
      // Waits for exactly block b, whatever else is ready. After a stop, a block that is already
      // present is still replayed; the loop ends at the first one missing.
      changed.wait(guard, [&] { return ready.count(b) != 0 || stop; });
      if (ready.count(b) == 0) break;
      trace = std::move(ready[b]);
      ready.erase(b);
    }
    progress.total_done = total_done;
    // Runs without the lock, so workers go on coding and storing traces meanwhile. Only this
    // thread touches the run's encoder.
    encoder.replay(trace, progress);
    trace.clear();
    total_done += block_length(b);
    // The permit goes back only once the trace is replayed and cleared, so that a new block is not
    // started on the strength of a trace still in use.
    std::lock_guard<std::mutex> guard(lock);
    ++permits;
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
    changed.notify_all();
  }
  // The workers hold references to this function's locals, so all must have ended before it
  // returns or throws.
  for (auto& t : pool) t.join();
  // Raised again on the calling thread, where run_program catches it.
  if (out_of_memory) throw std::bad_alloc();
  return !read_failed;
}

}  // namespace

// Writes the header, then the coded blocks, to output. input must deliver exactly input_length
// bytes, since that length is stored before any block is coded; a short read ends the run with
// IoFailure::read and leaves a partial archive for the caller to discard. A threads value of 0
// lets compress_threads choose.
CompressResult compress_archive(const ProgramConfig& config, int mode, std::string_view stored_name,
                                uint64_t input_length, ByteSource& input, ByteSink& output,
                                Progress& progress, Console& console, unsigned threads) {
  CompressResult result;
  CountingSink counted(output);
  ArchiveHeader header;
  header.input_length = input_length;
  header.mode = static_cast<uint8_t>(mode);
  header.stored_name = std::string(stored_name);
  uint32_t dict_limit = dict_limit_for_mode(mode);
  const std::string extension = extension_of(stored_name);

  const uint64_t block_capacity = input_length < config.block_size ? input_length : config.block_size;
  auto block = allocate_block(block_capacity);
  progress.begin(input_length, input_length / config.compress_progress_divisor, std::string(stored_name));

  // The first block decides the type, the profile and the header's tail.
  const size_t first_len = static_cast<size_t>(block_capacity);
  // For an empty input this asks for 0 bytes, and detection then sees an empty span.
  if (input.read(block.get(), first_len) != first_len) {
    result.io = IoFailure::read;
    return result;
  }
  std::span<uint8_t> first(block.get(), first_len);
  header.type_code = detect_type(first, extension, config.types);
  const CodingProfile profile = select_profile(header.type_code, config.types);
  // This override must match the one in restore_archive, or the decoder would work with another
  // dictionary limit than the encoder.
  if (config.pdf_jpeg_dict_256 && (header.type_code == TypePdf || header.type_code == TypeJpeg)) dict_limit = 256;
  header.dict_limit = dict_limit;
  console.out(std::string(type_message(header.type_code)) + "\n");
  std::vector<uint8_t> header_bytes = encode_header(header, config.layout);
  // The header goes through the counter too, so archive_bytes covers the entire archive, and it
  // must precede everything the encoder writes.
  counted.write(header_bytes.data(), header_bytes.size());
  const CoderSetup setup{profile, dict_limit};
  std::unique_ptr<PhraseEncoder> encoder = config.coder.make_encoder(setup, counted);
  progress.attach_encoder(encoder.get());

  if (threads == 0) threads = compress_threads(config, input_length);
  // Counting an empty input as one block brings threads down to 1 and sends it to the loop below,
  // which handles zero length.
  const uint64_t blocks = input_length == 0 ? 1 : (input_length + config.block_size - 1) / config.block_size;
  if (threads > blocks) threads = static_cast<unsigned>(blocks);
  // A coder without make_trace_encoder is run on the calling thread whatever the thread count.
  if (threads > 1 && config.coder.make_trace_encoder) {
    if (!compress_blocks_parallel(config, setup, input_length, input, std::move(block),
                                  static_cast<size_t>(block_capacity), threads, *encoder, progress)) {
      result.io = IoFailure::read;
      return result;
    }
  } else {
    uint64_t total_done = 0;
    // The first block was read for type detection, so the first pass must not read again. As a do
    // loop, it also gives an empty input one encode_block call with no data.
    bool have_block = true;
    do {
      const uint64_t left = input_length - total_done;
      const size_t block_len = static_cast<size_t>(left < config.block_size ? left : config.block_size);
      if (!have_block && input.read(block.get(), block_len) != block_len) {
        result.io = IoFailure::read;
        return result;
      }
      have_block = false;
      std::span<uint8_t> data(block.get(), block_len);
      // The filter changes the block in place, so it must come after detection, which looks at the
      // original bytes, and before coding.
      if (profile.branch_filter) filter_encode(data);
      encoder->reset_dictionaries();
      progress.total_done = total_done;
      encoder->encode_block(data, progress);
      total_done += block_len;
    } while (total_done < input_length);
  }
  // The count is read after finish, so that whatever finish still writes is included.
  encoder->finish();
  progress.attach_encoder(nullptr);
  result.archive_bytes = counted.count;
  result.type_code = header.type_code;
  result.dict_limit = dict_limit;
  return result;
}

namespace {

// 8 MiB: restoring a shorter file writes each block on the decoding thread.
constexpr uint64_t kOverlapWritesFrom = 8u << 20;
constexpr uint64_t kPublishInterval = 1u << 20;

// Writes restored blocks to the sink, on a thread of its own when
// overlapped: publish(end) offers bytes [written, end) of the current block,
// finish_block writes the rest and waits, so the block buffer can be reused.
class BlockWriter {
 public:
  BlockWriter(ByteSink& sink, bool overlapped) : sink_(sink), overlapped_(overlapped) {
    // Started in the body, not in the initialiser list: thread_ is declared before the mutex, the
    // condition variable and the positions, and run() needs them all constructed.
    if (overlapped_) thread_ = std::thread([this] { run(); });
  }
  ~BlockWriter() { abandon(); }
  bool overlapped() const { return overlapped_; }

  // Call this only before the first block or after finish_block has returned, when the writer
  // thread has nothing left to write from the old block.
  void begin_block(const uint8_t* block) {
    std::lock_guard<std::mutex> guard(lock_);
    block_ = block;
    offered_ = written_ = 0;
  }
  void publish(uint64_t end) {
    std::lock_guard<std::mutex> guard(lock_);
    // Offers only move forward; an end at or below the last one changes nothing. Bytes below end
    // must be final, because the writer may read them at once.
    if (end > offered_) offered_ = end;
    changed_.notify_all();
  }
  void finish_block(uint64_t length) {
    // Without a writer thread the whole block is written here, and an exception from the sink goes
    // straight to the caller.
    if (!overlapped_) {
      sink_.write(block_, length);
      return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    offered_ = length;
    changed_.notify_all();
    // Testing failed_ as well matters because written_ stops moving once the sink has thrown. A
    // zero length is met at once.
    changed_.wait(guard, [&] { return written_ == length || failed_; });
    // A sink that could not take the bytes (out of memory) fails the run
    // on this thread, where the caller can handle it.
    if (failed_) throw std::bad_alloc();
  }
  // Ends the thread without writing what is still waiting; a write under way is finished first. A
  // second call, such as the destructor's after a decoding error, finds nothing to join and
  // returns.
  void abandon() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      // quit_ is tested first after waking, so abandoning wins over bytes that are still on offer.
      changed_.wait(guard, [&] { return quit_ || offered_ > written_; });
      if (quit_) return;
      const uint64_t from = written_, to = offered_;
      const uint8_t* block = block_;
      // The positions are copied and the lock released for the write, so the decoder can publish
      // further bytes while the sink is busy.
      guard.unlock();
      bool ok = true;
      try {
        sink_.write(block + from, to - from);
      } catch (...) {
        ok = false;
      }
      guard.lock();
      if (!ok) {
        failed_ = true;
        changed_.notify_all();
        return;
      }
      // Advanced only after the write has returned, because finish_block takes written_ == length
      // as leave to reuse the buffer. If 3 MiB were offered while 1 to 2 MiB was being written,
      // the next pass takes 2 to 3 MiB.
      written_ = to;
      changed_.notify_all();
    }
  }

  ByteSink& sink_;
  const bool overlapped_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  const uint8_t* block_ = nullptr;
  uint64_t offered_ = 0, written_ = 0;  // positions in the current block
  bool quit_ = false;
  bool failed_ = false;  // the sink threw; nothing more is written
};

}  // namespace

// Checks every header field before output.open, so a refused header creates no file. An
// archive_size of UINT64_MAX means the size is unknown. On a decoding error, earlier blocks may
// already be in the sink, and discarding them is left to the caller.
RestoreResult restore_archive(const ProgramConfig& config, ByteSource& archive, uint64_t archive_size,
                              RestoreOutput& output, Progress& progress, Console& console) {
  RestoreResult result;
  ArchiveHeader& header = result.header;
  uint64_t header_bytes = 0;
  result.status = read_header(archive, config.layout, header, header_bytes);
  result.archive_bytes = header_bytes;
  if (!result.status.ok()) return result;
  auto fail = [&](DecodeError error) {
    result.status = decode_failure(error);
    return result;
  };
  if (config.layout == HeaderLayout::mode_byte) {
    // The mode is checked before it is turned into a limit, as this layout takes its dictionary
    // limit from the mode.
    if (header.mode < 1 || header.mode > config.max_mode) return fail(DecodeError::bad_mode);
    header.dict_limit = dict_limit_for_mode(header.mode);
  }
  if (!type_code_known(header.type_code, config.types)) return fail(DecodeError::bad_type_code);
  if (!dict_limit_valid(config, header.dict_limit, header.type_code)) return fail(DecodeError::bad_dict_limit);
  // Only the bytes after the header can hold coded data, so the header is subtracted first.
  if (archive_size != UINT64_MAX && !length_possible(header.input_length, archive_size - header_bytes)) {
    return fail(DecodeError::length_too_large);
  }
  result.target = restore_target(header.stored_name);
  if (result.target.error != DecodeError::ok) return fail(result.target.error);

  const CodingProfile profile = select_profile(header.type_code, config.types);
  uint32_t dict_limit = header.dict_limit;
  if (config.pdf_jpeg_dict_256 && (header.type_code == TypePdf || header.type_code == TypeJpeg)) {
    dict_limit = 256;
  }
  const uint64_t input_length = header.input_length;
  const uint64_t block_capacity = input_length < config.block_size ? input_length : config.block_size;
  auto block = allocate_block(block_capacity);

  console.out("name=" + printable_name(header.stored_name) + " \n");
  ByteSink* sink = output.open(result.target);
  // The RestoreOutput has to explain the refusal itself; the result carries only the fact that
  // opening failed.
  if (!sink) {
    result.io = IoFailure::open_output;
    return result;
  }
  console.out(std::string(type_message(header.type_code)) + "\n");
  auto decoder = config.coder.make_decoder(CoderSetup{profile, dict_limit}, archive);
  progress.begin(input_length, input_length / 10, printable_name(header.stored_name));

  // Large files are written while they are decoded: a writer thread takes
  // the finished front of each block (bytes before the code word being
  // decoded never change again) so that writing overlaps decoding. Blocks
  // that the branch filter rewrites as a whole are written after it.
  BlockWriter writer(*sink, input_length >= kOverlapWritesFrom && !profile.branch_filter);
  if (writer.overlapped()) {
    progress.set_publisher([&](uint32_t pos) { writer.publish(pos); }, kPublishInterval);
  }

  uint64_t total_done = 0;
  uint64_t block_number = 0;
  do {
    const uint64_t left = input_length - total_done;
    const size_t block_len = static_cast<size_t>(left < config.block_size ? left : config.block_size);
    std::span<uint8_t> data(block.get(), block_len);
    decoder->reset_dictionaries();
    progress.begin_block(total_done);
    // Must come before decode_block, which can publish positions while it runs; they would
    // otherwise be applied to the previous block.
    writer.begin_block(data.data());
    DecodeStatus status = decoder->decode_block(data, progress);
    if (!status.ok()) {
      writer.abandon();
      // Past the end every bit reads 1, which soon names a phrase that does
      // not exist: the real fault is then the archive's end.
      if (stream_error(status.error) && decoder->overran()) status.error = DecodeError::stream_ended_early;
      status.block = block_number;
      result.status = status;
      result.archive_bytes = header_bytes + decoder->bytes_consumed();
      return result;
    }
    // The filter needs the complete decoded block and has to undo the change before any of it is
    // written, hence no overlapped writing for such profiles.
    if (profile.branch_filter) filter_decode(data);
    // Returns only when the block is written, so the next pass may decode into the same buffer.
    writer.finish_block(block_len);
    total_done += block_len;
    result.restored_bytes = total_done;
    ++block_number;
  } while (total_done < input_length);
  result.archive_bytes = header_bytes + decoder->bytes_consumed();
  return result;
}

namespace {

class StdConsole final : public Console {
 public:
  void out(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Text ending in a carriage return has no newline to push it out of a line-buffered stream, so
    // it is flushed by hand to appear at once.
    if (!text.empty() && text.back() == '\r') flush();
  }
  void err(std::string_view text) override {
    // Standard output goes first, so that earlier messages appear before the error when both
    // streams share a terminal.
    flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // Nobody reads standard output any more (SIGPIPE ignored, the pipe's
  // reader gone): the run fails at once, and its temporary file goes with it.
  // Other failures to print (a full disk) do not stop the work; they make the
  // exit status 1 at the end.
  void flush() override {
    // Cleared so that an EPIPE left over from an earlier call cannot be mistaken for this flush's
    // result.
    errno = 0;
    if (std::fflush(stdout) != 0 && errno == EPIPE) end_run_now(1);
  }
};

void report(Console& console, const std::string& name, const std::string& what) {
  console.err(printable_name(name) + ": " + what + "\n");
}

constexpr const char* kNoReader = "a FIFO that no process is reading";

// Creates the output file when restore_archive asks for it and explains each refusal on the
// console. restore_file must then commit or abandon the file, which is why it is a public member.
class FileRestoreOutput final : public RestoreOutput {
 public:
  FileRestoreOutput(Console& console, std::string archive_name, unsigned mode_bits)
      : console_(console), archive_name_(std::move(archive_name)), mode_bits_(mode_bits) {}

  ByteSink* open(const RestoreTarget& target) override {
    if (target.moved) {
      console_.err(printable_name(archive_name_) +
                   ": stored name reaches outside the current directory; restoring it as " +
                   printable_name(target.path) + "\n");
    }
    if (file.create_beneath(AT_FDCWD, target.path, mode_bits_)) return &file.sink();
    switch (file.refusal()) {
      case OutputRefusal::link_in_path:
        // A link in the directory part could lead anywhere: refused, as
        // careful archivers do, rather than followed.
        console_.err(printable_name(archive_name_) + ": stored name " + printable_name(target.path) +
                     " passes through the symbolic link " + printable_name(file.link_path()) +
                     "; nothing restored\n");
        break;
      case OutputRefusal::no_reader:
        report(console_, target.path, kNoReader);
        break;
      case OutputRefusal::same_as_stdout:
        report(console_, target.path, "is standard output, where the console lines go; nothing restored");
        break;
      default:
        report(console_, target.path, system_error_text(file.error()));
        break;
    }
    return nullptr;
  }

  OutputFile file;

 private:
  Console& console_;
  std::string archive_name_;
  unsigned mode_bits_;
};

// Returns the exit status, having reported any failure. The input is checked fully before the
// archive is created, so a bad input leaves an existing output alone.
int compress_file(const ProgramConfig& config, int mode, const std::string& in, const std::string& out,
                  Console& console, Clock::time_point start) {
  if (in.size() > 255) {
    report(console, in, "name is longer than the 255 bytes an archive can store");
    return 1;
  }
  InputFile input;
  open_input(in, input);
  if (input.error) {
    report(console, in, system_error_text(input.error));
    return 1;
  }
  if (input.not_regular) {
    report(console, in, input.is_directory ? system_error_text(EISDIR)
                                           : "not a regular file: its length is not known in advance");
    return 1;
  }
  OutputFile archive;
  if (!archive.create_following(out, input.mode_bits())) {
    if (archive.refusal() == OutputRefusal::same_as_stdout) {
      report(console, out, "is standard output, where the console lines go; no archive written");
    } else if (archive.refusal() == OutputRefusal::no_reader) {
      report(console, out, kNoReader);
    } else {
      report(console, out, system_error_text(archive.error()));
    }
    return 1;
  }
  Progress progress;
  progress.start(console, true, printable_name(in), start);
  FileSource source(input.file);
  CompressResult result =
      compress_archive(config, mode, in, input.length, source, archive.sink(), progress, console);
  // The length went into the header before the first byte was read: a file
  // that grew meanwhile would give an archive of its first part only.
  if (result.io != IoFailure::none || !input_unchanged(input)) {
    archive.abandon();
    report(console, in, source.error() ? system_error_text(source.error())
                                       : "file changed size while it was being read");
    return 1;
  }
  // Flushed before the commit: if nobody reads standard output any more, the run ends here, before
  // the archive is put in place.
  console.flush();
  if (!archive.commit()) {
    report(console, out, system_error_text(archive.error()));
    return 1;
  }
  console.out(summary_line(printable_name(in), input.length, printable_name(out), result.archive_bytes,
                           input.length, start));
  return 0;
}

int restore_file(const ProgramConfig& config, const std::string& name, Console& console,
                 Clock::time_point start) {
  InputFile input;
  open_input(name, input);
  if (input.error) {
    report(console, name, system_error_text(input.error));
    return 1;
  }
  if (input.is_directory) {
    report(console, name, system_error_text(EISDIR));
    return 1;
  }
  // A pipe, for example, has no length to compare with, so restore_archive skips its check of the
  // stored length.
  const uint64_t archive_size = input.not_regular ? UINT64_MAX : input.length;
  FileSource source(input.file);
  FileRestoreOutput output(console, name, input.mode_bits());
  Progress progress;
  progress.start(console, false, printable_name(name), start);
  RestoreResult result = restore_archive(config, source, archive_size, output, progress, console);
  // FileRestoreOutput::open has already told the user why, so nothing more is printed.
  if (result.io == IoFailure::open_output) return 1;
  // Tested before the decoding status, because a failed read can also show up as a decoding error
  // and would then be blamed on a damaged archive.
  if (source.error()) {
    output.file.abandon();
    report(console, name, system_error_text(source.error()));
    return 1;
  }
  if (!result.status.ok()) {
    output.file.abandon();
    const std::string what = "damaged archive: " + status_text(result.status);
    report(console, name, what);
    return 1;
  }
  console.flush();
  if (!output.file.commit()) {
    report(console, result.target.path, system_error_text(output.file.error()));
    return 1;
  }
  console.out(summary_line(printable_name(name), result.archive_bytes, printable_name(result.header.stored_name),
                           result.restored_bytes, result.header.input_length, start));
  return 0;
}

}  // namespace

// Only the first letter of the command counts. Compression takes exactly four arguments (command,
// mode, input, output) and restoring exactly two; anything else prints the usage text and returns
// 1.
int run_program(const ProgramConfig& config, int argc, char** argv, Console& console) {
  const int nargs = argc - 1;
  int mode = 0;
  if (nargs == 4 && argv[1][0] == 'c' && std::isdigit(static_cast<unsigned char>(argv[2][0]))) {
    // Stopping once mode reaches 1000 keeps long digit strings from overflowing: "12345" ends as
    // 1234. Characters after the digits are ignored, so "3x" is mode 3.
    for (const char* p = argv[2]; std::isdigit(static_cast<unsigned char>(*p)) && mode < 1000; ++p) {
      mode = mode * 10 + (*p - '0');
    }
  }
  const char command = nargs >= 1 ? argv[1][0] : '\0';
  bool refused = nargs < 2 || nargs > 4 || (command != 'c' && command != 'd');
  // With any argument count but four, mode is still 0, so this also refuses a compress command
  // with too few arguments.
  if (command == 'c' && (mode < 1 || mode > config.max_mode)) refused = true;
  if (command == 'd' && nargs != 2) refused = true;
  if (refused) {
    console.out(usage_text(config));
    return 1;
  }
  const Clock::time_point start = Clock::now();
  console.out(banner_text(config));
  try {
    if (command == 'c') return compress_file(config, mode, argv[3], argv[4], console, start);
    return restore_file(config, argv[2], console, start);
  } catch (const std::bad_alloc&) {
    console.err(std::string(config.program) + ": out of memory\n");
    return 1;
  }
}

int run_program(const ProgramConfig& config, int argc, char** argv) {
  install_signal_handlers();
  StdConsole console;
  int status = run_program(config, argc, argv, console);
  // Output still buffered can fail here for the first time; that turns a success into 1 but leaves
  // an earlier failure status as it is.
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  return status;
}

}  // namespace qpk
