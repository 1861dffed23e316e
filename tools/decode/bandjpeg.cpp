#include "tools/decode/bandjpeg.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#include "compress/huffman.h"

namespace {

// One Huffman table of the coder, as a DHT segment carries it: class and id, code counts, symbols.
struct CoderTable {
  uint8_t classAndId;
  const uint32_t* counts;  // 16 code counts
  const uint32_t* symbols;
};

// The coder's own tables (T.81 Annex K), so that the decoder is told exactly what the data uses.
const CoderTable kCoderTables[] = {
    {0x00, huffmanLuminanceDCCodes, huffmanLuminanceDCCategory},
    {0x10, huffmanLuminanceACCodes, huffmanLuminanceRSValues},
    {0x01, huffmanChromDCCodes, huffmanChromDCCategory},
    {0x11, huffmanChromACCodes, huffmanChromRSValues},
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

  for (const CoderTable& table : kCoderTables) {
    size_t symbols = 0;
    for (int length = 0; length < kHuffmanCodeLengths; length++) symbols += table.counts[length];
    beginSegment(&out, 0xC4, 17 + symbols);
    out.push_back(table.classAndId);
    for (int length = 0; length < kHuffmanCodeLengths; length++)
      out.push_back(static_cast<uint8_t>(table.counts[length]));
    for (size_t i = 0; i < symbols; i++) out.push_back(static_cast<uint8_t>(table.symbols[i]));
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
