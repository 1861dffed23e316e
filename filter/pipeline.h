// The page pipeline: the main thread reads each raster page row by row, gathers 8 rows into a
// band block and hands the blocks through a ring to the image thread, which codes and sends them.
#pragma once

#include <cups/raster.h>

#include <atomic>
#include <cstdint>

#include "hdc/cbuffer.h"
#include "settings/jobsettings.h"

// The header in front of every band block; six 32-bit words in host byte order.
struct BandBlockHeader {
  uint32_t startRow;       // page row of the band's first row
  uint32_t bytesPerPixel;  // 1 grey, 3 RGB
  uint32_t lineBytes;      // bytes of one band line
  uint32_t imageBytes;     // 8 band lines
  uint32_t typeBytes;      // 8 rows of the type plane, one byte per pixel
  uint32_t pageRows;       // rows of the page (pixHt)
};
static_assert(sizeof(BandBlockHeader) == 24);

inline constexpr int kBandRows = 8;
inline constexpr uint8_t kPixelType = 3;  // the type plane value of every pixel
inline constexpr uint32_t kBandRingBlocks = 10;

// Page geometry and the main thread's band buffers, fixed from the first page of the job.
struct PageGeometry {
  uint32_t bytesPerPixel;
  uint32_t pixWid;      // band width in pixels, a multiple of 16
  uint32_t pixHt;       // page rows, a multiple of 8
  uint32_t lineBytes;   // pixWid * bytesPerPixel
  uint32_t imageBytes;  // 8 * lineBytes
  uint32_t typeBytes;   // 8 * pixWid
  uint32_t blockSize;   // header + image rows + type plane
  uint8_t* whiteRow;    // whiteRowBytes of 0xFF, the reference a raster row is compared with
  uint32_t whiteRowBytes;
  uint8_t* rowBuffer;  // one raster row as read
  uint32_t rowBufferBytes;
  uint8_t* bandBlock;  // the band block being filled
};

// Ring of band blocks between the main thread (only writer) and the image thread (only reader).
extern cbuffer imageLineBlockBuffer;
// The image thread runs while this is set.
extern std::atomic<bool> imageProcessorContext;
// Cleared by the image thread before it takes a block, set once that band has been sent.
extern std::atomic<bool> gBlockProcessingCompleted;

// Fixes the geometry from the first page header and allocates the band buffers and the band ring.
// Exits the filter with an ERROR line when memory is short.
PageGeometry setUpPageGeometry(cups_page_header2_t* header, const JobSetting& settings);
// Releases the band buffers and the band ring.
void releasePageGeometry(PageGeometry* geometry);

// Prints every page of the raster stream (and the filter's copies of it), starting with the page
// whose header has been read into the page header record.
void runPageLoop(cups_raster_t* raster, PageGeometry* geometry, bool bannerPage);

// Starts the image thread unless it runs already; exits the filter when it cannot be started.
void ensureImageThread();
// Stops the image thread and waits for it to end.
void stopImageThread();

// Writes one band block into the band ring once there is room for it.
void handOffBandBlock(const uint8_t* block, uint32_t size);
// Waits until the image thread has sent everything handed to it.
void waitForImageThreadIdle(const char* afterEmptyMessage = nullptr,
                            const char* afterCompletedMessage = nullptr);

// Swaps the pixel of `size` bytes at byte offset `start` with the one at `end`, moving inwards
// until they meet: reverses the pixel order between the two offsets.
void implement_mirorr_on(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t size);

// Body of the image thread: takes band blocks from the ring, converts colour, codes and sends them.
void process_image_thread(std::atomic<bool>* running);
