// SPDX-License-Identifier: Apache-2.0
#include "tools/decode/tbrledecode.h"

namespace {

// Packed bytes per unit of each run scale code.
constexpr uint64_t kRunScale[4] = {1, 8, 64, 512};

}  // namespace

bool tbrleDecode(const uint8_t* data, size_t length, size_t pixelCount, std::vector<uint8_t>* codes,
                 std::string* error) {
  // Four codes share a byte and the last byte may be partly used: 10 pixels take 3 bytes.
  const size_t packedCount = (pixelCount + 3) / 4;
  std::vector<uint8_t> packed;
  packed.reserve(packedCount);
  if (data == nullptr || length == 0) {
    *error = "empty TBRLE stream";
    return false;
  }
  if (length == 1) {
    // A lone byte is no item but the fill of the whole plane: 0xFF gives code 3 everywhere.
    packed.assign(packedCount, data[0]);
  } else {
    size_t i = 0;
    while (i < length) {
      const uint8_t item = data[i++];
      if (item < 0x80) {
        const size_t count = item + 1u;
        if (length - i < count) {
          *error = "TBRLE literal runs past the end of the stream";
          return false;
        }
        // Written as a subtraction that cannot wrap, since `packed` never grows beyond
        // `packedCount`.
        if (packedCount - packed.size() < count) {
          *error = "TBRLE stream holds more than the plane";
          return false;
        }
        packed.insert(packed.end(), data + i, data + i + count);
        i += count;
      } else {
        // Multiplying by 0x55 repeats the code in all four pixels of a byte: code 2 gives 0xAA.
        const uint8_t fill = static_cast<uint8_t>(0x55 * ((item >> 5) & 3));
        // Item 0xD3 has code 2, scale code 2 and low bits 3: (3 + 1) * 64 = 256 bytes, or 1024
        // pixels.
        const uint64_t count = ((item & 7) + 1u) * kRunScale[(item >> 3) & 3];
        if (packedCount - packed.size() < count) {
          *error = "TBRLE stream holds more than the plane";
          return false;
        }
        packed.insert(packed.end(), count, fill);
      }
    }
    if (packed.size() < packedCount) {
      *error = "TBRLE stream ends before the plane is complete";
      return false;
    }
  }
  codes->resize(pixelCount);
  for (size_t p = 0; p < pixelCount; ++p) {
    (*codes)[p] = static_cast<uint8_t>((packed[p / 4] >> (2 * (p % 4))) & 3);
  }
  return true;
}
