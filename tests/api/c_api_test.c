/* The C interface, compiled as C99: the calls of qpk.h in every built-in
 * format, in memory and through callbacks, their error codes, and the
 * mistakes a caller can make. Built against the shared library, as a C
 * program links it. Prints each failed check and exits 1 if any failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qpk.h"

/* A failed check only adds to this count and the run goes on, so one run reports all the failures
   it reaches; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* The do/while makes the macro one statement, so it can follow an unbraced if. The condition is
   evaluated once and, unlike with assert, also under NDEBUG, so calls with effects may stand
   inside it. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* A size_t result carries either a size or an error code. A plain size maps to QPK_ERROR_NONE, so
   a call that succeeds where an error is expected fails the check too. */
#define CHECK_CODE(result, code) CHECK(qpk_get_error_code(result) == (code))

static const int kFormats[] = {QPK_FORMAT_05, QPK_FORMAT_04, QPK_FORMAT_03, QPK_FORMAT_01};

/* Text that repeats, so that phrases grow. */
static unsigned char* make_text(size_t size) {
  static const char* const words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet\n", "qpk "};
  /* malloc(0) may return NULL, so an empty text still gets one byte. The caller frees the result. */
  unsigned char* data = malloc(size ? size : 1);
  unsigned seed = 7;
  size_t at = 0;
  while (at < size) {
    /* Unsigned overflow wraps by definition and the seed is fixed, so each run gets the same text.
       With 32-bit unsigned, seed 7 becomes 3429651764; shifted right by 16 that is 52332, and
       52332 % 6 = 0 picks "lorem ". */
    seed = seed * 1103515245u + 12345u;
    const char* w = words[(seed >> 16) % 6];
    /* The last word is cut where the buffer ends, and no terminator is added: the result is bytes,
       not a C string. */
    for (size_t i = 0; w[i] && at < size; ++i) data[at++] = (unsigned char)w[i];
  }
  return data;
}

/* A source over a buffer that hands out at most chunk bytes a call, and a
 * growing sink; either can be told to fail. */
typedef struct {
  const unsigned char* data;
  /* at only moves forward, so a Reader serves one pass; each stream call below that must see the
     data from its start gets a new one. */
  size_t size, at, chunk;
  int fail;
} Reader;

static size_t read_some(void* opaque, void* buffer, size_t size) {
  Reader* r = opaque;
  if (r->fail) return QPK_READ_ERROR;
  /* Once at reaches size this returns 0, the end of the input. With chunk 999 and requests at
     least that large, 50000 bytes come as 50 reads of 999, one of 50, then 0. */
  size_t take = r->size - r->at;
  if (take > size) take = size;
  if (take > r->chunk) take = r->chunk;
  memcpy(buffer, r->data + r->at, take);
  r->at += take;
  return take;
}

/* Starts as all zeros; realloc of NULL then acts as malloc. Whoever made the Writer frees data. */
typedef struct {
  unsigned char* data;
  size_t size, capacity;
  int fail;
} Writer;

static int write_all(void* opaque, const void* data, size_t size) {
  Writer* w = opaque;
  /* Nonzero reports failure. Returning before any allocation leaves data NULL, so a Writer that
     fails from the start has nothing to free. */
  if (w->fail) return 1;
  if (w->size + size > w->capacity) {
    /* Doubling the needed size keeps reallocations few: a first write of 50 bytes reserves 100,
       and the next 50 fit without another call. */
    w->capacity = (w->size + size) * 2;
    w->data = realloc(w->data, w->capacity);
  }
  memcpy(w->data + w->size, data, size);
  w->size += size;
  return 0;
}

typedef struct {
  unsigned calls;
  uint64_t last_done, total;
} Progress;

static void on_progress(void* opaque, uint64_t done, uint64_t total) {
  Progress* p = opaque;
  ++p->calls;
  p->last_done = done;
  p->total = total;
}

static void every_format(int format, qpk_ctx* ctx) {
  const size_t size = 50000;
  unsigned char* data = make_text(size);
  const size_t bound = qpk_compress_bound(size, format);
  CHECK(!qpk_is_error(bound));
  unsigned char* plain = malloc(bound);
  unsigned char* archive = malloc(bound);
  unsigned char* restored = malloc(size);

  /* plain stays unchanged from here on as the reference: the checksummed archive must begin with
     it, and the streamed one must equal it. */
  const size_t plain_size = qpk_compress(plain, bound, data, size, "t.txt", format, 1, 0);
  CHECK(!qpk_is_error(plain_size) && plain_size < size);
  const size_t archive_size = qpk_compress(archive, bound, data, size, "t.txt", format, 1, QPK_WITH_CHECKSUM);
  if (qpk_has_checksum()) {
    /* The format's archive, then qpk's trailer of one block (50 bytes). */
    CHECK(archive_size == plain_size + 50 && memcmp(plain, archive, plain_size) == 0);
  } else {
    CHECK_CODE(archive_size, QPK_ERROR_CHECKSUM_UNAVAILABLE);
    /* Without checksum support archive takes the plain bytes, so the checks below run on the same
       buffer in either build; used is its matching length. */
    memcpy(archive, plain, plain_size);
  }
  const size_t used = qpk_is_error(archive_size) ? plain_size : archive_size;
  CHECK(qpk_restored_size(archive, used) == size);

  const int ways[] = {format, QPK_FORMAT_FIND};
  for (int i = 0; i < 2; ++i) {
    /* Cleared each time, so that the second way cannot pass on bytes the first one left behind. */
    memset(restored, 0, size);
    CHECK(qpk_decompress(restored, size, archive, used, ways[i]) == size);
    CHECK(memcmp(restored, data, size) == 0);
    CHECK_CODE(qpk_decompress(restored, size - 1, archive, used, ways[i]), QPK_ERROR_DST_TOO_SMALL);
  }
  /* The capacity ends one byte short of the coded archive, which keeps the trailer behind it out
     of this call's reach; archive is still needed below. */
  CHECK_CODE(qpk_compress(archive, plain_size - 1, data, size, "t.txt", format, 1, 0), QPK_ERROR_DST_TOO_SMALL);

  qpk_archive_info info;
  CHECK(qpk_identify(archive, used, &info) == 0);
  /* formats is a bit set indexed by format number, while format is the single one chosen. */
  CHECK(info.format == format && (info.formats & (1u << format)) != 0);
  CHECK(info.restored_size == size && info.mode == 1 && info.type_code == 9);
  CHECK(strcmp(info.stored_name, "t.txt") == 0);
  CHECK(info.has_trailer == (qpk_has_checksum() ? 1 : 0));

  if (qpk_has_checksum()) {
    /* A changed checksum (at offset 26 of the trailer): refused by both ways. */
    archive[plain_size + 26] ^= 0x10;
    CHECK_CODE(qpk_decompress(restored, size, archive, archive_size, format), QPK_ERROR_CHECKSUM_MISMATCH);
    CHECK_CODE(qpk_decompress_ctx(ctx, restored, size, archive, archive_size, QPK_FORMAT_FIND),
               QPK_ERROR_CHECKSUM_MISMATCH);
    /* The text belongs to the context, which is why the call before it goes through ctx. */
    CHECK(strstr(qpk_ctx_error_text(ctx), "checksum") != NULL);
    /* The same XOR again restores the byte; the stream checks below read this archive once more. */
    archive[plain_size + 26] ^= 0x10;
  }
  /* A cut archive: the coded stream ends early. */
  CHECK_CODE(qpk_decompress(restored, size, plain, plain_size / 2, format), QPK_ERROR_STREAM_ENDED_EARLY);
  CHECK_CODE(qpk_decompress(restored, size, plain, plain_size / 2, QPK_FORMAT_FIND), QPK_ERROR_DAMAGED);

  /* Every cut of a small archive, and every byte of it changed, through
   * both ways: an error code, or the right bytes (a cut inside the trailer
   * leaves the coded stream whole), and nothing written past dst. */
  {
    const size_t small = 300;
    unsigned char cut[1024];
    /* The bytes past small are a guard: out[small] is the first one a write beyond dst would hit. */
    unsigned char out[300 + 16];
    const size_t n =
        qpk_compress(cut, sizeof cut, data, small, "t.txt", format, 1, qpk_has_checksum() ? QPK_WITH_CHECKSUM : 0);
    CHECK(!qpk_is_error(n));
    for (size_t length = 0; length < n; ++length) {
      for (int i = 0; i < 2; ++i) {
        /* Sets the guard and also wipes the previous result, so a success must have written the
           right bytes itself. */
        memset(out, 0xEE, sizeof out);
        const size_t r = qpk_decompress(out, small, cut, length, ways[i]);
        CHECK(qpk_is_error(r) || (r == small && memcmp(out, data, small) == 0));
        CHECK(out[small] == 0xEE);
      }
    }
    for (size_t at = 0; at < n; ++at) {
      /* XOR with a nonzero mask changes any byte, and repeating it undoes the change: 0x09 becomes
         0x53, then 0x09 again. So exactly one byte differs in each round. */
      cut[at] ^= 0x5A;
      for (int i = 0; i < 2; ++i) {
        const size_t r = qpk_decompress(out, small, cut, n, ways[i]);
        /* Without a checksum a changed byte may still decode, to other bytes, so only the guard
           can be checked then. */
        if (qpk_has_checksum()) CHECK(qpk_is_error(r) || (r == small && memcmp(out, data, small) == 0));
        CHECK(out[small] == 0xEE);
      }
      cut[at] ^= 0x5A;
    }
  }

  /* Streams give the same archive, and restore it, with and without the
   * format. */
  Progress progress = {0, 0, 0};
  CHECK(qpk_ctx_set_progress(ctx, on_progress, &progress) == 0);
  /* Chunks of 999 bytes make the library gather its input from many short reads. */
  Reader reader = {data, size, 0, 999, 0};
  Writer writer = {NULL, 0, 0, 0};
  uint64_t streamed_size = 0;
  CHECK(qpk_compress_stream(ctx, read_some, &reader, size, write_all, &writer, "t.txt", format, 1, 0, &streamed_size) ==
        0);
  CHECK(streamed_size == plain_size && writer.size == plain_size && memcmp(writer.data, plain, plain_size) == 0);
  CHECK(progress.calls >= 2 && progress.last_done == size && progress.total == size);
  for (int i = 0; i < 2; ++i) {
    Reader archive_reader = {archive, used, 0, 333, 0};
    Writer out = {NULL, 0, 0, 0};
    uint64_t restored_size = 0;
    CHECK(qpk_decompress_stream(ctx, read_some, &archive_reader, write_all, &out, ways[i], &restored_size) == 0);
    CHECK(restored_size == size && out.size == size && memcmp(out.data, data, size) == 0);
    free(out.data);
  }
  /* progress is local to this function while ctx outlives it, so the callback must be removed
     before returning. */
  CHECK(qpk_ctx_set_progress(ctx, NULL, NULL) == 0);

  /* The callbacks' failures. */
  Reader failing = {data, size, 0, 999, 1};
  CHECK_CODE(qpk_compress_stream(NULL, read_some, &failing, size, write_all, &writer, "t.txt", format, 1, 0, NULL),
             QPK_ERROR_READ);
  /* One byte more is promised than the reader holds. It ends with 0 instead of QPK_READ_ERROR,
     which has to give a code of its own. */
  Reader short_reader = {data, size, 0, 999, 0};
  CHECK_CODE(
      qpk_compress_stream(NULL, read_some, &short_reader, size + 1, write_all, &writer, "t.txt", format, 1, 0, NULL),
      QPK_ERROR_READ_SHORT);
  Reader again = {data, size, 0, 999, 0};
  Writer broken = {NULL, 0, 0, 1};
  CHECK_CODE(qpk_compress_stream(NULL, read_some, &again, size, write_all, &broken, "t.txt", format, 1, 0, NULL),
             QPK_ERROR_WRITE);
  Reader archive_again = {archive, used, 0, 4096, 0};
  CHECK_CODE(qpk_decompress_stream(NULL, read_some, &archive_again, write_all, &broken, format, NULL), QPK_ERROR_WRITE);

  free(writer.data);
  free(data);
  free(plain);
  free(archive);
  free(restored);
}

/* Each mistake a caller can make has its own code, and nothing is written. */
static void caller_mistakes(qpk_ctx* ctx) {
  unsigned char dst[4096];
  const unsigned char src[] = "some bytes";
  /* Room for one character more than the longest allowed name, plus the terminator. */
  char long_name[QPK_STORED_NAME_MAX + 2];
  memset(long_name, 'n', sizeof long_name - 1);
  long_name[sizeof long_name - 1] = '\0';
  struct {
    const char* name;
    int format, mode;
    unsigned flags;
    qpk_error_code expected;
  } cases[] = {
      {"a.txt", QPK_FORMAT_FIND, 1, 0, QPK_ERROR_FORMAT_UNAVAILABLE},
      {"a.txt", 2, 1, 0, QPK_ERROR_FORMAT_UNAVAILABLE},
      {"a.txt", QPK_FORMAT_04, 5, 0, QPK_ERROR_MODE_UNAVAILABLE},
      {"a.txt", QPK_FORMAT_05, 0, 0, QPK_ERROR_MODE_UNAVAILABLE},
      {"", QPK_FORMAT_05, 1, 0, QPK_ERROR_NAME_INVALID},
      {"dir/", QPK_FORMAT_05, 1, 0, QPK_ERROR_NAME_INVALID},
      {long_name, QPK_FORMAT_05, 1, 0, QPK_ERROR_NAME_INVALID},
      {NULL, QPK_FORMAT_05, 1, 0, QPK_ERROR_ARGUMENT},
      {"a.txt", QPK_FORMAT_05, 1, 2u, QPK_ERROR_ARGUMENT},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const size_t r = qpk_compress_ctx(ctx, dst, sizeof dst, src, sizeof src, cases[i].name, cases[i].format,
                                      cases[i].mode, cases[i].flags);
    /* Written out instead of using CHECK_CODE, so that the message gives the row and the error
       actually returned. */
    if (qpk_get_error_code(r) != cases[i].expected) {
      fprintf(stderr, "mistake %u: got \"%s\"\n", (unsigned)i, qpk_error_name(r));
      ++failures;
    }
    CHECK(qpk_ctx_error_text(ctx)[0] != '\0');
  }
  /* NULL is a mistake only with a nonzero length; further down, NULL with length 0 compresses as
     empty input. */
  CHECK_CODE(qpk_compress(dst, sizeof dst, NULL, 5, "a", QPK_FORMAT_05, 1, 0), QPK_ERROR_ARGUMENT);
  CHECK_CODE(qpk_decompress(dst, sizeof dst, src, sizeof src, 7), QPK_ERROR_FORMAT_UNAVAILABLE);
  CHECK_CODE(qpk_decompress_stream(NULL, NULL, NULL, write_all, NULL, QPK_FORMAT_FIND, NULL), QPK_ERROR_ARGUMENT);
  CHECK_CODE(qpk_compress_bound(10, 9), QPK_ERROR_FORMAT_UNAVAILABLE);
  CHECK_CODE(qpk_ctx_set_threads(NULL, 1), QPK_ERROR_ARGUMENT);

  /* What is no archive, or one that several formats restore soundly. */
  CHECK_CODE(qpk_decompress(dst, sizeof dst, src, sizeof src, QPK_FORMAT_FIND), QPK_ERROR_NOT_AN_ARCHIVE);
  CHECK_CODE(qpk_identify(src, sizeof src, NULL), QPK_ERROR_NOT_AN_ARCHIVE);
  CHECK(qpk_restored_size(src, sizeof src) == QPK_SIZE_ERROR);
  if (qpk_format_available(QPK_FORMAT_04) && qpk_format_available(QPK_FORMAT_03)) {
    unsigned char empty[64];
    const size_t n = qpk_compress(empty, sizeof empty, NULL, 0, "e", QPK_FORMAT_04, 1, 0);
    CHECK(!qpk_is_error(n));
    /* Formats 0.04 and 0.03 share a header layout, and both restore this empty archive soundly, so
       finding cannot choose. Naming the format settles it, and the 0 returned then is the restored
       size. */
    CHECK_CODE(qpk_decompress(dst, sizeof dst, empty, n, QPK_FORMAT_FIND), QPK_ERROR_FORMAT_AMBIGUOUS);
    CHECK(qpk_decompress(dst, sizeof dst, empty, n, QPK_FORMAT_04) == 0);
    qpk_archive_info info;
    CHECK(qpk_identify(empty, n, &info) == 0);
    CHECK(info.formats == ((1u << QPK_FORMAT_04) | (1u << QPK_FORMAT_03)));
  }
}

static void error_codes(void) {
  CHECK(!qpk_is_error(0) && qpk_get_error_code(12345) == QPK_ERROR_NONE);
  CHECK(strcmp(qpk_error_name(0), "no error") == 0);
  for (int code = 1; code < QPK_ERROR_MAX_CODE; ++code) {
    /* Error values are codes negated in size_t, at the very top of its range: code 1 is SIZE_MAX. */
    const size_t value = (size_t)0 - (size_t)code;
    if (code > QPK_ERROR_WRITE && code < QPK_ERROR_TRUNCATED_HEADER) continue; /* unassigned */
    CHECK(qpk_is_error(value));
    CHECK(qpk_get_error_code(value) == (qpk_error_code)code);
    CHECK(strcmp(qpk_error_name(value), "unknown error") != 0);
  }
}

int main(void) {
  CHECK(qpk_version_number() == QPK_VERSION_MAJOR * 10000u + QPK_VERSION_MINOR * 100u + QPK_VERSION_PATCH);
  CHECK(strcmp(qpk_version_string(), QPK_VERSION_STRING) == 0);
  /* A build may leave formats out, so the mode count matters only where 0.05 is available. */
  CHECK(qpk_max_mode(QPK_FORMAT_05) == 20 || !qpk_format_available(QPK_FORMAT_05));
  CHECK(!qpk_format_available(QPK_FORMAT_FIND));
  error_codes();
  qpk_ctx* ctx = qpk_create_ctx();
  CHECK(ctx != NULL);
  CHECK(qpk_ctx_set_threads(ctx, 2) == 0);
  int formats = 0;
  for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
    if (!qpk_format_available(kFormats[i])) continue;
    every_format(kFormats[i], ctx);
    ++formats;
  }
  /* Keeps a build with no formats from passing merely because the loop skipped everything. */
  CHECK(formats > 0);
  caller_mistakes(ctx);
  qpk_free_ctx(ctx);
  /* Freeing NULL must be harmless, as with free. */
  qpk_free_ctx(NULL);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C interface: %d formats, all checks passed\n", formats);
  return 0;
}
