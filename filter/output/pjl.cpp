// SPDX-License-Identifier: Apache-2.0
#include "filter/output/pjl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hdc/hdc.h"
#include "pclxl/pclxl.h"
#include "status/cleantext.h"

namespace {

constexpr size_t kPjlLineSize = 2048;
constexpr char kUEL[] = "\x1b%-12345X";

// Formats one line into the PJL line buffer (cut to 2047 bytes) and writes it.
[[gnu::format(printf, 1, 2)]] void pjlLine(const char* format, ...) {
  char line[kPjlLineSize];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  hdcWrite(reinterpret_cast<const uint8_t*>(line),
           static_cast<uint32_t>(std::min<size_t>(n, kPjlLineSize - 1)));
}

// Writes `before`, the value and `after` as one line; the value is cut so that the whole line
// fits the line buffer, `after` (closing quote and line feed) always stays.
void pjlValueLine(const char* before, const char* value, const char* after) {
  const size_t fixed = std::strlen(before) + std::strlen(after);
  const std::string line = before + pjlValue(value ? value : "", kPjlLineMax - fixed) + after;
  hdcWrite(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
}

// "@PJL SET NAME=value\n" for a setting's value.
void pjlSetting(const char* name, const char* value) {
  pjlValueLine(("@PJL SET " + std::string(name) + "=").c_str(), value, "\n");
}

bool known(const char* value) {
  return value && std::strcmp(value, INVALIDOPTION) != 0;
}

// What a PJL value may not hold: a character that ends its line or its quoted string.
bool endsPjlValue(unsigned char byte) {
  return byte < 0x20 || byte == '"';
}

}  // namespace

std::string pjlValue(const char* text, size_t maxBytes) {
  return cleanText(text, maxBytes, endsPjlValue);
}

void writePjlJobHeader(const JobSetting& s, const char* title, const char* user, bool bannerPage) {
  pjlLine("%s@PJL JOB\n", kUEL);
  pjlLine("@PJL SET STRINGCODESET=UTF8\n");
  pjlLine("@PJL SET FDATETIME=%f\n", static_cast<double>(s.fDateTime));
  pjlLine("@PJL COMMENT %s\n", "KAVRO Contone Raster Driver");
  pjlValueLine("@PJL SET JOBNAME=\"", title, "\"\n");
  pjlValueLine("@PJL LJOBINFO HOSTID=\"", user, "\"\n");
  if (known(s.sharpen)) pjlSetting("LSHARPEN", s.sharpen);
  pjlSetting("LCOLORMODEL", s.colorModel);
  if (known(s.tonersave)) {
    pjlSetting("ECONOMODE", s.tonersave);
  } else {
    fputs("jobsetting->tonersave in start_doc is not NULL\n", stderr);
  }
  if (known(s.improvementSettings)) {
    fputs("inside improvementSettings ", stderr);
    pjlSetting("FIMPROVE", s.improvementSettings);
  } else {
    fputs("jobsetting->improvementSettings in start_doc is not NULL\n", stderr);
  }
  if (known(s.ghosting)) {
    pjlSetting("FGHOST", s.ghosting);
  } else {
    fputs("jobsetting->ghosting in start_doc is not NULL\n", stderr);
  }
  if (known(s.printDensity)) {
    pjlSetting("FDENSITY", s.printDensity);
  } else {
    fputs("jobsetting->printDensity in start_doc is not NULL\n", stderr);
  }
  pjlSetting("LCTPREFERENCE", s.colorPreference);
  if (known(s.inkToUse)) pjlSetting("LINKSET", s.inkToUse);
  pjlLine("@PJL SET LIMAGEBRIGHTNESS=%d\n", 0);
  pjlSetting("PRINTQUALITY", s.printQuality);
  pjlSetting("DUPLEX", s.duplex);
  if (!bannerPage && s.duplex && std::strcmp(s.duplex, "ON") == 0) pjlSetting("BINDING", s.binding);
  pjlSetting("LCOLLATION", s.collation);
  if (known(s.duplexDryTime)) pjlSetting("LDRYTIMEDELAY", s.duplexDryTime);
  pjlLine("@PJL SET RESOLUTION=%d\n", static_cast<int>(s.resolution));
  pjlSetting("LPAGEMODE", s.pageMode);
  pjlLine("@PJL SET LIMAGECONTRAST=%d\n", 0);
  pjlLine("@PJL SET LMULTIPAGEPRINT=OFF\n");
  pjlLine("@PJL ENTER LANGUAGE=PCLXL\n");
}

void openXLStream(uint32_t resolution) {
  static constexpr char kStreamHeader[] = ") HP-PCL XL;2;1;Comment quillpress KAVRO contone\n";
  hdcWrite(reinterpret_cast<const uint8_t*>(kStreamHeader), sizeof kStreamHeader - 1);

  outputXLAttrUInt16XY(hdcWrite, XL_ATTR_UNITS_PER_MEASURE, resolution, resolution);
  outputXLAttrByte(hdcWrite, XL_ATTR_MEASURE, 0);       // eInch
  outputXLAttrByte(hdcWrite, XL_ATTR_ERROR_REPORT, 3);  // eBackChAndErrPage
  outputOperator(hdcWrite, XL_OP_BEGIN_SESSION);

  outputXLAttrByte(hdcWrite, XL_ATTR_SOURCE_TYPE, 0);  // eDefaultDataSource
  outputXLAttrByte(hdcWrite, XL_ATTR_DATA_ORG, 1);     // eBinaryLowByteFirst
  outputOperator(hdcWrite, XL_OP_OPEN_DATA_SOURCE);

  // The vendor comment in one piece: a ubyte array (C8) of ubyte length (C0) 23, the text, as
  // the CommentData attribute (F8 81), then the operator Comment (47).
  static constexpr char kVendorComment[] =
      "\xC8\xC0\x17"
      "Morvane Enhanced XL=1.2"
      "\xF8\x81\x47";
  static_assert(sizeof kVendorComment - 1 == 29);
  hdcWrite(reinterpret_cast<const uint8_t*>(kVendorComment), sizeof kVendorComment - 1);
}

void closeXLStream() {
  outputOperator(hdcWrite, XL_OP_CLOSE_DATA_SOURCE);
  outputOperator(hdcWrite, XL_OP_END_SESSION);
}

void writePjlTrailer() {
  pjlLine("%s", kPjlTrailer);
}
