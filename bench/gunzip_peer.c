/* The Windows decoding peer: zlib's gzip reader over each named .gz file, output dropped (as
 * `zef t` writes nothing), the trailer's CRC-32 and size checked by zlib. Built with the same
 * cross compiler as zef.exe: i686-w64-mingw32-gcc -O2 gunzip_peer.c -static -lz */
#include <stdio.h>
#include <zlib.h>

int main(int argc, char** argv) {
  static unsigned char buffer[1 << 18];
  int status = 0;
  for (int i = 1; i < argc; i++) {
    gzFile in = gzopen(argv[i], "rb");
    if (in == NULL) {
      fprintf(stderr, "%s: cannot open\n", argv[i]);
      status = 6;
      continue;
    }
    gzbuffer(in, 1 << 17);
    unsigned long long total = 0;
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) total += (unsigned)n;
    int error;
    gzerror(in, &error);
    if (n < 0 || (error != Z_OK && error != Z_BUF_ERROR)) {
      fprintf(stderr, "%s: data error\n", argv[i]);
      status = 3;
    }
    gzclose(in);
    if (argc > 2) printf("%s: %llu bytes\n", argv[i], total);
  }
  return status;
}
