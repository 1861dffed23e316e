// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the NPA reply path: once as a reassembled reply for the alert parser,
// once as a stream of back-channel reads for the reassembly, whose complete replies are parsed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "status/NPAValidator.h"
#include "status/NpaParser.h"

namespace {

// Parses `length` bytes held in a buffer of exactly that size, so any read past it is caught.
void parseExactly(const uint8_t* bytes, size_t length) {
  const std::vector<uint8_t> reply(bytes, bytes + length);
  PSSDALERTINFO* table = nullptr;
  int count = 0;
  if (GetExtAlertInformation(reply.data(), static_cast<int>(reply.size()), &table, &count) == 0) {
    for (int i = 0; i < count; ++i)
      if (table[i].detailCount > 0 && std::strlen(table[i].details[0].text) >= 256)
        __builtin_trap();
  }
  FreeExtAlertInformation(table, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  resetNpaReassembly();
  parseExactly(data, size);

  // The last byte chooses how the rest is cut into reads.
  const size_t readSize = size_t{data[size - 1]} + 1;
  for (size_t offset = 0; offset + 1 < size; offset += readSize) {
    const size_t length = std::min(readSize, size - 1 - offset);
    const std::vector<uint8_t> read(data + offset, data + offset + length);
    int replyLength = 0;
    int continuation = 1;
    if (!ValidateReceivedResponse(read.data(), validBuffer, static_cast<int>(read.size()),
                                  &replyLength, &continuation))
      continue;
    if (replyLength < 0 || replyLength > static_cast<int>(VALID_BUFFER_SIZE)) __builtin_trap();
    parseExactly(validBuffer, static_cast<size_t>(replyLength));
    std::memset(validBuffer, 0, sizeof(validBuffer));
  }
  return 0;
}
