// SPDX-License-Identifier: Apache-2.0
#include "compress/blockcoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compress/wicket.h"

namespace {

// A code and its length in one table entry.
uint32_t packCode(uint32_t code, uint32_t length) {
  // The mask guarantees that nothing lies above the code's own bits, which putBits relies on when
  // it ORs a value in. Code 1010 of length 4 becomes 0xA04.
  return (code & ((1u << length) - 1)) << 8 | length;
}

// The plain form finds the symbols one coefficient at a time (below the bit writer, whose
// helpers it uses) and writes them one by one.
void symbolsOfBlock(const CoefficientBlock block, BlockSymbols* symbols);

int joinedSymbols(const BlockSymbols&, const BlockSymbolCodes&, uint64_t*) {
  return -1;
}

#include "compress/blockcoder-inl.h"

void symbolsOfBlock(const CoefficientBlock block, BlockSymbols* symbols) {
  symbols->nonZero = 0;
  symbols->outOfRange = 0;
  // Position 0 is the DC, coded separately, so its entry and its bit in nonZero stay clear.
  symbols->ac[0] = 0;
  for (int k = 1; k < 64; ++k) {
    const int32_t value = block[s_aiZigZagSequence[k]];
    // One unsigned comparison tests both ends: -1023 gives 0 and 1023 gives 2046, both accepted,
    // while -1024 wraps round to a huge number.
    symbols->outOfRange |= static_cast<uint32_t>(value) + kMaxAcMagnitude > 2 * kMaxAcMagnitude;
    const SplitValue split = splitValue(value);
    // The value -5 at k = 3 has category 3 and extra bits 010, so the entry is 2 << 16 | 51. The
    // category stays within the low four bits for values in range; for others outOfRange makes the
    // caller ignore the entries.
    symbols->ac[k] = split.extraBits << 16 | static_cast<uint32_t>(16 * k + split.category);
    symbols->nonZero |= static_cast<uint64_t>(value != 0) << k;
  }
}

// True when a code can be written by the fast form: 1..16 bits long.
bool codeUsable(uint32_t length) {
  return length >= 1 && length <= 16;
}

}  // namespace

// A single code of unusable length clears `usable` for the whole table and leaves its own entries
// zero; the fast coders then hand every block to codeBlock.
void buildBlockSymbolCodes(uint8_t selector, const HuffmanCoder* coder, BlockSymbolCodes* codes) {
  const HuffmanCodec& codec =
      selector == kLuminance ? coder->luminanceCodec : coder->chrominanceCodec;
  *codes = {};
  codes->usable = true;
  // The entries are read directly: every category and symbol asked for has one, so the lookups
  // of codecDCCode and codecACCode would find exactly these.
  for (uint32_t category = 0; category < 12; ++category) {
    const HuffmanCodeEntry& entry = codec.dc[category];
    codes->usable = codes->usable && codeUsable(entry.length);
    if (codeUsable(entry.length)) codes->dc[category] = packCode(entry.code, entry.length);
  }
  for (int32_t index = 0; index < kHuffmanAcEntries; ++index) {
    // The codec orders its AC entries by size, then run, while the tables here are indexed by run
    // << 4 | size: index 21 is run 5, size 2, hence 0x52.
    const int32_t rs = index == kHuffmanEobIndex   ? kEob
                       : index == kHuffmanZrlIndex ? kZrl
                                                   : (index % 16) << 4 | (index / 16 + 1);
    const HuffmanCodeEntry& entry = codec.ac[index];
    codes->usable = codes->usable && codeUsable(entry.length);
    if (!codeUsable(entry.length)) continue;
    codes->ac[rs] = packCode(entry.code, entry.length);
    const uint32_t size = rs & 0x0F;
    const uint64_t code = entry.code & ((1u << entry.length) - 1);
    // The code is moved up so that the extra bits can simply be ORed in below it. EOB and ZRL have
    // size 0 and stay unshifted.
    codes->acWithExtraRoom[rs] = static_cast<uint32_t>(code << size);
    codes->acLengthWithExtra[rs] = static_cast<uint8_t>(entry.length + size);
    if (size >= 1 && size <= 10) {
      // Size 5 with run 2 lands in [2][2], size 6 with run 2 in [2][18]. The length, at most 26,
      // fits the low five bits, and code plus extra bits fit the 27 above.
      codes->acBySizePair[(size - 1) / 2][(size - 1) % 2 * 16 + (rs >> 4)] =
          static_cast<uint32_t>(code << size) << 5 | (entry.length + size);
    }
  }
}

// Each thread keeps one table per codec kind and rebuilds it only when the codec's bytes differ
// from the kept copy. The returned reference belongs to the calling thread, and a later call there
// for the same kind with another codec overwrites its contents.
const BlockSymbolCodes& blockSymbolCodes(uint8_t selector, const HuffmanCoder* coder) {
  struct Kept {
    HuffmanCodec codec;
    BlockSymbolCodes codes;
    bool valid = false;
  };
  thread_local Kept kept[2];
  const bool luminance = selector == kLuminance;
  Kept& k = kept[luminance ? 0 : 1];
  const HuffmanCodec& codec = luminance ? coder->luminanceCodec : coder->chrominanceCodec;
  if (!k.valid || std::memcmp(&k.codec, &codec, sizeof codec) != 0) {
    buildBlockSymbolCodes(selector, coder, &k.codes);
    k.codec = codec;
    k.valid = true;
  }
  return k.codes;
}

// Coding goes on after a failing symbol, and the first non-zero status is returned; the predictor
// is updated regardless.
int32_t codeBlock(const int32_t* block, const int32_t* offsets, int32_t* predictor,
                  uint8_t selector, HuffmanCoder* coder) {
  const int32_t difference = block[0] - *predictor;
  *predictor = block[0];
  int32_t status = dcSymbol(difference, selector, coder);
  int32_t run = 0;
  for (int k = 1; k < 64; ++k) {
    const int32_t value = block[offsets[k]];
    if (value == 0) {
      ++run;
      continue;
    }
    // ZRLs are written only once a non-zero value follows: a run of 35 gives two of them and
    // leaves run 3, whereas trailing zeros are covered by the EOB alone.
    for (; run > 15; run -= 16) {
      const int32_t zrl = zrlSymbol(selector, coder);
      if (status == 0) status = zrl;
    }
    const int32_t ac = acSymbol(run, value, selector, coder);
    if (status == 0) status = ac;
    run = 0;
  }
  if (run > 0) {
    const int32_t eob = eobSymbol(selector, coder);
    if (status == 0) status = eob;
  }
  return status;
}

int32_t codeBlockFastPlain(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                           const BlockSymbolCodes& codes, HuffmanCoder* coder) {
  return codeBlockWithSymbols(block, predictor, selector, codes, coder);
}

int32_t codeDcOnlyBlockFast(int32_t dc, int32_t* predictor, uint8_t selector,
                            const BlockSymbolCodes& codes, HuffmanCoder* coder) {
  const int32_t difference = dc - *predictor;
  // These checks must precede the predictor's update, since codeBlock computes the difference from
  // the old predictor again.
  if (static_cast<uint32_t>(difference) + kMaxDcMagnitude > 2 * kMaxDcMagnitude ||
      !hasRoom(coder, kBlockRoom) || !codes.usable) {
    CoefficientBlock block = {};
    block[0] = dc;
    return codeBlock(block, s_aiZigZagSequence, predictor, selector, coder);
  }
  *predictor = dc;
  BitSink sink = openSink(coder);
  const SplitValue value = splitValue(difference);
  putSymbol(sink, codes.dc[value.category], value);
  putCode(sink, codes.ac[kEob]);
  closeSink(sink, coder);
  return 0;
}

void buildRepeatedUnit(const uint32_t* packedCodes, int count, RepeatedUnit* unit) {
  *unit = {};
  for (int i = 0; i < count; ++i) {
    const uint32_t length = packedCodes[i] & 0xFF;
    const uint32_t code = packedCodes[i] >> 8;
    // A code is never split between chunks: lengths 20, 10 and 6 give one chunk of 30 bits and one
    // of 6.
    if (unit->chunkCount == 0 || unit->chunks[unit->chunkCount - 1].length + length > 32) {
      unit->chunks[unit->chunkCount++] = {0, 0};
    }
    RepeatedUnit::Chunk& chunk = unit->chunks[unit->chunkCount - 1];
    chunk.bits = static_cast<uint32_t>((uint64_t{chunk.bits} << length) | code);
    chunk.length += length;
    unit->bitLength += length;
  }
}

// Returns how many whole units were written, which can be fewer than `repeats`, or 0 with the
// coder untouched.
int32_t codeRepeatedUnitsFast(const RepeatedUnit& unit, int32_t repeats, HuffmanCoder* coder) {
  if (repeats <= 0 || coder->outputPosition == nullptr) return 0;
  // Whole bytes a unit can add, stuffed zeros included, and the pending byte.
  const uint64_t unitRoom = 2 * ((unit.bitLength + 7) / 8 + 1);
  // Sixteen bytes are held back for the sink's eight-byte stores, and comparing first keeps the
  // unsigned subtraction from wrapping.
  const uint64_t free =
      coder->capacity > coder->bytesWritten + 16 ? coder->capacity - coder->bytesWritten - 16 : 0;
  const auto fitting = static_cast<int32_t>(std::min<uint64_t>(repeats, free / unitRoom));
  if (fitting == 0) return 0;
  BitSink sink = openSink(coder);
  int32_t r = 0;
  // A short unit, such as the six bits of a plain grey block, goes in several at a time.
  if (unit.chunkCount == 1 && unit.bitLength <= 16) {
    // Six bits go in five at a time as 30 bits; with 23 units fitting, four such writes leave
    // three for the loop below.
    const uint32_t perWrite = 32 / unit.bitLength;
    uint32_t bits = 0;
    for (uint32_t u = 0; u < perWrite; ++u) bits = bits << unit.bitLength | unit.chunks[0].bits;
    const auto length = static_cast<int>(perWrite * unit.bitLength);
    for (; r + static_cast<int32_t>(perWrite) <= fitting; r += static_cast<int32_t>(perWrite)) {
      putBits(sink, bits, length);
    }
  }
  for (; r < fitting; ++r) {
    for (int c = 0; c < unit.chunkCount; ++c) {
      putBits(sink, unit.chunks[c].bits, static_cast<int>(unit.chunks[c].length));
    }
  }
  closeSink(sink, coder);
  return fitting;
}
