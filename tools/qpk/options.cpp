/*
 * Turns QPK_OPTIONS and the command line into one Options value or one line of error, and builds
 * the help text from kKnownFormats. parse_options runs parse_environment first, then hands the
 * command line's option words to a Parser, so that a later setting overwrites an earlier one. Both
 * passes write to the same Options and Seen; Seen holds the actions asked for and whether format,
 * mode and check still stem from the environment. Only after the last word does parse_options
 * choose the action, refuse options that clash and settle format and mode, since those rules
 * depend on several words at once.
 */
#include "tools/qpk/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/seam/formats.h"

namespace qpk::tool {
namespace {

// --best until the format is known: its largest mode.
constexpr int kBestMode = -1;

// The largest mode of any format: what the command line accepts before it
// knows the format.
constexpr int largest_mode() {
  // Computed from the table, so a format with a larger max_mode widens the accepted range without
  // a change here.
  int largest = 0;
  for (const FormatFacts& f : kKnownFormats) largest = std::max(largest, f.max_mode);
  return largest;
}

// -F takes a format's tag ("05"), the tag without its leading zeros ("5")
// or its name ("0.05"). kKnownFormats is in the order of qpk::Format.
std::optional<Format> format_of(const std::string& text) {
  for (size_t i = 0; i < std::size(kKnownFormats); ++i) {
    const std::string tag = kKnownFormats[i].tag;
    // For "05" the first other character is at 1, so "5" matches too. A tag of zeros alone gives
    // npos; the min then keeps its last digit instead of cutting past the end.
    const size_t digits = std::min(tag.find_first_not_of('0'), tag.size() - 1);
    // One index reads both tables: kAllFormats must list the formats in the same order as
    // kKnownFormats, or -F would pick another format than the one named.
    if (text == tag || text == tag.substr(digits) || text == kKnownFormats[i].name) return kAllFormats[i];
  }
  return std::nullopt;
}

// "05, 04, 03, 01"; "-F05 -F04 -F03 -F01" with prefix "-F" and separator " ".
std::string tags_of_known_formats(const std::string& prefix, const std::string& separator) {
  std::string text;
  for (const FormatFacts& f : kKnownFormats) text += (text.empty() ? "" : separator) + prefix + f.tag;
  return text;
}

// At most four characters, so atoi on a string that passes stays within 9999 and cannot overflow.
// Leading zeros count towards the four: "00003" is refused.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What the command line asked for before the checks that tie options together.
struct Seen {
  // Separate flags instead of an Action, so that parse_options can tell -d with -t (refused) from
  // -d given twice (accepted), and can let help and version win over both.
  bool decompress = false, test = false, list = false, help = false, version = false;
  // Set by QPK_OPTIONS and not since by the command line. The format and
  // --no-check shape an archive only, so a restore drops them instead of
  // refusing them; such a mode that the command line's format lacks is
  // dropped with a warning instead of failing the run.
  bool format_from_env = false, check_from_env = false, mode_from_env = false;
};

// Parses one word at a time (with the value after it, for an option that
// takes one). From QPK_OPTIONS only the settings are taken: no action, no
// name, nothing that removes or overwrites a file.
class Parser {
 public:
  Parser(Options& o, Seen& seen, bool from_env) : o_(o), seen_(seen), from_env_(from_env) {}

  // args[i] is an option; i moves past the values it takes. False with error set.
  bool word(const std::vector<std::string>& args, size_t& i) {
    // The caller has made sure that the word starts with '-', has at least two characters and is
    // not "--". Letters of a cluster take effect as they are read, so after a failure the ones
    // before the bad letter are already stored.
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) == 0) return long_option(args, i);
    for (size_t k = 1; k < arg.size() && error.empty(); ++k) {
      const char c = arg[k];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        // A run of digits is one mode, not one option per digit. In "-k19v" the run starts at 2
        // and end becomes 4; the mode is 19, and k = 3 lets the loop's ++k land on 'v'.
        size_t end = k;
        while (end < arg.size() && std::isdigit(static_cast<unsigned char>(arg[end]))) ++end;
        const std::string digits = arg.substr(k, end - k);
        // A run longer than four digits becomes 0 and so falls under the same range error as "-0".
        const int mode = all_digits(digits) ? std::atoi(digits.c_str()) : 0;
        if (mode < 1 || mode > largest_mode()) {
          error = "mode " + digits + " is not 1 to " + std::to_string(largest_mode());
          break;
        }
        set_mode(mode);
        k = end - 1;
        continue;
      }
      // Digits have been dealt with above, so modes pass from the environment without being in
      // this list. The list must agree with kSettings, the long forms of the same settings.
      if (from_env_ && std::string("qvFT").find(c) == std::string::npos) {
        error = not_a_setting(std::string{'-', c});
        break;
      }
      const std::string rest = arg.substr(k + 1);
      std::string value;
      switch (c) {
        case 'd': seen_.decompress = true; break;
        case 't': seen_.test = true; break;
        case 'l': seen_.list = true; break;
        case 'c': o_.to_stdout = true; break;
        case 'N': o_.stored_name = true; break;
        // -k and --rm write the same field, which is what makes the last of the two win.
        case 'k': o_.remove_input = false; break;
        case 'f': o_.force = true; break;
        case 'r': o_.recursive = true; break;
        case 'q': o_.verbosity = 0; break;
        case 'v': o_.verbosity = 2; break;
        case 'h': seen_.help = true; break;
        case 'V': seen_.version = true; break;
        case 'o':
          if (take_value(args, i, rest, "-o", value)) o_.output = value;
          // The value has used up the rest of the word, so the cluster ends here: "-To" is -T with
          // the value "o", not -T and -o.
          k = arg.size();
          break;
        case 'S':
          if (take_value(args, i, rest, "-S", value)) set_suffix(value);
          k = arg.size();
          break;
        case 'T':
          if (take_value(args, i, rest, "-T", value)) set_threads(value);
          k = arg.size();
          break;
        case 'F':
          if (take_value(args, i, rest, "-F", value)) set_format(value);
          k = arg.size();
          break;
        default: error = "unknown option -" + std::string(1, c); break;
      }
    }
    return error.empty();
  }

  // Stays set once written, and word() reports failure as long as it holds text: a Parser is of no
  // use after its first error.
  std::string error;

 private:
  bool long_option(const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    // Only the first '=' splits, so "--output=a=b" names the file "a=b". Without '=', eq is npos
    // and substr gives the whole word.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool has_value = eq != std::string::npos;
    std::string value = has_value ? arg.substr(eq + 1) : std::string();
    static constexpr const char* kSettings[] = {"--fast",    "--best",     "--format",      "--threads", "--quiet",
                                                "--verbose", "--progress", "--no-progress", "--no-check"};
    // Checked before the chain below, so a refused option neither stores anything nor takes the
    // word after it.
    if (from_env_) {
      bool setting = false;
      for (const char* s : kSettings) setting = setting || name == s;
      if (!setting) {
        error = not_a_setting(name);
        return false;
      }
    }
    // Wraps the options that take no value: "--fast=3" becomes an error instead of having its "=3"
    // ignored.
    auto flag = [&](auto&& apply) {
      if (has_value) {
        error = "option " + name + " takes no value";
      } else {
        apply();
      }
    };
    if (name == "--decompress" || name == "--uncompress") {
      flag([&] { seen_.decompress = true; });
    } else if (name == "--test") {
      flag([&] { seen_.test = true; });
    } else if (name == "--list") {
      flag([&] { seen_.list = true; });
    } else if (name == "--stdout" || name == "--to-stdout") {
      flag([&] { o_.to_stdout = true; });
    } else if (name == "--name") {
      flag([&] { o_.stored_name = true; });
    } else if (name == "--keep") {
      flag([&] { o_.remove_input = false; });
    } else if (name == "--rm") {
      flag([&] { o_.remove_input = true; });
    } else if (name == "--force") {
      flag([&] { o_.force = true; });
    } else if (name == "--recursive") {
      flag([&] { o_.recursive = true; });
    } else if (name == "--fast") {
      flag([&] { set_mode(1); });
    } else if (name == "--best") {
      flag([&] { set_mode(kBestMode); });
    } else if (name == "--quiet") {
      flag([&] { o_.verbosity = 0; });
    } else if (name == "--verbose") {
      flag([&] { o_.verbosity = 2; });
    } else if (name == "--progress") {
      flag([&] { o_.progress = ProgressChoice::on; });
    } else if (name == "--no-progress") {
      flag([&] { o_.progress = ProgressChoice::off; });
    } else if (name == "--no-check") {
      flag([&] {
        o_.check = false;
        // Assigned, not just set to true: --no-check repeated on the command line clears the mark,
        // and a restore then refuses it instead of dropping it.
        seen_.check_from_env = from_env_;
      });
    } else if (name == "--help") {
      flag([&] { seen_.help = true; });
    } else if (name == "--version") {
      flag([&] { seen_.version = true; });
    } else if (name == "--output" || name == "--threads" || name == "--format" || name == "--suffix") {
      // "--format=" counts as having a value, the empty one, and does not reach for the next word;
      // set_format then judges the empty text.
      if (!has_value && !take_value(args, i, "", name, value)) return false;
      if (name == "--output") o_.output = value;
      if (name == "--threads") set_threads(value);
      if (name == "--format") set_format(value);
      if (name == "--suffix") set_suffix(value);
    } else {
      error = "unknown option " + name;
    }
    return error.empty();
  }

  // Gives an option its value: the rest of its own word ("-T4") or else the whole next word ("-T
  // 4"). In the second case i moves on, so that the caller's loop does not read the value as an
  // option or a file. The next word is taken as it stands, even with a leading '-', which is how
  // "-o -" works.
  bool take_value(const std::vector<std::string>& args, size_t& i, const std::string& rest, const std::string& name,
                  std::string& value) {
    if (!rest.empty()) {
      value = rest;
      return true;
    }
    if (i + 1 >= args.size()) {
      error = "option " + name + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  }
  void set_mode(int mode) {
    o_.mode = mode;
    // The mark follows the last writer, so a mode on the command line is held to the strict rule
    // even if QPK_OPTIONS gave one before.
    seen_.mode_from_env = from_env_;
  }
  void set_threads(const std::string& value) {
    // The order matters: atoi runs only on what all_digits let through. A sign is no digit, so
    // "-T-1" is refused rather than wrapped to a huge unsigned count.
    if (!all_digits(value) || std::atoi(value.c_str()) > 1024) {
      error = "-T needs a thread count from 0 to 1024, not '" + value + "'";
      return;
    }
    o_.threads = static_cast<unsigned>(std::atoi(value.c_str()));
  }
  void set_format(const std::string& value) {
    const std::optional<Format> f = format_of(value);
    if (!f) {
      error = "unknown format '" + value + "' (formats: " + tags_of_known_formats("", ", ") + ")";
      return;
    }
    o_.format = f;
    seen_.format_from_env = from_env_;
  }
  // gzip refuses an empty suffix, which would make the archive its input's
  // name; a '/' would put the archive in another directory.
  void set_suffix(const std::string& value) {
    if (value.empty()) {
      error = "the suffix (-S) may not be empty";
    } else if (value.find('/') != std::string::npos) {
      error = "the suffix (-S) may not hold '/'";
    } else {
      o_.suffix = value;
    }
  }
  // The list in the text is written by hand: a change to kSettings or to the letters in word() has
  // to be repeated here and at the end of usage_text.
  static std::string not_a_setting(const std::string& option) {
    return option +
           " is not a default it may set (modes, --fast, --best, -F, -T, -q, -v, --progress, "
           "--no-progress, --no-check)";
  }

  // References, not copies: the Options and Seen passed in must outlive the Parser, and results
  // appear in them at once.
  Options& o_;
  Seen& seen_;
  bool from_env_;
};

// QPK_OPTIONS's words, parsed before the command line; a word that does
// not parse is dropped whole, with a warning.
void parse_environment(const char* env, Options& o, Seen& seen, std::vector<std::string>& warnings) {
  // Splits at white space alone. Quotes have no meaning here, so a value cannot contain a space.
  std::vector<std::string> words;
  std::string word;
  for (const char* p = env; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) words.push_back(word);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() < 2 || words[i][0] != '-' || words[i] == "--") {
      warnings.push_back("QPK_OPTIONS: '" + words[i] + "' is not an option; ignored");
      continue;
    }
    // Works on copies, since word() stores the letters it read before it failed. With "-qZ" the q
    // reaches only trial, and both letters are dropped together. A new Parser for each word keeps
    // one word's error from failing the next.
    Options trial = o;
    Seen trial_seen = seen;
    Parser parser(trial, trial_seen, true);
    if (parser.word(words, i)) {
      o = trial;
      seen = trial_seen;
    } else {
      // i keeps any step it made: after "-F 99" with an unknown format, the 99 went with its
      // option and earns no second warning.
      warnings.push_back("QPK_OPTIONS: " + parser.error + "; ignored");
    }
  }
}

// Each format's largest mode once, in the table's order.
std::vector<int> distinct_largest_modes() {
  // A linear search instead of a set, to keep the table's order: largest modes of 20, 4, 4, 4 give
  // {20, 4}.
  std::vector<int> largest;
  for (const FormatFacts& f : kKnownFormats) {
    if (std::find(largest.begin(), largest.end(), f.max_mode) == largest.end()) largest.push_back(f.max_mode);
  }
  return largest;
}

// "format 0.05: 1 to 20; the others: 1 to 4": the formats grouped by their
// largest mode, in the table's order, the last of several groups as the
// others.
std::string mode_ranges() {
  const std::vector<int> largest = distinct_largest_modes();
  std::string text;
  for (size_t g = 0; g < largest.size(); ++g) {
    std::string names;
    for (const FormatFacts& f : kKnownFormats) {
      if (f.max_mode == largest[g]) names += (names.empty() ? "" : ", ") + std::string(f.name);
    }
    // With a single group there is nothing to contrast it with, so its formats are named rather
    // than called the others.
    const bool others = largest.size() > 1 && g + 1 == largest.size();
    text += (text.empty() ? "" : "; ") + (others ? std::string("the others") : "format " + names) + ": 1 to " +
            std::to_string(largest[g]);
  }
  return text;
}

// "20, or 4".
std::string largest_modes() {
  std::string text;
  for (int m : distinct_largest_modes()) text += (text.empty() ? "" : ", or ") + std::to_string(m);
  return text;
}

// An option and its text in the usage's columns.
std::string option_line(std::string option, const std::string& text) {
  // Pads to column 20, but leaves at least two spaces after a longer option: 12 characters become
  // 20, and 21 become 23. The template argument is spelled out because size() and 20 differ in
  // type.
  option.resize(std::max<size_t>(option.size() + 2, 20), ' ');
  return option + text + "\n";
}

}  // namespace

// Format tags and mode ranges come from the table, but the defaults named in the text (format
// 0.05, mode 3, .qpk) are plain words. They have to be changed together with parse_options and the
// initial values in Options.
std::string usage_text() {
  return "usage: qpk [OPTION]... [FILE]...\n"
         "Compresses each FILE into FILE.qpk (format 0.05, mode 3 by default), or\n"
         "restores it with -d; with no FILE, or when FILE is -, standard input.\n"
         "\n"
         "  -d, --decompress  restore; the format is found from the archive\n"
         "  -t, --test        test archives: decode, verify the checksum, name the format\n"
         "  -l, --list        list archive size, length, ratio, format, mode, type, check, name\n"
         "  -c, --stdout      write to standard output, keep the input\n"
         "  -o NAME           write to NAME (one input only); -o - is standard output\n"
         "  -N, --name        restore under the name stored in the archive\n"
         "  -r, --recursive   walk directories: every regular file in them; no link in them followed\n"
         "  -S SUF, --suffix=SUF  the archive suffix, both ways (default .qpk)\n" +
         option_line("  " + tags_of_known_formats("-F", " "), "the format to write, or to read without finding it") +
         option_line("  -1 ... -" + std::to_string(largest_mode()), "the mode (" + mode_ranges() + ");") +
         "                    ignored with -d, -t and -l\n"
         "      --fast        mode 1\n" +
         option_line("      --best", "the format's largest mode (" + largest_modes() + ")") +
         "  -k, --keep        keep the input (the default)\n"
         "      --rm          remove the input after success (-k or --rm: the last wins)\n"
         "  -f, --force       overwrite existing files; write an archive to a terminal\n"
         "  -T N, --threads=N compress on N threads (0: as the machine allows)\n"
         "      --no-check    no trailer: the archive is the format's program's, byte for byte\n"
         "      --progress    the progress bar even when standard error is no terminal\n"
         "      --no-progress no progress bar\n"
         "  -q, --quiet       no messages but errors, no progress bar\n"
         "  -v, --verbose     a line on each file; a note on each that did not shrink\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "QPK_OPTIONS holds defaults (modes, --fast, --best, -F, -T, -q, -v, --progress,\n"
         "--no-progress, --no-check) that the command line overrides.\n"
         "Exit status: 0 success, 1 error, 2 warning (a file skipped).\n";
}

ParsedOptions parse_options(int argc, char** argv, const char* env_options) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  Seen seen;
  std::string& error = parsed.error;
  // Runs on the untouched defaults, before the command line, so that whatever the command line
  // sets comes later and wins.
  if (env_options) parse_environment(env_options, o, seen, parsed.warnings);

  const std::vector<std::string> args(argv, argv + argc);
  bool options_done = false;
  Parser parser(o, seen, false);
  // Starts at 1 to pass over the program's name. word() may advance i further when an option takes
  // the next word.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a file, standard input. Files and
    // options may be mixed: in "a -d b" the -d holds for both files.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (!parser.word(args, i)) {
      error = parser.error;
      return parsed;
    }
  }

  // Help comes before the checks on clashes, so "-h -d -t" still prints it. An unknown option
  // anywhere wins over help, as the loop above has already returned.
  if (seen.help) {
    o.action = Action::help;
    return parsed;
  }
  if (seen.version) {
    o.action = Action::version;
    return parsed;
  }
  const int actions = int(seen.decompress) + int(seen.test) + int(seen.list);
  if (actions > 1) {
    error = "-d, -t and -l exclude one another";
    return parsed;
  }
  if (seen.decompress) o.action = Action::restore;
  if (seen.test) o.action = Action::test;
  if (seen.list) o.action = Action::list;

  const bool compressing = o.action == Action::compress;
  const bool writes = o.action == Action::compress || o.action == Action::restore;
  if (!compressing) {
    // As gzip and zstd: a level in an alias or a profile must not break
    // restoring, and what QPK_OPTIONS says of archives applies to making them.
    o.mode = 0;
    // Only a format from the environment goes. One given by -F on the command line stays, to read
    // the archive as that format.
    if (seen.format_from_env) o.format.reset();
    if (seen.check_from_env) o.check = true;
  }
  // Must come before the checks below, which then treat "-o -" exactly as -c: it may be combined
  // with -c and take several inputs, and it clashes with -N and --rm.
  if (o.output && *o.output == "-") {
    o.output.reset();
    o.to_stdout = true;
  }
  // The first rule that matches gives the message, and later ones rely on earlier ones. Once -N
  // has been refused for everything but restoring, the rules on -N further down concern a restore
  // alone.
  if (!o.check && !compressing)
    error = "--no-check applies to compressing only";
  else if (o.stored_name && o.action != Action::restore)
    error = "-N applies to restoring only";
  else if (!writes && (o.to_stdout || o.output))
    error = "-t and -l write no file: -c and -o do not apply";
  else if (!writes && o.remove_input)
    error = "-t and -l remove nothing: --rm does not apply";
  else if (o.stored_name && (o.to_stdout || o.output))
    error = "-N and -c or -o exclude one another";
  else if (o.to_stdout && o.output)
    error = "-c and -o exclude one another";
  else if (o.to_stdout && o.remove_input)
    error = "-c keeps its input: --rm does not apply";
  else if (o.output && (o.files.size() > 1 || o.recursive))
    error = "-o names one output, for one input";
  // Joined archives are told apart by their trailers: without them -c takes one input.
  else if (compressing && o.to_stdout && (o.files.size() > 1 || o.recursive) && !o.check) {
    error = "--no-check -c takes one input: joined archives without trailers cannot be told apart";
  }
  if (!error.empty()) return parsed;

  if (compressing) {
    // A missing format is forgiven only when it comes from QPK_OPTIONS; the reset lets the default
    // below take its place. From the command line it fails a few lines on.
    if (o.format && seen.format_from_env && !format_available(*o.format)) {
      parsed.warnings.push_back(std::string("QPK_OPTIONS: format ") + format_name(*o.format) +
                                " is not built into this qpk; ignored");
      o.format.reset();
    }
    if (!o.format) o.format = Format::f05;
    if (!format_available(*o.format)) {
      error = std::string("format ") + format_name(*o.format) + " is not built into this qpk";
    } else if (o.mode > max_mode(*o.format) && seen.mode_from_env) {
      parsed.warnings.push_back(std::string("QPK_OPTIONS: format ") + format_name(*o.format) + " has modes 1 to " +
                                std::to_string(max_mode(*o.format)) + ", not " + std::to_string(o.mode) + "; ignored");
      o.mode = 0;
    } else if (o.mode > max_mode(*o.format)) {
      error = std::string("format ") + format_name(*o.format) + " has modes 1 to " +
              std::to_string(max_mode(*o.format)) + ", not " + std::to_string(o.mode);
    }
    // Only now is the format certain, so --best and -F may come in either order. The default
    // replaces 0 last, which also covers a mode dropped just above.
    if (o.mode == kBestMode) o.mode = max_mode(*o.format);
    if (o.mode == 0) o.mode = 3;
  } else if (o.format && !format_available(*o.format)) {
    error = std::string("format ") + format_name(*o.format) + " is not built into this qpk";
  }
  // No file named means standard input, also after a bare "--".
  if (o.files.empty()) o.files.push_back("-");
  return parsed;
}

}  // namespace qpk::tool
