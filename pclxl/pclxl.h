// SPDX-License-Identifier: Apache-2.0
// Writers of PCL XL elements (binary little-endian binding). Each call builds one element and
// hands its bytes to the caller's write function; nothing is buffered or kept.
#pragma once

#include <cstdint>

// Where the elements go; the writers ignore its result. A null WriteFn writes nothing.
using WriteFn = int64_t (*)(const uint8_t* bytes, uint32_t count);

// PCL XL data type tags.
enum : uint8_t {
  XL_TAG_UBYTE = 0xC0,
  XL_TAG_UINT16 = 0xC1,
  XL_TAG_UBYTE_ARRAY = 0xC8,
  XL_TAG_UINT16_XY = 0xD1,
  XL_TAG_SINT16_XY = 0xD3,
  XL_TAG_REAL32_XY = 0xD5,
  XL_TAG_ATTR_UBYTE = 0xF8,
  XL_TAG_DATA_LENGTH = 0xFA,
};

// Attribute identifiers the filter sends (standard names; 0xEA..0xFA are the printer's own).
enum : uint8_t {
  XL_ATTR_COLOR_SPACE = 0x03,
  XL_ATTR_MEDIA_SIZE = 0x25,
  XL_ATTR_MEDIA_SOURCE = 0x26,
  XL_ATTR_MEDIA_TYPE = 0x27,
  XL_ATTR_ORIENTATION = 0x28,
  XL_ATTR_PAGE_ORIGIN = 0x2A,
  XL_ATTR_PAGE_SCALE = 0x2B,
  XL_ATTR_ROP3 = 0x2C,
  XL_ATTR_CUSTOM_MEDIA_SIZE = 0x2F,
  XL_ATTR_CUSTOM_MEDIA_SIZE_UNITS = 0x30,
  XL_ATTR_PAGE_COPIES = 0x31,
  XL_ATTR_POINT = 0x4C,
  XL_ATTR_COLOR_DEPTH = 0x62,
  XL_ATTR_BLOCK_HEIGHT = 0x63,
  XL_ATTR_COLOR_MAPPING = 0x64,
  XL_ATTR_COMPRESS_MODE = 0x65,
  XL_ATTR_DESTINATION_SIZE = 0x67,
  XL_ATTR_SOURCE_HEIGHT = 0x6B,
  XL_ATTR_SOURCE_WIDTH = 0x6C,
  XL_ATTR_START_LINE = 0x6D,
  XL_ATTR_COMMENT_DATA = 0x81,
  XL_ATTR_DATA_ORG = 0x82,
  XL_ATTR_MEASURE = 0x86,
  XL_ATTR_SOURCE_TYPE = 0x88,
  XL_ATTR_UNITS_PER_MEASURE = 0x89,
  XL_ATTR_ERROR_REPORT = 0x8F,
  XL_ATTR_HALFTONE = 0xEA,
  XL_ATTR_THRESHOLD = 0xEB,
  XL_ATTR_COPIES = 0xEC,
  XL_ATTR_BORDER = 0xED,
  XL_ATTR_IS_COLOR = 0xEE,
  XL_ATTR_VENDOR_EF = 0xEF,
  XL_ATTR_IMAGE_F6 = 0xF6,
  XL_ATTR_IMAGE_RESOLUTION = 0xF7,
  XL_ATTR_IMAGE_F8 = 0xF8,
  XL_ATTR_IMAGE_F9 = 0xF9,
  XL_ATTR_IMAGE_FA = 0xFA,
};

// Operator codes the filter sends.
enum : uint8_t {
  XL_OP_PAGE_PARAMS = 0x40,  // not assigned by the standard; closes the printer's page parameters
  XL_OP_BEGIN_SESSION = 0x41,
  XL_OP_END_SESSION = 0x42,
  XL_OP_BEGIN_PAGE = 0x43,
  XL_OP_END_PAGE = 0x44,
  XL_OP_COMMENT = 0x47,
  XL_OP_OPEN_DATA_SOURCE = 0x48,
  XL_OP_CLOSE_DATA_SOURCE = 0x49,
  XL_OP_SET_COLOR_SPACE = 0x6A,
  XL_OP_SET_CURSOR = 0x6B,
  XL_OP_SET_PAGE_ORIGIN = 0x75,
  XL_OP_SET_PAGE_SCALE = 0x77,
  XL_OP_SET_ROP = 0x7B,
  XL_OP_BEGIN_IMAGE = 0xB0,
  XL_OP_READ_IMAGE = 0xB1,
  XL_OP_END_IMAGE = 0xB2,
};

// An operator.
void outputOperator(WriteFn write, uint8_t op);
// ubyte value, then the attribute.
void outputXLAttrByte(WriteFn write, uint8_t attr, uint32_t value);
// uint16 value, then the attribute.
void outputXLAttrUInt16(WriteFn write, uint8_t attr, uint32_t value);
// uint16_xy value, then the attribute.
void outputXLAttrUInt16XY(WriteFn write, uint8_t attr, uint32_t x, uint32_t y);
// sint16_xy value, then the attribute.
void outputXLAttrSInt16XY(WriteFn write, uint8_t attr, int32_t x, int32_t y);
// real32_xy value from the host bytes of two floats (passed through swapFloat), then the attribute.
void outputXLAttrReal32XY(WriteFn write, uint8_t attr, const void* x, const void* y);
// ubyte_array of `count` elements (kept below 65536 by the callers), then the attribute.
void outputXLAttrByteArray(WriteFn write, uint8_t attr, const uint8_t* elements, uint32_t count);
// The dataLength prefix of `length` bytes of embedded data; the caller writes the data next.
void outputXLEmbedData(WriteFn write, uint32_t length);
