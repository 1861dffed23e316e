// SPDX-License-Identifier: Apache-2.0
// Page summaries: the paper sizes the printer knows by number or by name, and the page's set-up
// attributes read back into what they ask for.
#include "tools/decode/pagesummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr uint16_t kAttrColorSpace = 0x03;
constexpr uint16_t kAttrMediaSize = 0x25;
constexpr uint16_t kAttrMediaSource = 0x26;
constexpr uint16_t kAttrMediaType = 0x27;
constexpr uint16_t kAttrPageOrigin = 0x2A;
constexpr uint16_t kAttrCustomMediaSize = 0x2F;
constexpr uint16_t kAttrCustomMediaSizeUnits = 0x30;
constexpr uint16_t kAttrUnitsPerMeasure = 0x89;
constexpr uint16_t kAttrJobCopies = 0xEC;
constexpr uint16_t kAttrColorData = 0xEE;
constexpr uint8_t kOpBeginSession = 0x41;
// One millimetre in inches; sheet sizes are kept in inches throughout the summary.
constexpr double kMillimetre = 1 / 25.4;

// Sizes stay in the unit they are defined in, and `setSheet` converts them, so the tables hold
// round figures.
struct PaperSize {
  double width;
  double height;
  bool millimetres;
};

struct NumberedSize {
  int code;
  PaperSize size;
};

// The sizes of MediaSize numbers, as the printer takes them.
const NumberedSize kNumberedSizes[] = {
    {0, {8.5, 11, false}},    {1, {8.5, 14, false}},    {2, {210, 297, true}},
    {3, {7.25, 10.5, false}}, {4, {11, 17, false}},     {5, {297, 420, true}},
    {6, {4.125, 9.5, false}}, {7, {3.875, 7.5, false}}, {8, {162, 229, true}},
    {9, {110, 220, true}},    {10, {257, 364, true}},   {11, {182, 257, true}},
    {12, {176, 250, true}},   {13, {176, 250, true}},   {14, {100, 148, true}},
    {15, {200, 148, true}},   {16, {148, 210, true}},   {17, {8.5, 13, false}},
    {18, {128, 182, true}},   {19, {5.5, 8.5, false}},  {255, {3.875, 8.875, false}},
};

// Matched by exact comparison, so case and spaces in `name` count.
struct NamedSize {
  const char* name;
  PaperSize size;
};

// The printer's media names whose size the name does not spell out.
const NamedSize kNamedSizes[] = {
    {"INDEX CARD", {3, 5, false}},
    {"A6", {105, 148, true}},
    {"B6", {125, 176, true}},
    {"C6", {114, 162, true}},
    {"JPOST", {100, 148, true}},
    {"JPOSTD", {200, 148, true}},
    {"2L", {5, 7, false}},
    {"L", {3.5, 5, false}},
    {"B5 ENV", {176, 250, true}},
    {"A2 BARONIAL", {4.375, 5.75, false}},
    {"PERSONAL", {3.625, 6.5, false}},
    {"CHOKEI 3", {120, 235, true}},
    {"CHOKEI 4", {90, 205, true}},
    {"CHOKEI 40", {90, 225, true}},
    {"YOUKEI 4", {105, 235, true}},
    {"KAKU 3", {216, 277, true}},
    {"KAKU 4", {197, 267, true}},
    {"KAKU 5", {190, 240, true}},
    {"KAKU 6", {162, 229, true}},
};

// Turns a table size into inches: 210 x 297 mm becomes about 8.268 x 11.693.
void setSheet(PageSummary* summary, const PaperSize& size) {
  const double scale = size.millimetres ? kMillimetre : 1;
  summary->sheetWidthInches = size.width * scale;
  summary->sheetHeightInches = size.height * scale;
}

// A name that spells out its size, "10 x 15 cm" or "4 x 6 in".
bool spelledSize(const std::string& name, PaperSize* size) {
  // Room for the two characters `%2s` may store and the terminating null.
  char unit[3] = "";
  char by = 0;
  int used = 0;
  // `%n` is not counted in the result, so four conversions are a full match. `used` must then
  // equal the whole length, which refuses trailing text: "4 x 6 inch" stops after "in", 8 of 10
  // characters. A refused name may leave numbers in `size`, so callers use it only on true.
  if (std::sscanf(name.c_str(), "%lf %c %lf %2s%n", &size->width, &by, &size->height, unit,
                  &used) != 4 ||
      static_cast<size_t>(used) != name.size() || (by != 'x' && by != 'X')) {
    return false;
  }
  if (std::strcmp(unit, "in") == 0) {
    size->millimetres = false;
  } else if (std::strcmp(unit, "cm") == 0) {
    // Centimetres become millimetres, the only metric unit of `PaperSize`: "10 x 15 cm" is kept as
    // 100 x 150.
    size->width *= 10;
    size->height *= 10;
    size->millimetres = true;
  } else {
    return false;
  }
  return true;
}

// Gives the name with the number behind it, as in "eA4Paper (2)" for MediaSize 2, or the bare
// number when the enumeration has no name for it. An absent or empty attribute reads "none".
std::string withName(uint16_t id, const XlAttribute* attribute) {
  if (attribute == nullptr || attribute->value.numbers.empty()) return "none";
  const std::string number = valueText(attribute->value);
  const char* name = enumerationName(id, attribute->value.numbers[0]);
  return name != nullptr ? std::string(name) + " (" + number + ")" : number;
}

std::string arrayText(const XlAttribute& attribute) {
  std::string text;
  for (double n : attribute.value.numbers) text += static_cast<char>(n);
  return text;
}

// Four significant digits, so 8.2677 prints as "8.268" and 11.6929 as "11.69".
std::string inches(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// MediaSize wins over CustomMediaSize, which is read only when the first is absent. An array is
// taken as a media name, any other shape as a number. A size found in no table keeps its text,
// while the sheet stays 0 x 0 to mark it unknown.
void describeSize(const Page& page, PageSummary* summary) {
  if (const XlAttribute* size = findAttribute(page.setup, kAttrMediaSize)) {
    if (size->value.shape == XlShape::Array) {
      const std::string name = arrayText(*size);
      summary->size = "\"" + name + "\"";
      PaperSize paper{};
      for (const NamedSize& known : kNamedSizes) {
        if (name == known.name) setSheet(summary, known.size);
      }
      // A width still 0 means that no table name matched; only then is the name read as a
      // spelled-out size.
      if (summary->sheetWidthInches == 0 && spelledSize(name, &paper)) setSheet(summary, paper);
      return;
    }
    summary->size = withName(kAttrMediaSize, size);
    for (const NumberedSize& known : kNumberedSizes) {
      if (!size->value.numbers.empty() && size->value.numbers[0] == known.code)
        setSheet(summary, known.size);
    }
    return;
  }
  const XlAttribute* custom = findAttribute(page.setup, kAttrCustomMediaSize);
  if (custom == nullptr || custom->value.numbers.size() != 2) {
    summary->size = "no media size";
    return;
  }
  const double units = attributeNumber(page.setup, kAttrCustomMediaSizeUnits, 0);
  // Units 1 are millimetres, 2 tenths of a millimetre, and everything else, a missing attribute
  // included, inches. With units 2, 2100 x 2970 gives 8.268 x 11.69 in.
  const double scale = units == 1 ? kMillimetre : units == 2 ? kMillimetre / 10 : 1;
  summary->sheetWidthInches = custom->value.numbers[0] * scale;
  summary->sheetHeightInches = custom->value.numbers[1] * scale;
  summary->size = "custom " + inches(summary->sheetWidthInches) + " x " +
                  inches(summary->sheetHeightInches) + " in";
}

}  // namespace

uint32_t sessionResolution(const JobStream& job) {
  for (const XlOperator& op : job.operators) {
    // The first BeginSession decides, even when its resolution is missing or out of range; later
    // sessions are not looked at.
    if (op.code != kOpBeginSession) continue;
    const double units = attributeNumber(op.attributes, kAttrUnitsPerMeasure, 0);
    // The range test comes before the cast, because converting a double that does not fit
    // `uint32_t` is undefined. For a pair such as (600, 600) the first number counts.
    return units > 0 && units < 100000 ? static_cast<uint32_t>(units) : 0;
  }
  return 0;
}

std::vector<std::string> pjlSettings(const JobStream& job) {
  std::vector<std::string> settings;
  const std::string set = "@PJL SET ";
  for (const PjlLine& line : job.header) {
    // `rfind` with position 0 tests only the start of the line, so this is a prefix check: "@PJL
    // SET COPIES=2" yields "COPIES=2".
    if (line.text.rfind(set, 0) == 0) settings.push_back(line.text.substr(set.size()));
  }
  return settings;
}

std::string pjlSetting(const JobStream& job, const std::string& name) {
  for (const std::string& setting : pjlSettings(job)) {
    // The "=" belongs to the prefix, so asking for "RES" does not match "RESOLUTION=600". The
    // first setting of that name wins, and an empty value looks the same as a missing one.
    if (setting.rfind(name + "=", 0) == 0) return setting.substr(name.size() + 1);
  }
  return "";
}

PageSummary summarisePage(const Page& page, size_t index, bool duplex) {
  PageSummary summary;
  describeSize(page, &summary);
  const XlAttribute* mediaType = findAttribute(page.setup, kAttrMediaType);
  summary.mediaType = mediaType != nullptr ? arrayText(*mediaType) : "Automatic";
  summary.source = withName(kAttrMediaSource, findAttribute(page.setup, kAttrMediaSource));
  summary.colorSpace = withName(kAttrColorSpace, findAttribute(page.setup, kAttrColorSpace));
  const double colorData = attributeNumber(page.setup, kAttrColorData, -1);
  // The same rule as in `renderPage`; the two must agree, or the summary would contradict the
  // rendered page.
  summary.colorData = colorData >= 0
                          ? colorData == 1
                          : attributeNumber(page.setup, kAttrColorSpace, -1) == kColorSpaceRgb;
  // Sides alternate from the index alone: pages 0, 2, 4 are fronts and 1, 3, 5 backs.
  summary.side = !duplex ? "one-sided" : index % 2 == 0 ? "front" : "back";
  summary.copies = static_cast<int>(attributeNumber(page.setup, kAttrJobCopies, -1));
  if (const XlAttribute* origin = findAttribute(page.setup, kAttrPageOrigin);
      origin != nullptr && origin->value.numbers.size() == 2) {
    summary.originX = static_cast<int32_t>(origin->value.numbers[0]);
    summary.originY = static_cast<int32_t>(origin->value.numbers[1]);
  }
  summary.images = page.images.size();
  // Offsets are unsigned, so an `endOffset` left at 0 must give 0 here instead of wrapping to a
  // huge size.
  summary.bytes = page.endOffset > page.offset ? page.endOffset - page.offset : 0;
  for (const PageImage& image : page.images) {
    // Widths take the maximum while rows add up: two images of 2000 x 100 and 1800 x 50 give 2000
    // and 150.
    summary.imageWidth = std::max(summary.imageWidth, image.width);
    summary.imageRows += image.height;
    if (const ImageBlock* jpeg = findBlock(image, kCompressModeBandJpeg))
      summary.jpegBytes += jpeg->data->size();
    if (const ImageBlock* types = findBlock(image, kCompressModeTypePlane))
      summary.typeBytes += types->data->size();
  }
  // `front()` needs at least one image; without any, imageX and imageY stay 0.
  if (!page.images.empty()) {
    summary.imageX = summary.originX + page.images.front().cursorX;
    summary.imageY = summary.originY + page.images.front().cursorRow;
  }
  return summary;
}

uint32_t sheetPixels(double inches, uint32_t resolution) {
  // Rounds to the nearest pixel: 210 mm at 600 is 4960.63 and gives 4961. An unknown size of 0
  // inches stays 0.
  return static_cast<uint32_t>(std::lround(inches * resolution));
}
