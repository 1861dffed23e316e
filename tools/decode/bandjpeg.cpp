// SPDX-License-Identifier: Apache-2.0
#include "tools/decode/bandjpeg.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <iterator>

namespace {

// One Huffman table as a DHT segment carries it: class and id, the counts of codes of each length
// from 1 to 16, and the symbols in code order.
struct HuffmanTable {
  uint8_t classAndId;
  uint8_t counts[16];
  std::vector<uint8_t> symbols;
};

// The standard tables of T.81 Annex K (K.3 to K.6), which the band data are coded with. They are
// written out here rather than taken from the coder, so that a fault in the coder's own tables
// shows as data that do not decode.
const HuffmanTable kStandardTables[] = {
    {0x00,
     {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {0x10,
     {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
     {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
      0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
      0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
      0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
      0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
      0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
      0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
      0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
      0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
      0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
      0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}},
    {0x01,
     {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {0x11,
     {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
     {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
      0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
      0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
      0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
      0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
      0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
      0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
      0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
      0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
      0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
      0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}},
};

void put16(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

// Starts a marker segment; `payload` is its length without the length field.
void beginSegment(std::vector<uint8_t>* out, uint8_t marker, size_t payload) {
  out->push_back(0xFF);
  out->push_back(marker);
  put16(out, static_cast<uint32_t>(payload + 2));
}

// The entropy-coded data without quantizer markers and without the closing restart marker.
void appendScanData(std::vector<uint8_t>* out, const uint8_t* coded, size_t length) {
  const size_t start = out->size();
  for (size_t i = 0; i < length; ++i) {
    // Data 0xFF bytes are always followed by a stuffed 0x00, so FF 2B / FF 2C are markers.
    if (coded[i] == 0xFF && i + 1 < length && (coded[i + 1] == 0x2B || coded[i + 1] == 0x2C)) {
      ++i;
      continue;
    }
    out->push_back(coded[i]);
  }
  const size_t size = out->size() - start;
  if (size >= 2 && (*out)[out->size() - 2] == 0xFF && ((*out)[out->size() - 1] & 0xF8) == 0xD0) {
    out->resize(out->size() - 2);
  }
}

// libjpeg error manager that returns to the caller instead of exiting the process.
struct JumpingErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jumpOnError(j_common_ptr info) {
  auto* manager = reinterpret_cast<JumpingErrorManager*>(info->err);
  info->err->format_message(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Corrupt-data warnings (level -1) count as errors: libjpeg would otherwise fill in grey.
void jumpOnWarning(j_common_ptr info, int level) {
  if (level < 0) jumpOnError(info);
}

// Decodes a complete JPEG file into `pixels`; false with the libjpeg message in `message`.
bool decodeJpeg(const std::vector<uint8_t>& file, uint32_t width, uint32_t rows, bool color,
                std::vector<uint8_t>* pixels, char* message) {
  jpeg_decompress_struct info;
  JumpingErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jumpOnError;
  errors.base.emit_message = jumpOnWarning;
  errors.message[0] = '\0';
  if (setjmp(errors.jump) != 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.message);
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<unsigned char*>(file.data()),
               static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
  info.dct_method = JDCT_ISLOW;
  // Chroma pairs are averaged by the coder, so they are replicated back, not interpolated.
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  const uint32_t channels = color ? 3 : 1;
  if (info.output_width != width || info.output_height != rows ||
      static_cast<uint32_t>(info.output_components) != channels) {
    std::snprintf(message, JMSG_LENGTH_MAX, "decoded geometry differs from the image");
    jpeg_destroy_decompress(&info);
    return false;
  }
  pixels->resize(static_cast<size_t>(width) * rows * channels);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels->data() + static_cast<size_t>(info.output_scanline) * width * channels;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

std::vector<uint8_t> wrapImageAsJpeg(const uint8_t* coded, size_t length, uint32_t width,
                                     uint32_t rows, bool color) {
  std::vector<uint8_t> out;
  if (coded == nullptr && length != 0) return out;
  if (width == 0 || rows == 0 || width > 0xFFFF || rows > 0xFFFF) return out;
  out = {0xFF, 0xD8};

  beginSegment(&out, 0xDB, 65);
  out.push_back(0x00);
  out.insert(out.end(), 64, 1);

  const uint8_t components = color ? 3 : 1;
  beginSegment(&out, 0xC0, 6 + 3 * components);
  out.push_back(8);
  put16(&out, rows);
  put16(&out, width);
  out.push_back(components);
  if (color) {
    out.insert(out.end(), {1, 0x21, 0, 2, 0x11, 0, 3, 0x11, 0});
  } else {
    out.insert(out.end(), {1, 0x11, 0});
  }

  for (const HuffmanTable& table : kStandardTables) {
    beginSegment(&out, 0xC4, 17 + table.symbols.size());
    out.push_back(table.classAndId);
    out.insert(out.end(), std::begin(table.counts), std::end(table.counts));
    out.insert(out.end(), table.symbols.begin(), table.symbols.end());
  }

  beginSegment(&out, 0xDD, 2);
  put16(&out, color ? width / 16 : width / 8);

  beginSegment(&out, 0xDA, 4 + 2 * components);
  out.push_back(components);
  if (color) {
    out.insert(out.end(), {1, 0x00, 2, 0x11, 3, 0x11});
  } else {
    out.insert(out.end(), {1, 0x00});
  }
  out.insert(out.end(), {0, 63, 0});

  appendScanData(&out, coded, length);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

bool decodeImageData(const uint8_t* coded, size_t length, uint32_t width, uint32_t rows, bool color,
                     std::vector<uint8_t>* pixels, std::string* error) {
  const std::vector<uint8_t> file = wrapImageAsJpeg(coded, length, width, rows, color);
  if (file.empty()) {
    *error = "image geometry cannot be described in a JPEG file";
    return false;
  }
  char message[JMSG_LENGTH_MAX];
  if (!decodeJpeg(file, width, rows, color, pixels, message)) {
    *error = message;
    return false;
  }
  return true;
}
