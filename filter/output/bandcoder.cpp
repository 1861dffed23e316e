// SPDX-License-Identifier: Apache-2.0
#include "filter/output/bandcoder.h"

#include <algorithm>

#include "compress/colorconvert.h"

// Compresses one band of eight lines at a time into the data of its image. makeBandCoder sets up a
// pair of ready records once; codeBand copies them over the working records, applies the band's
// index and width, then compresses three converted planes or, without colour, the pixels directly.
// whiteBandCode runs codeBand on white pixels once per kind and answers later calls from that
// store. The working records and planes are changed without a lock, so two threads must not share
// a coder.
std::unique_ptr<BandCoder> makeBandCoder(const BandLayout& layout) {
  auto coder = std::make_unique<BandCoder>();
  coder->layout = layout;
  coder->flags.assign(layout.width / 8, 3);
  HuffmanCoder* huffman = &coder->readyCoder;
  setHuffman(huffman);
  int32_t status = initialize(huffman);
  setWicket(&coder->readyState, huffman, &status);
  reinitialize(&coder->readyState, huffman);
  if (layout.color) {
    const size_t pixels = 8 * size_t{layout.width};
    coder->y = std::make_unique<uint8_t[]>(pixels);
    coder->cb = std::make_unique<uint8_t[]>(pixels);
    coder->cr = std::make_unique<uint8_t[]>(pixels);
  }
  return coder;
}

uint32_t codedCapacity(const BandLayout& layout) {
  return 4 * 8 * layout.width;
}

uint32_t codeBand(BandCoder* c, const uint8_t* pixels, uint32_t indexInImage, uint8_t* out) {
  const BandLayout& layout = c->layout;
  const uint32_t width = layout.width;
  const uint32_t pixelCount = 8 * width;
  WicketState* state = &c->state;
  HuffmanCoder* coder = &c->coder;
  // Every band is coded from the same records, so that its bytes do not depend on the bands
  // this coder coded before.
  *state = c->readyState;
  *coder = c->readyCoder;
  // Indexes 0 to 7 keep their value and 8 starts again at 0, as JPEG restart markers cycle through
  // eight numbers.
  setRestartIndex(static_cast<int32_t>(indexInImage % 8), coder);
  setRestartInterval(static_cast<int32_t>(width / 8), state);
  setFirstBand(indexInImage == 0, state);

  const uint32_t capacity = codedCapacity(layout);
  uint32_t length = 0;
  if (layout.color) {
    // The conversion fills the planes white around each row's non-white stretch.
    rgbtoYCbCr(static_cast<int32_t>(layout.lineBytes), static_cast<int32_t>(layout.imageBytes),
               pixels, static_cast<int32_t>(width), static_cast<int32_t>(pixelCount), c->y.get(),
               c->cb.get(), c->cr.get(), 0);
    wicketCompressPlanes(static_cast<int32_t>(c->flags.size()), c->flags.data(),
                         static_cast<int32_t>(width), static_cast<int32_t>(pixelCount), c->y.get(),
                         c->cb.get(), c->cr.get(), static_cast<int32_t>(capacity), out, &length,
                         state, coder);
  } else {
    setSampleType(0x444, state);
    wicketCompressMonoPlane(static_cast<int32_t>(c->flags.size()), c->flags.data(),
                            static_cast<int32_t>(width), static_cast<int32_t>(pixelCount), pixels,
                            static_cast<int32_t>(capacity), out, &length, state, coder);
  }
  // Callers read this many bytes from `out`, so the result never exceeds the room they were asked
  // to provide.
  return std::min(length, capacity);
}

std::span<const uint8_t> whiteBandCode(BandCoder* c, uint32_t indexInImage) {
  if (c->whiteBands.empty()) {
    const std::vector<uint8_t> white(c->layout.imageBytes, 0xFF);
    std::vector<uint8_t> out(codedCapacity(c->layout) + 1);
    for (uint32_t kind = 0; kind <= 8; kind++) {
      // Kinds 1 to 7 are coded at their own index. Kind 0 uses index 8, which has restart index 0
      // without opening an image; kind 8 uses index 0, which does open one.
      const uint32_t index = kind == 8 ? 0 : (kind == 0 ? 8 : kind);
      const uint32_t length = codeBand(c, white.data(), index, out.data());
      c->whiteBands.emplace_back(out.begin(), out.begin() + length);
    }
  }
  // Index 17 picks kind 1, 16 picks kind 0 and 0 picks kind 8. The span points into the coder's
  // own store, so it must not outlive the coder.
  return c->whiteBands[indexInImage == 0 ? 8 : indexInImage % 8];
}
