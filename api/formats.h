// The formats this library was built with, and what the public calls share:
// the ProgramConfig behind each Format and the header fields as the API
// shows them.
#pragma once

#include "core/run/flows.h"
#include "qpk/qpk.h"

namespace qpk::api {

// "05": the format's tag in the build's registry (core/seam/formats.h).
const char* format_tag(Format format);

// nullptr when the library was built without the format.
const ProgramConfig* config_for(Format format);

// Like config_for, but a format that is not built in throws std::invalid_argument.
const ProgramConfig& require_config(Format format);

// The fields of a header read with config's layout. Fields the flow could
// not read or check keep their raw values; type_message stays empty for a
// TypeCode the format does not know.
ArchiveFields fields_of(const ProgramConfig& config, const ArchiveHeader& header);

}  // namespace qpk::api
