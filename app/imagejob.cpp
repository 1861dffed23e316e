// SPDX-License-Identifier: Apache-2.0
#include "app/imagejob.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/driver.h"

namespace {

// The most pixels a page of the printer's needs along its long and its short side.
struct PixelLimit {
  long longSide = 0;
  long shortSide = 0;
};

// The widest width and the longest length are taken separately, so the limit may join two
// different sheets. Sizes are in hundredths of a millimetre: if A4 (21000 x 29700) is the largest
// and 600 dpi the highest resolution, the limit is 7016 pixels on the long side and 4961 on the
// short.
PixelLimit printableLimit(const ModelCapabilities& caps) {
  int width = caps.customMaxWidth, length = caps.customMaxLength;  // hundredths of mm
  for (const MediaSize& m : caps.media) {
    width = std::max(width, m.width);
    length = std::max(length, m.length);
  }
  int dpi = caps.defaultResolution;
  for (int r : caps.resolutions) dpi = std::max(dpi, r);
  const auto pixels = [dpi](int hundredths) {
    // 2540 hundredths of a millimetre make an inch. Rounding up keeps an image that fills the
    // sheet exactly within the limit: 21000 at 600 dpi is 4960.6, so 4961.
    return static_cast<long>(std::ceil(hundredths / 2540.0 * dpi));
  };
  return {pixels(std::max(width, length)), pixels(std::min(width, length))};
}

// Ends a PNG job in one step: it releases what libpng holds for the image and returns false, so
// that printPng can return its result directly.
bool refuse(pappl_job_t* job, png_image* image, const char* why) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The PNG image cannot be printed: %s", why);
  papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  png_image_free(image);
  return false;
}

// Prints decoded pixels with PAPPL's image layout; without orientation-requested the image is
// turned to the sheet.
bool printPixels(pappl_job_t* job, pappl_device_t* device, const unsigned char* pixels, int width,
                 int height, bool color) {
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, color);
  if (!papplJobGetAttribute(job, "orientation-requested"))
    options->orientation_requested = IPP_ORIENT_NONE;
  // Three bytes a pixel for RGB, one for grey. The 0 tells PAPPL that the image's own resolution
  // is unknown, and true asks for smoothing when it is scaled.
  const bool ok =
      papplJobFilterImage(job, device, options, pixels, width, height, color ? 3 : 1, 0, true);
  papplJobDeletePrintOptions(options);
  return ok;
}

bool tooLarge(pappl_job_t* job, const ModelCapabilities& caps, const char* format, long width,
              long height) {
  const PixelLimit limit = printableLimit(caps);
  // Long side is compared with long side, so a sideways image passes too: with a limit of 7016 x
  // 4961, both 7000 x 4900 and 4900 x 7000 fit, while 5000 x 5000 does not.
  if (std::max(width, height) <= limit.longSide && std::min(width, height) <= limit.shortSide)
    return false;
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
              "The %s image of %ld x %ld pixels is larger than the printer's largest page at its "
              "highest resolution (%ld x %ld pixels).",
              format, width, height, limit.shortSide, limit.longSide);
  return true;
}

// libjpeg reports a fatal error by jumping back to where decoding began.
struct JpegError {
  // Must stay the first member: jumpBack gets a pointer to this manager from libjpeg and casts it
  // to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error_exit does not return. The text is formatted before the jump,
// while the decoder's state is still there to describe the error.
void jumpBack(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->back, 1);
}

// A decoded JPEG: RGB or grey rows, malloc'ed (nothing with a destructor lives across the
// jump of libjpeg's errors).
struct JpegPixels {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  bool color = false;
};

// TooLarge also covers a failed allocation of the pixels. Damaged is the result that comes with a
// text in JpegError.
enum class JpegRead { Done, Damaged, TooLarge };

// CMYK and YCCK JPEGs (Adobe's, with inverted values) are made RGB here; libjpeg gives the others
// as RGB or grey itself.
JpegRead readJpeg(FILE* file, pappl_job_t* job, const ModelCapabilities& caps, JpegPixels* out,
                  JpegError* error) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&error->manager);
  error->manager.error_exit = jumpBack;
  // Must be set before the first libjpeg call that can fail. The pixel pointer lives in the
  // caller's struct, so its value is still right after the jump; it is null if the error came
  // before the allocation, and free accepts that.
  if (setjmp(error->back)) {
    jpeg_destroy_decompress(&info);
    std::free(out->pixels);
    out->pixels = nullptr;
    return JpegRead::Damaged;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  out->color = info.num_components > 1;
  // libjpeg turns YCCK into CMYK but not CMYK into RGB, so both are asked for as CMYK and
  // converted row by row below.
  info.out_color_space = cmyk ? JCS_CMYK : out->color ? JCS_RGB : JCS_GRAYSCALE;
  // Checked once the header is read and before decoding starts, so an oversized image costs no
  // pixel memory.
  if (tooLarge(job, caps, "JPEG", info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return JpegRead::TooLarge;
  }
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  // A CMYK row has four bytes a pixel and its RGB result three, so it would overrun its place in
  // the image: 4000 bytes against 3000 for 1000 pixels.
  const size_t inBytes = size_t(info.output_width) * info.output_components;
  const size_t outBytes = size_t(info.output_width) * (out->color ? 3 : 1);
  // The last row of room beyond the image takes a CMYK row before it is made RGB.
  out->pixels = static_cast<unsigned char*>(std::malloc(outBytes * info.output_height + inBytes));
  if (!out->pixels) {
    jpeg_destroy_decompress(&info);
    return JpegRead::TooLarge;
  }
  unsigned char* spare = out->pixels + outBytes * info.output_height;
  while (info.output_scanline < info.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    unsigned char* row = out->pixels + outBytes * info.output_scanline;
    JSAMPROW target = cmyk ? spare : row;
    jpeg_read_scanlines(&info, &target, 1);
    for (size_t x = 0; cmyk && x < info.output_width; ++x) {
      // The values are inverted, 255 meaning no ink, so each colour is scaled by the black value:
      // 200 with k = 128 gives 100, and k = 0 gives black.
      const unsigned k = spare[x * 4 + 3];
      for (int c = 0; c < 3; ++c)
        row[x * 3 + c] = static_cast<unsigned char>(spare[x * 4 + c] * k / 255);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return JpegRead::Done;
}

}  // namespace

bool printJpeg(pappl_job_t* job, pappl_device_t* device, void* /*unused*/) {
  const ModelCapabilities* caps =
      capabilitiesOf(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  const char* document = papplJobGetFilename(job);
  if (!caps || !document) return false;
  FILE* file = std::fopen(document, "rb");
  if (!file) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the JPEG image.");
    return false;
  }
  // Both structs belong to this function, not to readJpeg, so the pixels and the error text
  // outlast the jump and the return.
  JpegPixels image;
  JpegError error{};
  const JpegRead read = readJpeg(file, job, *caps, &image, &error);
  std::fclose(file);
  if (read != JpegRead::Done) {
    if (read == JpegRead::Damaged)
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The JPEG image cannot be printed: %s", error.message);
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    return false;
  }
  const bool ok = printPixels(job, device, image.pixels, image.width, image.height, image.color);
  std::free(image.pixels);
  return ok;
}

bool printPng(pappl_job_t* job, pappl_device_t* device, void* /*unused*/) {
  const ModelCapabilities* caps =
      capabilitiesOf(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  const char* document = papplJobGetFilename(job);
  if (!caps || !document) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng's simplified reader reports every error through its result, never by jumping away.
  if (!png_image_begin_read_from_file(&image, document)) return refuse(job, &image, image.message);
  if (tooLarge(job, *caps, "PNG", image.width, image.height))
    return refuse(job, &image, "too large");
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format: 1000 x 500 pixels
  // take 1500000 bytes in RGB and 500000 in grey. Neither format has alpha, so libpng blends
  // transparency into the background given below.
  image.format = color ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  const png_color white{255, 255, 255};  // under transparent pixels, as on paper
  if (!png_image_finish_read(&image, &white, pixels.data(), 0, nullptr))
    return refuse(job, &image, image.message);
  const bool ok = printPixels(job, device, pixels.data(), static_cast<int>(image.width),
                              static_cast<int>(image.height), color);
  png_image_free(&image);
  return ok;
}
