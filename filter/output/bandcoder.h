// SPDX-License-Identifier: Apache-2.0
// The band coder's side of the compressors: one coding thread's records, and the coding of one
// band of 8 lines into the headerless JPEG data of its image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compress/huffman.h"
#include "compress/wicket.h"

// What one coding thread owns: the coder records and the band's colour planes, made once for
// the band geometry of the job and reused for every band.
struct BandCoder {
  WicketState state{};
  HuffmanCoder coder{};
  // The records as every band starts from: the tables loaded and their codes built once.
  WicketState readyState{};
  HuffmanCoder readyCoder{};
  uint32_t width = 0;       // band width in pixels
  uint32_t lineBytes = 0;   // bytes of one band line
  uint32_t imageBytes = 0;  // bytes of the band's 8 lines
  std::unique_ptr<uint8_t[]> y, cb, cr;
  std::vector<uint8_t> flags;  // one block flag per 8x8 block of the band, every one 3
};

// A coder for bands of `lineBytes` bytes per line and `bytesPerPixel` bytes per pixel; the
// colour planes are made when `color` is set.
std::unique_ptr<BandCoder> makeBandCoder(uint32_t lineBytes, uint32_t bytesPerPixel, bool color);

// Bytes the coded data of one band may take: 4 per pixel.
uint32_t codedCapacity(const BandCoder& coder);

// Codes the band's pixels as band `indexInImage` of its image (its restart index, and the
// quantizer marker of an image's first band) into `out`, which holds codedCapacity bytes;
// returns the bytes stored. The bytes depend only on the pixels, the width and the index.
uint32_t codeBand(BandCoder* coder, const uint8_t* pixels, uint32_t indexInImage, bool color,
                  uint8_t* out);
