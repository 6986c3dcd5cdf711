// Format 0.04 phrase coder.
#pragma once

#include "core/seam/coder.h"

namespace qpk::f04 {

FormatCoder format_coder();

}  // namespace qpk::f04
