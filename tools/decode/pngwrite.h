// SPDX-License-Identifier: Apache-2.0
// PNG files of rendered pages, written with libpng.
#pragma once

#include <cstdint>
#include <string>

// Writes width x height pixels (R, G, B when `color`, else grey; rows packed) to `path`.
// False with an error text when the file cannot be written.
bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              bool color, std::string* error);
