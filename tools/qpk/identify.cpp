/*
 * Splits an input into members, settles which format each one is in, words the damage found after
 * a decode, and prints the listing. A format given with -F is taken at once; otherwise the trials'
 * verdict decides, and only when several formats decode a member that has a trailer is it decoded
 * again and hashed to tell them apart. The listing takes its fields from the trial that settled
 * the format, or reads the header itself when there was none. A null config means the reason has
 * already been reported through the Run, so a caller just stops. The damage texts work the other
 * way round: an empty string means nothing is wrong.
 */
#include "tools/qpk/identify.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <system_error>

#include "core/base/printable_name.h"
#include "core/io/files.h"
#include "core/run/checks.h"

namespace qpk::tool {
namespace {

// Decodes the member with config into nothing but a hash: whether it
// restores cleanly to the trailer's bytes (not when the decode ran out of
// memory, which out_of_memory then says).
bool matches_trailer(Format format, Input& in, const Member& m, bool& out_of_memory) {
  const ProgramConfig& config = *api::config_for(format);
  std::unique_ptr<ByteSource> source = in.source_at(m.offset, m.coded_bytes);
  HashingSink hashed;
  // Hands back the same hashing sink whatever target the archive names, so a trial decode creates
  // no file.
  class HashOutput final : public RestoreOutput {
   public:
    explicit HashOutput(HashingSink& s) : s_(s) {}
    ByteSink* open(const RestoreTarget&) override { return &s_; }
    HashingSink& s_;
  } output(hashed);
  Progress progress;
  NullConsole quiet;
  const RestoreResult r = restore_archive(config, *source, m.coded_bytes, output, progress, quiet);
  // Set on each call, so that a false result for lack of memory is not taken for a mismatch.
  out_of_memory = r.io == IoFailure::out_of_memory;
  // The order matters: end_damage may decode the member once more, so it runs only after a good
  // restore. trailer_damage finds nothing wrong when there is no trailer, so the answer means
  // something only for a member that has one.
  return r.ok() && end_damage(in, m, r.archive_bytes, format).empty() && trailer_damage(m, r, hashed).empty();
}

Identification identify_input(Input& in, const Member& m) {
  return in.in_memory ? identify_member(in.bytes.data(), in.bytes.size(), m) : identify_member(in.file, in.shown, m);
}

}  // namespace

std::vector<Member> members_of(Run& run, Input& in) {
  try {
    return in.in_memory ? find_members(in.bytes.data(), in.bytes.size()) : find_members(in.file, in.shown);
  } catch (const std::system_error& e) {
    report(run, in.shown, IoFailure::read, e.code().value());
    return {};
  }
}

std::string end_damage(Input& in, const Member& m, uint64_t end, Format format) {
  const uint64_t size = m.coded_bytes;
  uint8_t last = 1;
  // last stays 1 when the member is empty or the byte cannot be read, so neither case passes for a
  // zero padding byte below.
  if (size > 0 && !in.read_at(m.offset + size - 1, &last, 1)) last = 1;
  // One zero byte beyond the decoder's end is accepted. With size 100, an end of 100 passes, an
  // end of 99 passes only if the last byte is 0, and an end of 98 is damage.
  if (size == end || (size == end + 1 && last == 0)) return std::string();
  const FormatTrial t = in.in_memory ? try_format(format, in.bytes.data(), in.bytes.size(), m)
                                     : try_format(format, fileno(in.file), in.shown, m);
  return t.reason.empty() ? std::string("the coded stream does not end where the archive does") : t.reason;
}

std::string trailer_damage(const Member& m, const RestoreResult& r, HashingSink& hashed,
                           const std::vector<uint64_t>* block_sums) {
  if (!m.trailer) return std::string();
  const Trailer& t = *m.trailer;
  // Lengths are compared before checksums, since a differing length is the more telling message.
  if (t.input_length != r.header.input_length) {
    return "the trailer's length " + std::to_string(t.input_length) + " is not the header's " +
           std::to_string(r.header.input_length);
  }
  if (hashed.hash.digest() == t.checksum) return std::string();
  std::string text = "the restored bytes do not match the trailer's checksum";
  if (hashed.blocks || block_sums) {
    // Sums handed in by the caller take precedence over those the sink gathered; with neither, the
    // text names no blocks.
    const std::vector<uint64_t>& sums = block_sums ? *block_sums : hashed.blocks->finish();
    std::string bad;
    size_t count = 0;
    // Stops at the shorter list, so a trailer without block sums adds nothing to the message.
    for (size_t b = 0; b < t.blocks.size() && b < sums.size(); ++b) {
      if (sums[b] == t.blocks[b].checksum) continue;
      // Counts every differing block but names the first eight. If blocks 2 and 5 of 12 differ,
      // the text ends in "(blocks 2, 5 of 12 differ)".
      if (++count <= 8) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
    }
    if (count > 0) {
      text += " (block" + std::string(count > 1 ? "s " : " ") + bad + (count > 8 ? ", ..." : "") + " of " +
              std::to_string(t.blocks.size()) + (count > 1 ? " differ)" : " differs)");
    }
  }
  return text;
}

std::string member_place(const Input& in, const Member& m) {
  // In a 900-byte input whose first member ends at 400, that member is "the 400 bytes before the
  // member at byte 400" and the next is "the member at byte 400". A member that fills the input
  // gets no prefix.
  if (m.offset > 0) return "the member at byte " + std::to_string(m.offset) + ": ";
  if (m.end() < in.size)
    return "the " + std::to_string(m.end()) + " bytes before the member at byte " + std::to_string(m.end()) + ": ";
  return std::string();
}

const ProgramConfig* decide_format(Run& run, Input& in, const Member& m, const Identification& id, Format& format,
                                   std::optional<FormatTrial>& found) {
  if (id.verdict == Verdict::not_qpk) {
    const std::string place = member_place(in, m);
    say(in.shown, place.empty() ? std::string("not a qpk archive") : place + "not a qpk archive");
    run.status.error();
    return nullptr;
  }
  if (id.verdict == Verdict::damaged) {
    report(
        run, in.shown,
        damage_cause(member_place(in, m) + "as format " + format_name(id.best()->format) + ", " + id.best()->reason));
    return nullptr;
  }
  std::vector<Format> formats = id.sound_formats();
  if (formats.size() > 1 && m.trailer) {
    // The checksum tells apart formats that all decode the archive; those
    // whose bytes match it restore the same bytes, so any of them will do.
    for (Format f : formats) {
      bool out_of_memory = false;
      const bool matches = matches_trailer(f, in, m, out_of_memory);
      if (out_of_memory) {
        report(run, in.shown, IoFailure::out_of_memory, 0);
        return nullptr;
      }
      if (matches) {
        // This replaces the vector being iterated, so the break must follow at once.
        formats = {f};
        break;
      }
    }
  }
  if (formats.size() > 1) {
    std::string names, options;
    for (Format f : formats) {
      names += (names.empty() ? "" : " and ") + std::string(format_name(f));
      options += (options.empty() ? "" : " or ") + std::string("-F") + api::format_tag(f);
    }
    say(in.shown, "restores soundly as format " + names + "; choose one with " + options);
    run.status.error();
    return nullptr;
  }
  format = formats.front();
  // found is left as it was when no trial has this format, so callers should pass it in empty.
  for (const FormatTrial& t : id.trials) {
    if (t.format == format) found = t;
  }
  return api::config_for(format);
}

const ProgramConfig* choose_format(Run& run, Input& in, const Member& m, Format& format,
                                   std::optional<FormatTrial>& found) {
  if (run.o.format) {
    format = *run.o.format;
    return api::config_for(format);
  }
  Identification id;
  try {
    id = identify_input(in, m);
  } catch (const std::system_error& e) {
    report(run, in.shown, IoFailure::read, e.code().value());
    return nullptr;
  }
  return decide_format(run, in, m, id, format, found);
}

std::vector<Format> fitting_formats(Input& in, const Member& m) {
  std::vector<Format> fit;
  for (Format f : available_formats()) {
    const ProgramConfig& config = *api::config_for(f);
    std::unique_ptr<ByteSource> source = in.source_at(m.offset, m.coded_bytes);
    ArchiveHeader h;
    uint64_t header_bytes = 0;
    if (!read_header(*source, config.layout, h, header_bytes).ok()) continue;
    // This layout stores a mode instead of a dictionary limit. The mode's range is checked first,
    // then the limit is derived from it, because the shared check below reads h.dict_limit.
    if (config.layout == HeaderLayout::mode_byte) {
      if (h.mode < 1 || h.mode > config.max_mode) continue;
      h.dict_limit = dict_limit_for_mode(h.mode);
    }
    if (!type_code_known(h.type_code, config.types) || !dict_limit_valid(config, h.dict_limit, h.type_code) ||
        !length_possible(h.input_length, m.coded_bytes - header_bytes)) {
      continue;
    }
    fit.push_back(f);
  }
  return fit;
}

void list_one(Run& run, const std::string& name) {
  Input in;
  if (!open_input(run, name, true, in)) return;
  const std::vector<Member> members = members_of(run, in);
  for (const Member& m : members) {
    Format format = Format::f05;
    std::optional<FormatTrial> found;
    const ProgramConfig* config = choose_format(run, in, m, format, found);
    // Ends the listing of this input: members after one without a format are not shown, though
    // lines already printed stay.
    if (!config) return;
    // With -F the header is read as that format's, without a trial.
    ArchiveFields fields;
    if (found) {
      fields = found->header;
    } else {
      std::unique_ptr<ByteSource> source = in.source_at(m.offset, m.coded_bytes);
      ArchiveHeader header;
      uint64_t header_bytes = 0;
      if (!read_header(*source, config->layout, header, header_bytes).ok()) {
        return report(run, in.shown,
                      damage_cause("it ends inside a format " + std::string(config->format_name) + " header"));
      }
      fields = api::fields_of(*config, header);
    }
    // gzip's columns first (compressed, uncompressed, ratio), the name last;
    // the ratio is the archive's share of the original, as everywhere in qpk.
    if (!run.list_header_done) {
      // Printed just before the first member line, so a run that lists nothing prints no headings.
      std::printf("%12s %12s %7s  %-6s %4s  %-12s %-5s  %s\n", "archive", "length", "ratio", "format", "mode", "type",
                  "check", "name");
      run.list_header_done = true;
    }
    const uint64_t archive = m.end() - m.offset;
    const std::string mode = fields.mode > 0 ? std::to_string(fields.mode) : "-";
    const std::string type =
        fields.type_message.empty() ? std::to_string(fields.type_code) : trimmed(fields.type_message);
    std::printf("%12" PRIu64 " %12" PRIu64 " %7s  %-6s %4s  %-12s %-5s  %s\n", archive, fields.input_length,
                percent(archive, fields.input_length).c_str(), format_name(format), mode.c_str(), type.c_str(),
                m.trailer ? "xxh64" : "-", printable_name(fields.stored_name).c_str());
    ++run.listed;
    run.listed_archive_bytes += archive;
    run.listed_length += fields.input_length;
  }
}

void print_list_totals(const Run& run) {
  // Counts members, not files, so one concatenation of two members gets totals too. The ratio is
  // taken from the sums: 50 of 100 bytes and 10 of 900 give 60 of 1000, not the mean of the two
  // ratios.
  if (run.listed < 2) return;
  std::printf("%12" PRIu64 " %12" PRIu64 " %7s  %-6s %4s  %-12s %-5s  %s\n", run.listed_archive_bytes,
              run.listed_length, percent(run.listed_archive_bytes, run.listed_length).c_str(), "", "", "", "",
              "(totals)");
}

}  // namespace qpk::tool
