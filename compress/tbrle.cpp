// SPDX-License-Identifier: Apache-2.0
#include "compress/tbrle.h"

#include <cstring>

namespace {

constexpr int kNoClass = 0;
constexpr uint32_t kBlankPattern = 2;
constexpr size_t kMaxLiteral = 128;

// Pixel code of a non-zero type byte: 1, 2, 3 stay and 4 becomes 0 (its low two bits).
uint32_t pixelCode(uint8_t value) {
  return value & 3u;
}

// Output area, position and the open literal.
struct Writer {
  uint8_t* out;
  size_t capacity;
  size_t position;
  size_t literalHeader;
  size_t literalLength;
};

// Writes the header of the open literal, if any, and closes it.
void closeLiteral(Writer* w) {
  if (w->literalLength == 0) return;
  w->out[w->literalHeader] = static_cast<uint8_t>(w->literalLength - 1);
  w->literalLength = 0;
}

// Writes a run of `count` packed bytes of `pattern`; false when it does not fit.
bool writeRun(Writer* w, uint32_t pattern, uint64_t count) {
  const size_t written =
      encode_pattern(w->out + w->position, w->capacity - w->position, pattern, count);
  w->position += written;
  return written != 0;
}

// Appends one packed byte to the open literal, opening a new one when needed; false when full.
bool appendLiteral(Writer* w, uint8_t packed) {
  if (w->literalLength == kMaxLiteral) closeLiteral(w);
  if (w->literalLength == 0) {
    if (w->position >= w->capacity) return false;
    w->literalHeader = w->position++;
  }
  // A literal byte never takes the last free byte of the area.
  if (w->capacity - w->position < 2) return false;
  w->out[w->position++] = packed;
  ++w->literalLength;
  return true;
}

// Pattern code of a pending run: that of its class, or the blank fill when no class was seen.
uint32_t runPattern(int currentClass) {
  return currentClass == kNoClass ? kBlankPattern : static_cast<uint32_t>(currentClass - 1);
}

bool isZeroGroup(const uint8_t* group) {
  return group[0] == 0 && group[1] == 0 && group[2] == 0 && group[3] == 0;
}

// True when all `count` bytes equal the first: the first 64 bytes are compared with it, and
// every later byte with the byte 64 before it, which the library's memcmp does with the widest
// vector compares the machine has.
bool oneRepeatedByte(const uint8_t* bytes, size_t count) {
  constexpr size_t kHead = 64;
  const size_t head = count < kHead ? count : kHead;
  for (size_t i = 1; i < head; ++i) {
    if (bytes[i] != bytes[0]) return false;
  }
  return count <= kHead || std::memcmp(bytes, bytes + kHead, count - kHead) == 0;
}

}  // namespace

size_t encode_pattern(uint8_t* cursor, size_t room, uint32_t code, uint64_t count) {
  const uint8_t head = static_cast<uint8_t>(0x80 | (code & 3) << 5);
  // Units per scale, largest first; the bytes are counted before any is written.
  uint64_t units[4] = {count >> 9, (count >> 6) & 7, (count >> 3) & 7, count & 7};
  uint64_t needed = 0;
  for (const uint64_t n : units) needed += (n + 7) / 8;
  if (needed > room) return 0;
  size_t written = 0;
  for (int scale = 3; scale >= 0; --scale) {
    uint64_t n = units[3 - scale];
    while (n > 0) {
      const uint64_t k = (n - 1) % 8 + 1;
      cursor[written++] = static_cast<uint8_t>(head | scale << 3 | (k - 1));
      n -= k;
    }
  }
  return written;
}

uint64_t tbrle_encode(uint32_t outCapacity, uint8_t* out, uint32_t inSize, const uint8_t* in) {
  if (out == nullptr || inSize % 4 != 0 || inSize == 0 || in == nullptr ||
      !oneRepeatedByte(in, inSize)) {
    return tbrle_encode_reference(outCapacity, out, inSize, in);
  }
  // Zero bytes only: blank. Otherwise every group packs to the same repeatable byte, the whole
  // plane is one pending run and nothing is written before the end: the stream is that byte.
  if (outCapacity < 1) return 0;
  out[0] = in[0] == 0 ? 0x00 : byte_table[pixelCode(in[0]) + 1];
  return 1;
}

uint64_t tbrle_encode_reference(uint32_t outCapacity, uint8_t* out, uint32_t inSize,
                                const uint8_t* in) {
  if (out == nullptr || inSize % 4 != 0 || (in == nullptr && inSize != 0)) return 0;
  const uint32_t groups = inSize / 4;
  Writer w{out, outCapacity, 0, 0, 0};
  int currentClass = kNoClass;
  uint64_t pending = 0;

  uint32_t g = 0;
  for (; g + 1 < groups && isZeroGroup(in + 4 * g); ++g) ++pending;
  uint32_t first = 4 * g;
  while (first < inSize && in[first] == 0) ++first;
  if (first == inSize) {
    if (outCapacity < 1) return 0;
    out[0] = 0x00;
    return 1;
  }
  uint32_t lastCode = pixelCode(in[first]);

  for (; g < groups; ++g) {
    const uint8_t* group = in + 4 * g;
    if (g + 1 < groups && isZeroGroup(group)) {
      ++pending;
      continue;
    }
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i) {
      if (group[i] != 0) lastCode = pixelCode(group[i]);
      packed |= lastCode << (2 * i);
    }
    const int packedClass = compressable[packed];
    if (packedClass != kNoClass) {
      closeLiteral(&w);
      if (currentClass == kNoClass || packedClass == currentClass) {
        ++pending;
      } else {
        if (pending > 0 && !writeRun(&w, runPattern(currentClass), pending)) return 0;
        pending = 1;
      }
      currentClass = packedClass;
    } else {
      if (pending > 0) {
        closeLiteral(&w);
        if (!writeRun(&w, runPattern(currentClass), pending)) return 0;
        pending = 0;
      }
      if (!appendLiteral(&w, static_cast<uint8_t>(packed))) return 0;
    }
  }

  if (w.position == 0) {
    if (outCapacity < 1) return 0;
    out[0] = currentClass == kNoClass ? 0x00 : byte_table[currentClass];
    return 1;
  }
  closeLiteral(&w);
  if (pending > 0 && !writeRun(&w, runPattern(currentClass), pending)) return 0;
  return w.position;
}
