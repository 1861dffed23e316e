// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pagecoder.h"

#include "filter/output/pageprogram.h"

namespace {

// Gathers the coded bands of a page into its images.
class ImageGatherer final : public BandTarget {
 public:
  ImageGatherer(PageCoder* coder, std::vector<std::vector<uint8_t>>* images)
      : coder_(coder), images_(images) {}

  BandSlot* takeBand(uint32_t indexInImage) override {
    slot_.pixels = coder_->band.data();
    slot_.coded = coder_->coded.get() + size_t{indexInImage} * codedCapacity(layout());
    return &slot_;
  }
  void putBand(bool) override {
    if (slot_.indexInImage == 0) {
      bands_.clear();
      firstRow_ = slot_.startRow;
    }
    bands_.push_back({slot_.coded, slot_.codedLength});
    if (slot_.indexInImage + 1 < kBandsPerImage && !slot_.lastOfPage) return;
    images_->emplace_back();
    assembleImage(&images_->back(), firstRow_, layout().width, bands_);
    // The page may wait for its turn: its images keep no room beyond their bytes, which are what
    // the bound on waiting pages counts.
    images_->back().shrink_to_fit();
  }
  void giveUpPage(uint32_t) override {}
  BandCoder* coder() override { return coder_->coder.get(); }
  bool codesEveryBand() const override { return true; }

 private:
  const BandLayout& layout() const { return coder_->coder->layout; }

  PageCoder* coder_;
  std::vector<std::vector<uint8_t>>* images_;
  BandSlot slot_{};
  std::vector<CodedBand> bands_;
  uint32_t firstRow_ = 0;  // of the image being gathered
};

}  // namespace

void setUpPageCoder(PageCoder* c, const BandLayout& layout, bool mirror) {
  c->mirror = mirror;
  c->coder = makeBandCoder(layout);
  c->band.assign(layout.imageBytes, 0xFF);
  c->coded.reset(new uint8_t[size_t{kBandsPerImage} * codedCapacity(layout)]);
}

LaidPage codeRasterPage(PageCoder* c, cups_raster_t* raster, const cups_page_header2_t& header,
                        std::vector<std::vector<uint8_t>>* images) {
  images->clear();
  ImageGatherer gatherer(c, images);
  return layPageBands(raster, c->coder->layout, header, c->mirror, &c->rowBuffer, &gatherer);
}
