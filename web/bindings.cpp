// The library's calls for JavaScript: plain C functions over byte buffers,
// each returning a WebResult that qpk.mjs reads and frees.
//
// A result holds bytes (an archive or a restored file) and a JSON text of
// everything else; a failure is {"error": "..."} with the library's own
// message, which qpk.mjs throws as an Error. No state lives between calls.
//
// Restoring without a format finds it as the program qpk does: an archive
// that ends in a trailer is restored by the first format whose bytes match
// its length and XXH64 (one decode in the common case); any other archive
// by the one format that qpk::identify finds sound. A trailer is always
// verified, and one of a version this library does not know is refused
// rather than taken for part of the coded stream.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "core/container/archive.h"
#include "qpk/qpk.h"

namespace {

struct WebResult {
  std::vector<uint8_t> bytes;
  std::string json;
};

// Thrown for what the caller is told; its text is the message.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON string of text; text must be UTF-8 (every name shown goes through
// printable_name, which escapes what is not).
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string checksum_text(uint64_t checksum) {
  char text[20];
  std::snprintf(text, sizeof text, "%016" PRIx64, checksum);
  return text;
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

qpk::Format format_named(std::string_view name) {
  std::string known;
  for (qpk::Format f : qpk::available_formats()) {
    if (name == qpk::format_name(f)) return f;
    known += (known.empty() ? "" : ", ") + std::string(qpk::format_name(f));
  }
  throw Refusal("unknown format '" + std::string(name) + "': one of " + known);
}

// The header's fields, as qpkinfo shows them.
std::string fields_json(const qpk::ArchiveFields& f) {
  return "\"nameHex\":" + quoted(hex_of(f.stored_name)) +
         ",\"printableName\":" + quoted(qpk::printable_name(f.stored_name)) +
         ",\"length\":" + std::to_string(f.input_length) + ",\"type\":" + std::to_string(f.type_code) +
         ",\"typeMessage\":" + quoted(trimmed(f.type_message)) + ",\"mode\":" + std::to_string(f.mode) +
         ",\"dictLimit\":" + std::to_string(f.dict_limit);
}

// A trailer's magic at the archive's end with a version newer than this
// library's is refused: its bytes could not be checked.
void refuse_unknown_trailer(const uint8_t* archive, size_t size) {
  if (size < qpk::kTrailerBytes) return;
  const uint8_t* tail = archive + size - qpk::kTrailerBytes;
  if (std::memcmp(tail, "QPKT", 4) == 0 && tail[4] > qpk::kTrailerVersion) {
    throw Refusal("the archive ends in a qpk trailer of version " + std::to_string(tail[4]) +
                  ", which this library (trailer version " + std::to_string(qpk::kTrailerVersion) + ") does not know");
  }
}

// Why restoring as format failed, or empty when it restored and the
// trailer (if any) agrees.
std::string damage_of(const qpk::Restored& r, const std::optional<qpk::Trailer>& trailer) {
  if (!r.ok()) return r.error();
  if (!trailer) return std::string();
  if (trailer->input_length != r.header.input_length) {
    return "the trailer's length " + std::to_string(trailer->input_length) + " is not the header's " +
           std::to_string(r.header.input_length);
  }
  if (XXH64(r.bytes.data(), r.bytes.size(), 0) != trailer->checksum) {
    return "the restored bytes do not match the trailer's checksum";
  }
  return std::string();
}

qpk::Format format_found(const uint8_t* archive, size_t size, const std::optional<qpk::Trailer>& trailer) {
  const qpk::Identification id = qpk::identify(archive, size);
  if (id.verdict == qpk::Verdict::not_qpk) throw Refusal("not a qpk archive");
  if (id.verdict == qpk::Verdict::damaged) {
    throw Refusal("damaged archive: as format " + std::string(qpk::format_name(id.best()->format)) + ", " +
                  id.best()->reason);
  }
  const std::vector<qpk::Format> formats = id.sound_formats();
  if (formats.size() > 1 && !trailer) {
    std::string names;
    for (qpk::Format f : formats) names += (names.empty() ? "" : " and ") + std::string(qpk::format_name(f));
    throw Refusal("restores soundly as format " + names + "; choose one");
  }
  return formats.front();
}

// One member of a concatenation restored, as qpk -d restores it.
struct MemberRestore {
  qpk::Format format = qpk::Format::f05;
  qpk::Restored restored;
};

MemberRestore restore_member(const uint8_t* archive, const qpk::Member& m, const char* format_name) {
  const uint8_t* start = archive + m.offset;
  const std::optional<qpk::Trailer>& trailer = m.trailer;
  std::optional<qpk::Format> format;
  std::optional<qpk::Restored> restored;
  if (format_name) {
    format = format_named(format_name);
  } else if (trailer && trailer->format) {
    format = trailer->format;  // a version 2 trailer names it
  } else if (trailer) {
    // The first format whose bytes are the trailer's restores it right.
    for (qpk::Format f : qpk::available_formats()) {
      qpk::Restored r = qpk::restore(f, start, m.coded_bytes);
      if (damage_of(r, trailer).empty()) {
        format = f;
        restored = std::move(r);
        break;
      }
    }
  }
  if (!format) format = format_found(start, m.end() - m.offset, trailer);
  if (!restored) restored = qpk::restore(*format, start, m.coded_bytes);
  const std::string damage = damage_of(*restored, trailer);
  if (!damage.empty()) throw Refusal("damaged archive: " + damage);
  return MemberRestore{*format, std::move(*restored)};
}

void restore_into(WebResult& result, const uint8_t* archive, size_t size, const char* format_name) {
  refuse_unknown_trailer(archive, size);
  // Joined archives (qpk -c a b, or cat) restore member after member into
  // one file, named as the first one is.
  const std::vector<qpk::Member> members = qpk::find_members(archive, size);
  if (members.empty()) throw Refusal("not a qpk archive");
  MemberRestore first = restore_member(archive, members.front(), format_name);
  for (size_t k = 1; k < members.size(); ++k) {
    const MemberRestore next = restore_member(archive, members[k], format_name);
    first.restored.bytes.insert(first.restored.bytes.end(), next.restored.bytes.begin(), next.restored.bytes.end());
  }
  const std::optional<qpk::Trailer>& trailer = members.front().trailer;
  const std::string& path = first.restored.path;
  const size_t slash = path.rfind('/');
  const std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  result.json = "{\"format\":" + quoted(qpk::format_name(first.format)) + "," + fields_json(first.restored.header) +
                ",\"path\":" + quoted(qpk::printable_name(path)) +
                ",\"fileName\":" + quoted(qpk::printable_name(file_name)) +
                ",\"members\":" + std::to_string(members.size()) +
                ",\"checksum\":" + (trailer ? quoted(checksum_text(trailer->checksum)) : std::string("null")) + "}";
  result.bytes = std::move(first.restored.bytes);
}

void identify_into(WebResult& result, const uint8_t* archive, size_t size) {
  // An unknown trailer version is shown, not refused: identify says what
  // an archive is.
  unsigned trailer_version = 0;
  if (size >= qpk::kTrailerBytes && std::memcmp(archive + size - qpk::kTrailerBytes, "QPKT", 4) == 0 &&
      archive[size - qpk::kTrailerBytes + 4] > qpk::kTrailerVersion) {
    trailer_version = archive[size - qpk::kTrailerBytes + 4];
  }
  const qpk::Identification id = qpk::identify(archive, size);
  const char* verdict = "not_qpk";
  if (id.verdict == qpk::Verdict::sound) verdict = "sound";
  if (id.verdict == qpk::Verdict::damaged) verdict = "damaged";
  std::string json =
      "{\"verdict\":" + quoted(verdict) + ",\"archiveBytes\":" + std::to_string(id.archive_bytes) + ",\"formats\":[";
  const std::vector<qpk::Format> sound = id.sound_formats();
  for (size_t i = 0; i < sound.size(); ++i) json += (i ? "," : "") + quoted(qpk::format_name(sound[i]));
  json += "]";
  if (const qpk::FormatTrial* best = id.best()) {
    json += ",\"format\":" + quoted(qpk::format_name(best->format)) +
            ",\"program\":" + quoted(qpk::program_name(best->format)) + ",\"reason\":" + quoted(best->reason) + "," +
            fields_json(best->header);
  }
  json += ",\"trailer\":";
  if (id.trailer) {
    json += "{\"length\":" + std::to_string(id.trailer->input_length) +
            ",\"checksum\":" + quoted(checksum_text(id.trailer->checksum)) + "}";
  } else {
    json += "null";
  }
  if (trailer_version != 0 && !id.trailer) json += ",\"unknownTrailerVersion\":" + std::to_string(trailer_version);
  json += ",\"trials\":[";
  for (size_t i = 0; i < id.trials.size(); ++i) {
    const qpk::FormatTrial& t = id.trials[i];
    json += std::string(i ? "," : "") + "{\"format\":" + quoted(qpk::format_name(t.format)) +
            ",\"headerFits\":" + (t.header_fits ? "true" : "false") + ",\"sound\":" + (t.sound ? "true" : "false") +
            ",\"reason\":" + quoted(t.reason) + ",\"restoredBytes\":" + std::to_string(t.restored_bytes) + "}";
  }
  result.json = json + "]}";
}

// Runs one call; whatever it throws becomes the result's error.
template <typename Work>
WebResult* run(Work work) {
  auto* result = new (std::nothrow) WebResult;
  if (!result) return nullptr;
  try {
    work(*result);
    return result;
  } catch (const std::bad_alloc&) {
    result->json = "{\"error\":\"out of memory\"}";
  } catch (const std::exception& e) {
    result->json = "{\"error\":" + quoted(e.what()) + "}";
  }
  result->bytes = std::vector<uint8_t>();
  return result;
}

}  // namespace

extern "C" {

// The formats built in, and each one's highest mode: {"0.05":20,...}.
WebResult* qpkw_formats() {
  return run([](WebResult& r) {
    r.json = "{";
    for (qpk::Format f : qpk::available_formats()) {
      r.json += (r.json.size() > 1 ? "," : "") + quoted(qpk::format_name(f)) + ":" + std::to_string(qpk::max_mode(f));
    }
    r.json += "}";
  });
}

WebResult* qpkw_compress(const uint8_t* data, size_t size, const uint8_t* name, size_t name_size,
                         const char* format_name, int mode, int with_checksum) {
  return run([&](WebResult& r) {
    const qpk::Format format = format_named(format_name ? format_name : "");
    // qpk's own trailer when asked for, byte for byte as qpk writes it.
    qpk::Options options;
    options.with_checksum = with_checksum != 0;
    r.bytes = qpk::compress(format, mode, std::string_view(reinterpret_cast<const char*>(name), name_size), data, size,
                            options);
    r.json = "{\"format\":" + quoted(qpk::format_name(format)) + "}";
  });
}

// format_name null: found from the archive.
WebResult* qpkw_restore(const uint8_t* archive, size_t size, const char* format_name) {
  return run([&](WebResult& r) { restore_into(r, archive, size, format_name); });
}

WebResult* qpkw_identify(const uint8_t* archive, size_t size) {
  return run([&](WebResult& r) { identify_into(r, archive, size); });
}

const uint8_t* qpkw_bytes(const WebResult* r) { return r->bytes.data(); }
size_t qpkw_size(const WebResult* r) { return r->bytes.size(); }
const char* qpkw_json(const WebResult* r) { return r->json.c_str(); }
void qpkw_free(WebResult* r) { delete r; }

}  // extern "C"
