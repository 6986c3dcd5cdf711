// The formats this build has, for the seed generator and the tests that
// run over every format. The build defines QPK_HAVE_05 and so on for each
// format library it links.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/cli/program.h"
#ifdef QPK_HAVE_05
#include "format05/config.h"
#endif
#ifdef QPK_HAVE_04
#include "format04/config.h"
#endif
#ifdef QPK_HAVE_03
#include "format03/config.h"
#endif
#ifdef QPK_HAVE_01
#include "format01/config.h"
#endif

namespace qpk::fuzz {

struct Format {
  const char* tag;  // "05": the program is "qpk" + tag
  const ProgramConfig* config;
};

inline std::ostream& operator<<(std::ostream& os, const Format& f) { return os << "qpk" << f.tag; }

inline std::vector<Format> available_formats() {
  std::vector<Format> formats;
#ifdef QPK_HAVE_05
  formats.push_back({"05", &f05::program_config()});
#endif
#ifdef QPK_HAVE_04
  formats.push_back({"04", &f04::program_config()});
#endif
#ifdef QPK_HAVE_03
  formats.push_back({"03", &f03::program_config()});
#endif
#ifdef QPK_HAVE_01
  formats.push_back({"01", &f01::program_config()});
#endif
  return formats;
}

}  // namespace qpk::fuzz
