// SPDX-License-Identifier: Apache-2.0
#include "status/cleantext.h"

namespace {

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 character at `text`, or 0 when its bytes are not one.
size_t utf8CharacterLength(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; i++)
    if (!isContinuation(text[i])) return 0;
  return length;
}

bool isControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string cleanText(const char* text, size_t maxBytes, bool (*drop)(unsigned char byte)) {
  std::string clean;
  const auto* c = reinterpret_cast<const unsigned char*>(text);
  while (*c) {
    if (drop(*c)) {
      c++;
      continue;
    }
    const size_t length = utf8CharacterLength(c);
    const size_t taken = length ? length : 1;  // a stray byte becomes one "?"
    if (clean.size() + taken > maxBytes) break;
    if (length) {
      clean.append(reinterpret_cast<const char*>(c), length);
    } else {
      clean += '?';
    }
    c += taken;
  }
  return clean;
}

std::string messageText(const char* text) {
  return cleanText(text, std::string::npos, isControl);
}
