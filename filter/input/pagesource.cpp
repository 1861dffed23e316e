// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pagesource.h"

#include <cstdio>
#include <cstring>

#include "filter/input/parallelconversion.h"
#include "filter/input/pdfinput.h"
#include "filter/input/rasterbands.h"
#include "filter/input/rasterinput.h"
#include "filter/input/rasterstream.h"
#include "filter/output/bandpool.h"
#include "filter/output/pageprogram.h"
#include "filter/state/jobstate.h"

namespace {

// Hands the bands of a page from the raster stream to the band thread pool.
class BandPoolTarget final : public BandTarget {
 public:
  explicit BandPoolTarget(PageSource* source) : source_(source) {}

  BandSlot* takeBand(uint32_t) override { return acquireBandSlot(); }
  void putBand(bool coded) override {
    // The page's pixel total, once per job with its first band.
    if (!source_->pagePixelsShown) {
      fprintf(stderr, "ptp=%d   ", source_->layout.width * source_->layout.pageRows);
      source_->pagePixelsShown = true;
    }
    publishBandSlot(coded);
  }
  // A white band closes the image being gathered, so that the sending thread lets go of its
  // bands.
  void giveUpPage(uint32_t row) override {
    if (row % (kBandRows * kBandsPerImage) == 0) return;  // no image open
    BandSlot* slot = acquireBandSlot();
    std::memset(slot->pixels, 0xFF, source_->layout.imageBytes);
    slot->startRow = row;
    slot->indexInImage = (row / kBandRows) % kBandsPerImage;
    slot->lastOfPage = true;
    const std::span<const uint8_t> white = whiteBandCode(pageLoopCoder(), slot->indexInImage);
    std::memcpy(slot->coded, white.data(), white.size());
    slot->codedLength = static_cast<uint32_t>(white.size());
    publishBandSlot(true);
  }
  BandCoder* coder() override { return pageLoopCoder(); }
  bool codesEveryBand() const override { return !bandsCodedByThreads(); }

 private:
  PageSource* source_;
};

// Starts the converters of the later page ranges where the document is better rendered so.
void startLaterRanges(PageSource* source, DocumentConversion* started, ppd_file_t* ppd) {
  if (!started->converterRuns || !started->document) return;
  auto parallel =
      std::unique_ptr<ParallelConversion, ParallelConversionRelease>(new ParallelConversion);
  if (!startParallelConversion(parallel.get(), std::move(started->document), started->pages,
                               started->largest, started->options, ppd, started->launch,
                               started->banner, started->converter))
    return;
  source->rasterPages = firstRangePages(*parallel);
  source->parallel = std::move(parallel);
}

}  // namespace

void ParallelConversionRelease::operator()(ParallelConversion* conversion) const {
  delete conversion;
}

void openPageSource(PageSource* source, int argc, char** argv, ppd_file_t* ppd) {
  source->opened = true;
  source->raster = openRasterDocument(argc, argv);
  if (source->raster) return;
  DocumentConversion started = startConversion(argc, argv);
  startLaterRanges(source, &started, ppd);
  started.document.reset();  // not needed when the document is rendered whole
  source->raster = openConversionRaster();
}

PageHeaderRead readNextPageHeader(PageSource* source, cups_page_header2_t* header,
                                  const cups_page_header2_t* firstPage) {
  const int taken = source->pagesTaken++;
  if (source->fromRaster && (!source->parallel || taken < source->rasterPages))
    return readPageHeader(source->raster, header, firstPage);
  if (source->fromRaster) {
    // The job's own converter has rendered the first range; the readers' pages follow.
    source->fromRaster = false;
    firstRangeRead(source->parallel.get());
  }
  const bool read = takeCodedPage(source->parallel.get(), &source->coded);
  if (read) *header = source->coded.header;
  return acceptPageHeader(read, header, firstPage);
}

void beginPages(PageSource* source, const BandLayout& layout, bool mirror) {
  source->layout = layout;
  source->mirror = mirror;
  source->pagePixelsShown = false;
  if (source->parallel) startCodingPages(source->parallel.get(), layout, mirror);
}

void sendPage(PageSource* source) {
  const uint32_t rows = pageHeader.cupsHeight;
  if (!source->fromRaster) {
    sendCodedImages(source->coded.images);
    if (source->coded.rowsRead < rows) pageRasterEnded(source->coded.rowsRead, rows);
    return;
  }
  BandPoolTarget pool(source);
  const LaidPage laid = layPageBands(source->raster, source->layout, pageHeader, source->mirror,
                                     &source->rowBuffer, &pool);
  // The page is still sent whole, padded white, so that the printer gets a well-formed page.
  if (!laid.givenUp && laid.rowsRead < rows) pageRasterEnded(laid.rowsRead, rows);
}

void endPages(PageSource* source) {
  if (source->parallel) closeCoding(source->parallel.get());
}

bool pageSourceReadToEnd(const PageSource& source) {
  return rasterStreamEnded(source.raster);
}

ConverterEnd finishPageSource(PageSource* source, bool judge) {
  if (!source->opened) return {false, 0};
  if (source->raster) cupsRasterClose(source->raster);
  source->raster = nullptr;
  giveUpConversionRaster();
  // A reader's converter that failed also ended the job's own.
  ParallelConversion* parallel = source->parallel.get();
  const ConverterEnd readers =
      parallel ? finishParallelConversion(parallel, judge) : ConverterEnd{false, 0};
  // The job's converter stopped after the first range is not judged either.
  const bool ownStopped = parallel && firstRangeConverterStopped(parallel);
  const ConverterEnd own = finishConversion(judge && !readers.failed && !ownStopped);
  source->parallel.reset();
  return readers.failed ? readers : own;
}
