// The flows of qpk over the core's compress and restore flows.
//
// Compressing: the input (a regular file, or standard input read whole,
// since the header needs the length before any byte is coded) passes
// through a hashing source into compress_archive; the trailer (length and
// XXH64 of what was read) follows the coded stream unless --no-check.
//
// Restoring and testing: the archive may be read more than once, so
// standard input is read whole here too. The format is -F; or, for an
// archive that ends in a trailer, the first format whose restored bytes
// match its checksum (so the common case is one decode into the output);
// or what qpk::identify finds by trial decodes. The restored bytes are
// hashed as they are written; when the archive ends in a trailer, a length
// or checksum that differs makes the archive damaged and the output is
// removed.
//
// Messages are "qpk: FILE: reason" on standard error. Status 1 for an
// error, 2 for a warning (a file skipped), 1 winning over 2, as gzip does.
#include "tools/qpk/qpk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <system_error>

#include "api/formats.h"
#include "core/base/endian.h"
#include "core/container/checks.h"
#include "core/restore/indexed_blocks.h"
#include "core/container/archive.h"
#include "core/io/files.h"
#include "core/io/pread_source.h"
#include "qpk/qpk.h"
#include "tools/qpk/checksum.h"
#include "tools/qpk/options.h"
#include "tools/qpk/progress_bar.h"
#include "tools/qpk/safe_file.h"

namespace qpk::tool {
namespace {

// Standard input is held in memory up to this size, then in an unnamed
// temporary file.
constexpr size_t kMemorySpoolBytes = 64u << 20;

class ExitStatus {
 public:
  void error() { code_ = 1; }
  void warning() {
    if (code_ == 0) code_ = 2;
  }
  int code() const { return code_; }

 private:
  int code_ = 0;
};

void say(const std::string& file, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "qpk: %s: %s\n", printable_name(file).c_str(), reason.c_str());
}

void say(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qpk: %s\n", text.c_str());
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// One input: a regular file read where it lies, or bytes read whole from a
// pipe or standard input (in memory, or in an unnamed temporary file).
struct Input {
  std::string name;   // as given; "-" for standard input
  std::string shown;  // for messages
  bool is_stdin = false;
  int fd = -1;
  std::FILE* file = nullptr;  // over fd, or the temporary file
  std::vector<uint8_t> bytes;
  bool in_memory = false;
  uint64_t size = 0;
  bool has_stat = false;
  struct stat st{};

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (file) std::fclose(file);
    else if (fd >= 0) close(fd);
  }

  // Reads from its start again.
  std::unique_ptr<ByteSource> source(uint64_t limit) {
    if (in_memory) return std::make_unique<SpanSource>(std::span<const uint8_t>(bytes.data(), limit));
    std::fseek(file, 0, SEEK_SET);
    std::clearerr(file);
    return std::make_unique<FileSource>(file);
  }
  // The bytes [offset, offset + limit), which must be in the input.
  std::unique_ptr<ByteSource> source_at(uint64_t offset, uint64_t limit) {
    if (in_memory) {
      return std::make_unique<SpanSource>(
          std::span<const uint8_t>(bytes.data() + offset, static_cast<size_t>(limit)));
    }
    return std::make_unique<PreadSource>(fileno(file), offset, limit);
  }
  int read_error(ByteSource& source) const {
    if (in_memory) return 0;
    if (const auto* p = dynamic_cast<PreadSource*>(&source)) return p->error();
    return static_cast<FileSource&>(source).error();
  }
  // n bytes at offset; false when they are not there.
  bool read_at(uint64_t offset, uint8_t* data, size_t n) {
    if (offset > size || size - offset < n) return false;
    return source_at(offset, n)->read(data, n) == n;
  }
  // The last n bytes (fewer when the input is shorter).
  std::vector<uint8_t> tail(size_t n) {
    const size_t take = size < n ? static_cast<size_t>(size) : n;
    if (in_memory) return std::vector<uint8_t>(bytes.end() - static_cast<long>(take), bytes.end());
    std::vector<uint8_t> t(take);
    if (std::fseek(file, static_cast<long>(size - take), SEEK_SET) != 0 || std::fread(t.data(), 1, take, file) != take) {
      t.clear();
    }
    return t;
  }
};

// Reads fd whole; false with errno set.
bool spool(int fd, Input& in) {
  in.bytes.clear();
  uint8_t chunk[1 << 16];
  std::FILE* temp = nullptr;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (temp) std::fclose(temp);
      errno = err;
      return false;
    }
    if (got == 0) break;
    if (!temp && in.bytes.size() + static_cast<size_t>(got) <= kMemorySpoolBytes) {
      in.bytes.insert(in.bytes.end(), chunk, chunk + got);
      continue;
    }
    if (!temp) {
      // tmpfile() makes an unnamed file: nothing is left however the run ends.
      temp = std::tmpfile();
      if (!temp || std::fwrite(in.bytes.data(), 1, in.bytes.size(), temp) != in.bytes.size()) {
        const int err = errno ? errno : EIO;
        if (temp) std::fclose(temp);
        errno = err;
        return false;
      }
      in.size = in.bytes.size();
      in.bytes = std::vector<uint8_t>();
    }
    if (std::fwrite(chunk, 1, static_cast<size_t>(got), temp) != static_cast<size_t>(got)) {
      const int err = errno ? errno : EIO;
      std::fclose(temp);
      errno = err;
      return false;
    }
    in.size += static_cast<uint64_t>(got);
  }
  if (temp) {
    if (std::fflush(temp) != 0) {
      const int err = errno;
      std::fclose(temp);
      errno = err;
      return false;
    }
    in.file = temp;
  } else {
    in.in_memory = true;
    in.size = in.bytes.size();
  }
  return true;
}

struct Run {
  const Options& o;
  ExitStatus status;
  bool bar_allowed = false;  // --progress, or standard error is a terminal and the run is not quiet
  bool list_header_done = false;
  // -l's totals line, printed when more than one archive was listed.
  uint64_t listed = 0, listed_archive_bytes = 0, listed_length = 0;
  // Inside a -r walk: the path from the current directory at start to the
  // directory being walked, which is then the current directory, ending in
  // '/'; messages put it before the names they show. Empty otherwise.
  std::string shown_dir;
};

// Opens an input; false after reporting why it is skipped.
bool open_input(Run& run, const std::string& name, bool archive, Input& in) {
  in.name = name;
  in.is_stdin = name == "-";
  in.shown = in.is_stdin ? "stdin" : run.shown_dir + name;
  if (in.is_stdin) {
    if (archive && isatty(STDIN_FILENO) && !run.o.force) {
      say("refusing to read an archive from a terminal (use -f to force)");
      run.status.error();
      return false;
    }
    if (!spool(STDIN_FILENO, in)) {
      say("stdin", std::strerror(errno));
      run.status.error();
      return false;
    }
    return true;
  }
  // Opened without blocking, so that a FIFO without a writer cannot hang
  // the open; reads block again once fstat has said what it is.
  in.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in.fd < 0) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  const int flags = fcntl(in.fd, F_GETFL);
  if (fstat(in.fd, &in.st) != 0 || flags < 0 || fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  if (S_ISDIR(in.st.st_mode)) {
    say(in.shown, "is a directory -- ignored");
    run.status.warning();
    return false;
  }
  if (!S_ISREG(in.st.st_mode)) {
    // A pipe or device has no length to put in a header: with -f it is
    // read whole first, as standard input is.
    if (!run.o.force) {
      say(in.shown, "is not a regular file -- ignored (use -f to read it whole)");
      run.status.warning();
      return false;
    }
    if (S_ISFIFO(in.st.st_mode)) {
      // Opened anew to wait for its writer: one opened without waiting
      // reads as ended until a writer comes.
      close(in.fd);
      in.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (in.fd < 0) {
        say(in.shown, std::strerror(errno));
        run.status.error();
        return false;
      }
    }
    if (!spool(in.fd, in)) {
      say(in.shown, std::strerror(errno));
      run.status.error();
      return false;
    }
    return true;
  }
  in.has_stat = true;
  in.size = static_cast<uint64_t>(in.st.st_size);
  in.file = fdopen(in.fd, "rb");
  if (!in.file) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  return true;
}

// Where an output goes: standard output, or a file made safely.
class Output {
 public:
  explicit Output(bool to_stdout) : to_stdout_(to_stdout), stdout_sink_(stdout) {}
  ByteSink& sink() { return to_stdout_ ? static_cast<ByteSink&>(stdout_sink_) : file; }
  bool to_stdout() const { return to_stdout_; }
  SafeOutput file;
  int stdout_error() const { return stdout_sink_.error(); }

 private:
  bool to_stdout_;
  FileSink stdout_sink_;
};

// The output file's mode: the input's bits, group, owner and times when it is
// a file, what a new file gets otherwise.
OutputMode mode_from(const Input& in) {
  OutputMode m;
  if (in.has_stat) {
    m.access = access_of(in.st);
    m.has_times = true;
    m.times[0] = in.st.st_atim;
    m.times[1] = in.st.st_mtim;
  } else {
    m.access = access_of_new_file();
  }
  return m;
}

constexpr const char* kExists = "already exists; not overwritten (use -f to overwrite)";

// Prepares the output file at path; false after reporting (a warning when it
// exists and -f was not given). What stands there is looked at first for the
// message; the final naming checks again, since another run may make the
// name meanwhile.
bool prepare_file(Run& run, const std::string& path, OutputName kind, const Input& in, Output& out) {
  const Existing e = existing_at(path, kind);
  if (e.exists && in.has_stat && e.dev == in.st.st_dev && e.ino == in.st.st_ino) {
    say(run.shown_dir + path, "is the input itself; not overwritten");
    run.status.error();
    return false;
  }
  if (e.is_special && kind == OutputName::from_archive && !run.o.force) {
    // A name from an archive never leads into a FIFO or device.
    say(run.shown_dir + path, "is a FIFO or a device, not a regular file; nothing restored (use -f to replace it)");
    run.status.error();
    return false;
  }
  const bool replaced = e.is_regular || (e.is_special && kind != OutputName::given);
  if (e.exists && replaced && !run.o.force) {
    say(run.shown_dir + path, kExists);
    run.status.warning();
    return false;
  }
  if (!out.file.create(path, kind, mode_from(in), run.o.force, run.o.remove_input && !in.is_stdin)) {
    say(run.shown_dir + path, out.file.error_text());
    run.status.error();
    return false;
  }
  return true;
}

// Commits an output; false after reporting. A name that another run took
// meanwhile is gzip's warning, and the input stays.
bool finish_output(Run& run, const std::string& path, Output& out) {
  if (out.to_stdout()) {
    if (std::fflush(stdout) != 0 || out.stdout_error()) {
      say("stdout", std::strerror(out.stdout_error() ? out.stdout_error() : errno));
      run.status.error();
      return false;
    }
    return true;
  }
  if (!out.file.commit()) {
    if (out.file.lost_race()) {
      say(run.shown_dir + path, kExists);
      run.status.warning();
      return false;
    }
    say(run.shown_dir + path, out.file.error_text());
    run.status.error();
    return false;
  }
  return true;
}

// --rm: the input goes only when its data is safely elsewhere (the output
// and its name synced) and it is still the file that was read, unchanged.
void remove_input(Run& run, const Input& in, const Output& out) {
  if (in.is_stdin || !run.o.remove_input) return;
  const auto keep = [&](const std::string& why) {
    say(in.shown, "not removed: " + why);
    run.status.error();
  };
  if (out.to_stdout()) {
    // A pipe's reader may not have kept anything yet.
    if (run.o.verbosity >= 1) say(in.shown, "not removed: the output went to standard output");
    return;
  }
  if (!out.file.durable()) return keep("its output could not be synced to disk");
  if (!out.file.owner_kept()) return keep("its output could not be given the input's owner");
  struct stat now, at_name;
  if (!in.has_stat || !in.file || fstat(fileno(in.file), &now) != 0 || !same_contents_stamp(in.st, now)) {
    return keep("it changed while it was being read");
  }
  if (lstat(in.name.c_str(), &at_name) != 0 || at_name.st_dev != in.st.st_dev || at_name.st_ino != in.st.st_ino) {
    return keep("its name now leads to another file");
  }
  if (unlink(in.name.c_str()) != 0) {
    say(in.shown, std::string("not removed: ") + std::strerror(errno));
    run.status.warning();
  }
}

// The name stored in an archive of this input: the argument as typed, as
// the four programs store it; its last component when the whole does not fit.
std::string stored_name_for(const Input& in) {
  if (in.is_stdin) return "stdin";
  if (in.name.size() <= 255 && restore_target(in.name).error == DecodeError::ok) return in.name;
  const size_t slash = in.name.rfind('/');
  return slash == std::string::npos ? in.name : in.name.substr(slash + 1);
}

// An archive no smaller than its input is said so under -v; and always
// when the coded stream alone outgrew the input by more than a tenth
// (random or compressed bytes), so that the fixed header, name and trailer
// of a small file do not make every such file a warning. A warning that
// leaves the exit status as it was: the archive is sound. overhead_bytes
// is the archive's part that is not the coded stream.
void note_expansion(const Run& run, const Input& in, uint64_t archive_bytes, uint64_t overhead_bytes) {
  if (run.o.verbosity == 0 || in.size == 0 || archive_bytes < in.size) return;
  const uint64_t coded_bytes = archive_bytes - overhead_bytes;
  const bool outgrew = coded_bytes > in.size && coded_bytes - in.size > in.size / 10;
  if (!outgrew && run.o.verbosity < 2) return;
  say(in.shown, "did not compress: " + std::to_string(in.size) + " -> " + std::to_string(archive_bytes) + " bytes (" +
                    percent(archive_bytes, in.size) + ")");
}

void compress_one(Run& run, const std::string& name) {
  const Options& o = run.o;
  const ProgramConfig& config = api::require_config(*o.format);
  if (name != "-" && ends_with(name, o.suffix) && !o.force && !o.to_stdout && !o.output) {
    say(run.shown_dir + name, "already has the " + o.suffix + " suffix -- unchanged");
    run.status.warning();
    return;
  }
  // Refused before anything is read: standard input may be a terminal too.
  const bool to_stdout = o.to_stdout || (name == "-" && !o.output);
  if (to_stdout && isatty(STDOUT_FILENO) && !o.force) {
    say("refusing to write an archive to a terminal (use -f to force)");
    run.status.error();
    return;
  }
  Input in;
  if (!open_input(run, name, false, in)) return;
  const std::string stored = stored_name_for(in);
  if (stored.size() > 255 || restore_target(stored).error != DecodeError::ok) {
    say(in.shown, "the name cannot be stored in an archive (at most 255 bytes, a file's name)");
    run.status.error();
    return;
  }
  const std::string path = to_stdout ? std::string("stdout") : o.output ? *o.output : name + o.suffix;
  Output out(to_stdout);
  if (!to_stdout && !prepare_file(run, path, o.output ? OutputName::given : OutputName::made, in, out)) return;

  ProgressBar bar(run.bar_allowed, in.shown, in.size);
  NullConsole quiet;
  Progress progress;
  if (bar.enabled()) progress.print_to(bar);
  std::unique_ptr<ByteSource> source = in.source(in.size);
  HashingSource hashed(*source);
  if (o.check) hashed.blocks = std::make_unique<BlockHashes>(config.block_size);
  const CompressResult result =
      compress_archive(config, o.mode, stored, in.size, hashed, out.sink(), progress, quiet, o.threads);
  bar.clear();
  if (result.io == IoFailure::out_of_memory) throw std::bad_alloc();
  uint8_t extra;
  struct stat now;
  const bool rewritten = in.has_stat && (fstat(fileno(in.file), &now) != 0 || !same_contents_stamp(in.st, now));
  if (result.io != IoFailure::none || hashed.count != in.size || (!in.in_memory && source->read(&extra, 1) != 0) ||
      rewritten) {
    const int err = in.read_error(*source);
    if (!to_stdout) out.file.abandon();
    say(in.shown, err ? std::strerror(err) : "changed while it was being read");
    run.status.error();
    return;
  }
  uint64_t archive_bytes = result.archive_bytes;
  if (o.check) {
    Trailer t{in.size, hashed.hash.digest()};
    t.format = *o.format;
    t.member_bytes = result.archive_bytes;
    const std::vector<uint64_t>& sums = hashed.blocks->finish();
    if (sums.size() == result.blocks.size()) {
      for (size_t b = 0; b < sums.size(); ++b) {
        t.blocks.push_back({result.blocks[b].bit, result.blocks[b].coder_state, sums[b]});
      }
    }
    const std::vector<uint8_t> trailer = encode_indexed_trailer(t);
    out.sink().write(trailer.data(), trailer.size());
    archive_bytes += trailer.size();
  }
  if (!finish_output(run, path, out)) return;
  if (o.verbosity >= 2) {
    const std::string shown_path = to_stdout ? path : run.shown_dir + path;
    std::fprintf(stderr, "%s: %" PRIu64 " -> %" PRIu64 " bytes (%s), format %s mode %d, %s\n",
                 printable_name(in.shown).c_str(), in.size, archive_bytes, percent(archive_bytes, in.size).c_str(),
                 config.format_name, o.mode, printable_name(shown_path).c_str());
  }
  ArchiveHeader header;
  header.stored_name = stored;
  const uint64_t header_bytes = encode_header(header, config.layout).size();
  note_expansion(run, in, archive_bytes, archive_bytes - result.archive_bytes + header_bytes);
  remove_input(run, in, out);
}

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
  bool noticed = false;  // the notice on a stored name brought inside, once per archive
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
        const bool refused = trials_[i].format == restoring ? ended_[i] && !trials_[i].sound
                                                            : ended_[i] && trials_[i].sound;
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

// Why a member's coded stream, which ended after end bytes in format, does
// not end where its trailer (or the archive) begins; empty when it does.
// The text is qpk::identify's, from a trial of the format: a decode more,
// on a damaged archive only.
std::string end_damage(Input& in, const Member& m, uint64_t end, Format format) {
  const uint64_t size = m.coded_bytes;
  uint8_t last = 1;
  if (size > 0 && !in.read_at(m.offset + size - 1, &last, 1)) last = 1;
  if (size == end || (size == end + 1 && last == 0)) return std::string();
  const FormatTrial t = in.in_memory ? try_format(format, in.bytes.data(), in.bytes.size(), m)
                                     : try_format(format, fileno(in.file), in.shown, m);
  return t.reason.empty() ? std::string("the coded stream does not end where the archive does") : t.reason;
}

// What the restored bytes say against the member's trailer; empty when they
// agree.
// block_sums are the blocks' checksums when the workers made them.
std::string trailer_damage(const Member& m, const RestoreResult& r, HashingSink& hashed,
                           const std::vector<uint64_t>* block_sums = nullptr) {
  if (!m.trailer) return std::string();
  const Trailer& t = *m.trailer;
  if (t.input_length != r.header.input_length) {
    return "the trailer's length " + std::to_string(t.input_length) + " is not the header's " +
           std::to_string(r.header.input_length);
  }
  if (hashed.hash.digest() == t.checksum) return std::string();
  std::string text = "the restored bytes do not match the trailer's checksum";
  if (hashed.blocks || block_sums) {
    const std::vector<uint64_t>& sums = block_sums ? *block_sums : hashed.blocks->finish();
    std::string bad;
    size_t count = 0;
    for (size_t b = 0; b < t.blocks.size() && b < sums.size(); ++b) {
      if (sums[b] == t.blocks[b].checksum) continue;
      if (++count <= 8) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
    }
    if (count > 0) {
      text += " (block" + std::string(count > 1 ? "s " : " ") + bad + (count > 8 ? ", ..." : "") + " of " +
              std::to_string(t.blocks.size()) + (count > 1 ? " differ)" : " differs)");
    }
  }
  return text;
}

// Decodes the member with config into nothing but a hash: whether it
// restores cleanly to the trailer's bytes.
bool matches_trailer(Format format, Input& in, const Member& m) {
  const ProgramConfig& config = *api::config_for(format);
  std::unique_ptr<ByteSource> source = in.source_at(m.offset, m.coded_bytes);
  HashingSink hashed;
  class HashOutput final : public RestoreOutput {
   public:
    explicit HashOutput(HashingSink& s) : s_(s) {}
    ByteSink* open(const RestoreTarget&) override { return &s_; }
    HashingSink& s_;
  } output(hashed);
  Progress progress;
  NullConsole quiet;
  const RestoreResult r = restore_archive(config, *source, m.coded_bytes, output, progress, quiet);
  if (r.io == IoFailure::out_of_memory) throw std::bad_alloc();
  return r.ok() && end_damage(in, m, r.archive_bytes, format).empty() && trailer_damage(m, r, hashed).empty();
}

// Which member a message is about, when the archive has more than one.
std::string member_place(const Input& in, const Member& m) {
  if (m.offset > 0) return "the member at byte " + std::to_string(m.offset) + ": ";
  if (m.end() < in.size) return "the " + std::to_string(m.end()) + " bytes before the member at byte " + std::to_string(m.end()) + ": ";
  return std::string();
}

Identification identify_input(Input& in, const Member& m) {
  return in.in_memory ? identify_member(in.bytes.data(), in.bytes.size(), m) : identify_member(in.file, in.shown, m);
}

// The member's format from its trials, or a report of why it has none;
// nullptr then. found is the sound trial the format comes from.
const ProgramConfig* decide_format(Run& run, Input& in, const Member& m, const Identification& id, Format& format,
                                   std::optional<FormatTrial>& found) {
  if (id.verdict == Verdict::not_qpk) {
    const std::string place = member_place(in, m);
    say(in.shown, place.empty() ? std::string("not a qpk archive") : place + "not a qpk archive");
    run.status.error();
    return nullptr;
  }
  if (id.verdict == Verdict::damaged) {
    say(in.shown, "damaged archive: " + member_place(in, m) + "as format " + std::string(format_name(id.best()->format)) +
                      ", " + id.best()->reason);
    run.status.error();
    return nullptr;
  }
  std::vector<Format> formats = id.sound_formats();
  if (formats.size() > 1 && m.trailer) {
    // The checksum tells apart formats that all decode the archive; those
    // whose bytes match it restore the same bytes, so any of them will do.
    for (Format f : formats) {
      if (matches_trailer(f, in, m)) {
        formats = {f};
        break;
      }
    }
  }
  if (formats.size() > 1) {
    std::string names, options;
    for (Format f : formats) {
      names += (names.empty() ? "" : " and ") + std::string(format_name(f));
      options += (options.empty() ? "" : " or ") + std::string("-F") + (program_name(f) + 3);
    }
    say(in.shown, "restores soundly as format " + names + "; choose one with " + options);
    run.status.error();
    return nullptr;
  }
  format = formats.front();
  for (const FormatTrial& t : id.trials) {
    if (t.format == format) found = t;
  }
  return api::config_for(format);
}

// Finds the member's format (-F, or qpk::identify's trials), or reports why
// it has none; nullptr then. found is the sound trial the format comes from
// (none with -F).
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
    say(in.shown, e.code().message());
    run.status.error();
    return nullptr;
  }
  return decide_format(run, in, m, id, format, found);
}

// The formats whose header fits the member, in the order of
// available_formats(): the header check alone, a few bytes read.
std::vector<Format> fitting_formats(Input& in, const Member& m) {
  std::vector<Format> fit;
  for (Format f : available_formats()) {
    const ProgramConfig& config = *api::config_for(f);
    std::unique_ptr<ByteSource> source = in.source_at(m.offset, m.coded_bytes);
    ArchiveHeader h;
    uint64_t header_bytes = 0;
    if (!read_header(*source, config.layout, h, header_bytes).ok()) continue;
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
  if (r.io == IoFailure::out_of_memory) throw std::bad_alloc();
  a.length = r.header.input_length;
  if (output.deferred()) {
    a.outcome = Attempt::header_refused;
    a.damage = "another format restores it";
    return a;
  }
  if (output.failed() || r.io == IoFailure::open_output) return a;  // reported when the output was opened
  if (const int read_error = in.read_error(*whole)) {
    if (session.out) session.out->file.abandon();
    say(in.shown, std::strerror(read_error));
    run.status.error();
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

std::vector<Member> members_of(Run& run, Input& in) {
  try {
    return in.in_memory ? find_members(in.bytes.data(), in.bytes.size()) : find_members(in.file, in.shown);
  } catch (const std::system_error& e) {
    say(in.shown, e.code().message());
    run.status.error();
    return {};
  }
}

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
  auto damaged = [&](const Attempt& a) {
    say(in.shown, "damaged archive: " + a.damage);
    run.status.error();
  };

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
    const Existing at = testing || to_stdout || path.empty() ? Existing{} : existing_at(path, o.output ? OutputName::given : OutputName::made);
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
        say(in.shown, e.code().message());
        run.status.error();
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
  std::string described = "format " + std::string(format_name(formats.front())) + " (" + program_name(formats.front()) + ")";
  if (members.size() > 1) {
    std::vector<Format> distinct;
    for (Format f : formats) {
      if (std::find(distinct.begin(), distinct.end(), f) == distinct.end()) distinct.push_back(f);
    }
    described = std::to_string(members.size()) + " members, format" + (distinct.size() > 1 ? "s " : " ");
    for (size_t i = 0; i < distinct.size(); ++i) described += (i ? " and " : "") + std::string(format_name(distinct[i]));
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

// One line per member of a concatenation, each as an archive of its own.
void list_one(Run& run, const std::string& name) {
  Input in;
  if (!open_input(run, name, true, in)) return;
  const std::vector<Member> members = members_of(run, in);
  for (const Member& m : members) {
    Format format = Format::f05;
    std::optional<FormatTrial> found;
    const ProgramConfig* config = choose_format(run, in, m, format, found);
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
        say(in.shown, "damaged archive: it ends inside a format " + std::string(config->format_name) + " header");
        run.status.error();
        return;
      }
      fields = api::fields_of(*config, header);
    }
    // gzip's columns first (compressed, uncompressed, ratio), the name last;
    // the ratio is the archive's share of the original, as everywhere in qpk.
    if (!run.list_header_done) {
      std::printf("%12s %12s %7s  %-6s %4s  %-12s %-5s  %s\n", "archive", "length", "ratio", "format", "mode", "type",
                  "check", "name");
      run.list_header_done = true;
    }
    const uint64_t archive = m.end() - m.offset;
    const std::string mode = fields.mode > 0 ? std::to_string(fields.mode) : "-";
    const std::string type = fields.type_message.empty() ? std::to_string(fields.type_code) : trimmed(fields.type_message);
    std::printf("%12" PRIu64 " %12" PRIu64 " %7s  %-6s %4s  %-12s %-5s  %s\n", archive, fields.input_length,
                percent(archive, fields.input_length).c_str(), format_name(format), mode.c_str(), type.c_str(),
                m.trailer ? "xxh64" : "-", printable_name(fields.stored_name).c_str());
    ++run.listed;
    run.listed_archive_bytes += archive;
    run.listed_length += fields.input_length;
  }
}

// gzip's last line of -l for several archives.
void print_list_totals(const Run& run) {
  if (run.listed < 2) return;
  std::printf("%12" PRIu64 " %12" PRIu64 " %7s  %-6s %4s  %-12s %-5s  %s\n", run.listed_archive_bytes,
              run.listed_length, percent(run.listed_archive_bytes, run.listed_length).c_str(), "", "", "", "",
              "(totals)");
}

// One file named on the command line or met in a walk.
void act_on(Run& run, const std::string& name) {
  try {
    switch (run.o.action) {
      case Action::compress: compress_one(run, name); break;
      case Action::restore:
      case Action::test: restore_one(run, name); break;
      case Action::list: list_one(run, name); break;
      default: break;
    }
  } catch (const std::bad_alloc&) {
    say(name == "-" ? "stdin" : run.shown_dir + name, "out of memory");
    run.status.error();
  } catch (const std::system_error& e) {
    say(name == "-" ? "stdin" : run.shown_dir + name, e.code().message());
    run.status.error();
  }
}

// -r. The walk holds each directory open, opened beneath its parent
// without following a link, and makes it the current directory while its
// files are done by their bare names: no path is looked up from the top
// again, so a directory swapped for a link while the walk runs leads
// nowhere outside the tree. Links (to directories or not), devices, FIFOs
// and sockets are passed over, and so are the files the run does not
// take: archives when compressing (gzip's habit), anything without the
// suffix otherwise; said under -v, the status unchanged. The entries are
// read before any is acted on, so the walk never meets its own outputs.
// dir_fd is the directory; shown is its path for messages, ending in '/'.
// False when the run cannot go on (the current directory is lost).
bool walk_directory(Run& run, int dir_fd, const std::string& shown) {
  std::vector<std::string> names;
  const int list_fd = dup(dir_fd);  // closedir closes it
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!dir) {
    say(shown, std::strerror(errno));
    if (list_fd >= 0) close(list_fd);
    run.status.error();
    return true;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    say(shown, std::strerror(read_error));
    run.status.error();
    return true;
  }
  std::sort(names.begin(), names.end());
  const Options& o = run.o;
  const bool compressing = o.action == Action::compress;
  auto passed_over = [&](const std::string& path, const std::string& why) {
    if (o.verbosity >= 2) say(path, why);
  };
  for (const std::string& name : names) {
    const std::string path = shown + name;
    struct stat st{};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      say(path, std::strerror(errno));
      run.status.error();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      if (sub < 0) {
        // ELOOP or ENOTDIR: it became a link or a file since fstatat saw it.
        say(path, std::strerror(errno));
        run.status.error();
        continue;
      }
      const bool go_on = walk_directory(run, sub, path + "/");
      close(sub);
      if (!go_on) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      passed_over(path, "is a symbolic link -- skipped");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      passed_over(path, "is not a regular file -- skipped");
      continue;
    }
    const bool has_suffix = ends_with(name, o.suffix);
    if (compressing && has_suffix) {
      passed_over(path, "already has the " + o.suffix + " suffix -- unchanged");
      continue;
    }
    if (!compressing && (!has_suffix || name.size() == o.suffix.size())) continue;
    if (fchdir(dir_fd) != 0) {
      say(shown, std::strerror(errno));
      run.status.error();
      return false;
    }
    run.shown_dir = shown;
    act_on(run, name);
    run.shown_dir.clear();
  }
  return true;
}

// A name on the command line: under -r a directory is walked (a link
// named there is followed, as the user named it); anything else is done as
// without -r. home is the current directory at start, which each walk
// returns to. False when the run cannot go on.
bool act_on_argument(Run& run, const std::string& name, int home) {
  if (!run.o.recursive || name == "-") {
    act_on(run, name);
    return true;
  }
  const int top = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (top < 0) {
    act_on(run, name);  // not a directory, or not there: as without -r, which says why
    return true;
  }
  bool go_on = walk_directory(run, top, name.back() == '/' ? name : name + "/");
  close(top);
  if (fchdir(home) != 0) {
    say(std::string("cannot return to the starting directory: ") + std::strerror(errno));
    run.status.error();
    go_on = false;
  }
  return go_on;
}

std::string version_text() {
  std::string formats;
  for (Format f : available_formats()) formats += std::string(" ") + format_name(f);
  return "qpk 0.1.0 (formats" + formats + "; trailer version " + std::to_string(kTrailerVersion) + ", XXH64)\n";
}

}  // namespace

int run_qpk(int argc, char** argv) {
  const ParsedOptions parsed = parse_options(argc, argv, std::getenv("QPK_OPTIONS"));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "qpk: %s\nTry 'qpk -h' for help.\n", parsed.error.c_str());
    return 1;
  }
  const Options& o = parsed.options;
  if (o.verbosity >= 1) {
    for (const std::string& warning : parsed.warnings) say(warning);
  }
  if (o.action == Action::help) {
    std::fputs(usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (o.action == Action::version) {
    std::fputs(version_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  install_signal_handlers();
  const bool bar = o.progress == ProgressChoice::on ||
                   (o.progress == ProgressChoice::automatic && o.verbosity >= 1 && isatty(STDERR_FILENO) != 0);
  Run run{o, {}, bar, false, 0, 0, 0, {}};
  int home = -1;
  if (o.recursive) {
#ifdef O_PATH
    home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (home < 0) {
      say(std::string("cannot open the current directory: ") + std::strerror(errno));
      return 1;
    }
  }
  for (const std::string& name : o.files) {
    if (!act_on_argument(run, name, home)) break;
  }
  if (home >= 0) close(home);
  if (o.action == Action::list) print_list_totals(run);
  if (std::fflush(stdout) != 0) run.status.error();
  return run.status.code();
}

}  // namespace qpk::tool
