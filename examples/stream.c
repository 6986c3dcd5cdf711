/* stream.c: compresses a file into a qpk archive, or restores one, through
 * libqpk's C streaming calls, in memory bounded by one block whatever the
 * file's size.
 *
 *   stream_c c notes.txt notes.txt.qpk   format 0.05, mode 3, with the checksum
 *   stream_c d notes.txt.qpk notes.txt   any format, the checksum verified
 *
 * Build: cc stream.c $(pkg-config --cflags --libs qpk) -o stream_c */
#include <stdio.h>
#include <string.h>

#include <qpk.h>

static size_t read_file(void* opaque, void* buffer, size_t size) {
  FILE* file = opaque;
  const size_t got = fread(buffer, 1, size, file);
  return got == 0 && ferror(file) ? QPK_READ_ERROR : got;
}

static int write_file(void* opaque, const void* data, size_t size) {
  return fwrite(data, 1, size, (FILE*)opaque) == size ? 0 : 1;
}

static void show_progress(void* opaque, uint64_t done, uint64_t total) {
  (void)opaque;
  fprintf(stderr, "\r%3u%%", total ? (unsigned)(done * 100 / total) : 100u);
  if (done == total) fputc('\n', stderr);
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "c") != 0 && strcmp(argv[1], "d") != 0)) {
    fprintf(stderr, "usage: %s c|d input output\n", argv[0]);
    return 1;
  }
  FILE* in = fopen(argv[2], "rb");
  if (!in) {
    perror(argv[2]);
    return 1;
  }
  FILE* out = fopen(argv[3], "wb");
  if (!out) {
    perror(argv[3]);
    fclose(in);
    return 1;
  }
  qpk_ctx* ctx = qpk_create_ctx();
  if (!ctx) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  qpk_ctx_set_progress(ctx, show_progress, NULL);
  size_t result;
  uint64_t size = 0;
  if (argv[1][0] == 'c') {
    /* The header holds the length, so it is needed before the first byte. */
    if (fseek(in, 0, SEEK_END) != 0 || (size = (uint64_t)ftell(in), fseek(in, 0, SEEK_SET) != 0)) {
      fprintf(stderr, "%s: cannot find its length\n", argv[2]);
      return 1;
    }
    unsigned flags = qpk_has_checksum() ? QPK_WITH_CHECKSUM : 0;
    result = qpk_compress_stream(ctx, read_file, in, size, write_file, out, argv[2], QPK_FORMAT_05, 3, flags, &size);
  } else {
    result = qpk_decompress_stream(ctx, read_file, in, write_file, out, QPK_FORMAT_FIND, &size);
  }
  fclose(in);
  if (fclose(out) != 0 && !qpk_is_error(result)) result = (size_t)0 - (size_t)QPK_ERROR_WRITE;
  if (qpk_is_error(result)) {
    fprintf(stderr, "%s: %s\n", argv[2], qpk_ctx_error_text(ctx));
    qpk_free_ctx(ctx);
    remove(argv[3]);
    return 1;
  }
  printf("%s -> %s: %llu bytes\n", argv[2], argv[3], (unsigned long long)size);
  qpk_free_ctx(ctx);
  return 0;
}
