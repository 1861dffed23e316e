// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlockBytes = 1 << 20;

// The job's stream on standard input.
RasterBlockReader jobReader;

ssize_t counted(RasterBlockReader* r, ssize_t n) {
  if (n > 0) r->state.delivered += static_cast<unsigned long long>(n);
  if (n == 0) r->state.ended = true;
  return n;
}

// Hands libcups up to `length` bytes. Requests of a block or more are read straight into the
// caller's buffer; smaller ones are served from the block, which is refilled with one read.
ssize_t readBlocks(void* context, unsigned char* buffer, size_t length) {
  auto* r = static_cast<RasterBlockReader*>(context);
  if (r->start == r->end) {
    ssize_t n;
    do {
      n = length >= kBlockBytes ? read(r->fd, buffer, length)
                                : read(r->fd, r->block.get(), kBlockBytes);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || length >= kBlockBytes) return counted(r, n);
    r->start = 0;
    r->end = static_cast<size_t>(n);
  }
  const size_t taken = std::min(length, r->end - r->start);
  std::memcpy(buffer, r->block.get() + r->start, taken);
  r->start += taken;
  return counted(r, static_cast<ssize_t>(taken));
}

}  // namespace

cups_raster_t* openRasterStream(int fd) {
  return openRasterStreamWith(fd, &jobReader);
}

cups_raster_t* openRasterStreamWith(int fd, RasterBlockReader* reader) {
  fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBlockBytes));  // fails harmlessly on a file
  reader->fd = fd;
  if (!reader->block) reader->block.reset(new unsigned char[kBlockBytes]);
  reader->start = reader->end = 0;
  reader->state = {};
  reader->raster = cupsRasterOpenIO(readBlocks, reader, CUPS_RASTER_READ);
  return reader->raster;
}

bool rasterStreamState(const cups_raster_t* raster, RasterStreamState* state) {
  if (!raster || raster != jobReader.raster) return false;
  *state = jobReader.state;
  return true;
}

bool rasterStreamEnded(const cups_raster_t* raster) {
  RasterStreamState state{};
  return rasterStreamState(raster, &state) && state.ended;
}
