#include "compress/blockcoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compress/wicket.h"

namespace {

// Room a block needs at most: 7 pending bits, a DC code with its extra bits (20 bits) and 63 AC
// symbols of at most 26 bits make 209 bytes, which stuffing can double.
constexpr uint32_t kBlockRoom = 512;

// Largest AC magnitude with a code (category 10) and largest DC difference magnitude.
constexpr uint32_t kMaxAcMagnitude = 1023;
constexpr uint32_t kMaxDcMagnitude = 2047;

constexpr uint8_t kEob = 0x00;
constexpr uint8_t kZrl = 0xF0;

// Pending bits of the fast form, right-aligned in `bits`, written to `out` without capacity
// checks; the caller made sure the block fits.
struct BitSink {
  uint64_t bits;
  int count;
  uint8_t* out;
  bool stuffing;
};

// True when one of the four bytes of `word` is 0xFF.
bool hasFFByte(uint32_t word) {
  const uint32_t inverted = ~word;
  return ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
}

// Stores one data byte and, when stuffing is on and the byte is 0xFF, a zero after it.
[[gnu::always_inline]] inline void emitByte(BitSink& sink, uint8_t byte) {
  *sink.out++ = byte;
  if (sink.stuffing && byte == 0xFF) *sink.out++ = 0x00;
}

// Appends the `length` (at most 32) low bits of `value`, which has no bits above them; stores
// four bytes whenever 32 bits are pending.
[[gnu::always_inline]] inline void putBits(BitSink& sink, uint32_t value, int length) {
  sink.bits = (sink.bits << length) | value;
  sink.count += length;
  if (sink.count < 32) return;
  sink.count -= 32;
  const uint32_t word = static_cast<uint32_t>(sink.bits >> sink.count);
  if (sink.stuffing && hasFFByte(word)) {
    for (int shift = 24; shift >= 0; shift -= 8)
      emitByte(sink, static_cast<uint8_t>(word >> shift));
  } else {
    const uint32_t bigEndian = __builtin_bswap32(word);
    std::memcpy(sink.out, &bigEndian, 4);
    sink.out += 4;
  }
}

// Magnitude category of a value and its extra bits (the one's complement for negatives).
struct SplitValue {
  int category;
  uint32_t extraBits;
};

[[gnu::always_inline]] inline SplitValue split(int32_t value) {
  const int32_t sign = value >> 31;
  const int category = std::bit_width(static_cast<uint32_t>((value ^ sign) - sign));
  return {category, static_cast<uint32_t>(value + sign) & ((1u << category) - 1)};
}

// The same for a value known to be non-zero, which spares the test for zero.
[[gnu::always_inline]] inline SplitValue splitNonZero(int32_t value) {
  const int32_t sign = value >> 31;
  const int category = 32 - __builtin_clz(static_cast<uint32_t>((value ^ sign) - sign));
  return {category, static_cast<uint32_t>(value + sign) & ((1u << category) - 1)};
}

// A code and its length in one table entry.
uint32_t packCode(uint32_t code, uint32_t length) {
  return (code & ((1u << length) - 1)) << 8 | length;
}

// Writes a packed code.
[[gnu::always_inline]] inline void putCode(BitSink& sink, uint32_t packed) {
  putBits(sink, packed >> 8, static_cast<int>(packed & 0xFF));
}

// Writes a symbol's packed code followed by its extra bits.
[[gnu::always_inline]] inline void putSymbol(BitSink& sink, uint32_t packed, SplitValue value) {
  putBits(sink, (packed >> 8) << value.category | value.extraBits,
          static_cast<int>(packed & 0xFF) + value.category);
}

// The coder's pending bits taken over by a sink that writes at its output position.
BitSink openSink(const HuffmanCoder* coder) {
  BitSink sink{0, coder->bitCount, coder->outputPosition, coder->byteStuffing != 0};
  if (sink.count > 0) sink.bits = coder->bitAccumulator >> (32 - sink.count);
  return sink;
}

// Stores every whole byte, as the coder does after each write, and hands the rest back.
void closeSink(BitSink& sink, HuffmanCoder* coder) {
  while (sink.count >= 8) {
    sink.count -= 8;
    emitByte(sink, static_cast<uint8_t>(sink.bits >> sink.count));
  }
  coder->bytesWritten += static_cast<uint32_t>(sink.out - coder->outputPosition);
  coder->outputPosition = sink.out;
  coder->bitCount = sink.count;
  coder->bitAccumulator = sink.count > 0
                              ? (static_cast<uint32_t>(sink.bits) & ((1u << sink.count) - 1))
                                    << (32 - sink.count)
                              : 0;
}

// True when `bytes` more fit into the attached buffer.
bool hasRoom(const HuffmanCoder* coder, uint64_t bytes) {
  return coder->outputPosition != nullptr &&
         static_cast<uint64_t>(coder->bytesWritten) + bytes <= coder->capacity;
}

// True when a code can be written by the fast form: 1..16 bits long.
bool codeUsable(uint32_t length) {
  return length >= 1 && length <= 16;
}

}  // namespace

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
    const int32_t rs = index == kHuffmanEobIndex   ? kEob
                       : index == kHuffmanZrlIndex ? kZrl
                                                   : (index % 16) << 4 | (index / 16 + 1);
    const HuffmanCodeEntry& entry = codec.ac[index];
    codes->usable = codes->usable && codeUsable(entry.length);
    if (codeUsable(entry.length)) codes->ac[rs] = packCode(entry.code, entry.length);
  }
}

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

int32_t codeBlockFast(const CoefficientBlock block, int32_t* predictor, uint8_t selector,
                      const BlockSymbolCodes& codes, HuffmanCoder* coder) {
  // Whether every AC value has a code and whether any is non-zero, in natural order first (a
  // loop the compiler vectorizes), since most blocks of a page are flat.
  uint32_t outOfRange = 0;
  int32_t anyAc = 0;
  for (int i = 1; i < 64; ++i) {
    outOfRange |= static_cast<uint32_t>(block[i]) + kMaxAcMagnitude > 2 * kMaxAcMagnitude;
    anyAc |= block[i];
  }
  if (anyAc == 0 && outOfRange == 0) {
    return codeDcOnlyBlockFast(block[0], predictor, selector, codes, coder);
  }
  // Zig-zag order and the set of non-zero AC positions.
  int32_t zigZag[64];
  uint64_t nonZero = 0;
  if (outOfRange == 0) {
    for (int k = 1; k < 64; ++k) {
      const int32_t value = block[s_aiZigZagSequence[k]];
      zigZag[k] = value;
      nonZero |= static_cast<uint64_t>(value != 0) << k;
    }
  }
  const int32_t difference = block[0] - *predictor;
  outOfRange |= static_cast<uint32_t>(difference) + kMaxDcMagnitude > 2 * kMaxDcMagnitude;
  if (outOfRange != 0 || !hasRoom(coder, kBlockRoom) || !codes.usable) {
    return codeBlock(block, s_aiZigZagSequence, predictor, selector, coder);
  }

  *predictor = block[0];
  BitSink sink = openSink(coder);
  const SplitValue dc = split(difference);
  putSymbol(sink, codes.dc[dc.category], dc);
  int last = 0;
  while (nonZero != 0) {
    const int k = std::countr_zero(nonZero);
    nonZero &= nonZero - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) putCode(sink, codes.ac[kZrl]);
    const SplitValue ac = splitNonZero(zigZag[k]);
    putSymbol(sink, codes.ac[run * 16 + ac.category], ac);
    last = k;
  }
  if (last != 63) putCode(sink, codes.ac[kEob]);
  closeSink(sink, coder);
  return 0;
}

int32_t codeDcOnlyBlockFast(int32_t dc, int32_t* predictor, uint8_t selector,
                            const BlockSymbolCodes& codes, HuffmanCoder* coder) {
  const int32_t difference = dc - *predictor;
  if (static_cast<uint32_t>(difference) + kMaxDcMagnitude > 2 * kMaxDcMagnitude ||
      !hasRoom(coder, kBlockRoom) || !codes.usable) {
    CoefficientBlock block = {};
    block[0] = dc;
    return codeBlock(block, s_aiZigZagSequence, predictor, selector, coder);
  }
  *predictor = dc;
  BitSink sink = openSink(coder);
  const SplitValue value = split(difference);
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
    if (unit->chunkCount == 0 || unit->chunks[unit->chunkCount - 1].length + length > 32) {
      unit->chunks[unit->chunkCount++] = {0, 0};
    }
    RepeatedUnit::Chunk& chunk = unit->chunks[unit->chunkCount - 1];
    chunk.bits = static_cast<uint32_t>((uint64_t{chunk.bits} << length) | code);
    chunk.length += length;
    unit->bitLength += length;
  }
}

int32_t codeRepeatedUnitsFast(const RepeatedUnit& unit, int32_t repeats, HuffmanCoder* coder) {
  if (repeats <= 0 || coder->outputPosition == nullptr) return 0;
  // Whole bytes a unit can add, stuffed zeros included, and the pending byte.
  const uint64_t unitRoom = 2 * ((unit.bitLength + 7) / 8 + 1);
  const uint64_t free =
      coder->capacity > coder->bytesWritten + 16 ? coder->capacity - coder->bytesWritten - 16 : 0;
  const auto fitting = static_cast<int32_t>(std::min<uint64_t>(repeats, free / unitRoom));
  if (fitting == 0) return 0;
  BitSink sink = openSink(coder);
  for (int32_t r = 0; r < fitting; ++r) {
    for (int c = 0; c < unit.chunkCount; ++c) {
      putBits(sink, unit.chunks[c].bits, static_cast<int>(unit.chunks[c].length));
    }
  }
  closeSink(sink, coder);
  return fitting;
}
