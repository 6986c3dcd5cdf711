// Format 0.01 phrase coder.
#pragma once

#include "core/seam/coder.h"

namespace qpk::f01 {

FormatCoder format_coder();

}  // namespace qpk::f01
