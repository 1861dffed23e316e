// Entropy coding of one quantized 8x8 block: the symbol-by-symbol form over the coder operations,
// and a fast form that writes the same bits straight into the coder's output buffer.
#pragma once

#include <cstdint>

#include "compress/fastblock.h"
#include "compress/huffman.h"

// The codes of one component class, looked up once per band for the fast form.
struct BlockSymbolCodes {
  uint32_t dc[12];   // by DC category: code << 8 | length
  uint32_t ac[256];  // by run/size symbol, the same; sizes 11..15 have none
  bool usable;       // every symbol the fast form writes has a code of 1..16 bits
};

// Looks up the codes of class `selector` (0 luminance, else chrominance) in the coder.
void buildBlockSymbolCodes(uint8_t selector, const HuffmanCoder* coder, BlockSymbolCodes* codes);

// Codes the block whose DC sits at `block`, coefficient k (zig-zag order) at block[offsets[k]],
// with dcSymbol, zrlSymbol, acSymbol and eobSymbol; returns the first coder failure.
int32_t codeBlock(const int32_t* block, const int32_t* offsets, int32_t* predictor,
                  uint8_t selector, HuffmanCoder* coder);

// Codes a block in natural order exactly as codeBlock does (same bytes, coder state and
// result). Blocks near the end of the output buffer, blocks with values the symbols cannot take
// and unusable codes go through codeBlock.
int32_t codeBlockFast(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                      const BlockSymbolCodes& codes, HuffmanCoder* coder);
