#include "core/restore/indexed_blocks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/analysis/filter.h"
#include "core/restore/copy_thread.h"
#include "core/seam/blocks.h"

namespace qpk {
namespace {

// How often the block being written hands on its finished front.
constexpr uint64_t kPublishInterval = 1u << 20;

}  // namespace

unsigned indexed_restore_threads(const ProgramConfig& config, uint64_t input_length, unsigned most) {
  const uint64_t blocks = input_length == 0 ? 1 : (input_length + config.block_size - 1) / config.block_size;
  // A block, a decoder's tables at their largest (two 32-bit arrays of
  // 2^16 entries per context) and room for the rest.
  return block_workers(blocks, most, uint64_t{config.block_size} + (uint64_t{8} << 24) + (uint64_t{64} << 20));
}

IndexedOutcome restore_indexed_blocks(const ProgramConfig& config, const CoderSetup& setup, uint64_t input_length,
                                      const RestoreIndex& index, ByteSink& sink) {
  const uint64_t blocks = index.blocks.size();
  auto block_length = [&](uint64_t b) {
    const uint64_t left = input_length - b * config.block_size;
    return static_cast<size_t>(left < config.block_size ? left : config.block_size);
  };
  std::mutex lock;
  std::condition_variable turn;
  uint64_t next_block = 0;  // the next block a worker takes
  // The block whose turn it is to be written: only that block's worker (or
  // its copy thread) writes to the sink, and it moves the turn on.
  std::atomic<uint64_t> next_written{0};
  bool stop = false;
  IndexedOutcome outcome;
  uint64_t failed_block = UINT64_MAX;

  // Under the lock: the first block to fail in file order wins, so the
  // status is the one a restore block by block would give.
  auto fail = [&](uint64_t b, DecodeStatus status, bool memory) {
    if (b < failed_block) {
      failed_block = b;
      outcome.status = status;
      outcome.out_of_memory = memory;
    }
    stop = true;
    turn.notify_all();
  };

  auto worker = [&] {
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<CopyThread> copy_thread;
    if (index.copy_threads && !kParseOnly) {
      try {
        copy_thread = std::make_unique<CopyThread>();
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
        // The copies then run on the worker itself.
      }
    }
    for (;;) {
      uint64_t b;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stop || next_block >= blocks) return;
        b = next_block++;
      }
      try {
        if (!buffer) buffer = allocate_block(config.block_size < input_length ? config.block_size : input_length);
        const BlockStart& start = index.blocks[b];
        std::unique_ptr<ByteSource> source = index.open_at(start.bit / 8);
        std::unique_ptr<PhraseDecoder> decoder = config.coder.make_decoder(setup, *source);
        decoder->start_at(static_cast<unsigned>(start.bit % 8), start.coder_state);
        decoder->set_copy_thread(copy_thread.get());
        decoder->reset_dictionaries();
        std::span<uint8_t> data(buffer.get(), block_length(b));
        Progress quiet;
        // The block whose turn it is writes its finished front while it is
        // decoded, as a restore one block after another does (not where the
        // branch filter rewrites the whole block after it).
        size_t written = 0;
        auto publish = [&, b](uint32_t front) {
          if (next_written.load(std::memory_order_acquire) != b || front <= written) return;
          sink.write(data.data() + written, front - written);
          written = front;
        };
        if (!setup.profile.branch_filter) {
          if (copy_thread) {
            copy_thread->set_publisher(publish, kPublishInterval);
          } else {
            quiet.set_publisher(publish, kPublishInterval);
          }
        }
        DecodeStatus status = decoder->decode_block(data, quiet);
        if (copy_thread) copy_thread->set_publisher(nullptr, 0);
        if (!status.ok()) {
          if (stream_error(status.error) && decoder->overran()) status.error = DecodeError::stream_ended_early;
          status.block = b;
          std::lock_guard<std::mutex> guard(lock);
          fail(b, status, false);
          return;
        }
        if (setup.profile.branch_filter) filter_decode(data);
        if (index.on_block) index.on_block(b, data);
        std::unique_lock<std::mutex> guard(lock);
        turn.wait(guard, [&] { return next_written.load() == b || stop; });
        if (stop) return;
        // Written under the lock: the sink sees one writer at a time, in
        // order, and the other workers go on decoding meanwhile.
        sink.write(data.data() + written, data.size() - written);
        outcome.restored_bytes += data.size();
        if (b + 1 == blocks) outcome.archive_bytes = start.bit / 8 + decoder->bytes_consumed();
        next_written.store(b + 1, std::memory_order_release);
        turn.notify_all();
      } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> guard(lock);
        fail(b, DecodeStatus{}, true);
        return;
      }
    }
  };

  std::vector<std::thread> pool;
  const unsigned threads = index.threads < 1 ? 1 : index.threads;
  for (unsigned t = 1; t < threads && t < blocks; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers: the blocks are the same
    }
  }
  worker();
  for (auto& t : pool) t.join();
  return outcome;
}

}  // namespace qpk
