// SPDX-License-Identifier: Apache-2.0
#include "compress/huffmancodec.h"

// Builds canonical Huffman codes from lists of code counts and symbols, then answers lookups by DC
// category or AC run/size symbol. Generation and AC lookup both find an entry through
// codecCodeIndex, so the two must keep sharing one mapping. Generation has to succeed before the
// lookups give meaningful codes.
int32_t codecCodeIndex(int32_t rs) {
  if (rs == 0x00) return kHuffmanEobIndex;
  if (rs == 0xF0) return kHuffmanZrlIndex;
  if (rs < 0 || rs > 0xFF) return -1;
  const int32_t run = rs >> 4;
  const int32_t size = rs & 0x0F;
  if (size < 1 || size > 10) return -1;
  // Sizes 1 to 10 with runs 0 to 15 fill entries 0 to 159, just below the two special ones: 0x23
  // gives 2 x 16 + 2 = 34, and 0xFA gives 159.
  return (size - 1) * 16 + run;
}

int32_t codecGenerateCodes(const uint32_t* dcCounts, const uint32_t* dcValues,
                           const uint32_t* acCounts, const uint32_t* acValues,
                           HuffmanCodec* codec) {
  // Missing DC values would be read like missing counts, so both report the DC table missing.
  if (dcCounts == nullptr || dcValues == nullptr) return kCodecMissingDcTable;
  if (acCounts == nullptr) return kCodecMissingAcCounts;
  if (acValues == nullptr) return kCodecMissingAcValues;
  // Cleared before the entries change, so a failure further down leaves the codec marked not
  // ready.
  codec->ready = 0;

  for (HuffmanCodeEntry& entry : codec->dc) entry.useCount = 0;
  uint32_t code = 0;
  uint32_t next = 0;
  for (int length = 1; length <= kHuffmanCodeLengths; ++length) {
    for (uint32_t n = 0; n < dcCounts[length - 1]; ++n) {
      // The value list has room for 16 symbols; more codes than that cannot be read.
      if (next == kHuffmanDcEntries) return kCodecTooManyCodes;
      const uint32_t value = dcValues[next++];
      if (value > 15) return kCodecDcValueTooLarge;
      codec->dc[value] = {code, static_cast<uint32_t>(length), codec->dc[value].useCount + 1};
      ++code;
    }
    // Codes of one length are consecutive, and a longer length continues from the next code
    // doubled. After the single two-bit code 00, code is 1 and becomes 2, so the three-bit codes
    // start at 010.
    if (length < kHuffmanCodeLengths) code <<= 1;
  }
  // Categories above 11 are not tested for duplicates, as codecDCCode refuses to look them up.
  for (int category = 0; category <= 11; ++category) {
    if (codec->dc[category].useCount > 1) return kCodecBadSymbol;
  }

  for (HuffmanCodeEntry& entry : codec->ac) entry.useCount = 0;
  // AC codes form a separate code space and start again from 0.
  code = 0;
  uint32_t total = 0;
  for (int length = 1; length <= kHuffmanCodeLengths; ++length) {
    for (uint32_t n = 0; n < acCounts[length - 1]; ++n) {
      // Checked before the read: the value list ends after 162 symbols.
      if (total == kHuffmanAcEntries) return kCodecTooManyCodes;
      const int32_t index = codecCodeIndex(static_cast<int32_t>(acValues[total]));
      if (index < 0) return kCodecBadSymbol;
      codec->ac[index] = {code, static_cast<uint32_t>(length), codec->ac[index].useCount + 1};
      ++code;
      ++total;
    }
    if (length < kHuffmanCodeLengths) code <<= 1;
  }
  // A symbol listed twice has had its first code overwritten, so the table is rejected.
  for (const HuffmanCodeEntry& entry : codec->ac) {
    if (entry.useCount > 1) return kCodecBadSymbol;
  }

  codec->ready = 1;
  return 0;
}

int32_t codecInitialize(const uint32_t* dcCounts, const uint32_t* dcValues,
                        const uint32_t* acCounts, const uint32_t* acValues, HuffmanCodec* codec) {
  return codecGenerateCodes(dcCounts, dcValues, acCounts, acValues, codec);
}

int32_t codecDCCode(uint32_t category, uint32_t* code, uint32_t* length,
                    const HuffmanCodec* codec) {
  if (code == nullptr) return kCodecMissingCodeOutput;
  if (length == nullptr) return kCodecMissingLengthOutput;
  if (category > 11) return kCodecDcCategoryTooLarge;
  *code = codec->dc[category].code;
  *length = codec->dc[category].length;
  return 0;
}

int32_t codecACCode(int32_t rs, uint32_t* code, uint32_t* length, const HuffmanCodec* codec) {
  if (code == nullptr) return kCodecMissingCodeOutput;
  if (length == nullptr) return kCodecMissingLengthOutput;
  const int32_t index = codecCodeIndex(rs);
  if (index < 0) return kCodecBadSymbol;
  *code = codec->ac[index].code;
  *length = codec->ac[index].length;
  return 0;
}
