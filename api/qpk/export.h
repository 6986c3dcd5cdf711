// QPK_API marks what the shared library libqpk exports. Everything else in
// it is built with hidden visibility, so only the calls of qpk/qpk.h form its
// interface; in the static library the mark changes nothing.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QPK_API __attribute__((visibility("default")))
#else
#define QPK_API
#endif
