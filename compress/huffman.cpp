// SPDX-License-Identifier: Apache-2.0
#include "compress/huffman.h"

#include <array>
#include <cstring>

// Turns DC differences and AC coefficients into Huffman-coded bits and packs them into a caller's
// buffer, with restart and quantizer markers between them. A HuffmanCoder carries the state:
// setHuffman loads the tables and resets it, initialize builds the codes from those tables, and
// outputBuffer attaches memory; symbols come after that. Symbols and markers pass through
// outputBits, which gathers bits in the accumulator and hands whole bytes to storeByte, where
// capacity and stuffing are handled. finishEncoding pads the last partial byte and reports the
// size. Stuffing is off after setHuffman, so it has to be turned on before entropy-coded data is
// written.
const uint32_t huffmanLuminanceDCCodes[kHuffmanCodeLengths] = {0, 1, 5, 1, 1, 1, 1, 1,
                                                               1, 0, 0, 0, 0, 0, 0, 0};
// The counts above add up to 12, so just categories 0 to 11 receive codes; 12 to 15 fill the rest
// of the list.
const uint32_t huffmanLuminanceDCCategory[kHuffmanDcEntries] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                                8, 9, 10, 11, 12, 13, 14, 15};
const uint32_t huffmanChromDCCodes[kHuffmanCodeLengths] = {0, 3, 1, 1, 1, 1, 1, 1,
                                                           1, 1, 1, 0, 0, 0, 0, 0};
const uint32_t huffmanChromDCCategory[kHuffmanDcEntries] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                            8, 9, 10, 11, 12, 13, 14, 15};
// The counts add up to 162, the length of the symbol list below. A larger sum makes code
// generation fail with kCodecTooManyCodes.
const uint32_t huffmanLuminanceACCodes[kHuffmanCodeLengths] = {0, 2, 1, 3, 3, 2, 4, 3,
                                                               5, 5, 4, 4, 0, 0, 1, 0x7D};
const uint32_t huffmanLuminanceRSValues[kHuffmanAcEntries] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
const uint32_t huffmanChromACCodes[kHuffmanCodeLengths] = {0, 2, 1, 2, 4, 4, 3, 4,
                                                           7, 5, 4, 4, 0, 1, 2, 0x77};
const uint32_t huffmanChromRSValues[kHuffmanAcEntries] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

namespace {

// Magnitude category of every value 0..2047, made once by the rule of the category table: with c
// starting at 0, c grows by 1 whenever 2^c <= v.
constexpr std::array<uint8_t, 2048> kCategoryTable = [] {
  std::array<uint8_t, 2048> table{};
  uint32_t category = 0;
  for (uint32_t v = 0; v < 2048; ++v) {
    // One step per value is enough because v grows by 1 and so passes at most one power of two. At
    // v = 4 the category is 2 and 4 <= 4 raises it to 3, where it stays through 7; 1024 to 2047
    // get 11.
    if ((1u << category) <= v) ++category;
    table[v] = static_cast<uint8_t>(category);
  }
  return table;
}();

// Copies one class's four constant tables into a table set.
void loadTableSet(const uint32_t* dcCounts, const uint32_t* dcValues, const uint32_t* acCounts,
                  const uint32_t* acValues, HuffmanTableSet* set) {
  // The sizes come from the destination arrays, since the sources are plain pointers here. Each
  // source must therefore be as long as its member.
  std::memcpy(set->dcCodeCounts, dcCounts, sizeof set->dcCodeCounts);
  std::memcpy(set->dcValues, dcValues, sizeof set->dcValues);
  std::memcpy(set->acCodeCounts, acCounts, sizeof set->acCodeCounts);
  std::memcpy(set->acValues, acValues, sizeof set->acValues);
}

// Stores one byte, followed by a stuffed zero when stuffing is on and the byte is 0xFF.
int32_t storeByte(uint8_t byte, HuffmanCoder* coder) {
  // Tested before the store, so a coder with no buffer yet, whose capacity is 0, reports full
  // instead of writing through its null position.
  if (coder->bytesWritten >= coder->capacity) return kCoderOutputFull;
  *coder->outputPosition++ = byte;
  ++coder->bytesWritten;
  // In JPEG data 0xFF introduces a marker; the zero after it tells a decoder that the byte is
  // data. If just one byte is left, the 0xFF is stored and counted before the full status is
  // returned.
  if (coder->byteStuffing && byte == 0xFF) {
    if (coder->bytesWritten >= coder->capacity) return kCoderOutputFull;
    *coder->outputPosition++ = 0x00;
    ++coder->bytesWritten;
  }
  return 0;
}

// Drops the pending bits once the buffer is full: the data past that point is lost anyway, and
// an empty accumulator keeps later writes within 32 bits.
int32_t outputFull(HuffmanCoder* coder) {
  coder->bitAccumulator = 0;
  coder->bitCount = 0;
  return kCoderOutputFull;
}

const HuffmanCodec& selectCodec(uint8_t selector, const HuffmanCoder* coder) {
  return selector == kLuminance ? coder->luminanceCodec : coder->chrominanceCodec;
}

// Magnitude and extra bits of a coefficient or difference; false above 2047.
bool splitValue(int32_t value, uint32_t* magnitude, uint32_t* extraBits) {
  // The limit keeps the magnitude inside categoryTable. A negative value uses value - 1 as its
  // extra bits, of which the caller writes the low `category` bits: 5 gives 101, while -5 gives
  // -6, whose low three bits are 010.
  if (value < -2047 || value > 2047) return false;
  *magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  *extraBits = static_cast<uint32_t>(value < 0 ? value - 1 : value);
  return true;
}

// Writes the AC code of symbol rs.
int32_t writeAcCode(int32_t rs, uint8_t selector, HuffmanCoder* coder) {
  uint32_t code = 0;
  uint32_t length = 0;
  const int32_t status = codecACCode(rs, &code, &length, &selectCodec(selector, coder));
  if (status != 0) return status;
  return outputBits(code, static_cast<int32_t>(length), coder);
}

// Writes a two-byte marker on a byte boundary with stuffing suspended.
int32_t writeMarker(uint32_t marker, HuffmanCoder* coder) {
  // Flushing comes first, with stuffing still as set, so a padded byte of 0xFF keeps its zero,
  // while the marker's own 0xFF must not get one. The flush status needs no test: a full buffer
  // stays full, and outputBits then reports it.
  flushOutput(coder);
  const uint8_t stuffing = clearByteStuffing(coder);
  const int32_t status = outputBits(marker, 16, coder);
  coder->byteStuffing = stuffing;
  return status;
}

}  // namespace

void setHuffman(HuffmanCoder* coder) {
  std::memcpy(coder->categoryTable, kCategoryTable.data(), sizeof coder->categoryTable);
  loadTableSet(huffmanLuminanceDCCodes, huffmanLuminanceDCCategory, huffmanLuminanceACCodes,
               huffmanLuminanceRSValues, &coder->luminanceTables);
  loadTableSet(huffmanChromDCCodes, huffmanChromDCCategory, huffmanChromACCodes,
               huffmanChromRSValues, &coder->chrominanceTables);
  // The generated codes are not touched here, so initialize has to follow before a symbol is
  // coded.
  coder->outputPosition = nullptr;
  coder->capacity = 0;
  coder->bytesWritten = 0;
  coder->byteStuffing = 0;
  coder->bitAccumulator = 0;
  coder->bitCount = 0;
  coder->restartIndex = 0;
}

void setRestartIndex(int32_t index, HuffmanCoder* coder) {
  // The remainder of a negative number is negative or zero in C++, hence the second step: -3 gives
  // -3, then 5.
  coder->restartIndex = ((index % 8) + 8) % 8;
}

int32_t initialize(HuffmanCoder* coder) {
  const HuffmanTableSet& lum = coder->luminanceTables;
  const int32_t status = codecInitialize(lum.dcCodeCounts, lum.dcValues, lum.acCodeCounts,
                                         lum.acValues, &coder->luminanceCodec);
  // After a luminance error the chrominance codes are not built.
  if (status != 0) return status;
  const HuffmanTableSet& chrom = coder->chrominanceTables;
  return codecInitialize(chrom.dcCodeCounts, chrom.dcValues, chrom.acCodeCounts, chrom.acValues,
                         &coder->chrominanceCodec);
}

int32_t outputBuffer(uint8_t* buffer, uint32_t capacity, HuffmanCoder* coder) {
  if (buffer == nullptr) return kCoderMissingArgument;
  // The coder keeps just this pointer, so the buffer must stay valid while bits are written. Bits
  // still pending from earlier output would become the first bits here; flush beforehand if they
  // belong to the old buffer.
  coder->outputPosition = buffer;
  coder->capacity = capacity;
  coder->bytesWritten = 0;
  return 0;
}

uint8_t setByteStuffing(HuffmanCoder* coder) {
  const uint8_t previous = coder->byteStuffing;
  coder->byteStuffing = 1;
  return previous;
}

uint8_t clearByteStuffing(HuffmanCoder* coder) {
  const uint8_t previous = coder->byteStuffing;
  coder->byteStuffing = 0;
  return previous;
}

int32_t outputBits(uint32_t code, int32_t length, HuffmanCoder* coder) {
  if (length < 0 || length > 16) return kCoderBadBitLength;
  // With nothing pending, a zero length would lead to a shift by 32 below, which is undefined.
  // Category 0 symbols rely on this return, as they have no extra bits.
  if (length == 0) return 0;
  coder->bitCount += length;
  // Pending bits sit at the top of the accumulator. At most 7 remain between calls, so 16 more
  // always fit. With 101 pending, adding the seven bits 1100110 makes bitCount 10 and the shift
  // 22; the loop stores 0xB9 and leaves 10 pending.
  coder->bitAccumulator |= (code & ((1u << length) - 1)) << (32 - coder->bitCount);
  while (coder->bitCount >= 8) {
    if (storeByte(static_cast<uint8_t>(coder->bitAccumulator >> 24), coder) != 0) {
      return outputFull(coder);
    }
    coder->bitAccumulator <<= 8;
    coder->bitCount -= 8;
  }
  return 0;
}

int32_t flushOutput(HuffmanCoder* coder) {
  if (coder->bitCount == 0) return 0;
  // Sets the bits below the pending ones: a pending 10 becomes 10111111, or 0xBF.
  coder->bitAccumulator |= (1u << (32 - coder->bitCount)) - 1;
  const int32_t status = storeByte(static_cast<uint8_t>(coder->bitAccumulator >> 24), coder);
  coder->bitAccumulator = 0;
  coder->bitCount = 0;
  return status;
}

int32_t dcSymbol(int32_t difference, uint8_t selector, HuffmanCoder* coder) {
  uint32_t magnitude = 0;
  uint32_t extraBits = 0;
  if (!splitValue(difference, &magnitude, &extraBits)) return kCoderMagnitudeTooLarge;
  // For a luminance difference of -5 the category is 3, its code is 100 and the extra bits are
  // 010, so 100010 is written. A difference of 0 writes just the code 00.
  const uint32_t category = coder->categoryTable[magnitude];
  uint32_t code = 0;
  uint32_t length = 0;
  const int32_t status = codecDCCode(category, &code, &length, &selectCodec(selector, coder));
  if (status != 0) return status;
  const int32_t written = outputBits(code, static_cast<int32_t>(length), coder);
  if (written != 0) return written;
  return outputBits(extraBits, static_cast<int32_t>(category), coder);
}

int32_t acSymbol(int32_t run, int32_t value, uint8_t selector, HuffmanCoder* coder) {
  uint32_t magnitude = 0;
  uint32_t extraBits = 0;
  if (!splitValue(value, &magnitude, &extraBits)) return kCoderMagnitudeTooLarge;
  const uint32_t category = coder->categoryTable[magnitude];
  // A zero value or a run outside 0..15 would alias EOB, ZRL or another run.
  if (value == 0 || run < 0 || run > 15) return kCodecBadSymbol;
  // The run fills the high four bits and the category the low four: run 2 with value -5 gives
  // 0x23. Magnitudes from 1024 up have category 11, which has no AC entry, so they fail with
  // kCodecBadSymbol before a bit is written.
  const int32_t status = writeAcCode(run * 16 + static_cast<int32_t>(category), selector, coder);
  if (status != 0) return status;
  return outputBits(extraBits, static_cast<int32_t>(category), coder);
}

int32_t zrlSymbol(uint8_t selector, HuffmanCoder* coder) {
  // Run 15 with size 0, so no extra bits follow. acSymbol takes runs up to 15; a run of 20 is
  // coded as this symbol and then run 4.
  return writeAcCode(0xF0, selector, coder);
}

int32_t eobSymbol(uint8_t selector, HuffmanCoder* coder) {
  return writeAcCode(0x00, selector, coder);
}

int32_t restartMarker(HuffmanCoder* coder) {
  const int32_t n = coder->restartIndex & 7;
  // The index advances even if the write below fails.
  coder->restartIndex = n == 7 ? 0 : n + 1;
  return writeMarker(0xFFD0u + static_cast<uint32_t>(n), coder);
}

int32_t quantizationTableMarker(uint8_t quantizer, HuffmanCoder* coder) {
  return writeMarker(quantizer != 0 ? 0xFF2Bu : 0xFF2Cu, coder);
}

int32_t finishEncoding(uint32_t* length, HuffmanCoder* coder) {
  if (length == nullptr) return kCoderMissingArgument;
  // The length is set even when this flush fails, and then counts the bytes that fitted. The
  // buffer stays attached and its count goes on until outputBuffer is called again.
  const int32_t status = flushOutput(coder);
  *length = coder->bytesWritten;
  return status;
}
