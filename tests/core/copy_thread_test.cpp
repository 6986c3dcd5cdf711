// The copy thread against a byte-at-a-time model: records of literals and
// overlapping phrase copies over several blocks, with a publisher slow
// enough now and then that the ring fills and the parse must wait for room.
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/restore/copy_thread.h"
#include "core/seam/coder.h"

namespace qpk {
namespace {

struct Record {
  bool literal;
  uint32_t from_or_byte;
  uint32_t len;
};

// Code words as a restoring loop would queue them, and the block they make
// when run byte by byte, front to back.
struct Block {
  std::vector<Record> records;
  std::vector<uint8_t> bytes;
};

Block make_block(uint32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Block b;
  b.bytes.resize(n);
  uint32_t pos = 0;
  while (pos < n) {
    if (pos == 0 || gen() % 3 == 0) {
      const uint32_t byte = gen() % 256;
      b.records.push_back({true, byte, 1});
      b.bytes[pos] = static_cast<uint8_t>(byte);
      ++pos;
      continue;
    }
    // Sources near pos too, so that some copies read bytes they write.
    const uint32_t back = gen() % 2 == 0 ? 1 + gen() % 12 : 1 + gen() % pos;
    const uint32_t from = back > pos ? 0 : pos - back;
    // Mostly short, as in most files, so that a block holds more records
    // than the ring.
    const uint32_t longest = gen() % 16 == 0 ? 300 : 8;
    const uint32_t most = n - pos < longest ? n - pos : longest;
    const uint32_t len = 1 + gen() % most;
    b.records.push_back({false, from, len});
    for (uint32_t j = 0; j < len; ++j) b.bytes[pos + j] = b.bytes[from + j];
    pos += len;
  }
  return b;
}

void queue(RingCopies& copies, const Block& b) {
  uint32_t pos = 0;
  for (const Record& r : b.records) {
    if (r.literal) {
      copies.literal(r.from_or_byte, pos);
    } else {
      copies.phrase(r.from_or_byte, pos, r.len);
    }
    pos += r.len;
  }
}

TEST(CopyThread, RunsEveryRecordInOrderOverBlocksWhileThePublisherStalls) {
  CopyThread thread;
  std::vector<uint8_t> buffer;
  const Block* current = nullptr;
  std::atomic<bool> block_done{false};
  std::atomic<uint32_t> calls{0}, late{0}, wrong{0}, backwards{0};
  uint32_t last_front = 0;
  bool stalled = false;
  thread.set_publisher(
      [&](uint32_t front) {
        if (block_done.load()) ++late;
        if (front < last_front || front > current->bytes.size()) ++backwards;
        last_front = front;
        const uint32_t from = front < 256 ? 0 : front - 256;
        if (std::memcmp(buffer.data() + from, current->bytes.data() + from, front - from) != 0) ++wrong;
        // Early in each large block a stall long enough for the parse to
        // fill the ring, then wait for room.
        ++calls;
        if (!stalled && front > 50'000) {
          stalled = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
      },
      1000);
  const uint32_t sizes[] = {3'000'000, 1, 40'000, 2'500'000};
  uint32_t seed = 1;
  for (const uint32_t n : sizes) {
    const Block b = make_block(n, seed++);
    buffer.assign(n + kBlockSlack, 0xAA);
    current = &b;
    last_front = 0;
    stalled = false;
    block_done.store(false);
    {
      RingCopies::Home home(&thread);
      RingCopies copies(home, buffer.data());
      queue(copies, b);
      copies.drain();
      block_done.store(true);
    }
    EXPECT_EQ(0, std::memcmp(buffer.data(), b.bytes.data(), n)) << n;
  }
  EXPECT_GT(calls.load(), 40u);
  EXPECT_EQ(late.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
}

// A loop left by an exception (an allocation of its tables failing) waits
// for the copies before its block can go.
TEST(CopyThread, ALoopLeftByAnExceptionWaitsForItsCopies) {
  CopyThread thread;
  const Block b = make_block(1'500'000, 7);
  std::vector<uint8_t> buffer(b.bytes.size() + kBlockSlack, 0);
  try {
    RingCopies::Home home(&thread);
    RingCopies copies(home, buffer.data());
    queue(copies, b);
    throw std::runtime_error("out of memory");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(0, std::memcmp(buffer.data(), b.bytes.data(), b.bytes.size()));
}

}  // namespace
}  // namespace qpk
