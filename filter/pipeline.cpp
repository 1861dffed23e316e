/*
 * Turns CUPS raster pages into bands of 8 rows and sends them while later rows are still being
 * read. setUpPageGeometry sizes the buffers and the ring from the first page header, and
 * runPageLoop lays the following pages into the same layout. readPage passes filled blocks to
 * process_image_thread; the threads share the ring and two atomic flags, one to keep the image
 * thread running and one to tell whether its band has been sent. stopImageThread has to come
 * before releasePageGeometry, because the image thread reads the ring that is freed there.
 */
#include "filter/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "compress/colorconvert.h"
#include "compress/huffman.h"
#include "compress/wicket.h"
#include "filter/copies.h"
#include "filter/pageprogram.h"
#include "filter/pdfinput.h"
#include "filter/progress.h"
#include "filter/quillpress.h"
#include "hdc/hdc.h"
#include "hdc/wait.h"

cbuffer imageLineBlockBuffer;
std::atomic<bool> imageProcessorContext{false};
std::atomic<bool> gBlockProcessingCompleted{true};

namespace {

std::thread imageThread;

// Callers need no null check: a failed allocation ends the process through exitJob, which does not
// return.
uint8_t* allocateOrExit(size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (!p) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  return p;
}

BandBlockHeader* blockHeader(uint8_t* block) {
  return reinterpret_cast<BandBlockHeader*>(block);
}
// The image rows start 24 bytes into the block, straight after the header, and the type plane
// follows them.
uint8_t* blockImage(uint8_t* block) {
  return block + sizeof(BandBlockHeader);
}

// Image rows back to white, type plane back to its value; the header keeps its words.
void resetBandBlock(const PageGeometry& g) {
  std::memset(blockImage(g.bandBlock), 0xFF, g.imageBytes);
  std::memset(blockImage(g.bandBlock) + g.imageBytes, kPixelType, g.typeBytes);
}

// Makes the row buffer hold at least `bytes` (a later page may have longer raster rows).
void growRowBuffer(PageGeometry* g, uint32_t bytes) {
  if (bytes <= g->rowBufferBytes) return;
  // The old contents are dropped without copying, since readPage fills the buffer with 0xFF before
  // each row.
  std::free(g->rowBuffer);
  g->rowBuffer = allocateOrExit(bytes);
  g->rowBufferBytes = bytes;
}

// Reads the current page into band blocks and hands them to the image thread. The page is laid
// into the first page's band layout: longer raster rows are cut at the band line, and a raster
// that ends early leaves the rest of the page white, so that every page sends all of its bands.
void readPage(cups_raster_t* raster, PageGeometry* g, CopyState* copies) {
  const uint32_t rasterBytes = pageHeader.cupsBytesPerLine;
  const uint32_t rasterRows = pageHeader.cupsHeight;
  // With a raster row of 15300 bytes and a band line of 15312, 15300 bytes are copied and the last
  // 12 stay white; a longer raster row is cut at 15312.
  const uint32_t copyBytes = std::min(rasterBytes, g->lineBytes);
  growRowBuffer(g, std::max(rasterBytes, g->lineBytes));
  bool rasterEnded = false;
  int b = 0;
  for (uint32_t r = 0; r < g->pixHt; r++) {
    // Refilling the whole buffer keeps bytes of the previous row out of this one when the raster
    // has ended.
    std::memset(g->rowBuffer, 0xFF, g->rowBufferBytes);
    if (r < rasterRows && !rasterEnded &&
        cupsRasterReadPixels(raster, g->rowBuffer, rasterBytes) == 0)
      rasterEnded = true;
    // Only the bytes that go into the band line are compared: they never pass the white row.
    if (!rasterEnded && r < rasterRows && std::memcmp(g->rowBuffer, g->whiteRow, copyBytes) != 0) {
      // A white row is not copied at all, because resetBandBlock has already made its line in the
      // block white.
      uint8_t* line = blockImage(g->bandBlock) + static_cast<size_t>(b) * g->lineBytes;
      std::memcpy(line, g->rowBuffer, copyBytes);
      if (jobsetting->mirror == 2)
        implement_mirorr_on(line, 0, g->lineBytes - g->bytesPerPixel, g->bytesPerPixel);
    }
    // pixHt is a multiple of 8, so the last row of the page also completes a band and no partial
    // block is left over.
    if (++b < kBandRows) continue;
    // r is the band's last row here: r = 15 gives start row 8.
    blockHeader(g->bandBlock)->startRow = r - (kBandRows - 1);
    if (copies->active) cachePrepareItems(copies, g->blockSize);
    handOffBandBlock(g->bandBlock, g->blockSize);
    if (copies->active) cacheBandBlock(copies, g->bandBlock);
    b = 0;
    resetBandBlock(*g);
    if (copies->active) cacheWhiteBlock(copies, g->bandBlock);
  }
  // Rows beyond the first page's height are read past, so the next page header is found.
  for (uint32_t r = g->pixHt; r < rasterRows && !rasterEnded; r++)
    rasterEnded = cupsRasterReadPixels(raster, g->rowBuffer, rasterBytes) == 0;
}

}  // namespace

PageGeometry setUpPageGeometry(cups_page_header2_t* header, const JobSetting& settings) {
  // A header without a pixel depth gets one, 8 bits for colour space 0 and 24 for the others. It
  // is written back into the caller's header, so later readers see the same depth.
  if (header->cupsBitsPerPixel == 0) {
    header->cupsBitsPerPixel = header->cupsColorSpace == 0 ? 8 : 24;
    header->cupsBitsPerColor = 8;
  }
  PageGeometry g{};
  // Depths below 8 bits would divide to 0; the minimum of 1 matters because the image thread
  // divides by this value.
  g.bytesPerPixel = std::max(1u, header->cupsBitsPerPixel / 8);
  if (settings.paperSizeType == 3) {
    g.pixWid = static_cast<uint32_t>(std::max(settings.paddedPixW, 0));
    fprintf(stderr, "customPixWid=%d ", g.pixWid);
  } else {
    // Rounds up to a multiple of 16: 5100 pixels become 5104. The height below is rounded to a
    // multiple of 8 in the same way, so 6601 rows become 6608.
    g.pixWid = (header->cupsWidth + 15) & ~15u;
    fprintf(stderr, "pixWid=%d ", g.pixWid);
  }
  g.pixHt = (header->cupsHeight + 7) & ~7u;
  fprintf(stderr, "pixHt=%d\n", g.pixHt);
  // A page whose band ring would not fit the ring's 32-bit sizes cannot be printed.
  const uint64_t blockBytes =
      sizeof(BandBlockHeader) + uint64_t{kBandRows} * g.pixWid * (g.bytesPerPixel + 1);
  // The size is worked out in 64 bits before the 32-bit fields are set, so those products cannot
  // wrap. For 5104 RGB pixels a block takes 24 + 122496 + 40832 = 163352 bytes, and the ring ten
  // times that.
  if (blockBytes * kBandRingBlocks > UINT32_MAX) {
    errno = ENOMEM;
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  g.lineBytes = g.pixWid * g.bytesPerPixel;
  g.imageBytes = kBandRows * g.lineBytes;
  g.typeBytes = kBandRows * g.pixWid;
  g.blockSize = sizeof(BandBlockHeader) + g.imageBytes + g.typeBytes;

  g.whiteRowBytes = std::max(header->cupsBytesPerLine, g.lineBytes);
  // malloc may return null for a size of 0, which allocateOrExit would take for a failure, hence
  // the minimum of 1 byte.
  g.whiteRow = allocateOrExit(std::max(g.whiteRowBytes, 1u));
  std::memset(g.whiteRow, 0xFF, g.whiteRowBytes);
  g.rowBufferBytes = g.whiteRowBytes;
  g.rowBuffer = allocateOrExit(std::max(g.rowBufferBytes, 1u));
  g.bandBlock = allocateOrExit(g.blockSize);
  *blockHeader(g.bandBlock) = {0, g.bytesPerPixel, g.lineBytes, g.imageBytes, g.typeBytes, g.pixHt};
  resetBandBlock(g);
  if (!cbufferCreate(&imageLineBlockBuffer, kBandRingBlocks * g.blockSize)) exitJob(errno);
  return g;
}

// Call this only after stopImageThread, as runJob does. Clearing the struct leaves no dangling
// buffer pointers behind.
void releasePageGeometry(PageGeometry* g) {
  cbufferFree(&imageLineBlockBuffer);
  std::free(g->whiteRow);
  std::free(g->rowBuffer);
  std::free(g->bandBlock);
  *g = {};
}

void runPageLoop(cups_raster_t* raster, PageGeometry* g, bool bannerPage) {
  CopyState copies = beginCopies(*jobsetting, uncollatedCopies_Prototype, collatedFlag_Prototype);
  jobProgress = beginProgress(getTotalPDFPages(), copies.active ? copies.copies : 1, bannerPage);
  int pageNumber = 0;
  bool morePages = true;
  // A SIGTERM or a failed write is noticed between pages; the page in progress is still read to
  // its end.
  while (morePages && !isTerminated.load(std::memory_order_relaxed) && !hdcWriteError()) {
    if (copies.active) cacheStartPage(&copies);
    start_page();
    fputs("MAIN:START PAGE\n", stderr);
    fprintf(stderr, "PAGE: %d %d\n", ++pageNumber, pageHeader.NumCopies);
    progressLivePageStarts(&jobProgress);
    resetBandBlock(*g);
    ensureImageThread();
    readPage(raster, g, &copies);
    // end_page must not overtake the page's last bands, which may still be in the ring or being
    // coded.
    waitForImageThreadIdle();
    end_page();
    if (bannerPage) break;
    // The header is remembered before the next read overwrites pageHeader. finishSheet comes after
    // that read because it needs to be told whether another page follows.
    if (copies.active) cacheRememberHeader(&copies, pageHeader);
    morePages = cupsRasterReadHeader2(raster, &pageHeader) != 0;
    finishSheet(&copies, morePages);
  }
  endCopies(&copies);
  if (!isTerminated.load(std::memory_order_relaxed) && !hdcWriteError())
    progressJobEnds(&jobProgress);
}

void ensureImageThread() {
  if (imageProcessorContext.load(std::memory_order_acquire)) return;
  // The flag is set here as well as in the thread body, which may start late; a second call in
  // between would otherwise start another thread.
  imageProcessorContext.store(true, std::memory_order_release);
  try {
    imageThread = std::thread(process_image_thread, &imageProcessorContext);
  } catch (const std::system_error& e) {
    fputs("ERROR: Unable to ran process_image_thread!\n", stderr);
    exitJob(e.code().value());
  }
}

void stopImageThread() {
  imageProcessorContext.store(false, std::memory_order_release);
  // joinable is false when no thread was started, as in a job without a page, so the call is
  // harmless then.
  if (imageThread.joinable()) imageThread.join();
}

void handOffBandBlock(const uint8_t* block, uint32_t size) {
  // A slow image thread holds the page reader back here. The size must fit the ring's capacity, or
  // the wait could not end.
  waitUntil([&] { return cbufferGetAvailableSpace(&imageLineBlockBuffer) >= size; });
  cbufferWriteBytes(&imageLineBlockBuffer, block, size);
}

void waitForImageThreadIdle(const char* afterEmptyMessage, const char* afterCompletedMessage) {
  // The order of the two waits matters. The image thread clears the completed flag before it takes
  // bytes from the ring, so once the ring is empty the flag already speaks for the last block;
  // tested first, it could still be set from the band before.
  waitUntil([] { return cbufferIsEmpty(&imageLineBlockBuffer); });
  if (afterEmptyMessage) fputs(afterEmptyMessage, stderr);
  waitUntil([] { return gBlockProcessingCompleted.load(std::memory_order_acquire); });
  if (afterCompletedMessage) fputs(afterCompletedMessage, stderr);
}

void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size) {
  // The pixel size may be at most 8 bytes.
  uint8_t pixel[8];
  // For four 3-byte pixels the offsets run 0 and 9, then 3 and 6, and stop at 6 and 3. With an odd
  // count they meet on the middle pixel, which stays in place.
  while (start < end) {
    std::memcpy(pixel, buffer + start, size);
    std::memcpy(buffer + start, buffer + end, size);
    std::memcpy(buffer + end, pixel, size);
    start += size;
    end -= size;
  }
}

void process_image_thread(std::atomic<bool>* running) {
  BandBlockHeader header;
  auto* state = new WicketState{};
  auto* coder = new HuffmanCoder{};
  running->store(true, std::memory_order_release);
  const auto keepRunning = [running] { return running->load(std::memory_order_acquire); };
  uint32_t pagePixels = 0;  // ptp: pixels of a whole page
  uint32_t pixelCount = 0;  // pixels of the current page handed over so far
  while (keepRunning()) {
    // More than 23 bytes means that the 24-byte header is there in full. Clearing the running flag
    // also ends this wait.
    if (!waitUntil([] { return cbufferGetAvailableBytes(&imageLineBlockBuffer) > 23; },
                   keepRunning))
      break;
    gBlockProcessingCompleted.store(false, std::memory_order_release);
    cbufferReadBytes(&imageLineBlockBuffer, &header, sizeof header);
    const uint32_t rest = header.imageBytes + header.typeBytes;
    // The sizes in the header tell how much belongs to this block, so nothing is read until image
    // and type plane have both arrived.
    if (!waitUntil([&] { return cbufferGetAvailableBytes(&imageLineBlockBuffer) >= rest; },
                   keepRunning))
      break;
    uint8_t* image = allocateOrExit(header.imageBytes);
    uint8_t* types = allocateOrExit(header.typeBytes);
    cbufferReadBytes(&imageLineBlockBuffer, image, header.imageBytes);
    cbufferReadBytes(&imageLineBlockBuffer, types, header.typeBytes);

    const uint32_t width = header.lineBytes / header.bytesPerPixel;
    const uint32_t bandPixels = header.imageBytes / header.bytesPerPixel;
    uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr;
    // For grey pages the three planes stay null and the coder gets the image bytes alone; freeing
    // null below does nothing.
    if (jobsetting->isColor) {
      y = allocateOrExit(bandPixels);
      cb = allocateOrExit(bandPixels);
      cr = allocateOrExit(bandPixels);
      // The planes start out white: Y 255 with Cb and Cr at the neutral 128.
      std::memset(y, 255, bandPixels);
      std::memset(cb, 128, bandPixels);
      std::memset(cr, 128, bandPixels);
      rgbtoYCbCr(header.lineBytes, header.imageBytes, image, width, bandPixels, y, cb, cr, 1);
    }
    if (pagePixels == 0) {
      // Computed once, since the page layout is fixed for the job. 5104 x 6600 gives 33686400
      // pixels, which is 825 bands of 40832.
      pagePixels = width * header.pageRows;
      fprintf(stderr, "ptp=%d   ", pagePixels);
    }
    pixelCount += bandPixels;
    // The last band is found by counting pixels, so readPage has to send every band of a page,
    // white ones included. A missing band would shift the page end into the next page.
    const bool last = pixelCount >= pagePixels;
    if (last) pixelCount = 0;
    compress_and_send(state, coder, header.startRow, width, bandPixels, y, cb, cr, image, types,
                      last);
    // Set only after the band has been sent, because waitForImageThreadIdle lets the main thread
    // write once it sees this.
    gBlockProcessingCompleted.store(true, std::memory_order_release);
    std::free(image);
    std::free(types);
    std::free(y);
    std::free(cb);
    std::free(cr);
  }
  delete coder;
  delete state;
}
