// qpk: compress a byte buffer into an archive of one of the four formats,
// restore an archive buffer, and find out which format an archive is in;
// the same from and to streams, with memory bounded by the format's block
// size plus its tables. qpk.h (beside this folder) is the C interface.
//
// Every call runs the same compress and restore flows as the programs
// qpk05, qpk04, qpk03 and qpk01: an archive made here is byte for byte the
// one the program of its format writes for a file of that name and content,
// and an archive restores here exactly when that program restores it. With
// Options::with_checksum the archive ends in the trailer the program qpk
// writes; every restore here verifies a trailer when the archive has one.
//
// Errors. A damaged archive is an error value (Restored::status and
// Restored::failure, and the verdicts of identify), never an exception and
// never the end of the process. Mistakes of the caller throw
// std::invalid_argument: a mode the format does not have, a stored name over
// 255 bytes, a format this library was built without. Running out of memory
// throws std::bad_alloc; a stream or callback that fails throws
// std::ios_base::failure.
//
// Example:
//   std::vector<uint8_t> archive = qpk::compress(qpk::Format::f05, 3, "notes.txt", data);
//   qpk::Restored r = qpk::restore(archive);  // finds the format
//   if (!r.ok()) std::cerr << r.error() << "\n";  // e.g. "phrase index out of range (block 0, position 7)"
//
// The header compiles as C++17 and later; the std::span overloads come with
// C++20. Link with -lqpk (pkg-config qpk, or find_package(qpk) and qpk::qpk).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

#include "qpk/export.h"
#include "qpk/status.h"
#include "qpk/version.h"

namespace qpk {

// The version of the library in use, such as "0.1.0" (QPK_VERSION_STRING is
// that of the headers).
QPK_API const char* version();

// The archive formats, by the version number of the program that writes them.
enum class Format : uint8_t { f05, f04, f03, f01 };

inline constexpr Format kAllFormats[] = {Format::f05, Format::f04, Format::f03, Format::f01};

QPK_API const char* format_name(Format format);   // "0.05"
QPK_API const char* program_name(Format format);  // "qpk05"

// Whether this library was built with the format's coder.
QPK_API bool format_available(Format format);
// The formats built in, in the order 0.05, 0.04, 0.03, 0.01.
QPK_API std::vector<Format> available_formats();
// Whether this library has XXH64: it writes trailers (Options::with_checksum)
// and verifies their checksums; without it, only a trailer's length.
QPK_API bool checksum_available();
// Highest mode the format accepts (modes start at 1); 0 when not built in.
QPK_API int max_mode(Format format);

// What the calls below may be told beyond their arguments.
struct Options {
  // Threads a run may use: 0 as the machine allows, 1 the calling thread
  // only, N at most N blocks compressed at once. The archive and the
  // restored bytes are the same for every setting.
  unsigned threads = 0;
  // Compressing: end the archive in qpk's trailer (the original's length
  // and XXH64), which the four programs ignore and every restore verifies.
  bool with_checksum = false;
  // Called on the calling thread about every tenth of the way (compressing:
  // of the input coded; restoring: of the file restored), with the bytes
  // done and the total; once more with done == total at the end. A restore
  // that finds the format may report a trial that fails before the one
  // that restores.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Compresses data, under the file name stored_name (at most 255 bytes, kept
// as given), into one archive of format with mode. The file type is detected
// from the data and the name's extension, as the programs do.
QPK_API std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name, const uint8_t* data,
                                      size_t size);
QPK_API std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name, const uint8_t* data,
                                      size_t size, const Options& options);
inline std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name,
                                     const std::vector<uint8_t>& data, const Options& options = {}) {
  return compress(format, mode, stored_name, data.data(), data.size(), options);
}
#if __cplusplus >= 202002L
inline std::vector<uint8_t> compress(Format format, int mode, std::string_view stored_name,
                                     std::span<const uint8_t> data, const Options& options = {}) {
  return compress(format, mode, stored_name, data.data(), data.size(), options);
}
#endif

// The largest archive that any input of size bytes can give in format, in
// any mode, with a stored name of 255 bytes and the trailer: a buffer of
// this size always holds the archive. 0 when format is not built in.
QPK_API uint64_t compress_bound(uint64_t size, Format format);

// The header fields of an archive, as far as they could be read.
struct ArchiveFields {
  uint64_t input_length = 0;  // bytes of the original file
  std::string stored_name;    // as stored, unescaped
  uint8_t type_code = 0;      // TypeDefault (0) to TypePng (15)
  std::string type_message;   // as the programs print it, blanks included; empty when unknown
  uint32_t dict_limit = 0;    // phrases per context
  int mode = 0;               // 1 << (mode + 9) == dict_limit; 0 when dict_limit comes from no mode
};

// Why a restore failed when the decoder itself found nothing wrong.
enum class RestoreFailure : uint8_t {
  none,
  trailer_length_mismatch,  // the trailer holds another length than the header
  checksum_mismatch,        // the restored bytes are not the ones the trailer's XXH64 was made of
  no_format_fits,           // finding the format: no format's header fits (not a qpk archive)
  no_format_sound,          // finding the format: headers fit, but no format restores it soundly
  formats_ambiguous,        // finding the format: several restore it soundly, and no trailer tells them apart
  bytes_after_archive,      // a stream: after the coded stream comes more than its trailer (a second archive joined on)
};

// What the restore did with qpk's trailer.
enum class TrailerCheck : uint8_t {
  none,         // the archive ends in no trailer this library knows
  verified,     // its length and XXH64 are the restored file's
  length_only,  // this library was built without XXH64: the length matched, the checksum was not checked
};

struct Restored {
  DecodeStatus status;  // why the decoder refused the archive; ok() when it decoded
  RestoreFailure failure = RestoreFailure::none;
  ArchiveFields header;
  std::string path;             // where the programs restore it: the stored name brought inside the current directory
  std::vector<uint8_t> bytes;   // the restored file; empty unless ok(), and always for a restore into a stream
  Format format = Format::f05;  // the format it was restored as (or, failing, the one it came nearest in)
  TrailerCheck trailer = TrailerCheck::none;
  std::vector<Format> candidates;  // formats_ambiguous: the formats that restore it soundly
  std::string detail;              // no_format_sound: why the nearest format ruled it out

  bool ok() const { return status.ok() && failure == RestoreFailure::none; }
  // What is wrong, such as "phrase index out of range (block 0, position 7)"; empty when ok().
  QPK_API std::string error() const;
};

QPK_API const char* describe(RestoreFailure failure);

// Restores an archive of format held in archive. Nothing is written to disk.
QPK_API Restored restore(Format format, const uint8_t* archive, size_t size);
QPK_API Restored restore(Format format, const uint8_t* archive, size_t size, const Options& options);
inline Restored restore(Format format, const std::vector<uint8_t>& archive, const Options& options = {}) {
  return restore(format, archive.data(), archive.size(), options);
}
#if __cplusplus >= 202002L
inline Restored restore(Format format, std::span<const uint8_t> archive, const Options& options = {}) {
  return restore(format, archive.data(), archive.size(), options);
}
#endif

// Restores an archive of whatever format it is in, as qpk -d finds it. With
// a trailer, the first format whose restored bytes match its checksum (one
// decode where the archive is sound); otherwise the one format that
// identify() finds sound (a trial decode, then the restore). An archive that
// more than one format restores soundly, as a very short one may, fails with
// formats_ambiguous and its candidates, unless its trailer settles it.
QPK_API Restored restore(const uint8_t* archive, size_t size, const Options& options = {});
inline Restored restore(const std::vector<uint8_t>& archive, const Options& options = {}) {
  return restore(archive.data(), archive.size(), options);
}
#if __cplusplus >= 202002L
inline Restored restore(std::span<const uint8_t> archive, const Options& options = {}) {
  return restore(archive.data(), archive.size(), options);
}
#endif

// Streams. A ReadFunction fills up to size bytes at data and returns how
// many it gave, 0 at the end (fewer than asked is no end: it is called
// again); it throws to report an error. A WriteFunction takes all size
// bytes and returns false when it cannot. While compressing on several
// threads the ReadFunction may be called from a thread of the library's,
// never from two at once; a restore's WriteFunction may be called from a
// thread of the library's in the same way. The progress callback and
// everything else run on the calling thread.
using ReadFunction = std::function<size_t(uint8_t* data, size_t size)>;
using WriteFunction = std::function<bool(const uint8_t* data, size_t size)>;

// Compresses length bytes from read into an archive given to write, with
// memory for one block (up to 200 MB for format 0.05, 100 MB for the
// others) plus the tables; the header holds the length, so it is needed up
// front. Returns the archive's size. Input that ends before length bytes,
// or a read or write that fails, throws std::ios_base::failure.
QPK_API uint64_t compress_stream(Format format, int mode, std::string_view stored_name, uint64_t length,
                                 const ReadFunction& read, const WriteFunction& write, const Options& options = {});
// The same from a seekable std::istream, whose length is what is left of it.
QPK_API uint64_t compress_stream(Format format, int mode, std::string_view stored_name, std::istream& in,
                                 std::ostream& out, const Options& options = {});

// Restores an archive of format read from read (or in) into write (or out),
// with memory for one block plus the tables. The bytes are written as they
// are decoded: when the restore fails (a damaged archive, or a trailer that
// does not match, found at the end) what was written cannot be taken back,
// and the result says so. Restored::bytes stays empty.
QPK_API Restored restore_stream(Format format, const ReadFunction& read, const WriteFunction& write,
                                const Options& options = {});
QPK_API Restored restore_stream(Format format, std::istream& in, std::ostream& out, const Options& options = {});
// The same finding the format, as restore(archive) does: the archive is
// read whole into memory first (trial decodes read it more than once), and
// nothing is written before the format is known.
QPK_API Restored restore_stream(const ReadFunction& read, const WriteFunction& write, const Options& options = {});
QPK_API Restored restore_stream(std::istream& in, std::ostream& out, const Options& options = {});

// status_text (qpk/status.h) gives the text for a status, as in
// Restored::error().

// The integrity trailer that the program qpk appends after the coded stream.
// The formats' decoders stop at the end of the coded stream, so they never
// read it, and an archive with a trailer restores with the four programs as
// it is. All numbers are little-endian.
//
// Version 2, written by qpk now: delimited from its start (a reader that
// has decoded a member finds the trailer right after it, with its length)
// and from the archive's end (a fixed footer), and it records the member's
// size, so a concatenation of archives splits from the back without a
// decode:
//   offset 0, 4 bytes: magic 51 50 4B 54 ("QPKT")
//   offset 4, 1 byte:  version, 2
//   offset 5, 4 bytes: the trailer's length L, from its magic to its footer's end
//   offset 9, 8 bytes: the member's bytes before the trailer (header and coded stream)
//   offset 17, 1 byte: the format: 5, 4, 3 or 1 (0.05, 0.04, 0.03, 0.01)
//   offset 18, 8 bytes: the original file's length
//   offset 26, 8 bytes: XXH64 (seed 0) of the original bytes
//   offset 34, 4 bytes: indexed blocks B: 0, or the file's blocks when it has two or more
//   offset 38, 17 bytes per block: where the block's first code word begins,
//                      in bits from the member's first byte (8 bytes); the
//                      code-word reader's flags there (1 byte: bit 0 literal
//                      mode, bit 1 bare literal next, bit 2 phrase next);
//                      XXH64 of the block's bytes (8 bytes)
//   then 4 bytes: CRC-32 (that of zlib and gzip) of every byte before it
//   footer, 8 bytes: L again, then magic 51 50 4B 45 ("QPKE")
// L = 50 + 17 B.
//
// Version 1, 21 bytes, still read:
//   offset 0, 4 bytes: magic "QPKT"; offset 4: version 1; offset 5, 8 bytes:
//   the original file's length; offset 13, 8 bytes: XXH64 of the original bytes.
inline constexpr size_t kTrailerBytes = 21;  // version 1's length
inline constexpr uint8_t kTrailerVersion = 2;
inline constexpr size_t kTrailerFixedBytes = 50;  // version 2 without its blocks
inline constexpr size_t kTrailerBlockBytes = 17;  // one block's entry
inline constexpr size_t kTrailerFooterBytes = 8;

// Where a block's bits begin, for restoring it apart from the blocks before.
struct TrailerBlock {
  uint64_t start_bit = 0;   // from the member's first byte
  uint8_t coder_state = 0;  // bit 0 literal mode, bit 1 bare literal next, bit 2 phrase next
  uint64_t checksum = 0;    // XXH64 of the block's restored bytes
};

struct Trailer {
  uint64_t input_length = 0;
  uint64_t checksum = 0;  // XXH64 with seed 0
  uint8_t version = 1;
  // Version 2's own fields.
  std::optional<Format> format{};
  uint64_t member_bytes = 0;           // the member's bytes before the trailer
  std::vector<TrailerBlock> blocks{};  // empty, or one per block
  // The trailer's own length: kTrailerBytes for version 1.
  uint64_t trailer_bytes() const {
    return version == 1 ? kTrailerBytes : kTrailerFixedBytes + kTrailerBlockBytes * blocks.size();
  }
};

// Version 1's bytes (input_length and checksum alone).
QPK_API std::array<uint8_t, kTrailerBytes> encode_trailer(const Trailer& trailer);
// Version 2's bytes; trailer.format must be set.
QPK_API std::vector<uint8_t> encode_indexed_trailer(const Trailer& trailer);
// The trailer that ends where tail ends, when there is one: version 2 found
// by its footer (magics, lengths and CRC-32 all agreeing), else version 1 in
// the last kTrailerBytes; nullopt otherwise.
QPK_API std::optional<Trailer> decode_trailer(const uint8_t* tail, size_t size);
inline std::optional<Trailer> decode_trailer(const std::vector<uint8_t>& tail) {
  return decode_trailer(tail.data(), tail.size());
}
#if __cplusplus >= 202002L
inline std::optional<Trailer> decode_trailer(std::span<const uint8_t> tail) {
  return decode_trailer(tail.data(), tail.size());
}
#endif
// The trailer that begins at data[0], of either version, when the bytes
// hold all of it (and, for version 2, its CRC-32 and footer agree);
// nullopt otherwise.
QPK_API std::optional<Trailer> decode_trailer_at(const uint8_t* data, size_t size);

// One archive of a concatenation (cat a.qpk b.qpk > ab.qpk, or qpk -c a b),
// as gzip has members and zstd frames.
struct Member {
  uint64_t offset = 0;       // its first byte in the file
  uint64_t coded_bytes = 0;  // header and coded stream: up to its trailer, or its end
  std::optional<Trailer> trailer;
  uint64_t end() const { return offset + coded_bytes + (trailer ? trailer->trailer_bytes() : 0); }
};

// The members of an archive, found from its end: each version 2 trailer
// says where its member begins. What is left in front of the first one so
// found is one member, with a version 1 trailer or none. A single archive
// is one member. Nothing is decoded: the members are what the trailers
// claim, which restoring then checks.
QPK_API std::vector<Member> find_members(const uint8_t* archive, size_t size);
// The same for an archive file open for reading (a seekable regular file);
// throws std::system_error on a read error.
QPK_API std::vector<Member> find_members(std::FILE* file, const std::string& name);

// One format's attempt at an archive.
struct FormatTrial {
  Format format = Format::f05;
  bool header_fits = false;     // the header passed this format's layout and ranges
  bool sound = false;           // restored in full, and the archive is what this format's program writes
  std::string reason;           // why it was ruled out; empty when sound
  ArchiveFields header;         // filled when header_fits
  uint64_t restored_bytes = 0;  // bytes decoded before it stopped (up to the failing position)
};

enum class Verdict : uint8_t {
  sound,    // at least one format restores it soundly
  damaged,  // some format's header fits, but no format restores it soundly
  not_qpk,  // no format's header fits
};

struct Identification {
  Verdict verdict = Verdict::not_qpk;
  uint64_t archive_bytes = 0;  // the whole archive, trailer included
  // The trailer of the member tried, when it has one. The trials then take
  // the coded stream to end where the trailer begins, and a header whose
  // length is not the trailer's is ruled out; the checksum is not verified
  // here.
  std::optional<Trailer> trailer;
  // The archive's members (find_members); the trials are of the first, or
  // of the one identify_member was given.
  std::vector<Member> members;
  std::vector<FormatTrial> trials;  // one per built-in format, in the order of available_formats()

  // The trial the verdict rests on: the first sound one, else the one whose
  // header fits and that decoded the most bytes; nullptr for not_qpk.
  QPK_API const FormatTrial* best() const;
  // Every format that restores it soundly (short archives can be sound in more than one).
  QPK_API std::vector<Format> sound_formats() const;
};

// Finds out which format an archive is in: checks its header against every
// built-in format and trial-decodes it with each one whose header fits,
// keeping none of the restored bytes.
QPK_API Identification identify(const uint8_t* archive, size_t size);
inline Identification identify(const std::vector<uint8_t>& archive) { return identify(archive.data(), archive.size()); }
#if __cplusplus >= 202002L
inline Identification identify(std::span<const uint8_t> archive) { return identify(archive.data(), archive.size()); }
#endif

// The same for an archive file, read as restoring reads it: the archive is
// streamed, and no trial needs more memory than restoring it would.
// Throws std::system_error when the file cannot be opened or read.
QPK_API Identification identify_file(const std::string& path);

// The same for a file already open for reading (a seekable regular file);
// name is used in error texts. The file is left open, at no set position.
QPK_API Identification identify_file(std::FILE* file, const std::string& name);

// The trials of one member of a concatenation (one of find_members').
QPK_API Identification identify_member(const uint8_t* archive, size_t size, const Member& member);
QPK_API Identification identify_member(std::FILE* file, const std::string& name, const Member& member);

// One format's trial of a member, as identify makes it: for a caller that
// runs the trials of several formats side by side. fd is a regular file,
// read with pread only, so trials on other threads may read it at once.
QPK_API FormatTrial try_format(Format format, int fd, const std::string& name, const Member& member);
QPK_API FormatTrial try_format(Format format, const uint8_t* archive, size_t size, const Member& member);

}  // namespace qpk
