// SPDX-License-Identifier: Apache-2.0
#include "tests/support/streambytes.h"

// Cuts out what follows the first clock prefix up to its newline; without the prefix or a newline
// the stream comes back unchanged.
std::string withFixedClock(const std::string& stream) {
  static const std::string kClock = "@PJL SET FDATETIME=";
  const size_t start = stream.find(kClock);
  if (start == std::string::npos) return stream;
  const size_t end = stream.find('\n', start);
  if (end == std::string::npos) return stream;
  return stream.substr(0, start + kClock.size()) + "0" + stream.substr(end);
}
