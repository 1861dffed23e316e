// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlockBytes = 1 << 20;
// Requests of this size or more, made while the block is empty, are read straight into the
// caller's buffer: a band of rows then costs one copy, the kernel's, instead of two.
constexpr size_t kDirectBytes = 32 << 10;

// The job's stream on standard input.
RasterBlockReader jobReader;

// Counts the `n` bytes just handed to libcups at `buffer`, and keeps the stream's sync word.
ssize_t counted(RasterBlockReader* r, const unsigned char* buffer, ssize_t n) {
  if (n > 0) {
    for (ssize_t i = 0; i < n && r->state.delivered + i < sizeof r->sync; i++)
      r->sync[r->state.delivered + i] = buffer[i];
    r->state.delivered += static_cast<unsigned long long>(n);
  }
  if (n == 0) r->state.ended = true;
  return n;
}

// Hands libcups up to `length` bytes. Large requests are read straight into the caller's
// buffer; smaller ones are served from the block, which is refilled with one read.
ssize_t readBlocks(void* context, unsigned char* buffer, size_t length) {
  auto* r = static_cast<RasterBlockReader*>(context);
  if (r->start == r->end) {
    const bool direct = length >= kDirectBytes;
    ssize_t n;
    do {
      n = direct ? read(r->fd, buffer, length) : read(r->fd, r->block.get(), kBlockBytes);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || direct) return counted(r, buffer, n);
    r->start = 0;
    r->end = static_cast<size_t>(n);
  }
  const size_t taken = std::min(length, r->end - r->start);
  std::memcpy(buffer, r->block.get() + r->start, taken);
  r->start += taken;
  return counted(r, buffer, static_cast<ssize_t>(taken));
}

// Raster versions 1 and 3 carry their rows as they are; version 2 and PWG raster compress them.
bool isUncompressed(const RasterBlockReader& r) {
  static const char* const words[] = {"RaSt", "tSaR", "RaS3", "3SaR"};
  for (const char* word : words)
    if (!std::memcmp(r.sync, word, sizeof r.sync)) return true;
  return false;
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
  std::memset(reader->sync, 0, sizeof reader->sync);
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

unsigned readRasterRows(cups_raster_t* raster, unsigned char* buffer, unsigned rowBytes,
                        unsigned rows) {
  if (rows == 0 || rowBytes == 0) return 0;
  if (raster == jobReader.raster && isUncompressed(jobReader)) {
    // libcups reads an uncompressed stream's pixels through the reader alone, so the bytes it
    // was handed tell how many rows arrived whole before an end.
    const unsigned long long before = jobReader.state.delivered;
    if (cupsRasterReadPixels(raster, buffer, rowBytes * rows) == rowBytes * rows) return rows;
    return static_cast<unsigned>(
        std::min<unsigned long long>(rows, (jobReader.state.delivered - before) / rowBytes));
  }
  for (unsigned row = 0; row < rows; row++)
    if (cupsRasterReadPixels(raster, buffer + size_t{row} * rowBytes, rowBytes) == 0) return row;
  return rows;
}
