// SPDX-License-Identifier: Apache-2.0
// The band coder's side of the compressors: one coding thread's records, and the coding of one
// band of 8 lines into the headerless JPEG data of its image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "compress/huffman.h"
#include "compress/wicket.h"
#include "filter/output/bandlayout.h"

// One band of a page on its way to the output.
struct BandSlot {
  uint8_t* pixels;        // the band's 8 lines, as they were laid out; held until coded
  uint8_t* coded;         // the coded data, room for codedCapacity bytes
  uint32_t codedLength;   // bytes of coded data
  uint32_t startRow;      // page row of the band's first row
  uint32_t indexInImage;  // 0 to 31
  bool lastOfPage;        // the band closes the page's last image
};

// What one coding thread owns: the coder records and the band's colour planes, made once for
// the band layout of the job and reused for every band.
struct BandCoder {
  WicketState state{};
  HuffmanCoder coder{};
  // The records as every band starts from: the tables loaded and their codes built once.
  WicketState readyState{};
  HuffmanCoder readyCoder{};
  BandLayout layout{};
  std::unique_ptr<uint8_t[]> y, cb, cr;
  std::vector<uint8_t> flags;  // one block flag per 8x8 block of the band, every one 3
  // A white band's coded data depends only on its restart index and on whether it opens its
  // image: nine kinds, coded when first asked for. Kind 8 opens an image.
  std::vector<std::vector<uint8_t>> whiteBands;
};

// A coder for bands of `layout`.
std::unique_ptr<BandCoder> makeBandCoder(const BandLayout& layout);

// Bytes the coded data of one band of `layout` may take: 4 per pixel.
uint32_t codedCapacity(const BandLayout& layout);

// Codes the band's pixels as band `indexInImage` of its image (its restart index, and the
// quantizer marker of an image's first band) into `out`, which holds codedCapacity bytes;
// returns the bytes stored. The bytes depend only on the pixels, the layout and the index.
uint32_t codeBand(BandCoder* coder, const uint8_t* pixels, uint32_t indexInImage, uint8_t* out);

// The coded data of a white band at `indexInImage`, as codeBand would code it.
std::span<const uint8_t> whiteBandCode(BandCoder* coder, uint32_t indexInImage);
