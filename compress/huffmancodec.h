// SPDX-License-Identifier: Apache-2.0
// Generation and lookup of the canonical Huffman codes of one JPEG component class.
#pragma once

#include <cstdint>

// Status codes of code generation and lookup.
constexpr int32_t kCodecDcValueTooLarge = 1537;
constexpr int32_t kCodecTooManyCodes = 1538;
constexpr int32_t kCodecBadSymbol = 1539;
constexpr int32_t kCodecDcCategoryTooLarge = 1540;
constexpr int32_t kCodecMissingDcTable = 1542;
constexpr int32_t kCodecMissingAcCounts = 1543;
constexpr int32_t kCodecMissingAcValues = 1544;
constexpr int32_t kCodecMissingCodeOutput = 1545;
constexpr int32_t kCodecMissingLengthOutput = 1546;

constexpr int kHuffmanCodeLengths = 16;
constexpr int kHuffmanDcEntries = 16;
constexpr int kHuffmanAcEntries = 162;
constexpr int kHuffmanEobIndex = 160;
constexpr int kHuffmanZrlIndex = 161;

// The Huffman tables of one component class (BITS and HUFFVAL of T.81 for DC and AC).
struct HuffmanTableSet {
  uint32_t dcCodeCounts[kHuffmanCodeLengths];
  uint32_t dcValues[kHuffmanDcEntries];
  uint32_t acCodeCounts[kHuffmanCodeLengths];
  uint32_t acValues[kHuffmanAcEntries];
};

// One generated code: right-aligned code bits, their count, and how often a symbol defined it.
struct HuffmanCodeEntry {
  uint32_t code;
  uint32_t length;
  int32_t useCount;
};

// The generated codes of one component class, DC by category and AC by entry index.
struct HuffmanCodec {
  HuffmanCodeEntry dc[kHuffmanDcEntries];
  HuffmanCodeEntry ac[kHuffmanAcEntries];
  uint32_t ready;
};

// Generates the codes of one class; 0 or the first generation error.
int32_t codecInitialize(const uint32_t* dcCounts, const uint32_t* dcValues,
                        const uint32_t* acCounts, const uint32_t* acValues, HuffmanCodec* codec);

// Canonical code assignment of T.81 Annex C over both tables of one class.
int32_t codecGenerateCodes(const uint32_t* dcCounts, const uint32_t* dcValues,
                           const uint32_t* acCounts, const uint32_t* acValues, HuffmanCodec* codec);

// AC entry index of run/size symbol rs, or -1 when the symbol has no entry.
int32_t codecCodeIndex(int32_t rs);

// Looks up the code of DC category `category`.
int32_t codecDCCode(uint32_t category, uint32_t* code, uint32_t* length, const HuffmanCodec* codec);

// Looks up the code of AC run/size symbol `rs`.
int32_t codecACCode(int32_t rs, uint32_t* code, uint32_t* length, const HuffmanCodec* codec);
