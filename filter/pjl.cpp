/*
 * Writes the wrapping of the print job: the PJL lines that describe it, the opening and closing of
 * the PCL XL stream, and the PJL trailer. The bytes go out through hdcWrite in call order, so the
 * order of calls is the order in the job. runJob calls writePjlJobHeader and openXLStream before
 * the pages, then closeXLStream and writePjlTrailer after them. Settings and names pass through
 * pjlValue on their way into a line.
 */
#include "filter/pjl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hdc/hdc.h"
#include "pclxl/pclxl.h"

namespace {

constexpr size_t kPjlLineSize = 2048;
// The Universal Exit Language sequence: it makes the printer leave the current language and listen
// for PJL again.
constexpr char kUEL[] = "\x1b%-12345X";

// Formats one line into the PJL line buffer (cut to 2047 bytes) and writes it.
[[gnu::format(printf, 1, 2)]] void pjlLine(const char* format, ...) {
  char line[kPjlLineSize];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A formatting error or an empty result writes nothing.
  if (n <= 0) return;
  // vsnprintf returns the length the whole text would have had. For a text of 3000 bytes n is
  // 3000, but only 2047 were stored, so the length is capped to keep the write inside the buffer.
  hdcWrite(reinterpret_cast<const uint8_t*>(line),
           static_cast<uint32_t>(std::min<size_t>(n, kPjlLineSize - 1)));
}

// Null and INVALIDOPTION both count as unset; the job header then leaves the option's line out.
bool known(const char* value) {
  return value && std::strcmp(value, INVALIDOPTION) != 0;
}

// A setting's value as sent: cleaned of control characters and quotes; empty when unset.
std::string v(const char* value) {
  // pjlValue walks its text without a null check, so null is turned into an empty text first.
  return pjlValue(value ? value : "");
}

}  // namespace

// A quote would end a quoted value early and a line break would end the PJL command, so both are
// dropped: a"b followed by a newline becomes ab. The unsigned cast keeps bytes from 0x80 up, which
// UTF-8 names need and which a signed char would make negative. The text must not be null.
std::string pjlValue(const char* text) {
  std::string clean;
  for (const char* c = text; *c; c++)
    if (static_cast<unsigned char>(*c) >= 0x20 && *c != '"') clean += *c;
  return clean;
}

// The exit sequence and JOB have to come first and ENTER LANGUAGE last, because what follows that
// line is read as PCL XL. New settings belong between them.
void writePjlJobHeader(const JobSetting& s, const char* title, const char* user, bool bannerPage) {
  pjlLine("%s@PJL JOB\n", kUEL);
  pjlLine("@PJL SET STRINGCODESET=UTF8\n");
  // %f prints six decimals, so a value of 5 goes out as 5.000000.
  pjlLine("@PJL SET FDATETIME=%f\n", static_cast<double>(s.fDateTime));
  pjlLine("@PJL COMMENT %s\n", "KAVRO Contone Raster Driver");
  pjlLine("@PJL SET JOBNAME=\"%s\"\n", pjlValue(title).c_str());
  pjlLine("@PJL LJOBINFO HOSTID=\"%s\"\n", pjlValue(user).c_str());
  if (known(s.sharpen)) pjlLine("@PJL SET LSHARPEN=%s\n", v(s.sharpen).c_str());
  pjlLine("@PJL SET LCOLORMODEL=%s\n", v(s.colorModel).c_str());
  if (known(s.tonersave)) {
    pjlLine("@PJL SET ECONOMODE=%s\n", v(s.tonersave).c_str());
  } else {
    fputs("jobsetting->tonersave in start_doc is not NULL\n", stderr);
  }
  if (known(s.improvementSettings)) {
    fputs("inside improvementSettings ", stderr);
    pjlLine("@PJL SET FIMPROVE=%s\n", v(s.improvementSettings).c_str());
  } else {
    fputs("jobsetting->improvementSettings in start_doc is not NULL\n", stderr);
  }
  if (known(s.ghosting)) {
    pjlLine("@PJL SET FGHOST=%s\n", v(s.ghosting).c_str());
  } else {
    fputs("jobsetting->ghosting in start_doc is not NULL\n", stderr);
  }
  if (known(s.printDensity)) {
    pjlLine("@PJL SET FDENSITY=%s\n", v(s.printDensity).c_str());
  } else {
    fputs("jobsetting->printDensity in start_doc is not NULL\n", stderr);
  }
  pjlLine("@PJL SET LCTPREFERENCE=%s\n", v(s.colorPreference).c_str());
  if (known(s.inkToUse)) pjlLine("@PJL SET LINKSET=%s\n", v(s.inkToUse).c_str());
  pjlLine("@PJL SET LIMAGEBRIGHTNESS=%d\n", 0);
  pjlLine("@PJL SET PRINTQUALITY=%s\n", v(s.printQuality).c_str());
  pjlLine("@PJL SET DUPLEX=%s\n", v(s.duplex).c_str());
  // The binding edge is sent only for a duplex value of exactly ON, and not for a banner page. The
  // null test has to stay in front of strcmp.
  if (!bannerPage && s.duplex && std::strcmp(s.duplex, "ON") == 0)
    pjlLine("@PJL SET BINDING=%s\n", v(s.binding).c_str());
  pjlLine("@PJL SET LCOLLATION=%s\n", v(s.collation).c_str());
  if (known(s.duplexDryTime)) pjlLine("@PJL SET LDRYTIMEDELAY=%s\n", v(s.duplexDryTime).c_str());
  pjlLine("@PJL SET RESOLUTION=%d\n", static_cast<int>(s.resolution));
  pjlLine("@PJL SET LPAGEMODE=%s\n", v(s.pageMode).c_str());
  pjlLine("@PJL SET LIMAGECONTRAST=%d\n", 0);
  pjlLine("@PJL SET LMULTIPAGEPRINT=OFF\n");
  pjlLine("@PJL ENTER LANGUAGE=PCLXL\n");
}

void openXLStream(uint32_t resolution) {
  // The leading ")" announces binary data with the low byte first, the same order that the data
  // source below is opened with.
  static constexpr char kStreamHeader[] = ") HP-PCL XL;2;1;Comment quillpress KAVRO contone\n";
  // The array's terminating zero is not part of the stream, hence the 1 taken off.
  hdcWrite(reinterpret_cast<const uint8_t*>(kStreamHeader), sizeof kStreamHeader - 1);

  // In PCL XL the attributes come before the operator they belong to. With inches as the measure,
  // a resolution of 600 makes one unit one pixel at 600 dpi.
  outputXLAttrUInt16XY(hdcWrite, XL_ATTR_UNITS_PER_MEASURE, resolution, resolution);
  outputXLAttrByte(hdcWrite, XL_ATTR_MEASURE, 0);       // eInch
  outputXLAttrByte(hdcWrite, XL_ATTR_ERROR_REPORT, 3);  // eBackChAndErrPage
  outputOperator(hdcWrite, XL_OP_BEGIN_SESSION);

  outputXLAttrByte(hdcWrite, XL_ATTR_SOURCE_TYPE, 0);  // eDefaultDataSource
  outputXLAttrByte(hdcWrite, XL_ATTR_DATA_ORG, 1);     // eBinaryLowByteFirst
  outputOperator(hdcWrite, XL_OP_OPEN_DATA_SOURCE);

  // The vendor comment: a 23-byte ubyte array as CommentData, then Comment, in one piece.
  static constexpr uint8_t kVendorComment[] = {XL_TAG_UBYTE_ARRAY,
                                               XL_TAG_UBYTE,
                                               23,
                                               'M',
                                               'o',
                                               'r',
                                               'v',
                                               'a',
                                               'n',
                                               'e',
                                               ' ',
                                               'E',
                                               'n',
                                               'h',
                                               'a',
                                               'n',
                                               'c',
                                               'e',
                                               'd',
                                               ' ',
                                               'X',
                                               'L',
                                               '=',
                                               '1',
                                               '.',
                                               '2',
                                               XL_TAG_ATTR_UBYTE,
                                               XL_ATTR_COMMENT_DATA,
                                               XL_OP_COMMENT};
  // 3 bytes of array tag, length type and length, 23 characters, and 3 bytes for the attribute
  // tag, attribute and operator make 29. A change to the text has to alter both the length byte
  // and this number.
  static_assert(sizeof kVendorComment == 29);
  hdcWrite(kVendorComment, sizeof kVendorComment);
}

// Closes in the reverse order of openXLStream: the data source lies inside the session, so it ends
// first.
void closeXLStream() {
  outputOperator(hdcWrite, XL_OP_CLOSE_DATA_SOURCE);
  outputOperator(hdcWrite, XL_OP_END_SESSION);
}

void writePjlTrailer() {
  // The first exit sequence leaves PCL XL so that EOJ is read as PJL, and the second closes the
  // PJL part. exitJob sends the same bytes from its own constant kPjlTrailer, so a change here has
  // to be made there too.
  pjlLine("%s@PJL EOJ\n@PJL LPORTROTATE\n%s", kUEL, kUEL);
}
