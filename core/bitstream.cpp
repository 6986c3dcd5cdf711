#include "core/bitstream.h"

// The bit stream is header-only so that the coders inline it; this unit
// keeps the library's object list uniform.
namespace qpk {}
