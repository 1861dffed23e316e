// SPDX-License-Identifier: Apache-2.0
// Media size resolution: the two media chains, custom sizes and page mode.
#include "settings/mediasize.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace media;

namespace {

// Turns the job's page size name into the record's paper-size fields and page mode. setPaperSize
// takes the name from the options and runs it through the ticket chain; when no row matches,
// checkMediaSize runs the PPD chain on the PPD's default choice instead. In both chains the first
// matching row wins and yields a printer code, a printer name or a custom size. A custom size is
// worked out from the header's raster size, margins and resolution, so the header must be filled
// in before the call.
constexpr MediaTest C = MediaTest::Contains;
constexpr MediaTest E = MediaTest::Equals;

constexpr MediaRow code(MediaTest test, const char* text, int32_t value) {
  return {test, {text, nullptr, nullptr}, MediaResultKind::Code, value, nullptr};
}
constexpr MediaRow name(MediaTest test, const char* text, const char* value) {
  return {test, {text, nullptr, nullptr}, MediaResultKind::Name, 0, value};
}
constexpr MediaRow custom(const char* text) {
  return {C, {text, nullptr, nullptr}, MediaResultKind::Custom, 0, nullptr};
}
// Takes at most three texts, the size of `texts`; a fourth would stop the constexpr tables from
// compiling. Slots left null end the list for rowMatches.
constexpr MediaRow nameAny(std::initializer_list<const char*> texts, const char* value) {
  MediaRow row{C, {nullptr, nullptr, nullptr}, MediaResultKind::Name, 0, value};
  int i = 0;
  for (const char* text : texts) row.texts[i++] = text;
  return row;
}

// Names from the options ("PageSize" or the first "media..." option).
constexpr MediaRow TICKET_ROWS[] = {
    code(C, LETTER, 0),
    code(C, LEGAL, 1),
    code(E, STATEMENT, 19),
    code(E, EXECUTIVE, 3),
    code(E, FOLIO, 17),
    name(E, OFICIO, "OFICIO"),
    name(C, CARD3X5, "INDEX CARD"),
    custom(CUSTOM),
    name(C, P4X6, "4 x 6 in"),
    name(C, P5X7, "5 x 7 in"),
    name(C, P3X5, "3 x 5 in"),
    name(C, P3p5X5, "3.5 x 5 in"),
    name(C, P10x15CM, "10 x 15 cm"),
    name(C, P4X8, "4 x 8 in"),
    name(C, P10X20CM, "10 x 20 cm"),
    code(C, A4, 2),
    code(C, A5, 16),
    name(C, A6, "A6"),
    code(C, POSTCARDHAGAKI, 14),
    name(C, HAGAKI, "JPOST"),
    name(C, DOUBLEPOSTCARD, "JPOSTD"),
    name(C, P8X10CM, "8 X 10 in"),
    name(C, P2LPHOTO, "2L"),
    nameAny({L312X5PHOTO, LPHOTO, P312X5PHOTO}, "L"),
    name(C, P13X18CM, "13 x 18 cm"),
    code(E, ENV734, 7),
    code(E, ENV9, 255),
    code(E, ENV10, 6),
    code(E, ENVC5, 8),
    code(E, ENVDL, 9),
    name(E, ENVISOB5, "B5 ENV"),
    name(E, ENVN3, "CHOKEI 3"),
    name(E, ENVN4, "CHOKEI 4"),
    name(E, ENVY4, "YOUKEI 4"),
    code(E, B5ISO, 13),
    code(C, B5, 11),
    name(E, ENVC6, "C6"),
    name(E, ENVBARON, "A2 BARONIAL"),
    name(E, ENVPERSONAL, "PERSONAL"),
    name(E, ENVCHOU3, "CHOKEI 3"),
    name(E, ENVCHOU4, "CHOKEI 4"),
    name(E, ENVCHOU40, "CHOKEI 40"),
    name(E, ENVKAKU3, "KAKU 3"),
    name(E, ENVKAKU4, "KAKU 4"),
    name(E, ENVKAKU5, "KAKU 5"),
    name(E, ENVKAKU6, "KAKU 6"),
    name(E, OTHENV, "OTHER ENVELOPE"),
    name(C, B6ISO, "B6"),
    code(C, B6, 18),
};

// The PPD's default page size.
constexpr MediaRow PPD_ROWS[] = {
    code(C, LETTER, 0),
    code(C, LEGAL, 1),
    code(E, STATEMENT, 19),
    code(E, EXECUTIVE, 3),
    code(E, FOLIO, 17),
    name(E, OFICIO, "OFICIO"),
    name(C, CARD3X5, "INDEX CARD"),
    custom(CUSTOM),
    name(C, P4X6, "4 x 6 in"),
    name(C, P10x15CM, "10 x 15 cm"),
    name(C, P4X8, "4 x 8 in"),
    name(C, P10X20CM, "10 x 20 cm"),
    code(C, A4, 2),
    code(C, A5, 16),
    name(C, A6, "A6"),
    code(C, POSTCARDHAGAKI, 14),
    code(C, DOUBLEPOSTCARD, 15),
    nameAny({P2L5X7INPHOTO, P2LPHOTO}, "2L"),
    nameAny({L312X5PHOTO, LPHOTO, P312X5PHOTO}, "L"),
    name(C, P5X7PHOTO, "5 x 7 in"),
    name(C, P13X18CM, "13 x 18 cm"),
    code(E, ENV734, 7),
    code(E, ENV9, 255),
    code(E, ENV10, 6),
    code(E, ENVC5, 8),
    code(E, ENVDL, 9),
    name(E, ENVISOB5, "B5 ENV"),
    code(C, B5ISO, 13),
    code(C, B5, 11),
    name(C, B6ISO, "B6"),
    code(C, B6, 18),
    name(E, ENVC6, "C6"),
    name(E, ENVBARON, "A2 BARONIAL"),
    name(E, ENVPERSONAL, "PERSONAL"),
    name(E, ENVCHOU3, "CHOKEI 3"),
    name(E, ENVCHOU4, "CHOKEI 4"),
    name(E, ENVCHOU40, "CHOKEI 40"),
    name(E, ENVKAKU3, "KAKU 3"),
    name(E, ENVKAKU4, "KAKU 4"),
    name(E, ENVKAKU5, "KAKU 5"),
    name(E, ENVKAKU6, "KAKU 6"),
    name(E, OTHENV, "OTHER ENVELOPE"),
};

// Tells a custom row which chain found it: the ticket chain may write a resolution into the
// header, the PPD chain may not.
enum class MediaChain { Ticket, Ppd };

constexpr int32_t DEFAULT_MAX_MEDIA_WIDTH = 612;    // points, 8.5 in
constexpr int32_t DEFAULT_MAX_MEDIA_HEIGHT = 1008;  // points, 14 in
// Used on the ticket chain alone. On the PPD chain a zero resolution stays, the page dimensions
// become the caps and the line width comes from the raster.
constexpr unsigned FALLBACK_CUSTOM_DPI = 600;

// True when `sizeName` passes the row's test with one of its texts.
bool rowMatches(const MediaRow& row, const char* sizeName) {
  // Both tests are case-sensitive and need a non-null `sizeName`.
  for (const char* text : row.texts) {
    if (text == nullptr) break;
    bool hit = row.test == MediaTest::Contains ? strstr(sizeName, text) != nullptr
                                               : strcmp(sizeName, text) == 0;
    if (hit) return true;
  }
  return false;
}

// `pixels` rounded up to a multiple of 16.
uint32_t padTo16(uint32_t pixels) {
  // Adding 15 and clearing the low four bits leaves exact multiples alone: 5100 becomes 5104, 4800
  // stays 4800.
  return (pixels + 15u) & ~15u;
}

// The custom size procedure with the header's raster size and margins.
void applyCustomSize(JobSetting* record, cups_page_header2_t* pageHeader, ppd_file_t* ppd,
                     MediaChain chain) {
  record->paperSizeType = 3;
  record->customMarg = static_cast<int32_t>(pageHeader->Margins[0]);
  if (chain == MediaChain::Ticket) {
    // Written into the header itself, so later users of the same header see 600 as well. It must
    // come before the two reads below, which feed every computation here.
    if (pageHeader->HWResolution[0] == 0) pageHeader->HWResolution[0] = FALLBACK_CUSTOM_DPI;
    if (pageHeader->HWResolution[1] == 0) pageHeader->HWResolution[1] = FALLBACK_CUSTOM_DPI;
  }
  uint32_t xdpi = pageHeader->HWResolution[0];
  uint32_t ydpi = pageHeader->HWResolution[1];

  int32_t maxWidth = getIntAttrFromPPD(ppd, "MaxMediaWidth", DEFAULT_MAX_MEDIA_WIDTH);
  // With 5100 pixels, 18 point margins and 600 dpi the width is (5104 + 2 * 150) / 600 = 9.01
  // inches, which the default maximum of 612 points cuts to 8.50.
  record->paddedPageW =
      decideCustomPageWidth(pageHeader->cupsWidth, pageHeader->Margins[0], maxWidth, xdpi);
  // Works from the width after the cap, so the line fits the page that is reported: 8.50 inches at
  // 600 dpi less 300 margin pixels gives 4800, although the raster had 5100.
  uint32_t pixelWidth = decideCustomPixelWidth(record->customMarg, xdpi, record->paddedPageW);
  // Margins wider than the page leave no line; keep the raster's own width
  // rather than hand the page pipeline an empty line.
  if (pixelWidth == 0) pixelWidth = padTo16(pageHeader->cupsWidth);
  record->paddedPixW = static_cast<int32_t>(pixelWidth);
  int32_t maxHeight = getIntAttrFromPPD(ppd, "MaxMediaHeight", DEFAULT_MAX_MEDIA_HEIGHT);
  // The width helper serves the height too, with the other margin, the vertical resolution and the
  // height limit. No padded pixel height is derived.
  record->paddedPageH =
      decideCustomPageWidth(pageHeader->cupsHeight, pageHeader->Margins[1], maxHeight, ydpi);

  fprintf(stderr, "%s:paddedPageW=%.6f paddedPageH=%.6f paddedPixW=%d customMarg=%d\n",
          chain == MediaChain::Ticket ? "sps" : "cms", record->paddedPageW, record->paddedPageH,
          record->paddedPixW, record->customMarg);
}

// Fills the paper-size fields from a matched row.
void applyMediaRow(JobSetting* record, cups_page_header2_t* pageHeader, ppd_file_t* ppd,
                   const MediaRow& row, MediaChain chain) {
  // The type says which field counts: 1 the code, 2 the name, 3 the custom dimensions. Fields of
  // the other kinds keep what they held, so read the type first.
  switch (row.kind) {
    case MediaResultKind::Code:
      record->paperSizeType = 1;
      record->paperSizeCode = row.code;
      break;
    case MediaResultKind::Name:
      record->paperSizeType = 2;
      // A name longer than the field is cut and still terminated.
      snprintf(record->paperSizeName, sizeof record->paperSizeName, "%s", row.name);
      break;
    case MediaResultKind::Custom:
      applyCustomSize(record, pageHeader, ppd, chain);
      break;
  }
}

// The first "media..." option's value, or null when it has none.
const char* firstMediaOption(const JobSources& sources) {
  for (int i = 0; i < sources.optionCount; ++i) {
    const cups_option_t& option = sources.options[i];
    // A prefix test, so any option whose name begins with "media" qualifies, not just "media"
    // itself.
    if (strncmp(option.name, "media", 5) != 0) continue;
    // The first such option decides even when its value is empty; later ones are not tried.
    return option.value != nullptr && option.value[0] != '\0' ? option.value : nullptr;
  }
  return nullptr;
}

// True when the header images the whole page: the raster reaches every edge.
bool imagesWholePage(const cups_page_header2_t* pageHeader) {
  // The box holds left, bottom, right and top in points, the unit of PageSize, so the far corner
  // must equal the page size exactly.
  const unsigned* box = pageHeader->ImagingBoundingBox;
  return box[0] == 0 && box[1] == 0 && box[2] == pageHeader->PageSize[0] &&
         box[3] == pageHeader->PageSize[1];
}

}  // namespace

// The header's extern declarations give these spans external linkage, while the arrays behind them
// stay private to this file.
const std::span<const MediaRow> TICKET_MEDIA_CHAIN{TICKET_ROWS};
const std::span<const MediaRow> PPD_MEDIA_CHAIN{PPD_ROWS};

const MediaRow* findMediaRow(std::span<const MediaRow> chain, const char* sizeName) {
  // Order carries meaning because many rows test for a substring. "Card3x5" also contains "3x5",
  // "2L.Photo" contains "L.Photo" and "EnvISOB5" contains "B5", so the longer name has to stand
  // first. The chains also differ: "2L-5x7in.Photo" gives "5 x 7 in" in the ticket chain but "2L"
  // in the PPD chain.
  for (const MediaRow& row : chain)
    if (rowMatches(row, sizeName)) return &row;
  return nullptr;
}

void checkMediaSize(JobSetting* record, const cups_page_header2_t* pageHeader,
                    const JobSources& sources, const char* sizeName) {
  // Set before the search, so that the early return below leaves a complete result.
  record->paperSizeType = 1;
  record->paperSizeCode = 0;
  const MediaRow* row = findMediaRow(PPD_MEDIA_CHAIN, sizeName);
  if (row == nullptr) return;
  // The PPD chain never changes the header; work on a copy for the custom case.
  cups_page_header2_t header = *pageHeader;
  applyMediaRow(record, &header, sources.ppd, *row, MediaChain::Ppd);
}

void setPaperSize(JobSetting* record, cups_page_header2_t* pageHeader, const JobSources& sources) {
  // These defaults stand when neither the options nor the PPD supply a size.
  record->paperSizeType = 1;
  record->paperSizeCode = 0;
  record->pageMode = PAGEMODE_NORMAL;

  // PageSize takes precedence; the media options are consulted only when it gives no value.
  const char* sizeName = optionValue(sources, "PageSize");
  if (sizeName == nullptr) sizeName = firstMediaOption(sources);
  ppd_option_t* ppdPageSize = ppdOption(sources, "PageSize");

  if (sizeName == nullptr) {
    // Without a size name in the options the bounding box alone decides the page mode. This branch
    // returns before the FullBleed test, so the default choice's name has no say in it.
    if (imagesWholePage(pageHeader)) record->pageMode = PAGEMODE_EDGETOEDGE;
    if (ppdPageSize != nullptr) checkMediaSize(record, pageHeader, sources, ppdPageSize->defchoice);
    return;
  }

  if (const MediaRow* row = findMediaRow(TICKET_MEDIA_CHAIN, sizeName)) {
    applyMediaRow(record, pageHeader, sources.ppd, *row, MediaChain::Ticket);
  } else if (ppdPageSize != nullptr) {
    // Replacing the name makes the FullBleed test below look at the size that was really used, not
    // at the option that matched nothing. Without a PPD page size the option's name is kept.
    sizeName = ppdPageSize->defchoice;
    checkMediaSize(record, pageHeader, sources, sizeName);
  }
  // The suffix does not disturb rows that test for a substring: "A4.FullBleed" gets code 2 and
  // edge-to-edge mode. Rows that test for equality, such as "Statement", do not match a suffixed
  // name.
  if (strstr(sizeName, FULLBLEED) != nullptr) record->pageMode = PAGEMODE_EDGETOEDGE;
}

float decideCustomPageWidth(uint32_t pixels, uint32_t marginPoints, uint32_t maxPoints,
                            uint32_t dpi) {
  uint32_t padded = padTo16(pixels);
  // Points to pixels at 72 points per inch: 18 points at 600 dpi are 150 pixels.
  double marginPixels = marginPoints / 72.0 * dpi;
  float inches = static_cast<float>(padded + 2 * marginPixels) / static_cast<float>(dpi);
  fprintf(stderr, "b4 %.2f   ->   ", inches);
  char text[64];
  // Rounding by way of text gives exactly the value that two decimals print, so 9.00667 becomes
  // 9.01. Infinity and NaN survive the trip and meet the cap below.
  snprintf(text, sizeof text, "%.2f", inches);
  float rounded = strtof(text, nullptr);
  float cap = static_cast<float>(maxPoints / 72.0);
  fprintf(stderr, "( %.2f vs %.2f ) -> ", rounded, cap);
  // Also the cap when the size cannot be computed (no resolution gives NaN).
  float result = rounded <= cap ? rounded : cap;
  fprintf(stderr, "after %.2f\n", result);
  return result;
}

uint32_t decideCustomPixelWidth(uint32_t marginPoints, uint32_t dpi, float inches) {
  double lineWidth =
      static_cast<double>(inches * static_cast<float>(dpi)) - 2 * (marginPoints / 72.0 * dpi);
  // No room left, or no number at all: never let a negative count wrap.
  if (!(lineWidth > 0)) return 0;
  // Leaves room for the 15 added below: 2147483632 + 15 is exactly INT32_MAX.
  if (lineWidth > INT32_MAX - 15) lineWidth = INT32_MAX - 15;
  int32_t pixels = static_cast<int32_t>(lineWidth);
  // Integer division drops the remainder: 2398 gives 2413 / 16 = 150, times 16 = 2400.
  return static_cast<uint32_t>((pixels + 15) / 16 * 16);
}

int32_t getIntAttrFromPPD(ppd_file_t* ppd, const char* name, int32_t fallback) {
  const char* value = ppdAttrValue(ppd, name);
  if (value == nullptr) {
    fprintf(stderr, "Def %s = %d\n", name, fallback);
    return fallback;
  }
  int32_t number = leadingInt(value);
  fprintf(stderr, "%s = %d\n", name, number);
  return number;
}
