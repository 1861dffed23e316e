// SPDX-License-Identifier: Apache-2.0
#include "pclxl/pclxl.h"

#include <cstring>

namespace {

// Builds PCL XL elements byte by byte, low byte first, and passes them to the caller's write
// function. An attribute goes out as type tag, value, attribute tag and identifier; an operator is
// its single code. Byte arrays take several write calls, the other elements one. The caller sets
// the order and must send attributes before their operator.
uint8_t lo(uint32_t v) {
  return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(uint32_t v) {
  return static_cast<uint8_t>((v >> 8) & 0xFF);
}

}  // namespace

void outputOperator(WriteFn write, uint8_t op) {
  if (!write) return;
  write(&op, 1);
}

void outputXLAttrByte(WriteFn write, uint8_t attr, uint32_t value) {
  if (!write) return;
  const uint8_t bytes[] = {XL_TAG_UBYTE, lo(value), XL_TAG_ATTR_UBYTE, attr};
  write(bytes, sizeof bytes);
}

void outputXLAttrUInt16(WriteFn write, uint8_t attr, uint32_t value) {
  if (!write) return;
  const uint8_t bytes[] = {XL_TAG_UINT16, lo(value), hi(value), XL_TAG_ATTR_UBYTE, attr};
  write(bytes, sizeof bytes);
}

void outputXLAttrUInt16XY(WriteFn write, uint8_t attr, uint32_t x, uint32_t y) {
  if (!write) return;
  const uint8_t bytes[] = {XL_TAG_UINT16_XY, lo(x), hi(x), lo(y), hi(y), XL_TAG_ATTR_UBYTE, attr};
  write(bytes, sizeof bytes);
}

void outputXLAttrSInt16XY(WriteFn write, uint8_t attr, int32_t x, int32_t y) {
  if (!write) return;
  // The cast keeps the two's complement bits, so -2 goes out as FE FF.
  const auto ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  const uint8_t bytes[] = {XL_TAG_SINT16_XY,  lo(ux), hi(ux), lo(uy), hi(uy),
                           XL_TAG_ATTR_UBYTE, attr};
  write(bytes, sizeof bytes);
}

void outputXLAttrReal32XY(WriteFn write, uint8_t attr, const void* x, const void* y) {
  if (!write) return;
  uint8_t bytes[11];
  bytes[0] = XL_TAG_REAL32_XY;
  // The bytes are copied as they lie in memory, so both floats must already be in stream order.
  std::memcpy(bytes + 1, x, 4);
  std::memcpy(bytes + 5, y, 4);
  bytes[9] = XL_TAG_ATTR_UBYTE;
  bytes[10] = attr;
  write(bytes, sizeof bytes);
}

void outputXLAttrByteArray(WriteFn write, uint8_t attr, const uint8_t* elements, uint32_t count) {
  if (!write) return;
  // Header and loop share this 16-bit count, so the length sent matches the elements written; 300
  // goes out as C1 2C 01.
  const uint32_t n = count & 0xFFFF;
  if (n <= 255) {
    const uint8_t header[] = {XL_TAG_UBYTE_ARRAY, XL_TAG_UBYTE, lo(n)};
    write(header, sizeof header);
  } else {
    const uint8_t header[] = {XL_TAG_UBYTE_ARRAY, XL_TAG_UINT16, lo(n), hi(n)};
    write(header, sizeof header);
  }
  for (uint32_t i = 0; i < n; i++) write(elements + i, 1);
  const uint8_t trailer[] = {XL_TAG_ATTR_UBYTE, attr};
  write(trailer, sizeof trailer);
}

void outputXLEmbedData(WriteFn write, uint32_t length) {
  if (!write) return;
  // The length takes four bytes: 0x12345 goes out as 45 23 01 00.
  const uint8_t bytes[] = {XL_TAG_DATA_LENGTH, lo(length), hi(length), lo(length >> 16),
                           hi(length >> 16)};
  write(bytes, sizeof bytes);
}
