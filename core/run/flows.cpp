#include "core/run/flows.h"

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/analysis/filter.h"
#include "core/base/printable_name.h"
#include "core/compress/scheduler.h"
#include "core/io/block_writer.h"
#include "core/restore/copy_thread.h"
#include "core/run/checks.h"
#include "core/seam/blocks.h"

namespace qpk {
namespace {

constexpr uint64_t kOverlapWritesFrom = 8u << 20;
constexpr uint64_t kPublishInterval = 1u << 20;
// Below this a copy thread's start and its waits at block ends would be
// most of what it saves.
constexpr uint64_t kCopyThreadFrom = 1u << 20;

// A thread for the phrase copies when the run may use two threads or more
// and the machine has two cores; none when it cannot be started or its
// ring allocated.
std::unique_ptr<CopyThread> restore_copy_thread(unsigned threads, uint64_t input_length) {
  if (kParseOnly || threads == 1 || input_length < kCopyThreadFrom) return nullptr;
  if (threads == 0 && std::thread::hardware_concurrency() < 2) return nullptr;
  try {
    return std::make_unique<CopyThread>();
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;  // its ring: the copies then run on the calling thread
  }
}

}  // namespace

ThreadSetting thread_setting(const char* value) {
  ThreadSetting setting;
  if (value == nullptr || *value == '\0') return setting;
  unsigned count = 0;
  const char* p = value;
  for (; *p >= '0' && *p <= '9' && count <= kMostThreads; ++p) count = count * 10 + static_cast<unsigned>(*p - '0');
  if (*p != '\0' || count > kMostThreads) {
    setting.valid = false;
    return setting;
  }
  setting.threads = count;
  return setting;
}

namespace {

CompressResult compress_flow(const ProgramConfig& config, int mode, std::string_view stored_name, uint64_t input_length,
                             ByteSource& input, ByteSink& output, Progress& progress, Console& console,
                             unsigned threads) {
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
  if (input.read(block.get(), first_len) != first_len) {
    result.io = IoFailure::read;
    return result;
  }
  std::span<uint8_t> first(block.get(), first_len);
  header.type_code = detect_type(first, extension, config.types);
  const CodingProfile profile = select_profile(header.type_code, config.types);
  if (config.pdf_jpeg_dict_256 && (header.type_code == TypePdf || header.type_code == TypeJpeg)) dict_limit = 256;
  header.dict_limit = dict_limit;
  console.out(std::string(type_message(header.type_code)) + "\n");
  std::vector<uint8_t> header_bytes = encode_header(header, config.layout);
  counted.write(header_bytes.data(), header_bytes.size());
  const CoderSetup setup{profile, dict_limit};
  std::unique_ptr<PhraseEncoder> encoder = config.coder.make_encoder(setup, counted);
  progress.attach_encoder(encoder.get());

  threads = compress_threads(config, input_length, dict_limit, threads);
  if (threads > 1 && config.coder.make_block_encoder) {
    result.io =
        compress_blocks_parallel(config, setup, input_length, input, std::move(block),
                                 static_cast<size_t>(block_capacity), threads, *encoder, progress, &result.blocks);
    if (result.io != IoFailure::none) return result;
  } else {
    uint64_t total_done = 0;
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
      if (profile.branch_filter) filter_encode(data);
      encoder->reset_dictionaries();
      progress.total_done = total_done;
      result.blocks.push_back(encoder->block_start());
      encoder->encode_block(data, progress);
      total_done += block_len;
    } while (total_done < input_length);
  }
  encoder->finish();
  progress.attach_encoder(nullptr);
  if (result.blocks.size() < 2) result.blocks.clear();
  for (BlockStart& b : result.blocks) b.bit += uint64_t{8} * header_bytes.size();
  result.archive_bytes = counted.count;
  result.type_code = header.type_code;
  result.dict_limit = dict_limit;
  return result;
}

RestoreResult restore_flow(const ProgramConfig& config, ByteSource& archive, uint64_t archive_size,
                           RestoreOutput& output, Progress& progress, Console& console, unsigned threads,
                           const RestoreIndex* index) {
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
    if (header.mode < 1 || header.mode > config.max_mode) return fail(DecodeError::bad_mode);
    header.dict_limit = dict_limit_for_mode(header.mode);
  }
  if (!type_code_known(header.type_code, config.types)) return fail(DecodeError::bad_type_code);
  if (!dict_limit_valid(config, header.dict_limit, header.type_code)) return fail(DecodeError::bad_dict_limit);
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
  const uint64_t blocks = input_length == 0 ? 1 : (input_length + config.block_size - 1) / config.block_size;
  const bool indexed = index && blocks >= 2 && index->blocks.size() == blocks && index->open_at;
  std::unique_ptr<uint8_t[]> block;
  if (!indexed) block = allocate_block(block_capacity);

  console.out("name=" + printable_name(header.stored_name) + " \n");
  ByteSink* sink = output.open(result.target);
  if (!sink) {
    result.io = IoFailure::open_output;
    return result;
  }
  console.out(std::string(type_message(header.type_code)) + "\n");
  const CoderSetup setup{
      .profile = profile, .dict_limit = dict_limit, .few_phrases = few_phrases_for(archive_size, input_length)};
  if (indexed) {
    const IndexedOutcome r = restore_indexed_blocks(config, setup, input_length, *index, *sink);
    if (r.out_of_memory) {
      result.io = IoFailure::out_of_memory;
      return result;
    }
    result.status = r.status;
    result.restored_bytes = r.restored_bytes;
    result.archive_bytes = r.status.ok() ? r.archive_bytes : header_bytes;
    return result;
  }
  auto decoder = config.coder.make_decoder(setup, archive);
  progress.begin(input_length, input_length / 10, printable_name(header.stored_name));

  // On two threads or more the calling thread parses the code words and a
  // copy thread makes the bytes behind it. Large files are written while
  // they are decoded: a writer thread takes the finished front of each
  // block (bytes before the code word being decoded never change again,
  // and with a copy thread the front is the copies', which it publishes
  // itself) so that writing overlaps decoding. Blocks that the branch
  // filter rewrites as a whole are written after it, and a run pinned to
  // one thread does all of it on the calling thread.
  std::unique_ptr<CopyThread> copy_thread = restore_copy_thread(threads, input_length);
  BlockWriter writer(*sink, input_length >= kOverlapWritesFrom && !profile.branch_filter && threads != 1);
  if (writer.overlapped()) {
    if (copy_thread) {
      copy_thread->set_publisher([&](uint32_t front) { writer.publish(front); }, kPublishInterval);
    } else {
      progress.set_publisher([&](uint32_t pos) { writer.publish(pos); }, kPublishInterval);
    }
  }
  decoder->set_copy_thread(copy_thread.get());

  uint64_t total_done = 0;
  uint64_t block_number = 0;
  do {
    const uint64_t left = input_length - total_done;
    const size_t block_len = static_cast<size_t>(left < config.block_size ? left : config.block_size);
    std::span<uint8_t> data(block.get(), block_len);
    decoder->reset_dictionaries();
    progress.begin_block(total_done);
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
    if (profile.branch_filter) filter_decode(data);
    if (!writer.finish_block(block_len)) {
      result.io = IoFailure::out_of_memory;
      return result;
    }
    total_done += block_len;
    result.restored_bytes = total_done;
    ++block_number;
  } while (total_done < input_length);
  result.archive_bytes = header_bytes + decoder->bytes_consumed();
  return result;
}

}  // namespace

// Tables, blocks and strings are made on the calling thread, and the
// library's memory sinks grow there: whichever of them runs out, the run
// ends here as a status, as a coding thread's lack of memory does.
CompressResult compress_archive(const ProgramConfig& config, int mode, std::string_view stored_name,
                                uint64_t input_length, ByteSource& input, ByteSink& output, Progress& progress,
                                Console& console, unsigned threads) {
  try {
    return compress_flow(config, mode, stored_name, input_length, input, output, progress, console, threads);
  } catch (const std::bad_alloc&) {
    CompressResult result;
    result.io = IoFailure::out_of_memory;
    return result;
  }
}

RestoreResult restore_archive(const ProgramConfig& config, ByteSource& archive, uint64_t archive_size,
                              RestoreOutput& output, Progress& progress, Console& console, unsigned threads,
                              const RestoreIndex* index) {
  try {
    return restore_flow(config, archive, archive_size, output, progress, console, threads, index);
  } catch (const std::bad_alloc&) {
    RestoreResult result;
    result.io = IoFailure::out_of_memory;
    return result;
  }
}

}  // namespace qpk
