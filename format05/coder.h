// Format 0.05 phrase coder.
#pragma once

#include "core/seam/coder.h"

namespace qpk::f05 {

FormatCoder format_coder();

}  // namespace qpk::f05
