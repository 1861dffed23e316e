// SPDX-License-Identifier: Apache-2.0
// Decoder of TBRLE type-plane streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decodes a TBRLE stream into `pixelCount` pixel codes (0..3, one byte each; packed byte bits
// 1..0 are the first pixel). Returns false with *error on a malformed or short stream.
bool tbrleDecode(const uint8_t* data, size_t length, size_t pixelCount, std::vector<uint8_t>* codes,
                 std::string* error);
