// SPDX-License-Identifier: Apache-2.0
// Feeds a CUPS raster stream of fuzzed page headers and rows through the raster side of a job in
// this process, by the phases the filter program runs: the page loop, the image thread, the
// coders, the copies and the output channel (writing to /dev/null). The first input byte chooses
// the job's copies, collation, duplex and mirroring; the rest is the stream. A refused page must
// return: any exit of the process is a finding.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/rasterjobrun.h"

namespace {

// Work one input may make: pages beyond this many pixels are skipped, so that every input runs
// in milliseconds and the time-out finds real hangs.
constexpr uint64_t kPixelBudget = 1u << 22;
constexpr uint64_t kPageBudget = 8;

// The raster stream in memory, read by libcups through its I/O callback.
struct MemoryStream {
  const uint8_t* bytes;
  size_t size;
  size_t offset;
};

ssize_t readMemory(void* context, unsigned char* buffer, size_t length) {
  auto* stream = static_cast<MemoryStream*>(context);
  const size_t n = std::min(length, stream->size - stream->offset);
  std::memcpy(buffer, stream->bytes + stream->offset, n);
  stream->offset += n;
  return static_cast<ssize_t>(n);
}

// Whether the stream's pages stay within the budget (a first pass over the same bytes).
bool withinBudget(const uint8_t* bytes, size_t size) {
  MemoryStream stream{bytes, size, 0};
  cups_raster_t* raster = cupsRasterOpenIO(readMemory, &stream, CUPS_RASTER_READ);
  if (!raster) return false;
  cups_page_header2_t header;
  uint64_t pages = 0;
  bool within = true;
  while (within && cupsRasterReadHeader2(raster, &header)) {
    within = ++pages <= kPageBudget &&
             uint64_t{header.cupsWidth} * header.cupsHeight <= kPixelBudget &&
             header.cupsBytesPerLine <= kPixelBudget;
    if (!within) break;
    // Rows are read past, so that the next header is found.
    std::vector<uint8_t> row(header.cupsBytesPerLine);
    for (uint32_t r = 0; r < header.cupsHeight; r++)
      if (!cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine)) break;
  }
  cupsRasterClose(raster);
  return within;
}

// Duplex is a page header field (the converter sets it from the job's options): sets it on the
// first page, in the stream's byte order.
void setFirstPageDuplex(std::vector<uint8_t>* stream) {
  constexpr size_t at = 4 + offsetof(cups_page_header2_t, Duplex);
  if (stream->size() < at + 4) return;
  uint32_t sync;
  std::memcpy(&sync, stream->data(), 4);
  const bool native =
      sync == CUPS_RASTER_SYNC || sync == CUPS_RASTER_SYNCv1 || sync == CUPS_RASTER_SYNCv2;
  const bool swapped =
      sync == CUPS_RASTER_REVSYNC || sync == CUPS_RASTER_REVSYNCv1 || sync == CUPS_RASTER_REVSYNCv2;
  const uint32_t one = native ? 1 : __builtin_bswap32(1);
  if (native || swapped) std::memcpy(stream->data() + at, &one, 4);
}

// The job's arguments from the option byte: copies 1 to 4, collation, mirroring.
JobArguments jobFor(uint8_t choice, std::string* copies, std::string* options) {
  *copies = std::to_string(1 + (choice & 3));
  *options = (choice & 4) ? "Collate=True" : "Collate=false";
  *options += (choice & 16) ? " VelMirror=True" : " VelMirror=False";
  return {"1", "fuzz", "fuzzed raster", copies->c_str(), options->c_str()};
}

int nullOutput() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

// The filter's failure paths end the process with _exit; in process, that is a fault to report
// with the input that caused it (the link wraps _exit to this).
extern "C" [[noreturn]] void __wrap__exit(int status) {
  fprintf(stderr, "raster job ended the process with status %d instead of returning\n", status);
  __builtin_trap();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The colour queue's PPD, so that the job's options resolve as on a real queue.
  setenv("PPD", QP_SOURCE_DIR "/ppd/kavro-contone-color.ppd", 1);
  // Two band coders, so that the hand-off between coders is fuzzed too, without the start and
  // stop of a coder per core in every job.
  setenv("QUILLPRESS_THREADS", "2", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 8) setFirstPageDuplex(&bytes);
  if (!withinBudget(bytes.data(), bytes.size())) return 0;
  std::string copies, options;
  const JobArguments job = jobFor(data[0], &copies, &options);
  MemoryStream stream{bytes.data(), bytes.size(), 0};
  cups_raster_t* raster = cupsRasterOpenIO(readMemory, &stream, CUPS_RASTER_READ);
  if (!raster) return 0;
  printRasterInProcess(raster, job, nullOutput());
  cupsRasterClose(raster);
  return 0;
}
