#include "core/compress/scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/analysis/filter.h"
#include "core/compress/table_footprint.h"
#include "core/compress/trace.h"
#include "core/seam/blocks.h"
#include "core/seam/progress.h"

namespace qpk {

unsigned compress_threads(const ProgramConfig& config, uint64_t input_length, uint32_t dict_limit, unsigned most) {
  const uint64_t blocks = input_length == 0 ? 1 : (input_length + config.block_size - 1) / config.block_size;
  // A worker holds its block, the block coded (at most 4 bytes per code
  // word: a 4-byte record in its head, at most 30 bits in its tail; at
  // worst one code word per byte, in an incompressible block) and its
  // tables at their worst, with room for the rest. (Coded blocks keep
  // every progress check, up to 16 bytes a code word, only where the
  // progress step is below about sqrt(2 * block_size): blocks of a few
  // kB, far inside the room.)
  const uint64_t per_worker =
      5ull * config.block_size + worst_table_bytes(dict_limit, config.block_size) + (64ull << 20);
  return block_workers(blocks, most, per_worker);
}

// Blocks coded on several threads: workers take blocks in file order, code
// them (core/compress/trace.h's BlockCode), and the calling thread puts them in
// order into the run's stream. At most threads + 1 coded blocks exist at
// once.
IoFailure compress_blocks_parallel(const ProgramConfig& config, const CoderSetup& setup, uint64_t input_length,
                                   ByteSource& input, std::unique_ptr<uint8_t[]> first_block, size_t block_capacity,
                                   unsigned threads, PhraseEncoder& encoder, Progress& progress,
                                   std::vector<BlockStart>* starts) {
  const uint64_t blocks = (input_length + config.block_size - 1) / config.block_size;
  auto block_length = [&](uint64_t b) {
    const uint64_t left = input_length - b * config.block_size;
    return static_cast<size_t>(left < config.block_size ? left : config.block_size);
  };
  std::mutex lock;
  std::condition_variable changed;
  uint64_t next_block = 1;  // block 0 is already read, for detection
  unsigned permits = threads + 1;
  bool read_failed = false, out_of_memory = false, stop = false;
  std::map<uint64_t, BlockCode> ready;
  // Checks that cannot print are left out of the blocks (core/compress/trace.h)
  // while no code word can be longer than the progress step: one of L bytes
  // needs earlier ones of every length below it, L * (L - 1) / 2 bytes.
  uint64_t longest = 2;
  while (longest * (longest - 1) / 2 <= block_capacity + 1) ++longest;
  const uint64_t step = progress.step() > longest ? progress.step() : 0;

  auto worker = [&](unsigned id, std::unique_ptr<uint8_t[]> buffer, bool has_first) {
    try {
      // On huge pages where the system has them: a block is read under the
      // lock, and the faults of small pages held up the other workers.
      if (!buffer) buffer = allocate_block(block_capacity);
      BlockCode code;
      auto finder = config.coder.make_block_encoder(setup, code);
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
        std::span<uint8_t> data(buffer.get(), block_length(b));
        if (setup.profile.branch_filter) filter_encode(data);
        finder->reset_dictionaries();
        Progress recorder;
        recorder.record_into(code);
        code.begin_block(b * config.block_size, step);
        finder->encode_block(data, recorder);
        std::lock_guard<std::mutex> guard(lock);
        ready.emplace(b, code.take());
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
    BlockCode code;
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return ready.count(b) != 0 || stop; });
      if (ready.count(b) == 0) break;
      code = std::move(ready[b]);
      ready.erase(b);
    }
    progress.total_done = total_done;
    if (starts) starts->push_back(encoder.block_start());
    encoder.put_block(code, progress);
    code.clear();
    total_done += block_length(b);
    std::lock_guard<std::mutex> guard(lock);
    ++permits;
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
    changed.notify_all();
  }
  for (auto& t : pool) t.join();
  if (out_of_memory) return IoFailure::out_of_memory;
  return read_failed ? IoFailure::read : IoFailure::none;
}

}  // namespace qpk
