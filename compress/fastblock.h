// SPDX-License-Identifier: Apache-2.0
// Per-block sample preparation, forward DCT and quantization for the band encoders: the same
// integer arithmetic as downSampleInt, fDCTransform and quantizePlane, done on one 8x8 block at a
// time so that a band is coded without whole-plane coefficient buffers.
#pragma once

#include <cstdint>

#include "compress/vectorunit.h"

// The coefficients of one block in natural (row-major) order; the DC is entry 0.
using CoefficientBlock = int32_t[64];

// The plain forms of the preparation, which define its output.
// Prepares the 4:4:4 block whose top-left sample is `samples` (rows `stride` bytes apart):
// 4 x (s - 128), transform and quantization as the block flag `flag` selects. The flat quantizer
// and every table entry must be positive. Returns true for a blank or plain block, whose AC
// coefficients are all 0: then only its DC, out[0], is stored.
bool fastPrepareBlock444(const uint8_t* samples, int32_t stride, uint8_t flag,
                         int32_t flatQuantizer, const int32_t* table, CoefficientBlock out);

// Prepares the 4:2:2 chroma block made of the 16x8 samples at `samples`: each output value is
// the pair average 4 x ((a + b - 255) >> 1), then transform and quantization as above.
bool fastPrepareBlock422(const uint8_t* samples, int32_t stride, uint8_t flag,
                         int32_t flatQuantizer, const int32_t* table, CoefficientBlock out);

using PrepareBlock = decltype(&fastPrepareBlock444);
// fastPrepareBlock444 and fastPrepareBlock422 in `form`: the plain forms, or the vector forms for
// its vector unit (compress/fastblock-vector.cpp), which store the same coefficients and results.
PrepareBlock fastPrepareBlock444Form(StageForm form);
PrepareBlock fastPrepareBlock422Form(StageForm form);
