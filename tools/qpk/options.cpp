#include "tools/qpk/options.h"

#include <cctype>
#include <cstdlib>

namespace qpk::tool {
namespace {

std::optional<Format> format_of(const std::string& text) {
  if (text == "05" || text == "5" || text == "0.05") return Format::f05;
  if (text == "04" || text == "4" || text == "0.04") return Format::f04;
  if (text == "03" || text == "3" || text == "0.03") return Format::f03;
  if (text == "01" || text == "1" || text == "0.01") return Format::f01;
  return std::nullopt;
}

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What the command line asked for before the checks that tie options together.
struct Seen {
  bool decompress = false, test = false, list = false, help = false, version = false;
  bool keep = false;
};

}  // namespace

std::string usage_text() {
  return "usage: qpk [OPTION]... [FILE]...\n"
         "Compresses each FILE into FILE.qpk (format 0.05, mode 3 by default), or\n"
         "restores it with -d; with no FILE, or when FILE is -, standard input.\n"
         "\n"
         "  -d, --decompress  restore; the format is found from the archive\n"
         "  -t, --test        test archives: decode, verify the checksum, name the format\n"
         "  -l, --list        list format, stored name, length, size, ratio, mode, type\n"
         "  -c, --stdout      write to standard output, keep the input\n"
         "  -o NAME           write to NAME (one input only)\n"
         "  -N, --name        restore under the name stored in the archive\n"
         "  -F05 -F04 -F03 -F01  the format to write, or to read without finding it\n"
         "  -1 ... -20        the mode (format 0.05: 1 to 20; the others: 1 to 4)\n"
         "  -k, --keep        keep the input (the default)\n"
         "      --rm          remove the input after success\n"
         "  -f, --force       overwrite existing files; write an archive to a terminal\n"
         "  -T N, --threads=N compress on N threads (0: as the machine allows)\n"
         "      --no-check    no trailer: the archive is the format's program's, byte for byte\n"
         "  -q, --quiet       no messages but errors, no progress bar\n"
         "  -v, --verbose     a line on each file\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "Exit status: 0 success, 1 error, 2 warning (a file skipped).\n";
}

ParsedOptions parse_options(int argc, char** argv) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  Seen seen;
  std::string& error = parsed.error;
  bool options_done = false;
  auto take_value = [&](int& i, const std::string& rest, const std::string& name, std::string& value) {
    if (!rest.empty()) {
      value = rest;
      return true;
    }
    if (i + 1 >= argc) {
      error = "option " + name + " needs a value";
      return false;
    }
    value = argv[++i];
    return true;
  };
  auto set_threads = [&](const std::string& value) {
    if (!all_digits(value) || std::atoi(value.c_str()) > 1024) {
      error = "-T needs a thread count from 0 to 1024, not '" + value + "'";
      return false;
    }
    o.threads = static_cast<unsigned>(std::atoi(value.c_str()));
    return true;
  };
  auto set_format = [&](const std::string& value) {
    const std::optional<Format> f = format_of(value);
    if (!f) {
      error = "unknown format '" + value + "' (formats: 05, 04, 03, 01)";
      return false;
    }
    o.format = f;
    return true;
  };

  for (int i = 1; i < argc && error.empty(); ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const bool has_value = eq != std::string::npos;
      const std::string value = has_value ? arg.substr(eq + 1) : std::string();
      auto no_value = [&] {
        if (has_value) error = "option " + name + " takes no value";
        return !has_value;
      };
      if (name == "--decompress" || name == "--uncompress") {
        if (no_value()) seen.decompress = true;
      } else if (name == "--test") {
        if (no_value()) seen.test = true;
      } else if (name == "--list") {
        if (no_value()) seen.list = true;
      } else if (name == "--stdout" || name == "--to-stdout") {
        if (no_value()) o.to_stdout = true;
      } else if (name == "--name") {
        if (no_value()) o.stored_name = true;
      } else if (name == "--keep") {
        if (no_value()) seen.keep = true;
      } else if (name == "--rm") {
        if (no_value()) o.remove_input = true;
      } else if (name == "--force") {
        if (no_value()) o.force = true;
      } else if (name == "--quiet") {
        if (no_value()) o.verbosity = 0;
      } else if (name == "--verbose") {
        if (no_value()) o.verbosity = 2;
      } else if (name == "--no-check") {
        if (no_value()) o.check = false;
      } else if (name == "--help") {
        if (no_value()) seen.help = true;
      } else if (name == "--version") {
        if (no_value()) seen.version = true;
      } else if (name == "--output" || name == "--threads" || name == "--format") {
        std::string v = value;
        if (!has_value && !take_value(i, "", name, v)) break;
        if (name == "--output") o.output = v;
        if (name == "--threads") set_threads(v);
        if (name == "--format") set_format(v);
      } else {
        error = "unknown option " + name;
      }
      continue;
    }
    // A cluster of short options.
    for (size_t k = 1; k < arg.size() && error.empty(); ++k) {
      const char c = arg[k];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t end = k;
        while (end < arg.size() && std::isdigit(static_cast<unsigned char>(arg[end]))) ++end;
        const std::string digits = arg.substr(k, end - k);
        const int mode = all_digits(digits) ? std::atoi(digits.c_str()) : 0;
        if (mode < 1 || mode > 20) {
          error = "mode " + digits + " is not 1 to 20";
          break;
        }
        o.mode = mode;
        k = end - 1;
        continue;
      }
      const std::string rest = arg.substr(k + 1);
      std::string value;
      switch (c) {
        case 'd': seen.decompress = true; break;
        case 't': seen.test = true; break;
        case 'l': seen.list = true; break;
        case 'c': o.to_stdout = true; break;
        case 'N': o.stored_name = true; break;
        case 'k': seen.keep = true; break;
        case 'f': o.force = true; break;
        case 'q': o.verbosity = 0; break;
        case 'v': o.verbosity = 2; break;
        case 'h': seen.help = true; break;
        case 'V': seen.version = true; break;
        case 'o':
          if (take_value(i, rest, "-o", value)) o.output = value;
          k = arg.size();
          break;
        case 'T':
          if (take_value(i, rest, "-T", value)) set_threads(value);
          k = arg.size();
          break;
        case 'F':
          if (take_value(i, rest, "-F", value)) set_format(value);
          k = arg.size();
          break;
        default: error = "unknown option -" + std::string(1, c); break;
      }
    }
  }
  if (!error.empty()) return parsed;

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
  if (seen.keep && o.remove_input) error = "-k and --rm exclude one another";
  else if (o.mode && !compressing) error = "a mode applies to compressing only";
  else if (!o.check && !compressing) error = "--no-check applies to compressing only";
  else if (o.stored_name && o.action != Action::restore) error = "-N applies to restoring only";
  else if (!writes && (o.to_stdout || o.output)) error = "-t and -l write no file: -c and -o do not apply";
  else if (!writes && o.remove_input) error = "-t and -l remove nothing: --rm does not apply";
  else if (o.to_stdout && o.output) error = "-c and -o exclude one another";
  else if (o.stored_name && (o.to_stdout || o.output)) error = "-N and -c or -o exclude one another";
  else if (o.to_stdout && o.remove_input) error = "-c keeps its input: --rm does not apply";
  else if (o.output && o.files.size() > 1) error = "-o names one output, for one input";
  // Joined archives are told apart by their trailers: without them -c takes one input.
  else if (compressing && o.to_stdout && o.files.size() > 1 && !o.check) error = "--no-check -c takes one input: joined archives without trailers cannot be told apart";
  if (!error.empty()) return parsed;

  if (compressing) {
    if (!o.format) o.format = Format::f05;
    if (!format_available(*o.format)) {
      error = std::string("format ") + format_name(*o.format) + " is not built into this qpk";
    } else if (o.mode > max_mode(*o.format)) {
      error = std::string("format ") + format_name(*o.format) + " has modes 1 to " +
              std::to_string(max_mode(*o.format)) + ", not " + std::to_string(o.mode);
    }
    if (o.mode == 0) o.mode = 3;
  } else if (o.format && !format_available(*o.format)) {
    error = std::string("format ") + format_name(*o.format) + " is not built into this qpk";
  }
  if (o.files.empty()) o.files.push_back("-");
  return parsed;
}

}  // namespace qpk::tool
