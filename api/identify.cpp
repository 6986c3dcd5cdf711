// Which format an archive is in.
//
// Archives carry no magic number and no format number, so each built-in
// format is tried in turn. A trial is a whole restore through
// restore_archive, the programs' own flow, into an output that only counts
// the restored bytes and keeps the first few for the type check: it needs
// the memory of a restore and no more, and writes nothing.
//
// A format restores an archive soundly when, beyond a clean decode:
//   - the coded stream ends where the archive does: after its last consumed
//     byte there is nothing, or the one 0 byte a flush writes when no bits
//     were pending (or, when the archive ends in qpk's trailer, where the
//     trailer begins, and the header's length is the trailer's, and a
//     version 2 trailer's member length and format are the trial's);
//   - the stored TypeCode is the one compressing the restored file under the
//     stored name detects;
//   - in format 0.03, TypeCodes 7 and 8 carry dict_limit 256, as its
//     program always writes them.
// These catch the cases where a format other than the writer's still
// decodes an archive without error.
//
// A concatenation of qpk archives is split from its end: a version 2
// trailer says how long it is and how long its member is, so the members
// are found without a decode, and each is tried on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "api/formats.h"
#include "core/base/endian.h"
#include "core/io/file_streams.h"
#include "core/io/input_file.h"
#include "core/io/pread_source.h"
#include "qpk/qpk.h"

namespace qpk {
namespace {

// A trailer indexes at most this many blocks (a file of 100 TB at least): a
// hostile footer cannot make a reader take gigabytes for a trailer.
constexpr uint64_t kMostIndexedBlocks = uint64_t{1} << 20;
constexpr uint64_t kLongestTrailer = kTrailerFixedBytes + kTrailerBlockBytes * kMostIndexedBlocks;

// CRC-32 as zlib and gzip compute it (reflected, polynomial 0xEDB88320),
// bit by bit: a trailer is a few hundred bytes.
uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The restored bytes counted, the first kKept of them kept for detection.
class CountingSink final : public ByteSink {
 public:
  static constexpr size_t kKept = 16;  // detection compares bytes 0 to 9 only
  void write(const uint8_t* data, size_t n) override {
    for (size_t i = 0; i < n && kept < kKept; ++i) first[kept++] = data[i];
    count += n;
  }
  uint64_t count = 0;
  uint8_t first[kKept] = {};
  size_t kept = 0;
};

class CountingOutput final : public RestoreOutput {
 public:
  ByteSink* open(const RestoreTarget&) override { return &sink; }
  CountingSink sink;
};

// An archive that can be read at any place: a member's coded bytes from
// their start once per trial, and the trailers where the members end.
class ArchiveAccess {
 public:
  virtual ~ArchiveAccess() = default;
  // The bytes [offset, offset + size) as a source.
  virtual ByteSource& rewind(uint64_t offset, uint64_t size) = 0;
  // Reads n bytes at offset; false when they are not all there.
  virtual bool read_at(uint64_t offset, uint8_t* data, size_t n) = 0;
  // Throws when the last pass hit a read error.
  virtual void check() = 0;
  uint64_t full_size = 0;
};

class SpanAccess final : public ArchiveAccess {
 public:
  explicit SpanAccess(std::span<const uint8_t> data) : data_(data) { full_size = data.size(); }
  ByteSource& rewind(uint64_t offset, uint64_t size) override {
    source_ = std::make_unique<SpanSource>(data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(size)));
    return *source_;
  }
  bool read_at(uint64_t offset, uint8_t* data, size_t n) override {
    if (offset > data_.size() || data_.size() - offset < n) return false;
    if (n) std::memcpy(data, data_.data() + offset, n);
    return true;
  }
  void check() override {}

 private:
  std::span<const uint8_t> data_;
  std::unique_ptr<SpanSource> source_;
};

class FileAccess final : public ArchiveAccess {
 public:
  explicit FileAccess(const std::string& path) : path_(path) {
    // Opened without blocking, so that a FIFO cannot hang the open.
    open_input(path, input_);
    if (input_.error) fail(input_.error);
    file_ = input_.file;
    measure();
  }
  FileAccess(std::FILE* file, const std::string& name) : path_(name), file_(file) { measure(); }

  ByteSource& rewind(uint64_t offset, uint64_t size) override {
    seek(offset);
    std::clearerr(file_);
    source_ = std::make_unique<FileSource>(file_);
    limited_ = std::make_unique<LimitedSource>(*source_, size);
    return *limited_;
  }
  bool read_at(uint64_t offset, uint8_t* data, size_t n) override {
    if (offset > full_size || full_size - offset < n) return false;
    seek(offset);
    if (std::fread(data, 1, n, file_) != n) fail(errno ? errno : EIO);
    return true;
  }
  void check() override {
    if (source_ && source_->error()) fail(source_->error());
  }

 private:
  void measure() {
    struct stat st;
    if (fstat(fileno(file_), &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // A trial reads the archive from its start again, and the checks need
    // its size: a pipe or device offers neither.
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path_ + ": not a regular file");
    full_size = static_cast<uint64_t>(st.st_size);
  }
  void seek(uint64_t offset) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) fail(errno);
  }
  [[noreturn]] void fail(int error_number) { throw std::system_error(error_number, std::generic_category(), path_); }

  std::string path_;
  InputFile input_;  // owns the file when opened by path
  std::FILE* file_ = nullptr;
  std::unique_ptr<FileSource> source_;
  std::unique_ptr<LimitedSource> limited_;
};

// A regular file read with pread alone: several trials can read one
// descriptor at once, each at its own place.
class DescriptorAccess final : public ArchiveAccess {
 public:
  DescriptorAccess(int fd, const std::string& name) : fd_(fd), name_(name) {
    struct stat st;
    if (fstat(fd_, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), name_ + ": not a regular file");
    full_size = static_cast<uint64_t>(st.st_size);
  }
  ByteSource& rewind(uint64_t offset, uint64_t size) override {
    source_ = std::make_unique<PreadSource>(fd_, offset, size);
    return *source_;
  }
  bool read_at(uint64_t offset, uint8_t* data, size_t n) override {
    if (offset > full_size || full_size - offset < n) return false;
    PreadSource source(fd_, offset, n);
    if (source.read(data, n) != n) fail(source.error() ? source.error() : EIO);
    return true;
  }
  void check() override {
    if (source_ && source_->error()) fail(source_->error());
  }

 private:
  [[noreturn]] void fail(int error_number) { throw std::system_error(error_number, std::generic_category(), name_); }

  int fd_;
  std::string name_;
  std::unique_ptr<PreadSource> source_;
};

// The trailer that ends at end, read through access.
std::optional<Trailer> trailer_ending_at(ArchiveAccess& access, uint64_t end) {
  if (end >= kTrailerFixedBytes) {
    uint8_t footer[kTrailerFooterBytes];
    if (access.read_at(end - kTrailerFooterBytes, footer, sizeof footer) && footer[4] == 0x51 && footer[5] == 0x50 &&
        footer[6] == 0x4B && footer[7] == 0x45) {
      const uint64_t length = load_le32(footer);
      if (length >= kTrailerFixedBytes && length <= end && length <= kLongestTrailer) {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        if (access.read_at(end - length, bytes.data(), bytes.size())) {
          if (auto t = decode_trailer_at(bytes.data(), bytes.size()); t && t->trailer_bytes() == length) return t;
        }
      }
    }
  }
  if (end >= kTrailerBytes) {
    uint8_t tail[kTrailerBytes];
    if (access.read_at(end - kTrailerBytes, tail, sizeof tail) && tail[4] == 1) {
      return decode_trailer_at(tail, sizeof tail);
    }
  }
  return std::nullopt;
}

// The trailer that begins at offset, read through access (the 8 bytes of
// its head first, for its length).
std::optional<Trailer> trailer_starting_at(ArchiveAccess& access, uint64_t offset) {
  uint8_t head[9];
  if (!access.read_at(offset, head, sizeof head) || head[0] != 0x51 || head[1] != 0x50 || head[2] != 0x4B ||
      head[3] != 0x54) {
    return std::nullopt;
  }
  const uint64_t length = head[4] == 1 ? kTrailerBytes : load_le32(head + 5);
  if (length > kLongestTrailer) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (!access.read_at(offset, bytes.data(), bytes.size())) return std::nullopt;
  return decode_trailer_at(bytes.data(), bytes.size());
}

std::vector<Member> members_of(ArchiveAccess& access) {
  std::vector<Member> members;
  uint64_t end = access.full_size;
  while (end > 0) {
    std::optional<Trailer> t = trailer_ending_at(access, end);
    const uint64_t before = t ? end - t->trailer_bytes() : end;
    if (t && t->version >= 2 && t->member_bytes <= before) {
      members.push_back({before - t->member_bytes, t->member_bytes, t});
      end = before - t->member_bytes;
      continue;
    }
    // The rest is one member: restoring it finds whether it is one.
    members.push_back({0, before, t});
    break;
  }
  if (members.empty()) members.push_back({});
  std::reverse(members.begin(), members.end());
  return members;
}

bool fixes_dict_256(const ProgramConfig& config, uint8_t type_code) {
  return config.pdf_jpeg_dict_256 && (type_code == TypePdf || type_code == TypeJpeg);
}

// Why restore_archive refused the header, with the values concerned.
std::string header_reason(const ProgramConfig& config, const RestoreResult& r, uint64_t archive_size) {
  const ArchiveHeader& h = r.header;
  const std::string format = config.format_name;
  switch (r.status.error) {
    case DecodeError::truncated_header:
      return "the archive (" + std::to_string(archive_size) + " bytes) ends inside a format " + format + " header";
    case DecodeError::bad_type_code:
      return "TypeCode " + std::to_string(h.type_code) + " is not one of format " + format + "'s (0 to " +
             std::to_string(config.types == TypeTable::full ? 15 : 12) + ")";
    case DecodeError::bad_dict_limit:
      return "dict_limit " + std::to_string(h.dict_limit) + " is not one that format " + format + " writes";
    case DecodeError::bad_mode:
      return "mode byte " + std::to_string(h.mode) + " is not 1 to " + std::to_string(config.max_mode);
    case DecodeError::length_too_large:
      return "stored length " + std::to_string(h.input_length) + " is more than the " +
             std::to_string(archive_size - r.archive_bytes) + " coded bytes can hold";
    default: return describe(r.status.error);
  }
}

uint8_t format_number(Format format) {
  switch (format) {
    case Format::f05: return 5;
    case Format::f04: return 4;
    case Format::f03: return 3;
    case Format::f01: return 1;
  }
  return 0;
}

FormatTrial run_trial(Format format, const ProgramConfig& config, ArchiveAccess& access, const Member& member) {
  FormatTrial trial;
  trial.format = format;
  const uint64_t size = member.coded_bytes;
  const std::optional<Trailer>& trailer = member.trailer;
  auto rewind = [&]() -> ByteSource& { return access.rewind(member.offset, size); };

  // A header check of our own first, to spare a decode that proves nothing.
  // The fields are in range, so the header fits; the archive is damaged in
  // this format at best.
  {
    ArchiveHeader header;
    uint64_t header_bytes = 0;
    const DecodeStatus status = read_header(rewind(), config.layout, header, header_bytes);
    access.check();
    if (status.ok() && fixes_dict_256(config, header.type_code) && header.dict_limit != 256 &&
        type_code_known(header.type_code, config.types)) {
      trial.reason = "dict_limit " + std::to_string(header.dict_limit) + " with TypeCode " +
                     std::to_string(header.type_code) + ", which format " + config.format_name +
                     " always stores with dict_limit 256";
      trial.header_fits = true;
      trial.header = api::fields_of(config, header);
      return trial;
    }
  }

  CountingOutput output;
  Progress progress;
  NullConsole console;
  const RestoreResult r = restore_archive(config, rewind(), size, output, progress, console);
  access.check();
  // The flow gives its lack of memory back as a status; the library's
  // callers are promised std::bad_alloc, never a trial that seems sound.
  if (r.io == IoFailure::out_of_memory) throw std::bad_alloc();
  // How far decoding got: a block is written out only once complete, so a
  // stream that fails inside it counts up to the failing position. This
  // tells which format read further into a damaged archive.
  trial.restored_bytes = output.sink.count;
  if (stream_error(r.status.error)) {
    trial.restored_bytes =
        std::max(trial.restored_bytes, r.status.block * uint64_t{config.block_size} + r.status.position);
  }
  // A stored length the coded stream cannot fill is a header that fits on
  // an archive that lost its end, as much as a stream that runs out is.
  const bool cut_short =
      r.status.error == DecodeError::length_too_large || r.status.error == DecodeError::stream_ended_early;
  if (!r.status.ok() && !stream_error(r.status.error) && !cut_short) {
    trial.reason = header_reason(config, r, size);
    return trial;
  }
  trial.header_fits = true;
  trial.header = api::fields_of(config, r.header);
  if (!r.status.ok()) {
    const std::string what =
        r.status.error == DecodeError::length_too_large ? header_reason(config, r, size) : status_text(r.status);
    trial.reason = cut_short ? "cut short: " + what : what;
    return trial;
  }
  if (trailer && trailer->input_length != r.header.input_length) {
    trial.reason = "the trailer's length " + std::to_string(trailer->input_length) + " is not the header's " +
                   std::to_string(r.header.input_length);
    return trial;
  }
  const uint64_t end = r.archive_bytes;
  uint8_t last = 1, after = 1;
  if (size > 0 && !access.read_at(member.offset + size - 1, &last, 1)) last = 1;
  if (!access.read_at(member.offset + end, &after, 1)) after = 1;
  const bool ends_with_archive = size == end || (size == end + 1 && last == 0);
  if (!ends_with_archive) {
    trial.reason = size > end ? "the coded stream ends after " + std::to_string(end) + " bytes, " +
                                    std::to_string(size - end) + " bytes before the " +
                                    (trailer ? "trailer begins" : "archive does")
                              : std::string("the coded stream runs past the end of the archive");
    // A trailer right after the stream, and more after it: an archive with
    // bytes appended that are not another archive, or archives joined
    // behind a version 1 trailer, which does not say where its archive
    // begins.
    for (const uint64_t at : {end, end + 1}) {
      if ((at != end && after != 0) || (trailer && trailer->version >= 2)) continue;
      if (const auto t = trailer_starting_at(access, member.offset + at)) {
        const uint64_t archive_end = member.offset + at + t->trailer_bytes();
        trial.reason = "the archive ends at byte " + std::to_string(archive_end) + ", after its trailer; the " +
                       std::to_string(access.full_size - archive_end) + " bytes after it " +
                       (trailer ? "are joined behind a version 1 trailer, which does not say where its archive "
                                  "begins (restore them apart)"
                                : "are not a qpk archive");
        break;
      }
    }
    return trial;
  }
  if (trailer && trailer->version >= 2 && trailer->member_bytes != size) {
    trial.reason = "the trailer says its archive is " + std::to_string(trailer->member_bytes) + " bytes, but " +
                   std::to_string(size) + " bytes are before it";
    return trial;
  }
  if (trailer && trailer->format && *trailer->format != format) {
    trial.reason = std::string("the trailer names format ") + format_name(*trailer->format);
    return trial;
  }
  const uint8_t detected = detect_type(std::span<const uint8_t>(output.sink.first, output.sink.kept),
                                       extension_of(r.header.stored_name), config.types);
  if (detected != r.header.type_code) {
    trial.reason = "TypeCode " + std::to_string(r.header.type_code) +
                   " is stored, but compressing the restored file gives " + std::to_string(detected);
    return trial;
  }
  trial.sound = true;
  return trial;
}

Identification identify_access(ArchiveAccess& access, const Member* member) {
  Identification id;
  id.archive_bytes = access.full_size;
  id.members = members_of(access);
  const Member& tried = member ? *member : id.members.front();
  id.trailer = tried.trailer;
  for (Format format : available_formats()) {
    id.trials.push_back(run_trial(format, *api::config_for(format), access, tried));
  }
  if (!id.sound_formats().empty()) {
    id.verdict = Verdict::sound;
  } else if (id.best()) {
    id.verdict = Verdict::damaged;
  }
  return id;
}

}  // namespace

const FormatTrial* Identification::best() const {
  const FormatTrial* best = nullptr;
  for (const FormatTrial& t : trials) {
    if (t.sound) return &t;
    if (t.header_fits && (!best || t.restored_bytes > best->restored_bytes)) best = &t;
  }
  return best;
}

std::vector<Format> Identification::sound_formats() const {
  std::vector<Format> formats;
  for (const FormatTrial& t : trials) {
    if (t.sound) formats.push_back(t.format);
  }
  return formats;
}

Identification identify(const uint8_t* archive, size_t size) {
  SpanAccess access(std::span<const uint8_t>{archive, size});
  return identify_access(access, nullptr);
}

Identification identify_file(const std::string& path) {
  FileAccess access(path);
  return identify_access(access, nullptr);
}

Identification identify_file(std::FILE* file, const std::string& name) {
  FileAccess access(file, name);
  return identify_access(access, nullptr);
}

Identification identify_member(const uint8_t* archive, size_t size, const Member& member) {
  SpanAccess access(std::span<const uint8_t>{archive, size});
  return identify_access(access, &member);
}

Identification identify_member(std::FILE* file, const std::string& name, const Member& member) {
  FileAccess access(file, name);
  return identify_access(access, &member);
}

std::vector<Member> find_members(const uint8_t* archive, size_t size) {
  SpanAccess access(std::span<const uint8_t>{archive, size});
  return members_of(access);
}

std::vector<Member> find_members(std::FILE* file, const std::string& name) {
  FileAccess access(file, name);
  return members_of(access);
}

FormatTrial try_format(Format format, int fd, const std::string& name, const Member& member) {
  DescriptorAccess access(fd, name);
  return run_trial(format, api::require_config(format), access, member);
}

FormatTrial try_format(Format format, const uint8_t* archive, size_t size, const Member& member) {
  SpanAccess access(std::span<const uint8_t>{archive, size});
  return run_trial(format, api::require_config(format), access, member);
}

std::array<uint8_t, kTrailerBytes> encode_trailer(const Trailer& trailer) {
  std::array<uint8_t, kTrailerBytes> bytes{0x51, 0x50, 0x4B, 0x54, 1};
  store_le64(&bytes[5], trailer.input_length);
  store_le64(&bytes[13], trailer.checksum);
  return bytes;
}

std::vector<uint8_t> encode_indexed_trailer(const Trailer& trailer) {
  if (!trailer.format) throw std::invalid_argument("a version 2 trailer names its format");
  Trailer t = trailer;
  t.version = 2;
  std::vector<uint8_t> bytes(static_cast<size_t>(t.trailer_bytes()));
  uint8_t* p = bytes.data();
  std::memcpy(p, "QPKT", 4);
  p[4] = 2;
  store_le32(p + 5, static_cast<uint32_t>(bytes.size()));
  store_le64(p + 9, t.member_bytes);
  p[17] = format_number(*t.format);
  store_le64(p + 18, t.input_length);
  store_le64(p + 26, t.checksum);
  store_le32(p + 34, static_cast<uint32_t>(t.blocks.size()));
  uint8_t* at = p + 38;
  for (const TrailerBlock& b : t.blocks) {
    store_le64(at, b.start_bit);
    at[8] = b.coder_state;
    store_le64(at + 9, b.checksum);
    at += kTrailerBlockBytes;
  }
  store_le32(at, crc32(p, static_cast<size_t>(at - p)));
  store_le32(at + 4, static_cast<uint32_t>(bytes.size()));
  std::memcpy(at + 8, "QPKE", 4);
  return bytes;
}

std::optional<Trailer> decode_trailer_at(const uint8_t* p, size_t size) {
  if (size < kTrailerBytes || std::memcmp(p, "QPKT", 4) != 0) return std::nullopt;
  Trailer t;
  t.version = p[4];
  if (t.version == 1) {
    t.input_length = load_le64(p + 5);
    t.checksum = load_le64(p + 13);
    return t;
  }
  if (t.version != 2 || size < kTrailerFixedBytes) return std::nullopt;
  const uint64_t length = load_le32(p + 5);
  const uint64_t blocks = load_le32(p + 34);
  if (blocks > kMostIndexedBlocks || length > size || length != kTrailerFixedBytes + kTrailerBlockBytes * blocks) {
    return std::nullopt;
  }
  const uint8_t* const check = p + length - 12;
  if (load_le32(check) != crc32(p, static_cast<size_t>(length - 12)) || load_le32(check + 4) != length ||
      std::memcmp(check + 8, "QPKE", 4) != 0) {
    return std::nullopt;
  }
  switch (p[17]) {
    case 5: t.format = Format::f05; break;
    case 4: t.format = Format::f04; break;
    case 3: t.format = Format::f03; break;
    case 1: t.format = Format::f01; break;
    default: return std::nullopt;
  }
  t.member_bytes = load_le64(p + 9);
  t.input_length = load_le64(p + 18);
  t.checksum = load_le64(p + 26);
  t.blocks.resize(static_cast<size_t>(blocks));
  const uint8_t* at = p + 38;
  for (TrailerBlock& b : t.blocks) {
    b.start_bit = load_le64(at);
    b.coder_state = at[8];
    b.checksum = load_le64(at + 9);
    at += kTrailerBlockBytes;
  }
  return t;
}

std::optional<Trailer> decode_trailer(const uint8_t* tail, size_t size) {
  SpanAccess access(std::span<const uint8_t>{tail, size});
  return trailer_ending_at(access, size);
}

}  // namespace qpk
