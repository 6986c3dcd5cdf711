// Restoring and testing: the archive may be read more than once, so
// standard input is read whole here too. The format is -F; or, for an
// archive that ends in a trailer, the first format whose restored bytes
// match its checksum (so the common case is one decode into the output);
// or what qpk::identify finds by trial decodes. The restored bytes are
// hashed as they are written; when the archive ends in a trailer, a length
// or checksum that differs makes the archive damaged and the output is
// removed.
#include "tools/qpk/restore.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "api/formats.h"
#include "core/base/printable_name.h"
#include "core/restore/indexed_blocks.h"
#include "core/run/checks.h"
#include "tools/qpk/checksum.h"
#include "tools/qpk/identify.h"
#include "tools/qpk/input.h"
#include "tools/qpk/output.h"
#include "tools/qpk/progress_bar.h"

namespace qpk::tool {
namespace {

// The restored bytes go to the output and are hashed on the way; the bar
// follows them.
class BarSink final : public ByteSink {
 public:
  explicit BarSink(ProgressBar& bar) : bar_(bar) {}
  void write(const uint8_t* data, size_t n) override {
    hashed.write(data, n);
    bar_.update(hashed.count);
  }
  HashingSink hashed;

 private:
  ProgressBar& bar_;
};

// One archive's output, shared by its members: made before the first
// restores (or, under -N, when its header names it), committed after the
// last.
struct Session {
  std::unique_ptr<Output> out;  // null when testing
  std::string path;
  bool prepared = false;
  bool noticed = false;            // the notice on a stored name brought inside, once per archive
  class GateSink* gate = nullptr;  // between the restored bytes and out, while the format is not certain
  // Under -N while the format is not certain: the file is made under the
  // header's name only once every other format is ruled out.
  class TrialBoard* board = nullptr;
  Format restoring = Format::f05;
};

// The trials of every format of a member, each on a thread of its own (on
// the calling thread when none can be started), while a format whose header
// fits restores it: a wrong format almost always fails within a few code
// words, the right one takes a decode, side by side with the restore.
class TrialBoard {
 public:
  TrialBoard(Input& in, const Member& m) {
    const std::vector<Format> formats = available_formats();
    trials_.resize(formats.size());
    errors_.resize(formats.size());
    ended_.assign(formats.size(), false);
    for (size_t i = 0; i < formats.size(); ++i) trials_[i].format = formats[i];
    for (size_t i = 0; i < formats.size(); ++i) {
      auto run = [this, i, f = formats[i], &in, &m] {
        FormatTrial t;
        std::exception_ptr error;
        try {
          t = in.in_memory ? try_format(f, in.bytes.data(), in.bytes.size(), m)
                           : try_format(f, fileno(in.file), in.shown, m);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(lock_);
        trials_[i] = t;
        trials_[i].format = f;
        errors_[i] = error;
        ended_[i] = true;
        changed_.notify_all();
      };
      try {
        threads_.emplace_back(run);
      } catch (const std::system_error&) {
        run();
      }
    }
  }
  ~TrialBoard() { join(); }
  TrialBoard(const TrialBoard&) = delete;
  TrialBoard& operator=(const TrialBoard&) = delete;

  // Whether every format but restoring is ruled out: nullopt while that is
  // not known yet (unless wait, which waits until it is).
  std::optional<bool> others_ruled_out(Format restoring, bool wait) {
    std::unique_lock<std::mutex> guard(lock_);
    auto state = [&]() -> std::optional<bool> {
      bool all = true;
      for (size_t i = 0; i < trials_.size(); ++i) {
        if (trials_[i].format == restoring) continue;
        if (!ended_[i]) {
          all = false;
        } else if (trials_[i].sound) {
          return false;
        }
      }
      if (!all) return std::nullopt;
      return true;
    };
    if (wait) changed_.wait(guard, [&] { return state().has_value(); });
    return state();
  }
  // Whether restoring may make its output: waits until every other format
  // has ended (true when none is sound) or restoring's own trial has ended
  // unsound (false). A wrong format whose header fits fails its trial
  // within a few code words, so neither waits for long.
  bool may_open(Format restoring) {
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<bool> verdict;
    changed_.wait(guard, [&] {
      bool others = true;
      for (size_t i = 0; i < trials_.size(); ++i) {
        const bool refused =
            trials_[i].format == restoring ? ended_[i] && !trials_[i].sound : ended_[i] && trials_[i].sound;
        if (refused) {
          verdict = false;
          return true;
        }
        if (trials_[i].format != restoring && !ended_[i]) others = false;
      }
      if (others) verdict = true;
      return others;
    });
    return *verdict;
  }
  // Whether format's trial has ended unsound.
  bool ruled_out(Format format) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < trials_.size(); ++i) {
      if (trials_[i].format == format) return ended_[i] && !trials_[i].sound;
    }
    return true;
  }
  // Every trial, once ended; a trial's read error or lack of memory is
  // thrown here.
  Identification identification() {
    join();
    Identification id;
    for (size_t i = 0; i < trials_.size(); ++i) {
      if (errors_[i]) std::rethrow_exception(errors_[i]);
      id.trials.push_back(trials_[i]);
    }
    id.verdict = !id.sound_formats().empty() ? Verdict::sound : id.best() ? Verdict::damaged : Verdict::not_qpk;
    return id;
  }

 private:
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<FormatTrial> trials_;
  std::vector<std::exception_ptr> errors_;
  std::vector<bool> ended_;
  std::vector<std::thread> threads_;
};

// Holds restored bytes back from an output that cannot take them back
// (standard output, a device written in place) until every format but the
// one restoring is ruled out; then lets them through, or, when another
// format is sound, drops them. Up to kHeld bytes are held before a write
// waits for the trials.
class GateSink final : public ByteSink {
 public:
  static constexpr size_t kHeld = 16u << 20;
  GateSink(TrialBoard& board, Format restoring) : board_(board), restoring_(restoring) {}
  void set_inner(ByteSink* inner) { inner_ = inner; }
  void write(const uint8_t* data, size_t n) override {
    if (state_ == State::holding) {
      held_.insert(held_.end(), data, data + n);
      settle(held_.size() >= kHeld);
      return;
    }
    if (state_ == State::open) inner_->write(data, n);
  }
  // Decides, waiting for the trials when wait.
  void settle(bool wait) {
    if (state_ != State::holding) return;
    const std::optional<bool> verdict = board_.others_ruled_out(restoring_, wait);
    if (!verdict) return;
    state_ = *verdict ? State::open : State::closed;
    if (*verdict && !held_.empty()) inner_->write(held_.data(), held_.size());
    held_ = std::vector<uint8_t>();
  }

 private:
  enum class State : uint8_t { holding, open, closed };
  TrialBoard& board_;
  Format restoring_;
  ByteSink* inner_ = nullptr;
  State state_ = State::holding;
  std::vector<uint8_t> held_;
};

// Opens the output when restore_archive has checked the header: only then
// is the stored name known, which -N restores under.
class ToolRestoreOutput final : public RestoreOutput {
 public:
  ToolRestoreOutput(Run& run, const Input& in, Session& session, ProgressBar& bar)
      : run_(run), in_(in), session_(session), sink_(bar) {}

  ByteSink* open(const RestoreTarget& target) override {
    if (session_.board && !session_.board->may_open(session_.restoring)) {
      deferred_ = true;
      return nullptr;
    }
    opened_ = true;
    if (!session_.out) return &sink_;  // testing: hashed, not kept
    if (run_.o.stored_name && !session_.prepared) {
      if (target.moved && !session_.noticed) {
        session_.noticed = true;
        say(in_.shown, "stored name reaches outside the current directory; restoring it as " +
                           printable_name(run_.shown_dir + target.path));
      }
      session_.path = target.path;
      if (!prepare_file(run_, session_.path, OutputName::from_archive, in_, *session_.out)) {
        failed_ = true;
        return nullptr;
      }
      session_.prepared = true;
    }
    if (session_.gate) {
      session_.gate->set_inner(&session_.out->sink());
      sink_.hashed.set_inner(session_.gate);
    } else {
      sink_.hashed.set_inner(&session_.out->sink());
    }
    return &sink_;
  }
  bool failed() const { return failed_; }
  bool opened() const { return opened_; }
  // Not opened: another format is sound, or this one is ruled out.
  bool deferred() const { return deferred_; }
  BarSink& sink() { return sink_; }

 private:
  Run& run_;
  const Input& in_;
  Session& session_;
  BarSink sink_;
  bool failed_ = false;
  bool opened_ = false;
  bool deferred_ = false;
};

// One restore of a member in one format, into the session's output
// (nothing but a hash when testing).
struct Attempt {
  enum Outcome : uint8_t {
    restored,        // cleanly, and the trailer (if any) agrees
    header_refused,  // the header does not fit the format; nothing was made
    damaged,         // damage holds why; the output is abandoned
    failed,          // reported already (an output that could not be made, a read error)
  };
  Outcome outcome = failed;
  std::string damage;
  uint64_t length = 0;
};

Attempt restore_member(Run& run, Input& in, const Member& m, Format format, Session& session) {
  const ProgramConfig& config = *api::config_for(format);
  Attempt a;
  ProgressBar bar(run.bar_allowed, in.shown, 0);
  ToolRestoreOutput output(run, in, session, bar);
  const std::optional<Trailer>& trailer = m.trailer;
  // The blocks' checksums: made by the workers, each of its own block, when
  // they restore side by side; else as the bytes pass.
  std::vector<uint64_t> block_sums;
  const bool indexed = trailer && trailer->blocks.size() >= 2;
  if (trailer && !trailer->blocks.empty() && !indexed) {
    output.sink().hashed.blocks = std::make_unique<BlockHashes>(config.block_size);
  }
  std::unique_ptr<ByteSource> whole = in.source_at(m.offset, m.coded_bytes);
  // The blocks side by side where the trailer says where each begins.
  RestoreIndex index;
  if (trailer && trailer->blocks.size() >= 2) {
    for (const TrailerBlock& b : trailer->blocks) index.blocks.push_back({b.start_bit, b.coder_state});
    index.threads = indexed_restore_threads(config, trailer->input_length, run.o.threads);
    index.copy_threads = run.o.threads == 0 && 2 * index.threads <= std::thread::hardware_concurrency();
    block_sums.resize(trailer->blocks.size());
    index.on_block = [&block_sums](uint64_t b, std::span<const uint8_t> bytes) { block_sums[b] = xxh64(bytes); };
    index.open_at = [&in, &m](uint64_t offset) {
      const uint64_t at = offset < m.coded_bytes ? offset : m.coded_bytes;
      return in.source_at(m.offset + at, m.coded_bytes - at);
    };
  }
  NullConsole quiet;
  Progress progress;
  if (bar.enabled()) progress.print_to(bar);
  const RestoreResult r = restore_archive(config, *whole, m.coded_bytes, output, progress, quiet, 0,
                                          index.blocks.empty() ? nullptr : &index);
  bar.clear();
  if (r.io == IoFailure::out_of_memory) {
    if (session.out) session.out->file.abandon();
    report(run, in.shown, cause_of(r));
    return a;
  }
  a.length = r.header.input_length;
  if (output.deferred()) {
    a.outcome = Attempt::header_refused;
    a.damage = "another format restores it";
    return a;
  }
  if (output.failed() || r.io == IoFailure::open_output) return a;  // reported when the output was opened
  if (const int read_error = in.read_error(*whole)) {
    if (session.out) session.out->file.abandon();
    report(run, in.shown, IoFailure::read, read_error);
    return a;
  }
  if (!output.opened()) {
    a.outcome = Attempt::header_refused;
    a.damage = status_text(r.status);
    return a;
  }
  if (!r.status.ok()) {
    a.damage = status_text(r.status);
  } else if (std::string end = end_damage(in, m, r.archive_bytes, format); !end.empty()) {
    a.damage = end;
  } else if (trailer && trailer->version >= 2 && trailer->member_bytes != m.coded_bytes) {
    a.damage = "the trailer says its archive is " + std::to_string(trailer->member_bytes) + " bytes, but " +
               std::to_string(m.coded_bytes) + " bytes are before it";
  } else {
    a.damage = trailer_damage(m, r, output.sink().hashed, indexed ? &block_sums : nullptr);
  }
  if (!a.damage.empty()) a.damage = member_place(in, m) + a.damage;
  if (!a.damage.empty()) {
    if (session.out) session.out->file.abandon();
    a.outcome = Attempt::damaged;
    return a;
  }
  a.outcome = Attempt::restored;
  return a;
}

}  // namespace

void restore_one(Run& run, const std::string& name) {
  const Options& o = run.o;
  const bool testing = o.action == Action::test;
  std::string path;
  bool to_stdout = false;
  if (!testing) {
    to_stdout = o.to_stdout || (name == "-" && !o.output && !o.stored_name);
    if (to_stdout) {
      path = "stdout";
    } else if (o.output) {
      path = *o.output;
    } else if (!o.stored_name) {
      const size_t stem = name.size() - o.suffix.size();
      if (!ends_with(name, o.suffix) || stem == 0 || name[stem - 1] == '/') {
        say(name, "unknown suffix -- ignored (use -o NAME, -N or -c)");
        run.status.warning();
        return;
      }
      path = name.substr(0, stem);
    }
  }
  Input in;
  if (!open_input(run, name, true, in)) return;
  const std::vector<Member> members = members_of(run, in);
  if (members.empty()) return;
  Session session;
  session.path = path;
  std::vector<Format> formats;  // each member's
  uint64_t total = 0;
  bool all_checked = true;

  // Restores member m with format; true when the run is done with this
  // format for m (restored, or reported).
  auto attempt = [&](Format format, const Member& m, Attempt& a) {
    if (!testing && !session.out) {
      session.out = std::make_unique<Output>(to_stdout);
      session.path = path;
      if (!to_stdout && !o.stored_name) {
        if (!prepare_file(run, path, o.output ? OutputName::given : OutputName::made, in, *session.out)) return true;
        session.prepared = true;
      }
    }
    a = restore_member(run, in, m, format, session);
    if (a.outcome == Attempt::failed) return true;
    if (a.outcome != Attempt::restored) {
      session.out.reset();  // abandoned: the next format's attempt makes it anew
      session.prepared = false;
      return false;
    }
    formats.push_back(format);
    total += a.length;
    if (!m.trailer) all_checked = false;
    return true;
  };
  auto damaged = [&](const Attempt& a) { report(run, in.shown, damage_cause(a.damage)); };

  for (const Member& m : members) {
    Attempt a;
    const bool first = &m == &members.front();
    // -F, or the format a version 2 trailer names: one decode.
    if (o.format || (m.trailer && m.trailer->format)) {
      if (!attempt(o.format ? *o.format : *m.trailer->format, m, a)) return damaged(a);
      if (a.outcome == Attempt::failed) return;
      continue;
    }
    // Only the first member can have an older trailer, or none.
    // With a version 1 trailer, the first format that restores it to the
    // trailer's bytes is one that restores it right, so the common case
    // costs one decode. Only into a file of our own making: on standard
    // output or a device written in place a wrong format's bytes could not
    // be taken back, and under -N the name is known only from the format's
    // header.
    const Existing at = testing || to_stdout || path.empty()
                            ? Existing{}
                            : existing_at(path, o.output ? OutputName::given : OutputName::made);
    const bool in_place = at.exists && !at.is_regular && !at.is_directory;
    bool done = false;
    if (first && m.trailer && (testing || (!to_stdout && !o.stored_name && !in_place))) {
      for (Format f : available_formats()) {
        if (attempt(f, m, a)) {
          if (a.outcome == Attempt::failed) return;
          done = true;
          break;
        }
      }
    }
    if (done) continue;
    Format format = Format::f05;
    std::optional<FormatTrial> found;
    if (!testing) {
      // A restore with each format whose header fits in turn, while every
      // format's trial runs on a thread of its own: the first that restores
      // cleanly is kept if the trials find it the one sound format, so the
      // common case costs one decode's time. Output that cannot be taken
      // back waits behind a gate until every other format is ruled out;
      // under -N, where the name comes from the format's header, the file
      // is made only then.
      TrialBoard board(in, m);
      bool kept = false;
      for (Format f : fitting_formats(in, m)) {
        if (board.ruled_out(f)) continue;
        GateSink gate(board, f);
        session.gate = to_stdout || in_place ? &gate : nullptr;
        session.board = o.stored_name ? &board : nullptr;
        session.restoring = f;
        const bool finished = attempt(f, m, a);
        session.board = nullptr;
        if (finished && a.outcome != Attempt::failed) {
          // Kept only if the trials find it the one sound format; nothing
          // else leaves before they have all ended.
          const std::vector<Format> sound = board.identification().sound_formats();
          if (sound.size() == 1 && sound.front() == f) {
            gate.settle(true);
            kept = true;
          } else {
            if (session.out) session.out->file.abandon();
            session.out.reset();
            session.prepared = false;
            formats.pop_back();
            total -= a.length;
          }
        }
        session.gate = nullptr;
        if (a.outcome == Attempt::failed) return;
        if (finished) break;
      }
      if (kept) continue;
      // The trials decide (and tell what is wrong with an archive that no
      // format restores).
      Identification id;
      try {
        id = board.identification();
      } catch (const std::system_error& e) {
        report(run, in.shown, IoFailure::read, e.code().value());
        return;
      }
      if (!decide_format(run, in, m, id, format, found)) return;
    } else if (!choose_format(run, in, m, format, found)) {
      return;
    }
    // Without a trailer there is nothing to verify beyond the sound decode
    // that found the format.
    if (testing && found && !m.trailer) {
      formats.push_back(format);
      total += found->header.input_length;
      all_checked = false;
      continue;
    }
    if (!attempt(format, m, a)) return damaged(a);
    if (a.outcome == Attempt::failed) return;
  }

  std::string checked = all_checked ? "checksum verified" : "no trailer, so no checksum to verify";
  if (members.size() > 1) {
    checked = all_checked ? "checksums verified" : "checksums verified where a trailer holds one";
  }
  std::string described =
      "format " + std::string(format_name(formats.front())) + " (" + program_name(formats.front()) + ")";
  if (members.size() > 1) {
    std::vector<Format> distinct;
    for (Format f : formats) {
      if (std::find(distinct.begin(), distinct.end(), f) == distinct.end()) distinct.push_back(f);
    }
    described = std::to_string(members.size()) + " members, format" + (distinct.size() > 1 ? "s " : " ");
    for (size_t i = 0; i < distinct.size(); ++i)
      described += (i ? " and " : "") + std::string(format_name(distinct[i]));
  }
  if (testing) {
    if (o.verbosity >= 1) {
      std::printf("%s: ok, %s, %" PRIu64 " bytes, %s\n", printable_name(in.shown).c_str(), described.c_str(), total,
                  checked.c_str());
    }
    return;
  }
  if (!finish_output(run, session.path, *session.out)) return;
  if (o.verbosity >= 2) {
    if (members.size() == 1) described = "format " + std::string(format_name(formats.front()));
    const std::string shown_path = to_stdout ? session.path : run.shown_dir + session.path;
    std::fprintf(stderr, "%s: %s, %" PRIu64 " -> %" PRIu64 " bytes, %s%s\n", printable_name(in.shown).c_str(),
                 described.c_str(), in.size, total, printable_name(shown_path).c_str(),
                 all_checked ? (members.size() > 1 ? ", checksums verified" : ", checksum verified") : "");
  }
  remove_input(run, in, *session.out);
}

}  // namespace qpk::tool
