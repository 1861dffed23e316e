// SPDX-License-Identifier: Apache-2.0
#include "app/imagejob.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/driver.h"

namespace {

// The most pixels a page of the printer's needs along its long and its short side.
struct PixelLimit {
  long longSide = 0;
  long shortSide = 0;
};

PixelLimit printableLimit(const ModelCapabilities& caps) {
  int width = caps.customMaxWidth, length = caps.customMaxLength;  // hundredths of mm
  for (const MediaSize& m : caps.media) {
    width = std::max(width, m.width);
    length = std::max(length, m.length);
  }
  int dpi = caps.defaultResolution;
  for (int r : caps.resolutions) dpi = std::max(dpi, r);
  const auto pixels = [dpi](int hundredths) {
    return static_cast<long>(std::ceil(hundredths / 2540.0 * dpi));
  };
  return {pixels(std::max(width, length)), pixels(std::min(width, length))};
}

bool refuse(pappl_job_t* job, png_image* image, const char* why) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The PNG image cannot be printed: %s", why);
  papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  png_image_free(image);
  return false;
}

}  // namespace

bool printPng(pappl_job_t* job, pappl_device_t* device, void* /*unused*/) {
  const ModelCapabilities* caps =
      capabilitiesOf(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  const char* document = papplJobGetFilename(job);
  if (!caps || !document) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng's simplified reader reports every error through its result, never by jumping away.
  if (!png_image_begin_read_from_file(&image, document)) return refuse(job, &image, image.message);
  const PixelLimit limit = printableLimit(*caps);
  const long longSide = std::max(image.width, image.height);
  const long shortSide = std::min(image.width, image.height);
  if (longSide > limit.longSide || shortSide > limit.shortSide) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "The PNG image of %u x %u pixels is larger than the printer's largest page at its "
                "highest resolution (%ld x %ld pixels).",
                image.width, image.height, limit.shortSide, limit.longSide);
    return refuse(job, &image, "too large");
  }
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  image.format = color ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  const png_color white{255, 255, 255};  // under transparent pixels, as on paper
  if (!png_image_finish_read(&image, &white, pixels.data(), 0, nullptr))
    return refuse(job, &image, image.message);
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, color);
  const bool ok =
      papplJobFilterImage(job, device, options, pixels.data(), static_cast<int>(image.width),
                          static_cast<int>(image.height), color ? 3 : 1, 0, true);
  papplJobDeletePrintOptions(options);
  png_image_free(&image);
  return ok;
}
