// What a qpk archive is: its members, each one's format (-F, the trials of
// qpk::identify, a trailer's checksum between formats that all decode it),
// and whether restored bytes agree with where the coded stream ends and
// with the trailer; and -l, which lists the members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/formats.h"
#include "core/run/flows.h"
#include "tools/qpk/checksum.h"
#include "tools/qpk/input.h"
#include "tools/qpk/run.h"

namespace qpk::tool {

// The input's members, or none after reporting why they cannot be read.
std::vector<Member> members_of(Run& run, Input& in);

// Why a member's coded stream, which ended after end bytes in format, does
// not end where its trailer (or the archive) begins; empty when it does.
// The text is qpk::identify's, from a trial of the format: a decode more,
// on a damaged archive only.
std::string end_damage(Input& in, const Member& m, uint64_t end, Format format);

// What the restored bytes say against the member's trailer; empty when they
// agree.
// block_sums are the blocks' checksums when the workers made them.
std::string trailer_damage(const Member& m, const RestoreResult& r, HashingSink& hashed,
                           const std::vector<uint64_t>* block_sums = nullptr);

// Which member a message is about, when the archive has more than one.
std::string member_place(const Input& in, const Member& m);

// The member's format from its trials, or a report of why it has none;
// nullptr then. found is the sound trial the format comes from.
const ProgramConfig* decide_format(Run& run, Input& in, const Member& m, const Identification& id, Format& format,
                                   std::optional<FormatTrial>& found);

// Finds the member's format (-F, or qpk::identify's trials), or reports why
// it has none; nullptr then. found is the sound trial the format comes from
// (none with -F).
const ProgramConfig* choose_format(Run& run, Input& in, const Member& m, Format& format,
                                   std::optional<FormatTrial>& found);

// The formats whose header fits the member, in the order of
// available_formats(): the header check alone, a few bytes read.
std::vector<Format> fitting_formats(Input& in, const Member& m);

// One line per member of a concatenation, each as an archive of its own.
void list_one(Run& run, const std::string& name);

// gzip's last line of -l for several archives.
void print_list_totals(const Run& run);

}  // namespace qpk::tool
