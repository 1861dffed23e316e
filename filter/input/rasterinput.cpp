// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterinput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/input/rasterstream.h"
#include "filter/state/jobstate.h"

namespace {

// The sync words of CUPS raster versions 1 to 3 and PWG raster, in both byte orders.
bool isSyncWord(const unsigned char* bytes) {
  static const char* const words[] = {"RaSt", "tSaR", "RaS2", "2SaR", "RaS3", "3SaR"};
  for (const char* word : words)
    if (!std::memcmp(bytes, word, 4)) return true;
  return false;
}

}  // namespace

bool isRasterDocument(int argc, char** argv) {
  const char* contentType = getenv("CONTENT_TYPE");
  if (contentType && !std::strcmp(contentType, "application/vnd.cups-raster")) return true;
  // The document is either the file argument, opened here on a descriptor of its own, or standard
  // input as it stands.
  const int fd = argc == 7 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
  if (fd < 0) return false;
  unsigned char start[4];
  // pread leaves the file offset where it was, so a later reader still gets the sync word. A pipe
  // has no offsets: pread fails on it and the answer is false, as it is for a document shorter
  // than four bytes.
  const bool raster = pread(fd, start, sizeof start, 0) == 4 && isSyncWord(start);
  // Standard input stays open, as the document is still to be read from it.
  if (fd != 0) close(fd);
  return raster;
}

cups_raster_t* openRasterDocument(int argc, char** argv) {
  if (!isRasterDocument(argc, argv)) return nullptr;
  if (argc == 7) {
    const int fd = open(argv[6], O_RDONLY);
    if (fd < 0) {
      perror("ERROR: Unable to open the raster document!");
      exitJob(errno);
    }
    // The file takes the place of standard input, so that the stream is opened on descriptor 0 in
    // both cases.
    dup2(fd, 0);
    close(fd);
  }
  fputs("DEBUG: quillpress - reading CUPS raster directly\n", stderr);
  return openRasterStream(0);
}
