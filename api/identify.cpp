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
//     trailer begins, and the header's length is the trailer's);
//   - the stored TypeCode is the one compressing the restored file under the
//     stored name detects;
//   - in format 0.03, TypeCodes 7 and 8 carry dict_limit 256, as its
//     program always writes them.
// These catch the cases where a format other than the writer's still
// decodes an archive without error.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "api/formats.h"
#include "core/io/files.h"
#include "qpk/qpk.h"

namespace qpk {
namespace {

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

// An archive that can be read from its start once per trial. size and
// last_byte describe the archive without its trailer.
class ArchiveAccess {
 public:
  virtual ~ArchiveAccess() = default;
  virtual ByteSource& rewind() = 0;
  // Throws when the last pass hit a read error.
  virtual void check() = 0;
  uint64_t size = 0;
  int last_byte = -1;  // -1 for an empty archive
  uint64_t full_size = 0;  // with the trailer
  std::optional<Trailer> trailer;
};

class SpanAccess final : public ArchiveAccess {
 public:
  explicit SpanAccess(std::span<const uint8_t> data) : data_(data) {
    full_size = data.size();
    trailer = decode_trailer(data);
    if (trailer) data_ = data.first(data.size() - kTrailerBytes);
    size = data_.size();
    if (!data_.empty()) last_byte = data_.back();
  }
  ByteSource& rewind() override {
    source_ = std::make_unique<SpanSource>(data_);
    return *source_;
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

  ByteSource& rewind() override {
    if (std::fseek(file_, 0, SEEK_SET) != 0) fail(errno);
    std::clearerr(file_);
    source_ = std::make_unique<FileSource>(file_);
    limited_ = std::make_unique<LimitedSource>(*source_, size);
    return *limited_;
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
    full_size = size = static_cast<uint64_t>(st.st_size);
    if (size >= kTrailerBytes) {
      uint8_t tail[kTrailerBytes];
      if (std::fseek(file_, -static_cast<long>(kTrailerBytes), SEEK_END) != 0) fail(errno);
      if (std::fread(tail, 1, kTrailerBytes, file_) != kTrailerBytes) fail(errno ? errno : EIO);
      trailer = decode_trailer(tail);
      if (trailer) size -= kTrailerBytes;
    }
    if (size > 0) {
      if (std::fseek(file_, static_cast<long>(size - 1), SEEK_SET) != 0) fail(errno);
      last_byte = std::fgetc(file_);
      if (last_byte == EOF) fail(errno ? errno : EIO);
    }
  }
  [[noreturn]] void fail(int error_number) {
    throw std::system_error(error_number, std::generic_category(), path_);
  }

  std::string path_;
  InputFile input_;            // owns the file when opened by path
  std::FILE* file_ = nullptr;
  std::unique_ptr<FileSource> source_;
  std::unique_ptr<LimitedSource> limited_;
};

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
    default:
      return describe(r.status.error);
  }
}

FormatTrial run_trial(Format format, const ProgramConfig& config, ArchiveAccess& access) {
  FormatTrial trial;
  trial.format = format;

  // A header check of our own first, to spare a decode that proves nothing.
  // The fields are in range, so the header fits; the archive is damaged in
  // this format at best.
  {
    ArchiveHeader header;
    uint64_t header_bytes = 0;
    const DecodeStatus status = read_header(access.rewind(), config.layout, header, header_bytes);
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
  const RestoreResult r = restore_archive(config, access.rewind(), access.size, output, progress, console);
  access.check();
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
    trial.reason = header_reason(config, r, access.size);
    return trial;
  }
  trial.header_fits = true;
  trial.header = api::fields_of(config, r.header);
  if (!r.status.ok()) {
    const std::string what = r.status.error == DecodeError::length_too_large ? header_reason(config, r, access.size)
                                                                              : status_text(r.status);
    trial.reason = cut_short ? "cut short: " + what : what;
    return trial;
  }
  if (access.trailer && access.trailer->input_length != r.header.input_length) {
    trial.reason = "the trailer's length " + std::to_string(access.trailer->input_length) + " is not the header's " +
                   std::to_string(r.header.input_length);
    return trial;
  }
  const uint64_t end = r.archive_bytes;
  const bool ends_with_archive = access.size == end || (access.size == end + 1 && access.last_byte == 0);
  if (!ends_with_archive) {
    trial.reason = access.size > end ? "the coded stream ends after " + std::to_string(end) + " bytes, " +
                                           std::to_string(access.size - end) + " bytes before the " +
                                           (access.trailer ? "trailer begins" : "archive does")
                                     : std::string("the coded stream runs past the end of the archive");
    return trial;
  }
  const uint8_t detected = detect_type(std::span<const uint8_t>(output.sink.first, output.sink.kept),
                                       extension_of(r.header.stored_name), config.types);
  if (detected != r.header.type_code) {
    trial.reason = "TypeCode " + std::to_string(r.header.type_code) + " is stored, but compressing the restored file gives " +
                   std::to_string(detected);
    return trial;
  }
  trial.sound = true;
  return trial;
}

Identification identify_access(ArchiveAccess& access) {
  Identification id;
  id.archive_bytes = access.full_size;
  id.trailer = access.trailer;
  for (Format format : available_formats()) id.trials.push_back(run_trial(format, *api::config_for(format), access));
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
  return identify_access(access);
}

Identification identify_file(const std::string& path) {
  FileAccess access(path);
  return identify_access(access);
}

Identification identify_file(std::FILE* file, const std::string& name) {
  FileAccess access(file, name);
  return identify_access(access);
}

std::array<uint8_t, kTrailerBytes> encode_trailer(const Trailer& trailer) {
  std::array<uint8_t, kTrailerBytes> bytes{0x51, 0x50, 0x4B, 0x54, kTrailerVersion};
  for (int i = 0; i < 8; ++i) {
    bytes[5 + i] = static_cast<uint8_t>(trailer.input_length >> (8 * i));
    bytes[13 + i] = static_cast<uint8_t>(trailer.checksum >> (8 * i));
  }
  return bytes;
}

std::optional<Trailer> decode_trailer(const uint8_t* tail, size_t size) {
  if (size < kTrailerBytes) return std::nullopt;
  const uint8_t* t = tail + size - kTrailerBytes;
  if (t[0] != 0x51 || t[1] != 0x50 || t[2] != 0x4B || t[3] != 0x54 || t[4] != kTrailerVersion) return std::nullopt;
  Trailer trailer;
  for (int i = 7; i >= 0; --i) {
    trailer.input_length = (trailer.input_length << 8) | t[5 + i];
    trailer.checksum = (trailer.checksum << 8) | t[13 + i];
  }
  return trailer;
}

}  // namespace qpk
