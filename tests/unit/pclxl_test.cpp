// SPDX-License-Identifier: Apache-2.0
#include "pclxl/pclxl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pclxl/util.h"

namespace {

// Runs each PCL XL writer against a write function that collects its output, then compares the
// bytes and the number of write calls. The write function has no context argument, so `capture`
// fills the globals `sink` and `calls`, and `written` clears both before each element.
std::vector<uint8_t> sink;
int calls = 0;

int64_t capture(const uint8_t* bytes, uint32_t count) {
  // Copies at once, so a writer may pass bytes that live only until its call returns.
  sink.insert(sink.end(), bytes, bytes + count);
  calls++;
  return count;
}

std::vector<uint8_t> written(const std::function<void(WriteFn)>& element) {
  sink.clear();
  calls = 0;
  element(capture);
  return sink;
}

struct WriterCase {
  const char* name;
  std::function<void(WriteFn)> element;
  std::vector<uint8_t> bytes;
  int calls;
};

// The real32_xy case expects 1.0f, bit pattern 0x3F800000, low byte first: 00 00 80 3F. The writer
// is given the value after `swapFloat`.
const float kOne = swapFloat(1.0f);
const std::vector<uint8_t> k255(255, 7), k256(256, 7);

TEST(PclXlWriters, WriteTheStandardByteSequences) {
  // Numbers go out low byte first: 600 is 0x0258 and gives 58 02, -1 gives FF FF, and 70000 is
  // 0x00011170 and gives 70 11 01 00.
  const std::vector<WriterCase> cases = {
      {"operator", [](WriteFn w) { outputOperator(w, 0x43); }, {0x43}, 1},
      {"ubyte", [](WriteFn w) { outputXLAttrByte(w, 0x28, 0); }, {0xC0, 0x00, 0xF8, 0x28}, 1},
      {"ubyte keeps the low byte",
       [](WriteFn w) { outputXLAttrByte(w, 0x26, 0x1234); },
       {0xC0, 0x34, 0xF8, 0x26},
       1},
      {"uint16",
       [](WriteFn w) { outputXLAttrUInt16(w, 0x31, 1); },
       {0xC1, 0x01, 0x00, 0xF8, 0x31},
       1},
      {"uint16_xy",
       [](WriteFn w) { outputXLAttrUInt16XY(w, 0x89, 600, 1200); },
       {0xD1, 0x58, 0x02, 0xB0, 0x04, 0xF8, 0x89},
       1},
      {"sint16_xy",
       [](WriteFn w) { outputXLAttrSInt16XY(w, 0x2A, -1, 100); },
       {0xD3, 0xFF, 0xFF, 0x64, 0x00, 0xF8, 0x2A},
       1},
      {"real32_xy",
       [](WriteFn w) { outputXLAttrReal32XY(w, 0x2B, &kOne, &kOne); },
       {0xD5, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0xF8, 0x2B},
       1},
      {"embedded data length",
       [](WriteFn w) { outputXLEmbedData(w, 70000); },
       {0xFA, 0x70, 0x11, 0x01, 0x00},
       1},
      {"empty array",
       [](WriteFn w) { outputXLAttrByteArray(w, 0x27, nullptr, 0); },
       {0xC8, 0xC0, 0x00, 0xF8, 0x27},
       2},
      {"short array",
       [](WriteFn w) {
         const uint8_t a[] = {'A', '4'};
         outputXLAttrByteArray(w, 0x25, a, 2);
       },
       {0xC8, 0xC0, 0x02, 'A', '4', 0xF8, 0x25},
       4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.element), c.bytes) << c.name;
    // `calls` belongs to the latest `written`, so it has to be read after the line above.
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(PclXlWriters, ArrayLengthPrefixSwitchesToUint16At256) {
  auto bytes = written([](WriteFn w) { outputXLAttrByteArray(w, 0x81, k255.data(), 255); });
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3),
            (std::vector<uint8_t>{0xC8, 0xC0, 0xFF}));
  // Prefix, data, then F8 and the attribute number: 3 + 255 + 2 = 260 bytes. At 256 the length no
  // longer fits one byte, so the prefix grows to four.
  EXPECT_EQ(bytes.size(), 3u + 255 + 2);
  bytes = written([](WriteFn w) { outputXLAttrByteArray(w, 0x81, k256.data(), 256); });
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0xC8, 0xC1, 0x00, 0x01}));
  EXPECT_EQ(bytes.size(), 4u + 256 + 2);
}

TEST(PclXlWriters, NullWriteFunctionWritesNothing) {
  // Reaching the end without a crash is the check: every writer must test for null first.
  outputOperator(nullptr, 0x41);
  outputXLAttrByte(nullptr, 1, 2);
  outputXLAttrUInt16(nullptr, 1, 2);
  outputXLAttrUInt16XY(nullptr, 1, 2, 3);
  outputXLAttrSInt16XY(nullptr, 1, 2, 3);
  outputXLAttrReal32XY(nullptr, 1, &kOne, &kOne);
  // A non-empty array, so the path that writes the data is covered too.
  outputXLAttrByteArray(nullptr, 1, k255.data(), 255);
  outputXLEmbedData(nullptr, 5);
  SUCCEED();
}

}  // namespace
