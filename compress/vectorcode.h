// SPDX-License-Identifier: Apache-2.0
// The band coder's inner loops in two kinds: a plain form, which defines the output, and vector
// forms built with Highway for every vector unit it targets (SSE4, AVX2, AVX-512 on x86-64,
// NEON on arm64, and more). Each vector form stores exactly what the plain form stores. The form
// for this machine's vector unit is chosen on first use; QUILLPRESS_SIMD=off chooses the plain one.
#pragma once

#include <cstdint>
#include <vector>

#include "compress/fastblock.h"

struct BlockSymbolCodes;
struct HuffmanCoder;

// The AC symbols of one quantized block, in zig-zag order.
struct BlockSymbols {
  uint64_t nonZero;     // bit k (1..63) set when coefficient k in zig-zag order is not 0
  uint32_t outOfRange;  // not 0 when a coefficient's magnitude is above 1023 (it has no code)
  // By zig-zag position k = 1..63: extra bits << 16 | (16 x k + magnitude category). With the
  // previous non-zero position j, the low half less 16 x (j + 1) is the run/size symbol.
  uint32_t ac[64];
};

struct CoderKernels {
  const char* name;
  // Converts `count` R, G, B pixels into the three planes as RGBTripleToCrCbYDword does.
  void (*convertPixels)(const uint8_t* rgb, int32_t count, uint8_t* y, uint8_t* cb, uint8_t* cr);
  // fastPrepareBlock444 and fastPrepareBlock422.
  bool (*prepareBlock444)(const uint8_t* samples, int32_t stride, uint8_t flag,
                          int32_t flatQuantizer, const int32_t* table, CoefficientBlock out);
  bool (*prepareBlock422)(const uint8_t* samples, int32_t stride, uint8_t flag,
                          int32_t flatQuantizer, const int32_t* table, CoefficientBlock out);
  // codeBlockFast (compress/blockcoder.h).
  int32_t (*codeBlock)(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                       const BlockSymbolCodes& codes, HuffmanCoder* coder);
};

// The forms the encoders use: chosen on first use, or the last given to useCoderKernels.
const CoderKernels& coderKernels();
// The plain forms.
const CoderKernels& plainCoderKernels();
// Every vector form this machine can run, best first (empty where there is none).
std::vector<const CoderKernels*> vectorCoderKernels();
// Makes the encoders use `kernels` from now on (tests, fuzzing and benchmarks compare forms).
void useCoderKernels(const CoderKernels& kernels);

// The plain forms, from the modules they belong to.
void convertPixelsPlain(const uint8_t* rgb, int32_t count, uint8_t* y, uint8_t* cb, uint8_t* cr);
// The AC symbols of a block given in natural order.
void blockSymbolsPlain(const CoefficientBlock block, BlockSymbols* symbols);
int32_t codeBlockFastPlain(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                           const BlockSymbolCodes& codes, HuffmanCoder* coder);
