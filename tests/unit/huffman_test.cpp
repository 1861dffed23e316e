// SPDX-License-Identifier: Apache-2.0
// Entropy coder, bit writer, markers and the generated Annex K codes.
#include "compress/huffman.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compress/huffmancodec.h"

namespace {

// Checks the JPEG Huffman coder against code words written out as bit strings, then the bit writer
// beneath it. Each table row pairs a symbol with its expected word, and expectCodes compares the
// rows with the codes held in a CoderFixture's coder. The fixture sets the tables, the byte
// stuffing and a guarded buffer in that order; a test then sends symbols, raw bits or markers into
// the coder and reads the outcome back through stored, bits or guardIntact. These calls advance
// one shared coder state, so a test that needs a fresh start makes a new fixture.
struct AnnexKCode {
  // For DC this is the bit category of the value, 0 to 11. For AC the high four bits are the run
  // of zeros and the low four the category, so 0x31 is run 3 with a 1-bit value; 0x00 is end of
  // block and 0xF0 a run of sixteen zeros.
  int symbol;
  // Kept as text because leading zeros count: 00 and 0 are the same number but different codes,
  // and the string length is the expected code length.
  const char* bits;
};

// T.81 Tables K.3 to K.6 as code words.
// kLuminanceDc: symbol and code word.
const std::vector<AnnexKCode> kLuminanceDc = {
    {0x00, "00"},     {0x01, "010"},     {0x02, "011"},      {0x03, "100"},
    {0x04, "101"},    {0x05, "110"},     {0x06, "1110"},     {0x07, "11110"},
    {0x08, "111110"}, {0x09, "1111110"}, {0x0A, "11111110"}, {0x0B, "111111110"},
};

// kLuminanceAc: symbol and code word.
const std::vector<AnnexKCode> kLuminanceAc = {
    {0x00, "1010"},
    {0x01, "00"},
    {0x02, "01"},
    {0x03, "100"},
    {0x04, "1011"},
    {0x05, "11010"},
    {0x06, "1111000"},
    {0x07, "11111000"},
    {0x08, "1111110110"},
    {0x09, "1111111110000010"},
    {0x0A, "1111111110000011"},
    {0x11, "1100"},
    {0x12, "11011"},
    {0x13, "1111001"},
    {0x14, "111110110"},
    {0x15, "11111110110"},
    {0x16, "1111111110000100"},
    {0x17, "1111111110000101"},
    {0x18, "1111111110000110"},
    {0x19, "1111111110000111"},
    {0x1A, "1111111110001000"},
    {0x21, "11100"},
    {0x22, "11111001"},
    {0x23, "1111110111"},
    {0x24, "111111110100"},
    {0x25, "1111111110001001"},
    {0x26, "1111111110001010"},
    {0x27, "1111111110001011"},
    {0x28, "1111111110001100"},
    {0x29, "1111111110001101"},
    {0x2A, "1111111110001110"},
    {0x31, "111010"},
    {0x32, "111110111"},
    {0x33, "111111110101"},
    {0x34, "1111111110001111"},
    {0x35, "1111111110010000"},
    {0x36, "1111111110010001"},
    {0x37, "1111111110010010"},
    {0x38, "1111111110010011"},
    {0x39, "1111111110010100"},
    {0x3A, "1111111110010101"},
    {0x41, "111011"},
    {0x42, "1111111000"},
    {0x43, "1111111110010110"},
    {0x44, "1111111110010111"},
    {0x45, "1111111110011000"},
    {0x46, "1111111110011001"},
    {0x47, "1111111110011010"},
    {0x48, "1111111110011011"},
    {0x49, "1111111110011100"},
    {0x4A, "1111111110011101"},
    {0x51, "1111010"},
    {0x52, "11111110111"},
    {0x53, "1111111110011110"},
    {0x54, "1111111110011111"},
    {0x55, "1111111110100000"},
    {0x56, "1111111110100001"},
    {0x57, "1111111110100010"},
    {0x58, "1111111110100011"},
    {0x59, "1111111110100100"},
    {0x5A, "1111111110100101"},
    {0x61, "1111011"},
    {0x62, "111111110110"},
    {0x63, "1111111110100110"},
    {0x64, "1111111110100111"},
    {0x65, "1111111110101000"},
    {0x66, "1111111110101001"},
    {0x67, "1111111110101010"},
    {0x68, "1111111110101011"},
    {0x69, "1111111110101100"},
    {0x6A, "1111111110101101"},
    {0x71, "11111010"},
    {0x72, "111111110111"},
    {0x73, "1111111110101110"},
    {0x74, "1111111110101111"},
    {0x75, "1111111110110000"},
    {0x76, "1111111110110001"},
    {0x77, "1111111110110010"},
    {0x78, "1111111110110011"},
    {0x79, "1111111110110100"},
    {0x7A, "1111111110110101"},
    {0x81, "111111000"},
    {0x82, "111111111000000"},
    {0x83, "1111111110110110"},
    {0x84, "1111111110110111"},
    {0x85, "1111111110111000"},
    {0x86, "1111111110111001"},
    {0x87, "1111111110111010"},
    {0x88, "1111111110111011"},
    {0x89, "1111111110111100"},
    {0x8A, "1111111110111101"},
    {0x91, "111111001"},
    {0x92, "1111111110111110"},
    {0x93, "1111111110111111"},
    {0x94, "1111111111000000"},
    {0x95, "1111111111000001"},
    {0x96, "1111111111000010"},
    {0x97, "1111111111000011"},
    {0x98, "1111111111000100"},
    {0x99, "1111111111000101"},
    {0x9A, "1111111111000110"},
    {0xA1, "111111010"},
    {0xA2, "1111111111000111"},
    {0xA3, "1111111111001000"},
    {0xA4, "1111111111001001"},
    {0xA5, "1111111111001010"},
    {0xA6, "1111111111001011"},
    {0xA7, "1111111111001100"},
    {0xA8, "1111111111001101"},
    {0xA9, "1111111111001110"},
    {0xAA, "1111111111001111"},
    {0xB1, "1111111001"},
    {0xB2, "1111111111010000"},
    {0xB3, "1111111111010001"},
    {0xB4, "1111111111010010"},
    {0xB5, "1111111111010011"},
    {0xB6, "1111111111010100"},
    {0xB7, "1111111111010101"},
    {0xB8, "1111111111010110"},
    {0xB9, "1111111111010111"},
    {0xBA, "1111111111011000"},
    {0xC1, "1111111010"},
    {0xC2, "1111111111011001"},
    {0xC3, "1111111111011010"},
    {0xC4, "1111111111011011"},
    {0xC5, "1111111111011100"},
    {0xC6, "1111111111011101"},
    {0xC7, "1111111111011110"},
    {0xC8, "1111111111011111"},
    {0xC9, "1111111111100000"},
    {0xCA, "1111111111100001"},
    {0xD1, "11111111000"},
    {0xD2, "1111111111100010"},
    {0xD3, "1111111111100011"},
    {0xD4, "1111111111100100"},
    {0xD5, "1111111111100101"},
    {0xD6, "1111111111100110"},
    {0xD7, "1111111111100111"},
    {0xD8, "1111111111101000"},
    {0xD9, "1111111111101001"},
    {0xDA, "1111111111101010"},
    {0xE1, "1111111111101011"},
    {0xE2, "1111111111101100"},
    {0xE3, "1111111111101101"},
    {0xE4, "1111111111101110"},
    {0xE5, "1111111111101111"},
    {0xE6, "1111111111110000"},
    {0xE7, "1111111111110001"},
    {0xE8, "1111111111110010"},
    {0xE9, "1111111111110011"},
    {0xEA, "1111111111110100"},
    {0xF0, "11111111001"},
    {0xF1, "1111111111110101"},
    {0xF2, "1111111111110110"},
    {0xF3, "1111111111110111"},
    {0xF4, "1111111111111000"},
    {0xF5, "1111111111111001"},
    {0xF6, "1111111111111010"},
    {0xF7, "1111111111111011"},
    {0xF8, "1111111111111100"},
    {0xF9, "1111111111111101"},
    {0xFA, "1111111111111110"},
};

// kChrominanceDc: symbol and code word.
const std::vector<AnnexKCode> kChrominanceDc = {
    {0x00, "00"},       {0x01, "01"},        {0x02, "10"},         {0x03, "110"},
    {0x04, "1110"},     {0x05, "11110"},     {0x06, "111110"},     {0x07, "1111110"},
    {0x08, "11111110"}, {0x09, "111111110"}, {0x0A, "1111111110"}, {0x0B, "11111111110"},
};

// kChrominanceAc: symbol and code word.
const std::vector<AnnexKCode> kChrominanceAc = {
    {0x00, "00"},
    {0x01, "01"},
    {0x02, "100"},
    {0x03, "1010"},
    {0x04, "11000"},
    {0x05, "11001"},
    {0x06, "111000"},
    {0x07, "1111000"},
    {0x08, "111110100"},
    {0x09, "1111110110"},
    {0x0A, "111111110100"},
    {0x11, "1011"},
    {0x12, "111001"},
    {0x13, "11110110"},
    {0x14, "111110101"},
    {0x15, "11111110110"},
    {0x16, "111111110101"},
    {0x17, "1111111110001000"},
    {0x18, "1111111110001001"},
    {0x19, "1111111110001010"},
    {0x1A, "1111111110001011"},
    {0x21, "11010"},
    {0x22, "11110111"},
    {0x23, "1111110111"},
    {0x24, "111111110110"},
    {0x25, "111111111000010"},
    {0x26, "1111111110001100"},
    {0x27, "1111111110001101"},
    {0x28, "1111111110001110"},
    {0x29, "1111111110001111"},
    {0x2A, "1111111110010000"},
    {0x31, "11011"},
    {0x32, "11111000"},
    {0x33, "1111111000"},
    {0x34, "111111110111"},
    {0x35, "1111111110010001"},
    {0x36, "1111111110010010"},
    {0x37, "1111111110010011"},
    {0x38, "1111111110010100"},
    {0x39, "1111111110010101"},
    {0x3A, "1111111110010110"},
    {0x41, "111010"},
    {0x42, "111110110"},
    {0x43, "1111111110010111"},
    {0x44, "1111111110011000"},
    {0x45, "1111111110011001"},
    {0x46, "1111111110011010"},
    {0x47, "1111111110011011"},
    {0x48, "1111111110011100"},
    {0x49, "1111111110011101"},
    {0x4A, "1111111110011110"},
    {0x51, "111011"},
    {0x52, "1111111001"},
    {0x53, "1111111110011111"},
    {0x54, "1111111110100000"},
    {0x55, "1111111110100001"},
    {0x56, "1111111110100010"},
    {0x57, "1111111110100011"},
    {0x58, "1111111110100100"},
    {0x59, "1111111110100101"},
    {0x5A, "1111111110100110"},
    {0x61, "1111001"},
    {0x62, "11111110111"},
    {0x63, "1111111110100111"},
    {0x64, "1111111110101000"},
    {0x65, "1111111110101001"},
    {0x66, "1111111110101010"},
    {0x67, "1111111110101011"},
    {0x68, "1111111110101100"},
    {0x69, "1111111110101101"},
    {0x6A, "1111111110101110"},
    {0x71, "1111010"},
    {0x72, "11111111000"},
    {0x73, "1111111110101111"},
    {0x74, "1111111110110000"},
    {0x75, "1111111110110001"},
    {0x76, "1111111110110010"},
    {0x77, "1111111110110011"},
    {0x78, "1111111110110100"},
    {0x79, "1111111110110101"},
    {0x7A, "1111111110110110"},
    {0x81, "11111001"},
    {0x82, "1111111110110111"},
    {0x83, "1111111110111000"},
    {0x84, "1111111110111001"},
    {0x85, "1111111110111010"},
    {0x86, "1111111110111011"},
    {0x87, "1111111110111100"},
    {0x88, "1111111110111101"},
    {0x89, "1111111110111110"},
    {0x8A, "1111111110111111"},
    {0x91, "111110111"},
    {0x92, "1111111111000000"},
    {0x93, "1111111111000001"},
    {0x94, "1111111111000010"},
    {0x95, "1111111111000011"},
    {0x96, "1111111111000100"},
    {0x97, "1111111111000101"},
    {0x98, "1111111111000110"},
    {0x99, "1111111111000111"},
    {0x9A, "1111111111001000"},
    {0xA1, "111111000"},
    {0xA2, "1111111111001001"},
    {0xA3, "1111111111001010"},
    {0xA4, "1111111111001011"},
    {0xA5, "1111111111001100"},
    {0xA6, "1111111111001101"},
    {0xA7, "1111111111001110"},
    {0xA8, "1111111111001111"},
    {0xA9, "1111111111010000"},
    {0xAA, "1111111111010001"},
    {0xB1, "111111001"},
    {0xB2, "1111111111010010"},
    {0xB3, "1111111111010011"},
    {0xB4, "1111111111010100"},
    {0xB5, "1111111111010101"},
    {0xB6, "1111111111010110"},
    {0xB7, "1111111111010111"},
    {0xB8, "1111111111011000"},
    {0xB9, "1111111111011001"},
    {0xBA, "1111111111011010"},
    {0xC1, "111111010"},
    {0xC2, "1111111111011011"},
    {0xC3, "1111111111011100"},
    {0xC4, "1111111111011101"},
    {0xC5, "1111111111011110"},
    {0xC6, "1111111111011111"},
    {0xC7, "1111111111100000"},
    {0xC8, "1111111111100001"},
    {0xC9, "1111111111100010"},
    {0xCA, "1111111111100011"},
    {0xD1, "11111111001"},
    {0xD2, "1111111111100100"},
    {0xD3, "1111111111100101"},
    {0xD4, "1111111111100110"},
    {0xD5, "1111111111100111"},
    {0xD6, "1111111111101000"},
    {0xD7, "1111111111101001"},
    {0xD8, "1111111111101010"},
    {0xD9, "1111111111101011"},
    {0xDA, "1111111111101100"},
    {0xE1, "11111111100000"},
    {0xE2, "1111111111101101"},
    {0xE3, "1111111111101110"},
    {0xE4, "1111111111101111"},
    {0xE5, "1111111111110000"},
    {0xE6, "1111111111110001"},
    {0xE7, "1111111111110010"},
    {0xE8, "1111111111110011"},
    {0xE9, "1111111111110100"},
    {0xEA, "1111111111110101"},
    {0xF0, "1111111010"},
    {0xF1, "111111111000011"},
    {0xF2, "1111111111110110"},
    {0xF3, "1111111111110111"},
    {0xF4, "1111111111111000"},
    {0xF5, "1111111111111001"},
    {0xF6, "1111111111111010"},
    {0xF7, "1111111111111011"},
    {0xF8, "1111111111111100"},
    {0xF9, "1111111111111101"},
    {0xFA, "1111111111111110"},
};

// A coder with its tables built, attached to a buffer with guard bytes behind its capacity.
struct CoderFixture {
  // The coder has to remember the buffer's address, since outputBits is handed nothing but the
  // coder. The unique_ptr makes the fixture move-only, so no copy can end up with a coder that
  // writes into another fixture's buffer.
  std::unique_ptr<HuffmanCoder> coder = std::make_unique<HuffmanCoder>();
  // Filled with 0xA5 throughout, so a write behind the capacity shows unless it happens to store
  // 0xA5 itself.
  std::vector<uint8_t> buffer;
  // The size told to the coder. The vector is 16 bytes longer: with the default of 256 the guard
  // is bytes 256 to 271.
  uint32_t capacity;

  // With stuffing false the switch is not touched, so those tests rest on it being off after
  // initialize. The checks are EXPECT because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor.
  explicit CoderFixture(uint32_t capacityBytes = 256, bool stuffing = true)
      : buffer(capacityBytes + 16, 0xA5), capacity(capacityBytes) {
    setHuffman(coder.get());
    EXPECT_EQ(initialize(coder.get()), 0);
    if (stuffing) setByteStuffing(coder.get());
    // Passes capacity and not buffer.size(), so the coder knows nothing of the guard bytes. A
    // capacity of 0 has to be accepted as well, because NeverStoresBeyondCapacity starts its loop
    // there.
    EXPECT_EQ(outputBuffer(buffer.data(), capacity, coder.get()), 0);
  }
  std::vector<uint8_t> stored() const {
    // Braces with two iterators pick the vector's range constructor here, as an iterator does not
    // convert to uint8_t. Bits still pending in the accumulator are left out.
    return {buffer.begin(), buffer.begin() + coder->bytesWritten};
  }
  // Bits stored so far followed by the pending bits.
  std::string bits() const {
    std::string out;
    for (uint32_t i = 0; i < coder->bytesWritten; ++i) {
      // Most significant bit first, the order in which codes fill a byte.
      for (int b = 7; b >= 0; --b) out += ((buffer[i] >> b) & 1) ? '1' : '0';
    }
    // Pending bits sit left-aligned in the accumulator, so the oldest one is bit 31. After 01100
    // has been written bitCount is 5 and the loop reads bits 31 down to 27.
    for (int b = 0; b < coder->bitCount; ++b) {
      out += ((coder->bitAccumulator >> (31 - b)) & 1) ? '1' : '0';
    }
    return out;
  }
  bool guardIntact() const {
    // Covers everything from the capacity to the end of the vector; with capacity 0 the whole
    // buffer counts as guard.
    for (size_t i = capacity; i < buffer.size(); ++i) {
      if (buffer[i] != 0xA5) return false;
    }
    return true;
  }
};

uint32_t codeOf(const char* bits) {
  // Base 2 loses leading zeros: 010 becomes 2, just as 10 would, so callers must compare the
  // length too. std::stoul throws when there is no digit to read, so an empty code word would fail
  // the test.
  return static_cast<uint32_t>(std::stoul(bits, nullptr, 2));
}

// Visits the expected rows only, so a surplus codec entry goes unnoticed. DC entries are indexed
// by the category itself, AC entries through codecCodeIndex. That returns -1 for a byte that is no
// AC symbol, so the tables must hold valid symbols or the index leaves the array.
void expectCodes(const HuffmanCodec& codec, const std::vector<AnnexKCode>& table, bool dc) {
  for (const AnnexKCode& entry : table) {
    const HuffmanCodeEntry& got =
        dc ? codec.dc[entry.symbol] : codec.ac[codecCodeIndex(entry.symbol)];
    EXPECT_EQ(got.length, std::strlen(entry.bits)) << "symbol " << entry.symbol;
    EXPECT_EQ(got.code, codeOf(entry.bits)) << "symbol " << entry.symbol;
  }
}

TEST(HuffmanCodes, GeneratedCodesEqualAnnexK) {
  CoderFixture f;
  EXPECT_EQ(f.coder->luminanceCodec.ready, 1u);
  EXPECT_EQ(f.coder->chrominanceCodec.ready, 1u);
  // The sizes are asserted first because a row lost from a table would otherwise pass unseen. DC
  // has categories 0 to 11; AC has 16 runs times 10 categories plus end of block and the
  // sixteen-zero run, 162 in all.
  ASSERT_EQ(kLuminanceDc.size(), 12u);
  ASSERT_EQ(kChrominanceDc.size(), 12u);
  ASSERT_EQ(kLuminanceAc.size(), 162u);
  ASSERT_EQ(kChrominanceAc.size(), 162u);
  expectCodes(f.coder->luminanceCodec, kLuminanceDc, true);
  expectCodes(f.coder->luminanceCodec, kLuminanceAc, false);
  expectCodes(f.coder->chrominanceCodec, kChrominanceDc, true);
  expectCodes(f.coder->chrominanceCodec, kChrominanceAc, false);
}

TEST(HuffmanCodes, CodeIndexMapsEverySymbolClass) {
  // The index is (category - 1) * 16 + run, with the two symbols of category 0 behind the rest:
  // 0x0A gives 9 * 16 + 0 = 144, 0xFA gives 159, then 0x00 is 160 and 0xF0 is 161. Categories stop
  // at 10, hence -1 for 0x0B, and 0x10 has a run but no value. 0x1F0 would pass for 0xF0 if the
  // argument were cut to a byte before the range check.
  const struct {
    int32_t rs;
    int32_t index;
  } cases[] = {{0x00, 160}, {0xF0, 161}, {0x01, 0},   {0x11, 1},   {0xF1, 15},
               {0x02, 16},  {0x0A, 144}, {0xFA, 159}, {0x10, -1},  {0xE0, -1},
               {0x0B, -1},  {0x0F, -1},  {-1, -1},    {0x100, -1}, {0x1F0, -1}};
  for (const auto& c : cases) EXPECT_EQ(codecCodeIndex(c.rs), c.index) << "rs " << c.rs;
}

TEST(HuffmanCodes, GenerationRejectsBrokenTables) {
  HuffmanTableSet base{};
  // The destination's size sets the number of bytes copied, so each standard array must be at
  // least as long as the member it fills.
  std::memcpy(base.dcCodeCounts, huffmanLuminanceDCCodes, sizeof base.dcCodeCounts);
  std::memcpy(base.dcValues, huffmanLuminanceDCCategory, sizeof base.dcValues);
  std::memcpy(base.acCodeCounts, huffmanLuminanceACCodes, sizeof base.acCodeCounts);
  std::memcpy(base.acValues, huffmanLuminanceRSValues, sizeof base.acValues);
  // The standard contents explain the damage. dcValues[3] already holds 3 and acValues[0] already
  // holds 0x01, so the changed neighbour becomes a duplicate. Six codes where one stood raise the
  // DC total from 12 to 17, and one more AC code makes 163. 0x0B is category 11, for which
  // codecCodeIndex has no entry.
  const struct {
    const char* name;
    std::function<void(HuffmanTableSet*)> damage;
    int32_t expected;
  } cases[] = {
      {"standard", [](HuffmanTableSet*) {}, 0},
      {"DC value 3 twice", [](HuffmanTableSet* t) { t->dcValues[4] = 3; }, 1539},
      {"DC value above 15", [](HuffmanTableSet* t) { t->dcValues[0] = 16; }, 1537},
      {"more DC codes than values", [](HuffmanTableSet* t) { t->dcCodeCounts[8] = 6; }, 1538},
      {"AC symbol without entry", [](HuffmanTableSet* t) { t->acValues[5] = 0x0B; }, 1539},
      {"AC symbol twice", [](HuffmanTableSet* t) { t->acValues[1] = 0x01; }, 1539},
      {"more than 162 AC codes", [](HuffmanTableSet* t) { t->acCodeCounts[15] += 1; }, 1538},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy in one place, so an error cannot carry over from the case
    // before.
    HuffmanTableSet set = base;
    c.damage(&set);
    // Zeroed before the call, so ready still reading 0 afterwards means that a rejected table did
    // not mark the codec usable.
    HuffmanCodec codec{};
    EXPECT_EQ(
        codecGenerateCodes(set.dcCodeCounts, set.dcValues, set.acCodeCounts, set.acValues, &codec),
        c.expected)
        << c.name;
    EXPECT_EQ(codec.ready, c.expected == 0 ? 1u : 0u) << c.name;
  }
  HuffmanCodec codec{};
  // One pointer is null at a time. The two DC tables share status 1542, while the AC counts and
  // the AC values have one each, 1543 and 1544.
  EXPECT_EQ(codecInitialize(nullptr, base.dcValues, base.acCodeCounts, base.acValues, &codec),
            1542);
  EXPECT_EQ(codecInitialize(base.dcCodeCounts, nullptr, base.acCodeCounts, base.acValues, &codec),
            1542);
  EXPECT_EQ(codecInitialize(base.dcCodeCounts, base.dcValues, nullptr, base.acValues, &codec),
            1543);
  EXPECT_EQ(codecInitialize(base.dcCodeCounts, base.dcValues, base.acCodeCounts, nullptr, &codec),
            1544);
}

TEST(HuffmanCodes, LookupChecksOutputsAndSymbols) {
  CoderFixture f;
  const HuffmanCodec* codec = &f.coder->luminanceCodec;
  uint32_t code = 0;
  uint32_t length = 0;
  // The symbol is valid in the calls with a null output, so the status can come only from the
  // pointer check, which tells code and length apart.
  EXPECT_EQ(codecDCCode(1, nullptr, &length, codec), 1545);
  EXPECT_EQ(codecDCCode(1, &code, nullptr, codec), 1546);
  // The DC categories end at 11, so 12 is the first value without an entry.
  EXPECT_EQ(codecDCCode(12, &code, &length, codec), 1540);
  EXPECT_EQ(codecDCCode(1, &code, &length, codec), 0);
  EXPECT_EQ(code, 0b010u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(codecACCode(0x01, nullptr, &length, codec), 1545);
  EXPECT_EQ(codecACCode(0x01, &code, nullptr, codec), 1546);
  // The same status that table generation gives for an AC symbol without an entry.
  EXPECT_EQ(codecACCode(0x0B, &code, &length, codec), 1539);
}

TEST(HuffmanCoder, CategoryTableCountsSignificantBits) {
  CoderFixture f;
  // Category n covers 2^(n-1) to 2^n - 1, so many pairs sit at the edge of a step: 1023 still fits
  // 10 bits, 1024 needs 11. The table is indexed by magnitude, and 2047 is also the largest
  // magnitude dcSymbol accepts in the next test.
  const struct {
    int value;
    int category;
  } cases[] = {{0, 0}, {1, 1},   {2, 2},   {3, 2},     {4, 3},     {7, 3},
               {8, 4}, {255, 8}, {256, 9}, {1023, 10}, {1024, 11}, {2047, 11}};
  for (const auto& c : cases) EXPECT_EQ(f.coder->categoryTable[c.value], c.category) << c.value;
}

TEST(HuffmanCoder, SymbolsWriteTheirBits) {
  using Op = std::function<int32_t(HuffmanCoder*)>;
  // A value symbol is the code word of its category followed by that many value bits. Negative
  // values send the low bits of value - 1: -3 has category 2 with code 011, the low two bits of -4
  // are 00, and the result is 01100. For 1016 category 10 gives 11111110, followed by 1111111000.
  const struct {
    const char* name;
    Op op;
    int32_t status;
    // Stored and pending bits together. Rejected input has an empty string here, because a refused
    // symbol must not leave half of its bits behind.
    const char* bits;
  } cases[] = {
      {"DC 0 luminance", [](HuffmanCoder* c) { return dcSymbol(0, kLuminance, c); }, 0, "00"},
      {"DC -1 luminance", [](HuffmanCoder* c) { return dcSymbol(-1, kLuminance, c); }, 0, "0100"},
      {"DC -3 luminance", [](HuffmanCoder* c) { return dcSymbol(-3, kLuminance, c); }, 0, "01100"},
      {"DC 1016 luminance", [](HuffmanCoder* c) { return dcSymbol(1016, kLuminance, c); }, 0,
       "111111101111111000"},
      {"DC -2047 luminance", [](HuffmanCoder* c) { return dcSymbol(-2047, kLuminance, c); }, 0,
       "11111111000000000000"},
      {"DC 2048", [](HuffmanCoder* c) { return dcSymbol(2048, kLuminance, c); }, 1314, ""},
      {"DC most negative", [](HuffmanCoder* c) { return dcSymbol(INT_MIN, kLuminance, c); }, 1314,
       ""},
      {"DC 0 chrominance", [](HuffmanCoder* c) { return dcSymbol(0, kChrominance, c); }, 0, "00"},
      {"DC 5 chrominance (selector 7)", [](HuffmanCoder* c) { return dcSymbol(5, 7, c); }, 0,
       "110101"},
      {"AC 0/1 value 1", [](HuffmanCoder* c) { return acSymbol(0, 1, kLuminance, c); }, 0, "001"},
      {"AC 1/1 value -1", [](HuffmanCoder* c) { return acSymbol(1, -1, kLuminance, c); }, 0,
       "11000"},
      {"AC 0/A value 1023", [](HuffmanCoder* c) { return acSymbol(0, 1023, kLuminance, c); }, 0,
       "11111111100000111111111111"},
      {"AC value 1024", [](HuffmanCoder* c) { return acSymbol(0, 1024, kLuminance, c); }, 1539, ""},
      {"AC value 2048", [](HuffmanCoder* c) { return acSymbol(0, 2048, kLuminance, c); }, 1314, ""},
      {"AC value 0", [](HuffmanCoder* c) { return acSymbol(0, 0, kLuminance, c); }, 1539, ""},
      {"AC run 16", [](HuffmanCoder* c) { return acSymbol(16, 1, kLuminance, c); }, 1539, ""},
      {"AC run -1", [](HuffmanCoder* c) { return acSymbol(-1, 1, kLuminance, c); }, 1539, ""},
      {"EOB luminance", [](HuffmanCoder* c) { return eobSymbol(kLuminance, c); }, 0, "1010"},
      {"ZRL luminance", [](HuffmanCoder* c) { return zrlSymbol(kLuminance, c); }, 0, "11111111001"},
      {"EOB chrominance", [](HuffmanCoder* c) { return eobSymbol(kChrominance, c); }, 0, "00"},
      {"ZRL chrominance", [](HuffmanCoder* c) { return zrlSymbol(kChrominance, c); }, 0,
       "1111111010"},
      {"17 bits", [](HuffmanCoder* c) { return outputBits(0, 17, c); }, kCoderBadBitLength, ""},
      {"0 bits", [](HuffmanCoder* c) { return outputBits(0xFFFF, 0, c); }, 0, ""},
  };
  // An AC value of 1024 has category 11 but no AC code, so it gives 1539, while 2048 has no
  // category and gives 1314. INT_MIN has no positive int counterpart to look up. AC value 0 is
  // refused, since run 0 with category 0 would be read as end of block. Selector 7 must use the
  // chrominance table: 5 becomes 110 and 101, where luminance would give 100101.
  for (const auto& c : cases) {
    // Bits pending from one row would run into the next, hence a new coder each time. Stuffing is
    // off because some rows fill a whole byte with ones: -2047 starts with eight of them, and an
    // inserted zero byte would spoil the comparison.
    CoderFixture f(256, false);
    EXPECT_EQ(c.op(f.coder.get()), c.status) << c.name;
    EXPECT_EQ(f.bits(), c.bits) << c.name;
  }
}

TEST(HuffmanCoder, StuffingFollowsEveryDataFF) {
  // In JPEG entropy-coded data 0xFF introduces a marker, and a following 0x00 tells the decoder
  // that it was data. The second byte, 0x7F, shows that other values get no zero.
  for (const bool stuffing : {true, false}) {
    CoderFixture f(16, stuffing);
    EXPECT_EQ(outputBits(0xFF, 8, f.coder.get()), 0);
    EXPECT_EQ(outputBits(0x7F, 8, f.coder.get()), 0);
    const std::vector<uint8_t> expected =
        stuffing ? std::vector<uint8_t>{0xFF, 0x00, 0x7F} : std::vector<uint8_t>{0xFF, 0x7F};
    EXPECT_EQ(f.stored(), expected) << stuffing;
  }
  CoderFixture f;
  // Both switches return the previous setting. The fixture turned stuffing on, so setting it again
  // returns 1, the first clear returns 1 and the second returns 0.
  EXPECT_EQ(setByteStuffing(f.coder.get()), 1);
  EXPECT_EQ(clearByteStuffing(f.coder.get()), 1);
  EXPECT_EQ(clearByteStuffing(f.coder.get()), 0);
}

TEST(HuffmanCoder, FlushPadsWithOnes) {
  // The missing low bits of the last byte become ones: 101 is filled to 10111111, 0xBF, and a
  // single 0 to 0x7F. Seven ones become 0xFF, a data byte that needs its stuffed zero like any
  // other. With no bits pending nothing is stored.
  const struct {
    uint32_t code;
    int32_t length;
    std::vector<uint8_t> stored;
  } cases[] = {{0b101, 3, {0xBF}}, {0x7F, 7, {0xFF, 0x00}}, {0, 1, {0x7F}}, {0, 0, {}}};
  for (const auto& c : cases) {
    CoderFixture f;
    outputBits(c.code, c.length, f.coder.get());
    EXPECT_EQ(flushOutput(f.coder.get()), 0);
    EXPECT_EQ(f.stored(), c.stored) << c.code;
    EXPECT_EQ(f.coder->bitCount, 0);
  }
  // One byte of room, used up by 0x12. A flush must not report a full buffer when it has nothing
  // to write.
  CoderFixture full(1);
  outputBits(0x12, 8, full.coder.get());
  EXPECT_EQ(flushOutput(full.coder.get()), 0) << "nothing pending, buffer full";
  uint32_t length = 0;
  EXPECT_EQ(finishEncoding(&length, full.coder.get()), 0);
  EXPECT_EQ(length, 1u);
  // A missing length pointer and, below, a missing buffer both return 1.
  EXPECT_EQ(finishEncoding(nullptr, full.coder.get()), 1);
  EXPECT_EQ(outputBuffer(nullptr, 4, full.coder.get()), 1);
}

TEST(HuffmanCoder, MarkersStartOnByteBoundaryWithoutStuffing) {
  CoderFixture f;
  // Index 7 is the last of the eight, so the first marker is 0xFF 0xD7 and the index must wrap to
  // 0 for the next.
  setRestartIndex(7, f.coder.get());
  // One pending bit forces the marker to flush first: it is padded to 0xFF, which as data gets a
  // stuffed 0x00. The marker's own 0xFF must stay bare or a decoder would take it for data.
  outputBits(1, 1, f.coder.get());
  EXPECT_EQ(restartMarker(f.coder.get()), 0);
  EXPECT_EQ(f.coder->restartIndex, 0);
  // The marker is written without stuffing, yet the setting has to be on again afterwards; the
  // data byte 0xFF at the end proves it by getting its zero.
  EXPECT_EQ(f.coder->byteStuffing, 1);
  EXPECT_EQ(quantizationTableMarker(1, f.coder.get()), 0);
  EXPECT_EQ(quantizationTableMarker(0, f.coder.get()), 0);
  EXPECT_EQ(restartMarker(f.coder.get()), 0);
  EXPECT_EQ(outputBits(0xFF, 8, f.coder.get()), 0);
  EXPECT_EQ(f.stored(), (std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0xD7, 0xFF, 0x2B, 0xFF, 0x2C, 0xFF,
                                              0xD0, 0xFF, 0x00}));
}

TEST(HuffmanCoder, RestartIndexCyclesThroughEightMarkers) {
  CoderFixture f;
  // Negative input wraps upward, -3 to 5, whereas the % operator alone would give -3. 9 wraps to
  // 1.
  setRestartIndex(-3, f.coder.get());
  EXPECT_EQ(f.coder->restartIndex, 5);
  setRestartIndex(9, f.coder.get());
  EXPECT_EQ(f.coder->restartIndex, 1);
  setRestartIndex(6, f.coder.get());
  for (int i = 0; i < 10; ++i) restartMarker(f.coder.get());
  std::vector<uint8_t> expected;
  // Ten markers from index 6 run 0xD6, 0xD7, 0xD0 and on to 0xD7 again, so the wrap happens twice
  // if the one after the last is counted. The cast is needed because braces do not allow narrowing
  // from int.
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {0xFF, uint8_t(0xD0 + (6 + i) % 8)});
  EXPECT_EQ(f.stored(), expected);
}

TEST(HuffmanCoder, NeverStoresBeyondCapacity) {
  // Stuffed zero of a last data byte 0xFF does not fit.
  CoderFixture stuffed(3);
  EXPECT_EQ(outputBits(0x1234, 16, stuffed.coder.get()), 0);
  // The third byte still fits and is kept, but its stuffed zero would be the fourth. The call
  // reports the full buffer although the data byte itself was stored.
  EXPECT_EQ(outputBits(0xFF, 8, stuffed.coder.get()), kCoderOutputFull);
  EXPECT_EQ(stuffed.coder->bytesWritten, 3u);
  EXPECT_EQ(stuffed.stored(), (std::vector<uint8_t>{0x12, 0x34, 0xFF}));
  EXPECT_TRUE(stuffed.guardIntact());
  // Once full the coder must go on refusing, for plain bits as well as for markers, which take
  // another path through flush and stuffing.
  EXPECT_EQ(outputBits(0xAB, 8, stuffed.coder.get()), kCoderOutputFull);
  EXPECT_EQ(restartMarker(stuffed.coder.get()), kCoderOutputFull);
  EXPECT_TRUE(stuffed.guardIntact());

  // Long symbol streams into every small capacity.
  for (uint32_t capacity = 0; capacity < 24; ++capacity) {
    // Small capacities put the end of the buffer at many different points of the stream: on a data
    // byte, on a stuffed zero, or at 0 before anything is stored.
    CoderFixture f(capacity);
    for (int i = 0; i < 40; ++i) {
      // The parity term makes each value odd, between -499 and 499, so none is 0 and refused as an
      // AC value. Runs cycle through 0 to 15. The status is ignored, as the calls are bound to
      // fail once the buffer is full.
      acSymbol(i % 16, (i * 37) % 1000 - 500 + (i % 2 ? 0 : 1), kLuminance, f.coder.get());
      // Sixteen ones produce 0xFF bytes at any bit offset, which keeps the stuffing path busy near
      // the end.
      outputBits(0xFFFF, 16, f.coder.get());
    }
    uint32_t length = 0;
    // Flushes into a buffer that is already full; the reported length must still stay within the
    // capacity.
    finishEncoding(&length, f.coder.get());
    EXPECT_LE(length, capacity);
    EXPECT_TRUE(f.guardIntact()) << capacity;
  }
}

}  // namespace
