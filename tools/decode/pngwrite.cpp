// SPDX-License-Identifier: Apache-2.0
// PNG writing through libpng's simplified interface, which reports errors without longjmp.
#include "tools/decode/pngwrite.h"

#include <png.h>

#include <cstring>

bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              bool color, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = color ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  image.flags = PNG_IMAGE_FLAG_FAST;  // previews are looked at once: speed over file size
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr) == 0) {
    if (error != nullptr) *error = path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}
