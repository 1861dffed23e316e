// SPDX-License-Identifier: Apache-2.0
// The bit writer of the fast block coder and its loop over a block's symbols, included as text
// into a namespace by each file that builds a form of it: compress/blockcoder.cpp for the plain
// form, compress/blockcoder-vector.cpp once for every vector unit (so that each form is compiled
// with the instructions of its unit). The includer includes compress/blockcoder.h at file scope and
// declares beforehand
//   void symbolsOfBlock(const CoefficientBlock block, BlockSymbols* symbols);
//   int joinedSymbols(const BlockSymbols& symbols, const BlockSymbolCodes& codes,
//                     uint64_t* pieces);
// where joinedSymbols gives the bits of the AC symbols in order, joined into pieces of at most
// 58 bits (pieces[i] = bits << 6 | their number, at most 32 pieces), and returns how many pieces
// it stored, or -1 where a form does not join them or a ZRL is needed (the symbols are then
// written one by one). No include guard, on purpose.

// Room a block needs at most: 7 pending bits, a DC code with its extra bits (at most 27 bits)
// and 63 AC symbols of at most 26 bits make 209 bytes, which stuffing can double, and the eight
// bytes closeSink stores at once.
constexpr uint32_t kBlockRoom = 512;

// Largest AC magnitude with a code (category 10) and largest DC difference magnitude.
constexpr uint32_t kMaxAcMagnitude = 1023;
constexpr uint32_t kMaxDcMagnitude = 2047;

constexpr uint8_t kEob = 0x00;
constexpr uint8_t kZrl = 0xF0;

// Pending bits of the fast form, right-aligned in a 64-bit buffer with `free` bits of room (1 to
// 64), written to `out` eight bytes at a time without capacity checks: the caller made sure the
// block fits. Bits above the pending ones may hold leftovers; they are shifted out unread.
struct BitSink {
  uint64_t bits;
  int free;
  uint8_t* out;
  bool stuffing;
};

// True when one of the eight bytes of `word` is 0xFF.
inline bool hasFFByte(uint64_t word) {
  const uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
}

// Stores one data byte and, when stuffing is on and the byte is 0xFF, a zero after it.
[[gnu::always_inline]] inline void emitByte(BitSink& sink, uint8_t byte) {
  *sink.out++ = byte;
  if (sink.stuffing && byte == 0xFF) *sink.out++ = 0x00;
}

// Stores 64 bits, first bit first.
[[gnu::always_inline]] inline void emitWord(BitSink& sink, uint64_t word) {
  if (sink.stuffing && hasFFByte(word)) [[unlikely]] {
    for (int shift = 56; shift >= 0; shift -= 8)
      emitByte(sink, static_cast<uint8_t>(word >> shift));
    return;
  }
  const uint64_t bigEndian = __builtin_bswap64(word);
  std::memcpy(sink.out, &bigEndian, 8);
  sink.out += 8;
}

// Appends the `length` (1 to 63) low bits of `value`, which has no bits above them.
[[gnu::always_inline]] inline void putBits(BitSink& sink, uint64_t value, int length) {
  if (length < sink.free) {
    sink.bits = (sink.bits << length) | value;
    sink.free -= length;
    return;
  }
  // The buffer fills up: its last `free` bits are the top of `value`, the rest stays pending.
  const int rest = length - sink.free;
  emitWord(sink, sink.bits << sink.free | value >> rest);
  sink.bits = value;
  sink.free = 64 - rest;
}

// Magnitude category of a value and its extra bits (the one's complement for negatives).
struct SplitValue {
  int category;
  uint32_t extraBits;
};

[[gnu::always_inline]] inline SplitValue splitValue(int32_t value) {
  const int32_t sign = value >> 31;
  const int category = std::bit_width(static_cast<uint32_t>((value ^ sign) - sign));
  return {category, static_cast<uint32_t>(value + sign) & ((1u << category) - 1)};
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
inline BitSink openSink(const HuffmanCoder* coder) {
  // In 64 bits, the shift by 32 of an empty accumulator is defined and gives 0, without a branch.
  const uint64_t pending = uint64_t{coder->bitAccumulator} >> (32 - coder->bitCount);
  return BitSink{pending, 64 - coder->bitCount, coder->outputPosition, coder->byteStuffing != 0};
}

// Stores every whole byte, as the coder does after each write, and hands the rest back. Where
// no byte needs stuffing, the whole bytes go in one store of eight bytes that keeps the bytes
// beyond them as they were (the caller made sure eight bytes fit).
inline void closeSink(BitSink& sink, HuffmanCoder* coder) {
  int count = 64 - sink.free;
  if (count >= 8) {
    // The whole bytes at the top; below them the partial byte's bits and zeros, neither of
    // which can be 0xFF.
    const uint64_t word = sink.bits << sink.free;
    if (sink.stuffing && hasFFByte(word)) [[unlikely]] {
      for (; count >= 8; count -= 8) emitByte(sink, static_cast<uint8_t>(sink.bits >> (count - 8)));
    } else {
      const int whole = count / 8;
      const uint64_t beyond = ~uint64_t{0} >> (8 * whole);
      uint64_t stored;
      std::memcpy(&stored, sink.out, 8);
      const uint64_t merged = (word & ~beyond) | (__builtin_bswap64(stored) & beyond);
      const uint64_t bigEndian = __builtin_bswap64(merged);
      std::memcpy(sink.out, &bigEndian, 8);
      sink.out += whole;
      count -= 8 * whole;
    }
  }
  coder->bytesWritten += static_cast<uint32_t>(sink.out - coder->outputPosition);
  coder->outputPosition = sink.out;
  coder->bitCount = count;
  coder->bitAccumulator =
      static_cast<uint32_t>((sink.bits & ((uint64_t{1} << count) - 1)) << (32 - count));
}

// True when `bytes` more fit into the attached buffer.
inline bool hasRoom(const HuffmanCoder* coder, uint64_t bytes) {
  return coder->outputPosition != nullptr &&
         static_cast<uint64_t>(coder->bytesWritten) + bytes <= coder->capacity;
}

// Codes a block in natural order exactly as codeBlock does; see codeBlockFast.
inline int32_t codeBlockWithSymbols(const CoefficientBlock block, int32_t* predictor,
                                    uint8_t selector, const BlockSymbolCodes& codes,
                                    HuffmanCoder* coder) {
  BlockSymbols symbols;
  symbolsOfBlock(block, &symbols);
  if (symbols.nonZero == 0 && symbols.outOfRange == 0) {
    return codeDcOnlyBlockFast(block[0], predictor, selector, codes, coder);
  }
  const int32_t difference = block[0] - *predictor;
  const bool dcOutOfRange =
      static_cast<uint32_t>(difference) + kMaxDcMagnitude > 2 * kMaxDcMagnitude;
  if (symbols.outOfRange != 0 || dcOutOfRange || !hasRoom(coder, kBlockRoom) || !codes.usable) {
    return codeBlock(block, s_aiZigZagSequence, predictor, selector, coder);
  }

  *predictor = block[0];
  uint64_t pieces[32];
  const int pieceCount = joinedSymbols(symbols, codes, pieces);
  BitSink sink = openSink(coder);
  const SplitValue dc = splitValue(difference);
  putSymbol(sink, codes.dc[dc.category], dc);
  if (pieceCount >= 0) {
    for (int p = 0; p < pieceCount; ++p) {
      putBits(sink, pieces[p] >> 6, static_cast<int>(pieces[p] & 63));
    }
    if ((symbols.nonZero >> 63) == 0) putCode(sink, codes.ac[kEob]);
    closeSink(sink, coder);
    return 0;
  }
  uint64_t nonZero = symbols.nonZero;
  // 16 x (the previous non-zero position + 1); the DC is position 0.
  uint32_t after = 16;
  // The next symbol's 16 x run + size (each run of sixteen zeros beyond fifteen adds 256, a
  // ZRL), and its code with the extra bits.
  const auto next = [&](uint32_t& rs) {
    const uint32_t symbol = symbols.ac[std::countr_zero(nonZero)];
    nonZero &= nonZero - 1;
    rs = (symbol & 0xFFFF) - after;
    after = (symbol & 0xFFF0) + 16;
    return symbol >> 16;
  };
  const auto put = [&](uint32_t rs, uint32_t extra) {
    for (; rs >= 256; rs -= 256) putCode(sink, codes.ac[kZrl]);
    putBits(sink, codes.acWithExtraRoom[rs] | extra, codes.acLengthWithExtra[rs]);
  };
  // Two symbols at a time (at most 52 bits together) when neither needs a ZRL.
  while ((nonZero & (nonZero - 1)) != 0) {
    uint32_t firstRs;
    const uint32_t firstExtra = next(firstRs);
    uint32_t secondRs;
    const uint32_t secondExtra = next(secondRs);
    if ((firstRs | secondRs) >= 256) [[unlikely]] {
      put(firstRs, firstExtra);
      put(secondRs, secondExtra);
      continue;
    }
    const uint64_t first = codes.acWithExtraRoom[firstRs] | firstExtra;
    const uint32_t second = codes.acWithExtraRoom[secondRs] | secondExtra;
    const int secondLength = codes.acLengthWithExtra[secondRs];
    putBits(sink, first << secondLength | second, codes.acLengthWithExtra[firstRs] + secondLength);
  }
  if (nonZero != 0) {
    uint32_t rs;
    const uint32_t extra = next(rs);
    put(rs, extra);
  }
  if (after != 16 * 64) putCode(sink, codes.ac[kEob]);
  closeSink(sink, coder);
  return 0;
}
