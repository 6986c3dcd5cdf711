// Format 0.03 phrase coder.
#pragma once

#include "core/seam/coder.h"

namespace qpk::f03 {

FormatCoder format_coder();

}  // namespace qpk::f03
