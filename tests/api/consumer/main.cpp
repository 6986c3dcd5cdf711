// Compresses and restores a buffer in every format the installed library
// has, and checks that a damaged archive comes back as an error value.
#include <cstdio>
#include <string>
#include <vector>

#include <qpk/qpk.h>

// Takes each format reported by available_formats through compress, restore and identify, and ends
// with status 1 at the first check that fails. The count of passed formats decides the final
// status, so a library that offers no format fails too, instead of passing without testing
// anything.
int main() {
  const std::string text = "A consumer of the installed library, a consumer of the installed library.\n";
  const std::vector<uint8_t> data(text.begin(), text.end());
  int formats = 0;
  for (qpk::Format f : qpk::available_formats()) {
    const std::vector<uint8_t> archive = qpk::compress(f, 1, "consumer.txt", data);
    const qpk::Restored restored = qpk::restore(f, archive);
    if (!restored.ok() || restored.bytes != data || restored.header.stored_name != "consumer.txt") {
      std::printf("%s: round trip failed: %s\n", qpk::format_name(f), restored.error().c_str());
      return 1;
    }
    // Twelve bytes end inside the stored name: it starts at byte 9 or 10, depending on the format,
    // and is 12 bytes long itself.
    const std::vector<uint8_t> cut(archive.begin(), archive.begin() + 12);
    const qpk::Restored damaged = qpk::restore(f, cut);
    if (damaged.ok() || damaged.error().empty()) {
      std::printf("%s: a cut archive restored\n", qpk::format_name(f));
      return 1;
    }
    const qpk::Identification id = qpk::identify(archive);
    if (id.verdict != qpk::Verdict::sound) {
      std::printf("%s: not identified\n", qpk::format_name(f));
      return 1;
    }
    ++formats;
  }
  std::printf("consumer: %d formats round trip\n", formats);
  return formats > 0 ? 0 : 1;
}
