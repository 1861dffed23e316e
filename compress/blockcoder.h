// SPDX-License-Identifier: Apache-2.0
// Entropy coding of one quantized 8x8 block: the symbol-by-symbol form over the coder operations,
// and a fast form that writes the same bits straight into the coder's output buffer.
#pragma once

#include <cstdint>

#include "compress/fastblock.h"
#include "compress/huffman.h"
#include "compress/vectorunit.h"

// The codes of one component class, looked up once per band for the fast form.
struct BlockSymbolCodes {
  uint32_t dc[12];   // by DC category: code << 8 | length
  uint32_t ac[256];  // by run/size symbol, the same; sizes 11..15 have none
  // By run/size symbol: the code shifted left by the size, leaving room for the extra bits, and
  // the code's length plus the size. Two lookups give all but the extra bits, ready to use.
  uint32_t acWithExtraRoom[256];
  uint8_t acLengthWithExtra[256];
  // The same in 32 bits for lookups within vector registers, sizes 1..10 only: the code shifted
  // left by the size << 5 | the code's length plus the size (at most 26), for run r and size s
  // at [(s - 1) / 2][(s - 1) % 2 x 16 + r].
  uint32_t acBySizePair[5][32];
  bool usable;  // every symbol the fast form writes has a code of 1..16 bits
};

// Looks up the codes of class `selector` (0 luminance, else chrominance) in the coder.
void buildBlockSymbolCodes(uint8_t selector, const HuffmanCoder* coder, BlockSymbolCodes* codes);

// The codes of class `selector` in the coder, as buildBlockSymbolCodes finds them. Every band of
// a job codes with the same codecs, and the lookup costs as much as coding a few dozen blocks:
// the codes last looked up on this thread for each class are kept with the codec they came
// from and given again while the coder's codec is the same. Valid until the next call for the
// class on this thread.
const BlockSymbolCodes& blockSymbolCodes(uint8_t selector, const HuffmanCoder* coder);

// Codes the block whose DC sits at `block`, coefficient k (zig-zag order) at block[offsets[k]],
// with dcSymbol, zrlSymbol, acSymbol and eobSymbol; returns the first coder failure.
int32_t codeBlock(const int32_t* block, const int32_t* offsets, int32_t* predictor,
                  uint8_t selector, HuffmanCoder* coder);

// The AC symbols of one quantized block, in zig-zag order, as each form of the fast coder finds
// them.
struct BlockSymbols {
  uint64_t nonZero;     // bit k (1..63) set when coefficient k in zig-zag order is not 0
  uint32_t outOfRange;  // not 0 when a coefficient's magnitude is above 1023 (it has no code)
  // By zig-zag position k = 1..63: extra bits << 16 | (16 x k + magnitude category). With the
  // previous non-zero position j, the low half less 16 x (j + 1) is the run/size symbol.
  uint32_t ac[64];
};

// Codes a block in natural order exactly as codeBlock does (same bytes, coder state and
// result): the plain form, which defines the output. Blocks near the end of the output buffer,
// blocks with values the symbols cannot take and unusable codes go through codeBlock.
int32_t codeBlockFastPlain(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                           const BlockSymbolCodes& codes, HuffmanCoder* coder);
using CodeBlockFast = decltype(&codeBlockFastPlain);
// codeBlockFastPlain in `form`: the plain form, or the vector form for its vector unit
// (compress/blockcoder-vector.cpp), which writes the same bits.
CodeBlockFast codeBlockFastForm(StageForm form);

// Codes a block whose AC coefficients are all 0 and whose DC is `dc`, exactly as codeBlock does:
// the DC difference, then EOB.
int32_t codeDcOnlyBlockFast(int32_t dc, int32_t* predictor, uint8_t selector,
                            const BlockSymbolCodes& codes, HuffmanCoder* coder);

// The bits of a unit of blocks that repeats unchanged (DC difference 0 and EOB for each block
// of a plain MCU or block), joined into chunks of at most 32 bits.
struct RepeatedUnit {
  struct Chunk {
    uint32_t bits;
    uint32_t length;
  };
  Chunk chunks[16];
  int chunkCount;
  uint32_t bitLength;
};

// Joins `count` packed codes (code << 8 | length, at most 16 of 1..16 bits) into a unit.
void buildRepeatedUnit(const uint32_t* packedCodes, int count, RepeatedUnit* unit);

// Writes `repeats` copies of the unit's bits as the coder's symbol operations would, as many as
// certainly fit into the output buffer; returns how many were written. The caller codes the
// rest block by block, which handles the end of the buffer.
int32_t codeRepeatedUnitsFast(const RepeatedUnit& unit, int32_t repeats, HuffmanCoder* coder);
