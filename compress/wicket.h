// SPDX-License-Identifier: Apache-2.0
// Wicket compressor: codes one band of Y/Cb/Cr or grey planes into headerless baseline JPEG data.
#pragma once

#include <cstdint>

#include "compress/huffman.h"

// Encoder results besides 0, the coder status and the codes of the plane stages.
constexpr int32_t kWicketMissingArgument = 1;
constexpr int32_t kWicketBadSize = 2;
constexpr int32_t kWicketUnsupportedSampling = 4;
constexpr int32_t kWicketNoMemory = 15;
constexpr int32_t kWicketOddRestartInterval = 69;

// Quality the quantizer tables are scaled with for every band.
constexpr int32_t kWicketQuality = 80;

// Natural index of the k-th coefficient in zig-zag order (T.81 Figure A.6).
inline constexpr int32_t s_aiZigZagSequence[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Compressor state, owned by one thread and reused for every band. Value-initialised (for
// example `WicketState state{}` or `new WicketState{}`) it starts with all zig-zag strides 0.
struct WicketState {
  int32_t zigZagOffsets[3][64] = {};
  int32_t dcPredictors[3] = {};
  int32_t restartInterval = 0;
  int32_t restartCount = 0;
  int32_t sampleType = 0;
  int32_t coderStatus = 0;
  int32_t zigZagStrides[3] = {};
  int32_t luminanceQuantTable[64] = {};
  int32_t chrominanceQuantTable[64] = {};
  int32_t luminanceQuality = 0;
  int32_t chrominanceQuality = 0;
  int32_t flatQuantizer = 0;
  uint8_t firstBand = 0;
};

// Rebuilds the zig-zag offsets of plane 0..2 when its coefficient row stride changed.
void wicketSetPlanarZigZag(int32_t plane, int32_t stride, WicketState* state);

// Applies the band defaults: quality-80 tables, coder status `*status` (1 when missing), 4:2:2,
// byte stuffing on when the coder is ready, no restart interval.
void setWicket(WicketState* state, HuffmanCoder* coder, const int32_t* status);

// Retries the Huffman set-up when it had failed, then applies the band defaults again.
void reinitialize(WicketState* state, HuffmanCoder* coder);

// Sets the number of luminance blocks between restart markers; returns the previous interval.
int32_t setRestartInterval(int32_t interval, WicketState* state);

// Selects 0x444, 0x422 or 0x420 (result 0); any other code selects 0x444 and gives 4.
int32_t setSampleType(int32_t type, WicketState* state);

// Marks the band as the first of its image: only then is the quantizer marker written.
void setFirstBand(bool first, WicketState* state);

// Codes a colour band of `width` x (sampleCount / width) pixels from full-resolution Y, Cb, Cr
// planes as interleaved 4:2:2 MCUs into `output`; *length receives the bytes stored.
int32_t wicketCompressPlanes(int32_t blockCount, const uint8_t* flags, int32_t width,
                             int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                             const uint8_t* cr, int32_t capacity, uint8_t* output, uint32_t* length,
                             WicketState* state, HuffmanCoder* coder);

// Codes a grey band as single 8x8 blocks with the luminance tables.
int32_t wicketCompressMonoPlane(int32_t blockCount, const uint8_t* flags, int32_t width,
                                int32_t sampleCount, const uint8_t* plane, int32_t capacity,
                                uint8_t* output, uint32_t* length, WicketState* state,
                                HuffmanCoder* coder);

// Separate-plane encoder; only the single-plane form (all chroma arguments null) is supported.
int32_t wicketCompressSeparatedPlanes(int32_t blockCount, const uint8_t* flags, int32_t width,
                                      int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                                      const uint8_t* cr, int32_t capacity, uint8_t* yOutput,
                                      uint8_t* cbOutput, uint8_t* crOutput, uint32_t* yLength,
                                      uint32_t* cbLength, uint32_t* crLength, WicketState* state,
                                      HuffmanCoder* coder);

// Plain forms of the colour and grey encoders: each stage runs over whole coefficient planes
// allocated for the call, as the stages are described one by one. They produce the same bytes,
// results and state as wicketCompressPlanes and wicketCompressMonoPlane, which work block by
// block, and are kept as the reference those are checked against.
int32_t wicketCompressPlanesReference(int32_t blockCount, const uint8_t* flags, int32_t width,
                                      int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                                      const uint8_t* cr, int32_t capacity, uint8_t* output,
                                      uint32_t* length, WicketState* state, HuffmanCoder* coder);
int32_t wicketCompressMonoPlaneReference(int32_t blockCount, const uint8_t* flags, int32_t width,
                                         int32_t sampleCount, const uint8_t* plane,
                                         int32_t capacity, uint8_t* output, uint32_t* length,
                                         WicketState* state, HuffmanCoder* coder);
