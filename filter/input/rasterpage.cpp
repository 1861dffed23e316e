// SPDX-License-Identifier: Apache-2.0
#include "filter/input/rasterpage.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "filter/input/rasterstream.h"
#include "filter/state/jobstate.h"
#include "settings/printerppd.h"
#include "status/cleantext.h"

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The default largest medium when there is no PPD: 8.5 x 14 inches.
constexpr PrinterMediaLimits kDefaultLimits{612.0, 1008.0};
// The image width travels in 16-bit fields and is rounded up to 16 pixels; the image row in a
// signed 16-bit cursor; resolutions in 16-bit fields.
constexpr uint32_t kMaxWidthPixels = 65520;
constexpr uint32_t kMaxHeightPixels = 32767;
constexpr uint32_t kMaxResolution = 65535;
constexpr int kFallbackResolution = 600;

// Both the custom size check and the page header check measure against these limits, so they must
// be set before either runs; until then the default holds.
PrinterMediaLimits limits = kDefaultLimits;
// Stays set after the first refusal, whatever later pages give, until resetPageHeaderChecks clears
// it.
bool refused = false;
// Headers read so far, refused ones included: the number of the current page in messages, counted
// from 1.
int pagesRead = 0;
// The pages among them that passed the checks; customLayoutFits can take the latest back.
int pagesAccepted = 0;
PageHeaderRead lastRead = PageHeaderRead::End;

// Takes the plain number from colorSpaceNumber, so that a value outside the enumeration ends in
// the default case.
const char* colorSpaceName(unsigned space) {
  switch (space) {
    case CUPS_CSPACE_W:
      return "W (grey)";
    case CUPS_CSPACE_RGB:
      return "RGB";
    case CUPS_CSPACE_RGBA:
      return "RGBA";
    case CUPS_CSPACE_K:
      return "K (black)";
    case CUPS_CSPACE_CMY:
      return "CMY";
    case CUPS_CSPACE_YMC:
      return "YMC";
    case CUPS_CSPACE_CMYK:
      return "CMYK";
    case CUPS_CSPACE_RGBW:
      return "RGBW";
    case CUPS_CSPACE_CIEXYZ:
      return "CIE XYZ";
    case CUPS_CSPACE_CIELab:
      return "CIE Lab";
    case CUPS_CSPACE_ICC1:
      return "ICC";
    case CUPS_CSPACE_SW:
      return "sW (grey)";
    case CUPS_CSPACE_SRGB:
      return "sRGB";
    case CUPS_CSPACE_ADOBERGB:
      return "Adobe RGB";
    default:
      return "unknown";
  }
}

bool isGrey(unsigned space) {
  return space == CUPS_CSPACE_W || space == CUPS_CSPACE_SW;
}
bool isRgb(unsigned space) {
  return space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB;
}

// The text fields of the header, which the stream need not terminate.
void terminateTexts(cups_page_header2_t* h) {
  // Each of these fields is 64 bytes long, so index 63 is its last byte. A text that fills its
  // field loses its last character.
  for (char* text : {h->MediaClass, h->MediaColor, h->MediaType, h->OutputType, h->cupsMarkerType,
                     h->cupsRenderingIntent, h->cupsPageSizeName})
    text[63] = '\0';
  for (auto& text : h->cupsString) text[sizeof text - 1] = '\0';
}

// The largest page, in pixels, that `points` of medium give at `dpi` (one pixel for rounding).
uint64_t pixelsFor(double points, uint32_t dpi) {
  // 612 points at 600 dpi give 5100 pixels, and 5101 with the one for rounding.
  return static_cast<uint64_t>(std::ceil(points * dpi / 72.0)) + 1;
}

// Writes the ERROR line and marks the job as refused. The result is always false, so that a check
// can return the call itself. A reason longer than 511 characters is cut. The attribute lets the
// compiler check the arguments against the format, which is the second parameter.
[[gnu::format(printf, 2, 3)]] bool refuse(int page, const char* format, ...) {
  char reason[512];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  fprintf(stderr, "ERROR: Page %d cannot be printed: %s\n", page, reason);
  refused = true;
  return false;
}

// The colour space as the number the stream carries: a value outside the enumeration must not
// be read as the enumeration.
unsigned colorSpaceNumber(const cups_page_header2_t& h) {
  unsigned number;
  static_assert(sizeof number == sizeof h.cupsColorSpace);
  std::memcpy(&number, &h.cupsColorSpace, sizeof number);
  return number;
}

// The colour order as the number the stream carries: values outside the enumeration are read.
unsigned colorOrderNumber(const cups_page_header2_t& h) {
  unsigned number;
  static_assert(sizeof number == sizeof h.cupsColorOrder);
  std::memcpy(&number, &h.cupsColorOrder, sizeof number);
  return number;
}

// Points per unit of a custom size, 0 for a unit that is not one.
double pointsPerUnit(const char* unit) {
  // A size without a unit is in points. The whole rest of the text must equal a name, so trailing
  // characters after a unit make it unknown.
  const std::pair<const char*, double> units[] = {
      {"", 1.0},           {"pt", 1.0},         {"in", 72.0},        {"ft", 864.0},
      {"cm", 72.0 / 2.54}, {"mm", 72.0 / 25.4}, {"m", 72.0 / 0.0254}};
  for (const auto& [name, points] : units)
    if (std::strcmp(unit, name) == 0) return points;
  return 0;
}

// The size the options ask for: the PageSize option, else the first media option's first entry.
std::string askedSize(int count, cups_option_t* options) {
  // PageSize wins wherever it stands among the options; the media options are looked at only
  // without it.
  if (const char* size = cupsGetOption("PageSize", count, options)) return size;
  for (int i = 0; i < count; i++) {
    // Only the first five letters are compared, so any option whose name begins with media counts,
    // and the first of them decides even when its value is empty.
    if (std::strncmp(options[i].name, "media", 5) != 0) continue;
    const std::string value = options[i].value ? options[i].value : "";
    // For "Custom.4x6in,Tray1" this gives "Custom.4x6in"; without a comma the whole value is
    // taken.
    return value.substr(0, value.find(','));
  }
  return "";
}

// After a cancel the converter is stopped, and its raster ends wherever it stood.
bool cutByCancel() {
  return isTerminated.load(std::memory_order_acquire) != 0;
}

}  // namespace

// Only sizes containing "Custom." are measured; any other passes here. "Custom.4x6in" is read as
// 4, then 6 after the x, then the unit "in", which gives 288 x 432 points and fits the default
// limits.
bool customSizeIsPrintable(const char* options) {
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options, 0, &parsed);
  const std::string size = askedSize(count, parsed);
  // The size is a string of its own by now; the option values it was taken from end here.
  cupsFreeOptions(count, parsed);
  const size_t custom = size.find("Custom.");
  if (custom == std::string::npos) return true;
  const char* dimensions = size.c_str() + custom + std::strlen("Custom.");
  char* end = nullptr;
  const double width = std::strtod(dimensions, &end);
  // Stays not a number when no x follows the width, so that "Custom.4in" is refused below.
  double length = NAN;
  if (*end == 'x') length = std::strtod(end + 1, &end);
  // The unit is whatever follows the last number read, and it applies to both dimensions.
  const double points = pointsPerUnit(end);
  const double widthPoints = width * points, lengthPoints = length * points;
  // Written so that a size that is not a number fails every test.
  if (points > 0 && widthPoints > 0 && lengthPoints > 0 && widthPoints <= limits.widthPoints &&
      lengthPoints <= limits.lengthPoints)
    return true;
  const std::string shown = messageText(size.c_str());
  fprintf(stderr,
          "ERROR: The custom size \"%s\" cannot be printed: the printer takes media of up to "
          "%.0f x %.0f points\n",
          shown.c_str(), limits.widthPoints, limits.lengthPoints);
  refused = true;
  return false;
}

// The widest and the longest size are sought separately, so the two limits may come from different
// media: sizes of 612 x 792 and 300 x 1200 points give 612 x 1200.
PrinterMediaLimits mediaLimitsOf(ppd_file_t* ppd) {
  if (!ppd) return kDefaultLimits;
  PrinterMediaLimits found{0, 0};
  for (int i = 0; i < ppd->num_sizes; i++) {
    found.widthPoints = std::max<double>(found.widthPoints, ppd->sizes[i].width);
    found.lengthPoints = std::max<double>(found.lengthPoints, ppd->sizes[i].length);
  }
  if (ppd->variable_sizes) {
    found.widthPoints = std::max<double>(found.widthPoints, ppd->custom_max[0]);
    found.lengthPoints = std::max<double>(found.lengthPoints, ppd->custom_max[1]);
  }
  // A PPD that leaves either dimension without a positive value counts as no PPD: both defaults
  // are taken, not just the missing one.
  if (found.widthPoints <= 0 || found.lengthPoints <= 0) return kDefaultLimits;
  return found;
}

void setPrinterMediaLimits(const PrinterMediaLimits& newLimits) {
  limits = newLimits;
}

// The checks run from the pixel format to the size, and later ones build on earlier ones: the row
// length needs a known pixel size, the largest page a valid resolution. The first failure is the
// only one reported. The header's text fields are changed even when the page is refused.
bool pageHeaderIsPrintable(cups_page_header2_t* h, const cups_page_header2_t* first, int page) {
  terminateTexts(h);
  const unsigned space = colorSpaceNumber(*h);
  const bool grey = isGrey(space) && h->cupsBitsPerColor == 8 && h->cupsBitsPerPixel == 8;
  // The colour order matters for RGB alone: a grey pixel has one component, so any order gives the
  // same bytes.
  const bool rgb = isRgb(space) && h->cupsBitsPerColor == 8 && h->cupsBitsPerPixel == 24 &&
                   colorOrderNumber(*h) == CUPS_ORDER_CHUNKED;
  if (!grey && !rgb)
    return refuse(page,
                  "colour space %s (%u) with %u bits per colour, %u bits per pixel and colour "
                  "order %u; the filter prints 8-bit grey and 24-bit RGB in one plane",
                  colorSpaceName(space), space, h->cupsBitsPerColor, h->cupsBitsPerPixel,
                  colorOrderNumber(*h));
  if (h->cupsWidth == 0 || h->cupsHeight == 0)
    return refuse(page, "its size is %u x %u pixels", h->cupsWidth, h->cupsHeight);
  // Computed in 64 bits, so that a huge width cannot wrap round to a matching length. Rows must be
  // unpadded: 5100 RGB pixels need exactly 15300 bytes.
  const uint64_t rowBytes = uint64_t{h->cupsWidth} * (h->cupsBitsPerPixel / 8);
  if (h->cupsBytesPerLine != rowBytes)
    return refuse(page, "%u bytes per line do not match %u pixels of %u bits", h->cupsBytesPerLine,
                  h->cupsWidth, h->cupsBitsPerPixel);
  const uint32_t xdpi = h->HWResolution[0], ydpi = h->HWResolution[1];
  if (xdpi == 0 || xdpi > kMaxResolution || xdpi != ydpi)
    return refuse(page, "resolution %u x %u dpi; the printer takes one resolution of 1 to %u dpi",
                  xdpi, ydpi, kMaxResolution);
  // The smaller bound rules. At 600 dpi a medium 612 points wide allows 5101 pixels; at very high
  // resolutions the field limit of 65520 is reached first.
  const uint64_t maxWidth =
      std::min<uint64_t>(kMaxWidthPixels, pixelsFor(limits.widthPoints, xdpi));
  const uint64_t maxHeight =
      std::min<uint64_t>(kMaxHeightPixels, pixelsFor(limits.lengthPoints, ydpi));
  if (h->cupsWidth > maxWidth || h->cupsHeight > maxHeight)
    return refuse(page,
                  "%u x %u pixels are larger than the printer's largest page, %llu x %llu pixels "
                  "at %u dpi",
                  h->cupsWidth, h->cupsHeight, static_cast<unsigned long long>(maxWidth),
                  static_cast<unsigned long long>(maxHeight), xdpi);
  // Later pages must share the first page's format and resolution, while their size may differ.
  // The colour space must be the very same number: a W page after an sW page is refused although
  // both are grey. One resolution is enough to compare, since both directions were found equal
  // above.
  if (first &&
      (space != colorSpaceNumber(*first) || h->cupsBitsPerPixel != first->cupsBitsPerPixel ||
       h->HWResolution[0] != first->HWResolution[0]))
    return refuse(page,
                  "colour space %s at %u bits per pixel and %u dpi differs from the first page's "
                  "%s at %u bits per pixel and %u dpi",
                  colorSpaceName(space), h->cupsBitsPerPixel, xdpi,
                  colorSpaceName(colorSpaceNumber(*first)), first->cupsBitsPerPixel,
                  first->HWResolution[0]);
  return true;
}

// A failed header read alone does not tell the end of the document from damage. The stream's state
// before and after the read does: at a true end no byte was delivered and the stream has ended.
PageHeaderRead readPageHeader(cups_raster_t* raster, cups_page_header2_t* header,
                              const cups_page_header2_t* firstPage) {
  RasterStreamState before{}, after{};
  const bool known = rasterStreamState(raster, &before);
  const bool read = raster && cupsRasterReadHeader2(raster, header);
  // Delivered bytes without a header, or a stream that has not ended, mean damage. After a cancel
  // a cut stream is expected and falls through to be taken as the end.
  if (!read && known && rasterStreamState(raster, &after) && !cutByCancel() &&
      (after.delivered != before.delivered || !after.ended)) {
    // Bytes that do not make a page header: the stream is damaged, not at its end.
    const unsigned long long taken = after.delivered - before.delivered;
    // Fewer bytes than a header before the end mean a truncated stream; otherwise libcups had data
    // and rejected it. pagesRead has not counted this page yet, hence the one added in both
    // messages.
    if (after.ended && taken < sizeof(cups_page_header2_t)) {
      fprintf(stderr, "ERROR: The raster stream ends inside the header of page %d\n",
              pagesRead + 1);
    } else {
      fprintf(stderr, "ERROR: Page %d cannot be read: libcups refuses its page header\n",
              pagesRead + 1);
    }
    refused = true;
    lastRead = PageHeaderRead::Refused;
    return lastRead;
  }
  return acceptPageHeader(read, header, firstPage);
}

// Records the outcome of a header read for lastPageHeaderRead and the page counts. Without a
// header neither the counts nor the header change.
PageHeaderRead acceptPageHeader(bool read, cups_page_header2_t* header,
                                const cups_page_header2_t* firstPage) {
  if (!read) {
    lastRead = PageHeaderRead::End;
  } else if (pageHeaderIsPrintable(header, firstPage, ++pagesRead)) {
    lastRead = PageHeaderRead::Page;
    pagesAccepted++;
  } else {
    lastRead = PageHeaderRead::Refused;
  }
  return lastRead;
}

// Only paper size type 3 is checked here. It belongs after the page's header was accepted, because
// a failure withdraws that page from the accepted count.
bool customLayoutFits(const JobSetting& settings) {
  if (settings.paperSizeType != 3) return true;
  if (settings.paddedPixW > 0 && static_cast<uint32_t>(settings.paddedPixW) <= kMaxWidthPixels)
    return true;
  // Kept at zero for a job that has no page to take back.
  pagesAccepted = std::max(0, pagesAccepted - 1);
  lastRead = PageHeaderRead::Refused;
  if (pagesRead > 0)
    return refuse(pagesRead, "its custom size gives a line of %d pixels", settings.paddedPixW);
  // A job without a page is described by its options alone.
  fprintf(stderr, "ERROR: The job's custom size cannot be printed: it gives a line of %d pixels\n",
          settings.paddedPixW);
  refused = true;
  return false;
}

// The page cut short remains among the accepted ones; only the refused mark tells that the job
// went wrong.
void pageRasterEnded(uint32_t rowsRead, uint32_t rows) {
  if (cutByCancel()) return;
  fprintf(stderr, "ERROR: Page %d is cut short: the raster stream ends after %u of its %u rows\n",
          pagesRead, rowsRead, rows);
  refused = true;
}

// Clears the counts and outcomes but keeps the media limits.
void resetPageHeaderChecks() {
  refused = false;
  pagesRead = pagesAccepted = 0;
  lastRead = PageHeaderRead::End;
}

// Also true after a refused custom size, a damaged header or a page cut short.
bool pageWasRefused() {
  return refused;
}

PageHeaderRead lastPageHeaderRead() {
  return lastRead;
}

int printedPages() {
  return pagesAccepted;
}

void describeJobWithoutPage(cups_page_header2_t* header, const char* options, ppd_file_t* ppd) {
  pageHeaderFromPpd(ppd, options, header);
  if (!ppd) {
    header->HWResolution[0] = header->HWResolution[1] = kFallbackResolution;
    // Multiplied before dividing, as whole numbers lose the fraction: 595 points give 4958 pixels,
    // whereas 600 / 72 taken first would be 8 and give 4760.
    header->cupsWidth = header->PageSize[0] * kFallbackResolution / 72;
    header->cupsHeight = header->PageSize[1] * kFallbackResolution / 72;
    header->cupsColorSpace = CUPS_CSPACE_W;
    header->cupsBitsPerColor = 8;
    header->cupsBitsPerPixel = 8;
  }
  // An output type that is already there is kept; 64 is the size of the field.
  if (header->OutputType[0] == '\0') std::snprintf(header->OutputType, 64, "%s", "NORMAL");
}
