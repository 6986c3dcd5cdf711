/* qpk.h: the C interface of libqpk, for C programs and for other
 * languages' bindings. C99; qpk/qpk.h is the C++ interface over the same
 * library.
 *
 * Habits, as in libzstd:
 *  - The library allocates nothing the caller sees but an optional
 *    context (qpk_ctx), which holds the settings: thread count, progress
 *    callback. Every call that takes a context accepts NULL for the
 *    defaults. A context is used by one call at a time; calls that share
 *    none may run on several threads at once.
 *  - Sizes are size_t, lengths of whole files uint64_t.
 *  - A call that can fail returns a size_t: a size (or 0) on success, an
 *    error code otherwise. qpk_is_error(code) tells which, qpk_error_name
 *    (code) names it, and qpk_get_error_code(code) gives the qpk_error_code.
 *  - No call throws, aborts, exits or prints; none keeps a pointer it was
 *    given after it returns, and none writes outside the buffers it was
 *    given, whatever an archive holds.
 *
 * Formats are named by their number (QPK_FORMAT_05 is format 0.05, the
 * program qpk05's); QPK_FORMAT_FIND (0) asks a restore to find the format
 * as qpk -d does. An archive made here is byte for byte the one its
 * format's program writes; QPK_WITH_CHECKSUM adds the trailer of qpk (the
 * original's length and XXH64), which the four programs ignore and every
 * restore here verifies.
 *
 * The C call sequence, one file in memory:
 *
 *   size_t bound = qpk_compress_bound(size, QPK_FORMAT_05);
 *   void* archive = malloc(bound);
 *   size_t archive_size = qpk_compress(archive, bound, data, size, "notes.txt",
 *                                      QPK_FORMAT_05, 3, QPK_WITH_CHECKSUM);
 *   if (qpk_is_error(archive_size)) fprintf(stderr, "%s\n", qpk_error_name(archive_size));
 *   uint64_t restored_size = qpk_restored_size(archive, archive_size);
 *   void* restored = malloc(restored_size);
 *   size_t n = qpk_decompress(restored, restored_size, archive, archive_size, QPK_FORMAT_FIND);
 *
 * Link with -lqpk (pkg-config qpk).
 */
#ifndef QPK_H
#define QPK_H

#include <stddef.h>
#include <stdint.h>

#include "qpk/export.h"
#include "qpk/version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QPK_FORMAT_FIND 0 /* restoring: find the format */
#define QPK_FORMAT_05 5   /* format 0.05, qpk05: modes 1 to 20 */
#define QPK_FORMAT_04 4   /* format 0.04, qpk04: modes 1 to 4 */
#define QPK_FORMAT_03 3   /* format 0.03, qpk03: modes 1 to 4 */
#define QPK_FORMAT_01 1   /* format 0.01, qpk01: modes 1 to 4 */

/* Flags of the compressing calls. */
#define QPK_WITH_CHECKSUM 1u /* end the archive in qpk's trailer */

/* What qpk_restored_size returns for an archive no format's header fits. */
#define QPK_SIZE_ERROR UINT64_MAX

/* What a qpk_read_fn returns when its source failed. */
#define QPK_READ_ERROR ((size_t)-1)

#define QPK_STORED_NAME_MAX 255

typedef enum {
  QPK_ERROR_NONE = 0,
  QPK_ERROR_GENERIC = 1,
  QPK_ERROR_ARGUMENT = 2,             /* a NULL pointer where data is needed */
  QPK_ERROR_FORMAT_UNAVAILABLE = 3,   /* not a QPK_FORMAT_ value, or not built into this library */
  QPK_ERROR_MODE_UNAVAILABLE = 4,     /* a mode the format does not have */
  QPK_ERROR_NAME_INVALID = 5,         /* a stored name over 255 bytes, or one no restore accepts */
  QPK_ERROR_CHECKSUM_UNAVAILABLE = 6, /* QPK_WITH_CHECKSUM in a library built without XXH64 */
  QPK_ERROR_DST_TOO_SMALL = 7,
  QPK_ERROR_MEMORY = 8,
  QPK_ERROR_READ = 9,        /* the read callback failed */
  QPK_ERROR_READ_SHORT = 10, /* the read callback ended before src_size bytes */
  QPK_ERROR_WRITE = 11,      /* the write callback failed */
  /* The archive is refused. What restoring found: */
  QPK_ERROR_TRUNCATED_HEADER = 20,
  QPK_ERROR_BAD_TYPE_CODE = 21,
  QPK_ERROR_BAD_DICT_LIMIT = 22,
  QPK_ERROR_BAD_MODE = 23,
  QPK_ERROR_EMPTY_STORED_NAME = 24,
  QPK_ERROR_UNSAFE_STORED_NAME = 25,
  QPK_ERROR_LENGTH_TOO_LARGE = 26,
  QPK_ERROR_PHRASE_INDEX_OUT_OF_RANGE = 27,
  QPK_ERROR_COPY_PAST_BLOCK_END = 28,
  QPK_ERROR_BAD_LITERAL = 29,
  QPK_ERROR_STREAM_ENDED_EARLY = 30,
  QPK_ERROR_TRAILER_LENGTH_MISMATCH = 31,
  QPK_ERROR_CHECKSUM_MISMATCH = 32,
  QPK_ERROR_NOT_AN_ARCHIVE = 33,      /* no format's header fits */
  QPK_ERROR_DAMAGED = 34,             /* headers fit, but no format restores it soundly */
  QPK_ERROR_FORMAT_AMBIGUOUS = 35,    /* several formats restore it soundly; give one */
  QPK_ERROR_BYTES_AFTER_ARCHIVE = 36, /* a stream's coded bytes are followed by more than its trailer */
  QPK_ERROR_MAX_CODE = 37
} qpk_error_code;

/* Callbacks of the streaming calls; opaque is the caller's pointer, passed
 * back unchanged.
 * qpk_read_fn: fills up to size bytes at buffer and returns how many, 0 at
 *   the end of the data, QPK_READ_ERROR when the source failed. Fewer than
 *   size bytes is not the end: it is called again.
 * qpk_write_fn: takes all size bytes; returns 0 when it did, nonzero when
 *   it failed.
 * qpk_progress_fn: done of total bytes (compressing: read; restoring:
 *   restored), about every tenth of the way and once at the end.
 * While compressing on several threads the read callback may be called on
 * one of the library's threads, never on two at once; a restore's write
 * callback likewise. A progress callback runs on the calling thread. */
typedef size_t (*qpk_read_fn)(void* opaque, void* buffer, size_t size);
typedef int (*qpk_write_fn)(void* opaque, const void* data, size_t size);
typedef void (*qpk_progress_fn)(void* opaque, uint64_t done, uint64_t total);

typedef struct qpk_ctx_s qpk_ctx;

/* The library's version, MAJOR * 10000 + MINOR * 100 + PATCH, and as text
 * ("0.1.0"); QPK_VERSION_MAJOR and the others in qpk/version.h are the
 * headers'. */
QPK_API unsigned qpk_version_number(void);
QPK_API const char* qpk_version_string(void);

/* Whether a size_t result is an error code; its name ("destination buffer
 * is too small"), a static string, also for a code that is not an error
 * ("no error"); and its qpk_error_code (QPK_ERROR_NONE for a size). */
QPK_API unsigned qpk_is_error(size_t code);
QPK_API const char* qpk_error_name(size_t code);
QPK_API qpk_error_code qpk_get_error_code(size_t code);

/* 1 when the format is built into this library, else 0 (also for
 * QPK_FORMAT_FIND and for numbers that name no format). */
QPK_API int qpk_format_available(int format);
/* The highest mode of the format (modes start at 1); 0 when not built in. */
QPK_API int qpk_max_mode(int format);
/* 1 when the library has XXH64: it writes trailers and verifies their
 * checksums; 0 when it checks a trailer's length only. */
QPK_API int qpk_has_checksum(void);

/* Contexts. qpk_create_ctx returns NULL when out of memory; qpk_free_ctx
 * accepts NULL. Settings, each returning 0 or an error code:
 * threads: 0 as the machine allows (the default), 1 the calling thread
 *   only, N at most N blocks compressed at once; the archive and the
 *   restored bytes are the same for every count.
 * progress: a callback for every call made with this context, or NULL. */
QPK_API qpk_ctx* qpk_create_ctx(void);
QPK_API void qpk_free_ctx(qpk_ctx* ctx);
QPK_API size_t qpk_ctx_set_threads(qpk_ctx* ctx, unsigned threads);
QPK_API size_t qpk_ctx_set_progress(qpk_ctx* ctx, qpk_progress_fn progress, void* opaque);
/* What went wrong in the last call made with ctx that failed, in more
 * words than its code ("phrase index out of range (block 0, position 7)");
 * "" when it succeeded. Valid until the next call with ctx. */
QPK_API const char* qpk_ctx_error_text(const qpk_ctx* ctx);

/* The largest archive any input of src_size bytes can give in format, in
 * any mode, with any stored name and the trailer: a dst of this capacity
 * always suffices for qpk_compress. An error code for a format not built
 * in, or a size whose bound does not fit a size_t. */
QPK_API size_t qpk_compress_bound(size_t src_size, int format);

/* Compresses src_size bytes at src, under the file name stored_name (a
 * NUL-terminated string of 1 to 255 bytes, stored as given), into one
 * archive of format (not QPK_FORMAT_FIND) and mode, written to dst.
 * flags: 0 or QPK_WITH_CHECKSUM. The file type is detected from the data
 * and the name's extension, as the programs do. Returns the archive's size,
 * or an error code (QPK_ERROR_DST_TOO_SMALL when it does not fit
 * dst_capacity; dst then holds no archive). src may be NULL when src_size
 * is 0. */
QPK_API size_t qpk_compress(void* dst, size_t dst_capacity, const void* src, size_t src_size, const char* stored_name,
                            int format, int mode, unsigned flags);
QPK_API size_t qpk_compress_ctx(qpk_ctx* ctx, void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                const char* stored_name, int format, int mode, unsigned flags);

/* The length of the file an archive restores to, from its header, when
 * some format's header fits the archive (fields in range, a length the
 * coded stream can hold, and a trailer's length, if any, equal to it);
 * QPK_SIZE_ERROR otherwise. Decodes nothing: the archive may still be
 * damaged further on. */
QPK_API uint64_t qpk_restored_size(const void* src, size_t src_size);

/* Restores the archive of src_size bytes at src into dst. format: the one
 * it is in, or QPK_FORMAT_FIND to find it (as qpk -d does: with a trailer
 * the first format whose bytes match its checksum; else the one format
 * whose trial decode is sound; QPK_ERROR_FORMAT_AMBIGUOUS when more than
 * one is and no trailer tells them apart). A trailer, when there is one, is
 * verified. Returns the restored size, or an error code: for a damaged
 * archive the first fault found (QPK_ERROR_PHRASE_INDEX_OUT_OF_RANGE, ...,
 * QPK_ERROR_CHECKSUM_MISMATCH). On an error dst holds nothing of use. */
QPK_API size_t qpk_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size, int format);
QPK_API size_t qpk_decompress_ctx(qpk_ctx* ctx, void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                  int format);

/* What qpk_identify found. */
typedef struct {
  int format;       /* the format it is in (the first, when formats holds more) */
  unsigned formats; /* every format that restores it soundly, bit (1u << QPK_FORMAT_nn) each */
  uint64_t restored_size;
  int mode;           /* 1 << (mode + 9) phrases per context; 0 when no mode gives its dictionary size */
  unsigned type_code; /* the file type, 0 to 15 */
  int has_trailer;    /* 1 when it ends in qpk's trailer (not verified here) */
  char stored_name[QPK_STORED_NAME_MAX + 1]; /* NUL-terminated (a stored name holds no NUL) */
} qpk_archive_info;

/* Finds out which format an archive is in, by checking its header against
 * each format and trial-decoding it with each one whose header fits,
 * keeping none of the restored bytes. Returns 0 and fills info (which may
 * be NULL) for an archive that some format restores soundly; otherwise
 * QPK_ERROR_NOT_AN_ARCHIVE or QPK_ERROR_DAMAGED, and info is left as it was. */
QPK_API size_t qpk_identify(const void* src, size_t src_size, qpk_archive_info* info);

/* Streaming, for inputs of any size: memory for one block (up to 200 MB in
 * format 0.05, 100 MB in the others, less for a smaller input) plus the
 * tables, whatever the length.
 *
 * qpk_compress_stream: compresses src_size bytes given by read into an
 * archive given to write; the header holds the length, so it is needed up
 * front. *archive_size (when archive_size is not NULL) gets the archive's
 * size. Returns 0 or an error code (QPK_ERROR_READ_SHORT when read ends
 * before src_size bytes). What was written before a failure is no archive.
 *
 * qpk_decompress_stream: restores an archive given by read into write. With
 * a format, the bytes are written as they are decoded and the archive is
 * read once; a failure found late (a damaged stream, a trailer that does not
 * match) leaves what was written, and the error says what happened. With
 * QPK_FORMAT_FIND the archive is first read whole into memory (trial
 * decodes read it more than once), and nothing is written before the
 * format is known. *restored_size (when not NULL) gets the restored
 * length. Returns 0 or an error code. */
QPK_API size_t qpk_compress_stream(qpk_ctx* ctx, qpk_read_fn read, void* read_opaque, uint64_t src_size,
                                   qpk_write_fn write, void* write_opaque, const char* stored_name, int format,
                                   int mode, unsigned flags, uint64_t* archive_size);
QPK_API size_t qpk_decompress_stream(qpk_ctx* ctx, qpk_read_fn read, void* read_opaque, qpk_write_fn write,
                                     void* write_opaque, int format, uint64_t* restored_size);

#ifdef __cplusplus
}
#endif

#endif /* QPK_H */
