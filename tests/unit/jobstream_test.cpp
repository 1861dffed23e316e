// SPDX-License-Identifier: Apache-2.0
// Job stream parser and page model: element types, names and offsets, the job frame, and faults
// (truncation at every offset, malformed and random bytes) that must end in an error, never a
// crash.
#include "tools/decode/jobstream.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "compress/colorconvert.h"
#include "compress/huffman.h"
#include "compress/tbrle.h"
#include "compress/wicket.h"
#include "pclxl/pclxl.h"
#include "tests/support/filterrun.h"
#include "tools/decode/pagerender.h"
#include "tools/decode/pagesummary.h"

namespace {

// Everything the PCL XL writers produce in a test lands here.
std::vector<uint8_t> sink;

// Output callback handed to the PCL XL writers, so their bytes land in the same buffer as the text
// and raw bytes from put and every element keeps its stream order. It returns the full count
// because an append to a vector has no partial write to report.
int64_t toSink(const uint8_t* bytes, uint32_t count) {
  sink.insert(sink.end(), bytes, bytes + count);
  return count;
}

// Appends the characters alone, with no terminating zero. The offsets recorded from sink.size()
// therefore count exactly the bytes a printer would receive.
void put(const std::string& text) {
  sink.insert(sink.end(), text.begin(), text.end());
}
void put(const std::vector<uint8_t>& bytes) {
  sink.insert(sink.end(), bytes.begin(), bytes.end());
}

// The sizes of these three packets fix the offsets the frame tests expect. kSniff has 19 bytes,
// kRegister 18 and kErrorQuery 16, so the order sniff, register, sniff, query starts at 0, 19, 37
// and 56, and the PJL header follows at 72. Adding or removing a byte here shifts all of those
// numbers.
const std::vector<uint8_t> kSniff = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF,
                                     0xA4, 0x5B, 0x11, 0xEE, 0x00, 0xFF, 0x13, 0xEC, 0x2E};
const std::vector<uint8_t> kRegister = {0xA5, 0x00, 0x0F, 0x50, 0xE0, 0x73, 0x07, 0x08, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
const std::vector<uint8_t> kErrorQuery = {0xA5, 0x00, 0x0D, 0x50, 0xE0, 0x73, 0x03, 0x08,
                                          0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

// Nine bytes: ESC and eight characters. Tests subtract this size to find the last exit sequence of
// a job, and a literal 9 in the cut-job case relies on the same length.
const std::string kExitLanguage = "\x1B%-12345X";

// The PJL header and PCL XL stream header of a job.
void putJobOpening() {
  // The exit sequence and the first PJL line share one line, which the parser reports as a single
  // entry with exitLanguage set. The four puts add 18, 24, 26 and 40 bytes, so the PCL XL bytes
  // start at offset 108. Tests take that number from openingSize rather than writing it out.
  put(kExitLanguage + "@PJL JOB\n");
  put("@PJL SET JOBNAME=\"test\"\n");
  put("@PJL ENTER LANGUAGE=PCLXL\n");
  put(") HP-PCL XL;2;1;Comment quillpress test\n");
}

// The PJL trailer of a job.
void putJobClosing() {
  // The closing exit sequence has no newline after it, so a job ends on its X and the next job of
  // a capture can start at the very next byte. The parser turns these 44 bytes into three trailer
  // entries, the last with empty text.
  put(kExitLanguage + "@PJL EOJ\n@PJL LPORTROTATE\n" + kExitLanguage);
}

// One image of `rows` rows at `row`, with the two data blocks the filter sends.
void putImage(uint32_t row, uint32_t width, uint32_t rows, const std::vector<uint8_t>& jpeg,
              const std::vector<uint8_t>& types) {
  // The cursor belongs to its own operator and comes before BeginImage. The page model has to
  // carry it over to the image that follows, where it appears as cursorRow. The column is fixed at
  // 0 here.
  outputXLAttrSInt16XY(toSink, XL_ATTR_POINT, 0, static_cast<int32_t>(row));
  outputOperator(toSink, XL_OP_SET_CURSOR);
  outputXLAttrByte(toSink, XL_ATTR_COLOR_MAPPING, 0);
  outputXLAttrByte(toSink, XL_ATTR_COLOR_DEPTH, 2);
  outputXLAttrUInt16(toSink, XL_ATTR_SOURCE_WIDTH, width);
  outputXLAttrUInt16(toSink, XL_ATTR_SOURCE_HEIGHT, rows);
  outputXLAttrUInt16XY(toSink, XL_ATTR_DESTINATION_SIZE, width, rows);
  outputXLAttrUInt16(toSink, XL_ATTR_IMAGE_RESOLUTION, 600);
  outputOperator(toSink, XL_OP_BEGIN_IMAGE);
  for (int mode : {kCompressModeBandJpeg, kCompressModeTypePlane}) {
    const std::vector<uint8_t>& data = mode == kCompressModeBandJpeg ? jpeg : types;
    outputXLAttrUInt16(toSink, XL_ATTR_START_LINE, 0);
    outputXLAttrUInt16(toSink, XL_ATTR_BLOCK_HEIGHT, rows);
    outputXLAttrByte(toSink, XL_ATTR_COMPRESS_MODE, static_cast<uint32_t>(mode));
    outputOperator(toSink, XL_OP_READ_IMAGE);
    // This call gets only the size, so it writes the tag and length, and the payload has to be put
    // directly behind it. Anything written between the two would be read as image data.
    outputXLEmbedData(toSink, static_cast<uint32_t>(data.size()));
    put(data);
  }
  outputOperator(toSink, XL_OP_END_IMAGE);
}

// Offsets of some elements of the job built by buildJob.
struct JobMarks {
  // Offset of the exit sequence that opens the first PJL line, just past the four packets.
  size_t header = 0;           // the first PJL line
  size_t streamHeader = 0;     // the PCL XL stream header line
  // Also the place where the PCL XL elements begin, right after the stream header line.
  size_t unitsPerMeasure = 0;  // the first attribute
  // Offset of the operator byte itself. Attributes precede their operator in PCL XL, so the three
  // session attributes lie before this mark.
  size_t beginSession = 0;
  // Offset of the Comment operator, behind its CommentData attribute. The test walks back from
  // here to find where the attribute starts.
  size_t comment = 0;
  // Offset of the BeginPage operator, which is also the offset the page model gives to the page.
  // The media attributes lie before it.
  size_t beginPage = 0;
  // Offset of the PageScale attribute, not of the SetPageScale operator that uses it.
  size_t pageScale = 0;
  // Taken before the cursor attribute of the first image, so the actual data bytes lie some way
  // behind it. Tests only compare against it with "greater than".
  size_t firstImageData = 0;  // where the first image's elements start
  size_t trailer = 0;
};

// A colour job of one page with two images, as the filter writes it on a USB connection.
std::vector<uint8_t> buildJob(JobMarks* marks = nullptr) {
  // The marks are collected in a local and copied out at the end, so callers that need only the
  // bytes can pass nothing.
  JobMarks m;
  // The sink is shared by every builder in these tests, so each one must empty it first. Otherwise
  // the bytes of an earlier job would come in front and shift every mark.
  sink.clear();
  put(kSniff);
  put(kRegister);
  put(kSniff);
  put(kErrorQuery);
  m.header = sink.size();
  put(kExitLanguage + "@PJL JOB\n");
  // This line ends in CR LF while its neighbours end in LF alone. The frame test needs the mixture
  // to check that the CR does not end up in the parsed text, which is one reason the opening is
  // spelled out here instead of calling putJobOpening.
  put("@PJL SET JOBNAME=\"test\"\r\n");
  put("@PJL ENTER LANGUAGE=PCLXL\n");
  m.streamHeader = sink.size();
  put(") HP-PCL XL;2;1;Comment quillpress test\n");
  m.unitsPerMeasure = sink.size();
  outputXLAttrUInt16XY(toSink, XL_ATTR_UNITS_PER_MEASURE, 600, 600);
  outputXLAttrByte(toSink, XL_ATTR_MEASURE, 0);
  outputXLAttrByte(toSink, XL_ATTR_ERROR_REPORT, 3);
  m.beginSession = sink.size();
  outputOperator(toSink, XL_OP_BEGIN_SESSION);
  outputXLAttrByte(toSink, XL_ATTR_SOURCE_TYPE, 0);
  outputXLAttrByte(toSink, XL_ATTR_DATA_ORG, 1);
  outputOperator(toSink, XL_OP_OPEN_DATA_SOURCE);
  const std::string comment = "Morvane Enhanced XL=1.2";
  // Encoded as array tag, length tag, one length byte, 23 characters and a two-byte identifier: 28
  // bytes in all, which places the attribute at marks.comment - 28.
  outputXLAttrByteArray(toSink, XL_ATTR_COMMENT_DATA,
                        reinterpret_cast<const uint8_t*>(comment.data()),
                        static_cast<uint32_t>(comment.size()));
  m.comment = sink.size();
  outputOperator(toSink, XL_OP_COMMENT);

  outputXLAttrByte(toSink, XL_ATTR_ORIENTATION, 0);
  outputXLAttrByte(toSink, XL_ATTR_MEDIA_SOURCE, 1);
  outputXLAttrByte(toSink, XL_ATTR_MEDIA_SIZE, 2);
  const std::string mediaType = "Plain";
  outputXLAttrByteArray(toSink, XL_ATTR_MEDIA_TYPE,
                        reinterpret_cast<const uint8_t*>(mediaType.data()),
                        static_cast<uint32_t>(mediaType.size()));
  outputXLAttrUInt16(toSink, XL_ATTR_COPIES, 1);
  outputXLAttrByte(toSink, XL_ATTR_BORDER, 2);
  m.beginPage = sink.size();
  outputOperator(toSink, XL_OP_BEGIN_PAGE);
  outputXLAttrSInt16XY(toSink, XL_ATTR_PAGE_ORIGIN, 100, 100);
  outputOperator(toSink, XL_OP_SET_PAGE_ORIGIN);
  const float one = 1.0f;
  m.pageScale = sink.size();
  outputXLAttrReal32XY(toSink, XL_ATTR_PAGE_SCALE, &one, &one);
  outputOperator(toSink, XL_OP_SET_PAGE_SCALE);
  outputXLAttrByte(toSink, XL_ATTR_COLOR_SPACE, 2);
  outputOperator(toSink, XL_OP_SET_COLOR_SPACE);
  outputXLAttrByte(toSink, XL_ATTR_VENDOR_EF, 80);
  outputXLAttrByte(toSink, XL_ATTR_IS_COLOR, 1);
  outputOperator(toSink, XL_OP_PAGE_PARAMS);
  outputXLAttrByte(toSink, XL_ATTR_ROP3, 204);
  outputOperator(toSink, XL_OP_SET_ROP);
  size_t beforeImage = sink.size();
  // The payload bytes are not a JPEG stream. Parser and page model carry them unread, so the
  // structural tests can compare them literally, while the renderer has to refuse them.
  putImage(0, 16, 16, {1, 2, 3, 4, 5}, {0xFF});
  m.firstImageData = beforeImage;
  putImage(16, 16, 8, {6, 7}, {0xFF});
  // PageCopies comes with EndPage, at the far end of the page. It checks that the page setup also
  // gathers attributes that arrive after the images.
  outputXLAttrUInt16(toSink, XL_ATTR_PAGE_COPIES, 1);
  outputOperator(toSink, XL_OP_END_PAGE);
  outputOperator(toSink, XL_OP_CLOSE_DATA_SOURCE);
  outputOperator(toSink, XL_OP_END_SESSION);
  m.trailer = sink.size();
  putJobClosing();
  if (marks != nullptr) *marks = m;
  // Returns a copy, so the result stays valid when a later builder or openingSize clears the sink.
  return sink;
}

// A job around the given PCL XL bytes.
std::vector<uint8_t> wrapPclXl(const std::vector<uint8_t>& pclxl) {
  // The argument must not be the sink itself, since it is emptied before the argument is read.
  sink.clear();
  putJobOpening();
  put(pclxl);
  putJobClosing();
  return sink;
}

// Size of the opening that wrapPclXl puts in front of the PCL XL bytes.
size_t openingSize() {
  // Measured by building the opening again, so the number follows any edit of putJobOpening. The
  // call wipes the sink. Tests may use it after wrapPclXl only because that returned a copy.
  sink.clear();
  putJobOpening();
  return sink.size();
}

// Reads exactly one job and requires it to end where the input ends. Captures of several jobs go
// through parseCapture instead.
bool parse(const std::vector<uint8_t>& bytes, JobStream* job, std::string* error) {
  return parseJobStream(bytes.data(), bytes.size(), job, error);
}

// Checks the parts around the PCL XL data: the packets in front, the PJL header, the stream header
// line and the PJL trailer, each with its offset in the whole input. The counts are asserted
// before any element is indexed, so a short list fails the test instead of reading past its end.
TEST(JobStreamFrame, PacketsPjlLinesAndStreamHeader) {
  JobMarks marks;
  std::vector<uint8_t> bytes = buildJob(&marks);
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(bytes, &job, &error)) << error;

  ASSERT_EQ(job.packets.size(), 4u);
  const char* names[] = {"USB_SNIFF_COMMAND", "NPA_COMMAND_REGLANGID", "USB_SNIFF_COMMAND",
                         "NPA_DEVCOMMAND_EXT_ERRORS"};
  // Running sums of the packet sizes: 0, then 19, 19 + 18 = 37 and 37 + 19 = 56.
  size_t offsets[] = {0, 19, 37, 56};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job.packets[i].name, names[i]);
    EXPECT_EQ(job.packets[i].offset, offsets[i]);
  }
  EXPECT_EQ(job.packets[3].bytes, kErrorQuery);

  ASSERT_EQ(job.header.size(), 3u);
  EXPECT_EQ(job.header[0].offset, marks.header);
  EXPECT_TRUE(job.header[0].exitLanguage);
  EXPECT_EQ(job.header[0].text, "@PJL JOB");
  // exitLanguage tells whether the sequence stood in front of this line. The text never includes
  // the sequence, so the first two header lines differ in the flag and not in their form.
  EXPECT_FALSE(job.header[1].exitLanguage);
  EXPECT_EQ(job.header[1].text, "@PJL SET JOBNAME=\"test\"");  // the CR of CR LF is dropped
  EXPECT_EQ(job.header[2].text, "@PJL ENTER LANGUAGE=PCLXL");

  EXPECT_EQ(job.streamHeaderOffset, marks.streamHeader);
  EXPECT_EQ(job.streamHeader, ") HP-PCL XL;2;1;Comment quillpress test");

  ASSERT_EQ(job.trailer.size(), 3u);
  EXPECT_EQ(job.trailer[0].offset, marks.trailer);
  EXPECT_TRUE(job.trailer[0].exitLanguage);
  EXPECT_EQ(job.trailer[0].text, "@PJL EOJ");
  EXPECT_EQ(job.trailer[1].text, "@PJL LPORTROTATE");
  EXPECT_TRUE(job.trailer[2].exitLanguage);
  // A bare exit sequence at the end still gives an entry, with empty text. Its offset is the input
  // size less 9, which shows that nothing follows it.
  EXPECT_EQ(job.trailer[2].text, "");
  EXPECT_EQ(job.trailer[2].offset, bytes.size() - kExitLanguage.size());
}

// The packets in front are optional. The one operator also shows that the parser does not ask for
// a BeginSession to match the EndSession; only the bytes have to be well formed.
TEST(JobStreamFrame, AJobWithoutPacketsIsAccepted) {
  JobStream job;
  std::string error;
  std::vector<uint8_t> bytes = wrapPclXl({XL_OP_END_SESSION});
  ASSERT_TRUE(parse(bytes, &job, &error)) << error;
  EXPECT_TRUE(job.packets.empty());
  ASSERT_EQ(job.operators.size(), 1u);
  EXPECT_EQ(job.operators[0].offset, openingSize());
}

// Reads the session elements of buildJob back through the name and value helpers, so that one
// failed line points to either a wrong code, a wrong type or a wrong offset.
TEST(JobStreamOperators, SessionElementsByNameValueAndOffset) {
  JobMarks marks;
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(buildJob(&marks), &job, &error)) << error;
  ASSERT_GE(job.operators.size(), 3u);

  const XlOperator& session = job.operators[0];
  EXPECT_EQ(operatorName(session.code), "BeginSession");
  EXPECT_EQ(session.offset, marks.beginSession);
  ASSERT_EQ(session.attributes.size(), 3u);
  EXPECT_EQ(session.attributes[0].offset, marks.unitsPerMeasure);
  EXPECT_EQ(attributeName(session.attributes[0].id), "UnitsPerMeasure");
  EXPECT_EQ(dataTypeName(session.attributes[0].value.tag), "uint16_xy");
  EXPECT_EQ(valueText(session.attributes[0].value), "(600, 600)");
  // UnitsPerMeasure takes 7 bytes: one type tag, two 16-bit numbers and a two-byte identifier. The
  // next attribute therefore starts 7 bytes later.
  EXPECT_EQ(session.attributes[1].offset, marks.unitsPerMeasure + 7);
  EXPECT_EQ(attributeName(session.attributes[1].id), "Measure");
  EXPECT_EQ(attributeName(session.attributes[2].id), "ErrorReport");
  EXPECT_EQ(valueText(session.attributes[2].value), "3");

  EXPECT_EQ(operatorName(job.operators[1].code), "OpenDataSource");
  const XlOperator& comment = job.operators[2];
  EXPECT_EQ(operatorName(comment.code), "Comment");
  EXPECT_EQ(comment.offset, marks.comment);
  ASSERT_EQ(comment.attributes.size(), 1u);
  EXPECT_EQ(comment.attributes[0].offset, marks.comment - 28);  // the 29-byte vendor comment
  EXPECT_EQ(attributeName(comment.attributes[0].id), "CommentData");
  EXPECT_EQ(valueText(comment.attributes[0].value), "\"Morvane Enhanced XL=1.2\"");

  EXPECT_EQ(operatorName(job.operators.back().code), "EndSession");
}

TEST(JobStreamOperators, ElementsAndEnumeratedValuesHaveNames) {
  // Operators and attributes are numbered separately. The code 0x6B is an operator here and an
  // attribute on the next line, so the two lookups must not share a table.
  EXPECT_EQ(operatorName(0x6B), "SetCursor");
  EXPECT_EQ(attributeName(0x6B), "SourceHeight");
  // The printer's own, by what they carry; those whose meaning is not known by number.
  EXPECT_EQ(operatorName(0x40), "VendorPageSettings");
  EXPECT_EQ(attributeName(0xF7), "ImageResolution");
  EXPECT_EQ(attributeName(0xED), "BorderType");
  // Codes without a name fall back to their number instead of failing. Attribute identifiers can
  // have two bytes, so the fallback prints as many digits as needed: two for 0xEF, four for
  // 0x1234.
  EXPECT_EQ(attributeName(0xEF), "Attr_0xEF");
  EXPECT_EQ(attributeName(0x1234), "Attr_0x1234");
  EXPECT_EQ(operatorName(0x45), "Op_0x45");

  struct Case {
    uint16_t attribute;
    double value;
    const char* name;  // null: no name
  };
  // A value has a name only together with its attribute: 2 means eA4Paper for 0x25, eRGB for 0x03
  // and eWithBorder for 0xED. The last three cases must give null: a fraction, a number not in the
  // table, and an attribute whose values are plain quantities.
  const Case cases[] = {
      {0x25, 2, "eA4Paper"},      {0x25, 17, "Folio"},
      {0x25, 255, "Envelope #9"}, {0x26, 1, "eAutoSelect"},
      {0x03, 2, "eRGB"},          {0x03, 3, "black and white"},
      {0x65, 0xF6, "band JPEG"},  {0x8F, 3, "eBackChAndErrPage"},
      {0xED, 2, "eWithBorder"},   {0x25, 1.5, nullptr},
      {0x25, 77, nullptr},        {0x6C, 2, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = enumerationName(c.attribute, c.value);
    // Null is mapped to an empty string before comparing, because building a std::string from a
    // null pointer is undefined.
    EXPECT_EQ(name ? std::string(name) : "", c.name ? c.name : "") << c.attribute << " " << c.value;
  }
}

// The test finds the operator at the last byte of `bytes` and expects exactly one attribute, so a
// new case must end in the single operator byte 0x43 with nothing behind it.
struct ElementCase {
  const char* name;
  std::vector<uint8_t> bytes;  // one attribute (value and identifier), then an operator
  const char* type;
  const char* attribute;
  const char* text;
};

// Numbers are little-endian: 0x34 0x12 reads as 0x1234 = 4660. The values sit where a wrong width
// or sign would show: 0x80000001 must print as 2147483649 and not as a negative number, and 0xFE
// 0xFF as sint16 must give -2. An array has its own tag, then a tagged length in ubyte or uint16,
// then the elements. Byte arrays print as quoted text or as a number list, depending on their
// content.
const ElementCase kElementCases[] = {
    {"UByte", {0xC0, 0x07, 0xF8, 0x26, 0x43}, "ubyte", "MediaSource", "7"},
    {"UInt16", {0xC1, 0x34, 0x12, 0xF8, 0x6C, 0x43}, "uint16", "SourceWidth", "4660"},
    {"UInt32",
     {0xC2, 0x01, 0x00, 0x00, 0x80, 0xF8, 0x6D, 0x43},
     "uint32",
     "StartLine",
     "2147483649"},
    {"SInt16", {0xC3, 0xFE, 0xFF, 0xF8, 0x6D, 0x43}, "sint16", "StartLine", "-2"},
    {"SInt32", {0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x6D, 0x43}, "sint32", "StartLine", "-1"},
    {"Real32", {0xC5, 0x00, 0x00, 0xC0, 0x3F, 0xF8, 0x4B, 0x43}, "real32", "PenWidth", "1.5"},
    {"UByteXY", {0xD0, 0x01, 0x02, 0xF8, 0x4C, 0x43}, "ubyte_xy", "Point", "(1, 2)"},
    {"UInt16XY",
     {0xD1, 0x58, 0x02, 0x58, 0x02, 0xF8, 0x89, 0x43},
     "uint16_xy",
     "UnitsPerMeasure",
     "(600, 600)"},
    {"UInt32XY",
     {0xD2, 1, 0, 0, 0, 0, 0, 1, 0, 0xF8, 0x4C, 0x43},
     "uint32_xy",
     "Point",
     "(1, 65536)"},
    {"SInt16XY",
     {0xD3, 0xFF, 0xFF, 0x64, 0x00, 0xF8, 0x2A, 0x43},
     "sint16_xy",
     "PageOrigin",
     "(-1, 100)"},
    {"SInt32XY",
     {0xD4, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0xF8, 0x4C, 0x43},
     "sint32_xy",
     "Point",
     "(-2, 3)"},
    {"Real32XY",
     {0xD5, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F, 0xF8, 0x2B, 0x43},
     "real32_xy",
     "PageScale",
     "(1, 1)"},
    {"UByteBox", {0xE0, 1, 2, 3, 4, 0xF8, 0x42, 0x43}, "ubyte_box", "BoundingBox", "(1, 2, 3, 4)"},
    {"UInt16Box",
     {0xE1, 1, 0, 2, 0, 3, 0, 0, 1, 0xF8, 0x42, 0x43},
     "uint16_box",
     "BoundingBox",
     "(1, 2, 3, 256)"},
    {"SInt16Box",
     {0xE3, 0xFF, 0xFF, 0, 0, 1, 0, 2, 0, 0xF8, 0x42, 0x43},
     "sint16_box",
     "BoundingBox",
     "(-1, 0, 1, 2)"},
    {"Real32Box",
     {0xE5, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0xF8, 0x42, 0x43},
     "real32_box",
     "BoundingBox",
     "(0, 1, 2, 3)"},
    {"UByteArrayText",
     {0xC8, 0xC0, 0x02, 'h', 'i', 0xF8, 0x27, 0x43},
     "ubyte_array",
     "MediaType",
     "\"hi\""},
    {"UByteArrayBinary",
     {0xC8, 0xC0, 0x02, 0x00, 0xFF, 0xF8, 0x06, 0x43},
     "ubyte_array",
     "PaletteData",
     "[0 255]"},
    {"EmptyArray", {0xC8, 0xC0, 0x00, 0xF8, 0x06, 0x43}, "ubyte_array", "PaletteData", "[]"},
    {"UInt16ArrayWithUInt16Length",
     {0xC9, 0xC1, 0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xF8, 0x4A, 0x43},
     "uint16_array",
     "LineDashStyle",
     "[1 65535]"},
    {"SInt16Array",
     {0xCB, 0xC0, 0x01, 0x00, 0x80, 0xF8, 0x4A, 0x43},
     "sint16_array",
     "LineDashStyle",
     "[-32768]"},
    {"Real32Array",
     {0xCD, 0xC0, 0x01, 0x00, 0x00, 0x20, 0xC0, 0xF8, 0x4A, 0x43},
     "real32_array",
     "LineDashStyle",
     "[-2.5]"},
    {"AttrUInt16Identifier", {0xC0, 0x05, 0xF9, 0xED, 0x00, 0x43}, "ubyte", "BorderType", "5"},
    {"WhitespaceBetweenElements",
     {0x20, 0xC0, 0x05, 0x0A, 0xF8, 0x26, 0x00, 0x43},
     "ubyte",
     "MediaSource",
     "5"},
};

// Carries only the parameter. Each case of the table becomes a separate test, so one wrong type
// does not hide the results of the others.
class ElementTypes : public testing::TestWithParam<ElementCase> {};

TEST_P(ElementTypes, ParseToTheirNamesValuesAndOffsets) {
  const ElementCase& c = GetParam();
  std::vector<uint8_t> bytes = wrapPclXl(c.bytes);
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(bytes, &job, &error)) << error;
  ASSERT_EQ(job.operators.size(), 1u);
  const XlOperator& op = job.operators[0];
  EXPECT_EQ(operatorName(op.code), "BeginPage");
  // The operator is the last byte of the case. For UByte, with 5 bytes behind an opening of 108,
  // that is offset 112.
  EXPECT_EQ(op.offset, openingSize() + c.bytes.size() - 1);
  ASSERT_EQ(op.attributes.size(), 1u);
  const XlAttribute& attribute = op.attributes[0];
  // An attribute's offset is that of its type tag, not of the white space before it. Only a
  // leading 0x20 is recognised here, so a case that starts with another white space byte needs
  // this line extended.
  size_t leadingSpace = c.bytes[0] == 0x20 ? 1 : 0;
  EXPECT_EQ(attribute.offset, openingSize() + leadingSpace);
  EXPECT_EQ(dataTypeName(attribute.value.tag), c.type);
  EXPECT_EQ(attributeName(attribute.id), c.attribute);
  EXPECT_EQ(valueText(attribute.value), c.text);
}

// The case name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once per suite, so names in the table must keep to that.
INSTANTIATE_TEST_SUITE_P(AllTypes, ElementTypes, testing::ValuesIn(kElementCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JobStreamOperators, LongArraysAreShownCut) {
  // The length is a little-endian uint16: 0x2C 0x01 is 0x012C = 300, more than the one-byte length
  // form can express.
  std::vector<uint8_t> pclxl = {0xC8, 0xC1, 0x2C, 0x01};  // 300 elements
  for (int i = 0; i < 300; ++i) pclxl.push_back(i == 0 ? 0x01 : 0x00);
  pclxl.insert(pclxl.end(), {0xF8, 0x06, 0x43});
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(wrapPclXl(pclxl), &job, &error)) << error;
  ASSERT_EQ(job.operators.size(), 1u);
  const XlValue& value = job.operators[0].attributes.at(0).value;
  // The cut concerns the printed text only. The value itself must still hold all 300 numbers.
  EXPECT_EQ(value.numbers.size(), 300u);
  std::string text = valueText(value);
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  // The same idiom checks the error prefixes further down.
  EXPECT_EQ(text.rfind("[1 0 0", 0), 0u) << text;
  EXPECT_NE(text.find(" ... (300 elements)]"), std::string::npos) << text;
}

TEST(JobStreamOperators, EmbeddedDataOfBothLengthForms) {
  // The tag 0xFB is followed by a one-byte length and 0xFA by a four-byte one. In the first
  // operator the data start at 1 + 1 + 1 = 3 and end before 6, where the second operator stands.
  // Its data start at 6 + 1 + 1 + 4 = 12.
  std::vector<uint8_t> pclxl = {0xB1, 0xFB, 0x03, 'a',  'b',  'c', 0xB1,
                                0xFA, 0x02, 0x00, 0x00, 0x00, 'd', 'e'};
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(wrapPclXl(pclxl), &job, &error)) << error;
  ASSERT_EQ(job.operators.size(), 2u);
  size_t base = openingSize();
  EXPECT_TRUE(job.operators[0].hasData);
  EXPECT_EQ(job.operators[0].dataOffset, base + 3);
  EXPECT_EQ(job.operators[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(job.operators[1].offset, base + 6);
  EXPECT_EQ(job.operators[1].dataOffset, base + 12);
  EXPECT_EQ(job.operators[1].data, (std::vector<uint8_t>{'d', 'e'}));
}

// Follows one job through both stages, bytes to operators and operators to pages. The setup of a
// page is one list gathered from several operators: the media come from BeginPage, the colour
// space and origin from their own operators, and the page copies from EndPage.
TEST(JobStreamPages, PageSetupAndImages) {
  JobMarks marks;
  JobStream job;
  std::string error;
  ASSERT_TRUE(parse(buildJob(&marks), &job, &error)) << error;
  std::vector<Page> pages;
  ASSERT_TRUE(buildPages(job, &pages, &error)) << error;
  ASSERT_EQ(pages.size(), 1u);
  const Page& page = pages[0];
  EXPECT_EQ(page.offset, marks.beginPage);
  // The -1 is what attributeNumber gives back when the attribute is absent. The job writes no -1
  // for these attributes, so a missing one cannot pass as a match.
  EXPECT_EQ(attributeNumber(page.setup, XL_ATTR_MEDIA_SIZE, -1), 2);
  EXPECT_EQ(attributeNumber(page.setup, XL_ATTR_MEDIA_SOURCE, -1), 1);
  EXPECT_EQ(attributeNumber(page.setup, XL_ATTR_COLOR_SPACE, -1), kColorSpaceRgb);
  EXPECT_EQ(attributeNumber(page.setup, XL_ATTR_BORDER, -1), 2);
  EXPECT_EQ(attributeNumber(page.setup, XL_ATTR_PAGE_COPIES, -1), 1);
  ASSERT_NE(findAttribute(page.setup, XL_ATTR_MEDIA_TYPE), nullptr);
  EXPECT_EQ(valueText(findAttribute(page.setup, XL_ATTR_MEDIA_TYPE)->value), "\"Plain\"");
  ASSERT_NE(findAttribute(page.setup, XL_ATTR_PAGE_ORIGIN), nullptr);
  EXPECT_EQ(valueText(findAttribute(page.setup, XL_ATTR_PAGE_ORIGIN)->value), "(100, 100)");
  // Attributes keep their stream offset when they are gathered into the setup, so a message about
  // a page can still name a byte of the input.
  EXPECT_EQ(findAttribute(page.setup, XL_ATTR_PAGE_SCALE)->offset, marks.pageScale);

  ASSERT_EQ(page.images.size(), 2u);
  const PageImage& first = page.images[0];
  EXPECT_EQ(first.cursorRow, 0);
  EXPECT_EQ(first.width, 16u);
  EXPECT_EQ(first.height, 16u);
  ASSERT_EQ(first.blocks.size(), 2u);
  // Blocks are looked up by compression mode, not by position. The order in the stream is checked
  // separately below, by comparing offsets.
  const ImageBlock* jpeg = findBlock(first, kCompressModeBandJpeg);
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(*jpeg->data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(jpeg->blockHeight, 16u);
  EXPECT_EQ(jpeg->startLine, 0u);
  EXPECT_GT(jpeg->dataOffset, marks.firstImageData);
  const ImageBlock* types = findBlock(first, kCompressModeTypePlane);
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(*types->data, (std::vector<uint8_t>{0xFF}));
  EXPECT_GT(types->offset, jpeg->dataOffset);

  const PageImage& second = page.images[1];
  // The second image starts at row 16, directly under the 16 rows of the first, and has its own
  // height. Cursor or size left over from the first image would show here.
  EXPECT_EQ(second.cursorRow, 16);
  EXPECT_EQ(second.height, 8u);
  EXPECT_EQ(*findBlock(second, kCompressModeBandJpeg)->data, (std::vector<uint8_t>{6, 7}));
}

// A fault and the offset its error must name (relative to the PCL XL bytes when `inPclXl`).
struct FaultCase {
  // Used as the test name, so it must be unique within the table and free of blanks and
  // punctuation.
  const char* name;
  std::vector<uint8_t> bytes;
  bool inPclXl;  // the bytes are PCL XL wrapped into a job; else they are the whole input
  // For wrapped cases this counts from the first PCL XL byte and the test adds the opening. For
  // the others it counts from the start of the input.
  size_t offset;
  const char* words;  // part of the message
};

// The literal passes through a std::string, which ends at the first zero byte. Cases that contain
// a zero are therefore written as byte lists.
std::vector<uint8_t> textBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Each offset names the element that breaks the rule. In NotAnElement the attribute fills 0 to 3
// and the operator 4, so the bad byte is 5. In DataLongerThanTheStream the length is 0xFFFFFFFF,
// where adding it to a 32-bit position would wrap round. NoTrailer has 9 + 26 + 17 + 1 = 53 bytes,
// and its offset 53 is the end of the input, one past the last byte.
const FaultCase kFaultCases[] = {
    {"NotAnElement", {0xC0, 0x01, 0xF8, 0x26, 0x43, 0x30}, true, 5, "not a PCL XL element"},
    {"ValueWithoutIdentifier", {0xC0, 0x01, 0x43}, true, 2, "not an attribute identifier"},
    {"IdentifierWithoutValue", {0xF8, 0x26, 0x43}, true, 0, "without a value"},
    {"AttributesWithoutOperator", {0x43, 0xC0, 0x01, 0xF8, 0x26}, true, 1, "not followed by an"},
    {"DataBeforeAnyOperator", {0xFB, 0x01, 0x00}, true, 0, "does not follow an operator"},
    {"DataAfterAttributes",
     {0x43, 0xC0, 0x01, 0xF8, 0x26, 0xFB, 0x01, 0x00},
     true,
     5,
     "does not follow an operator"},
    {"TwoDataBlocks", {0xB1, 0xFB, 0x00, 0xFB, 0x00}, true, 3, "second embedded data"},
    {"DataLongerThanTheStream", {0xB1, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, true, 1, "cut short"},
    {"ArrayLengthOfWrongType",
     {0xC8, 0xC3, 0x01, 0x00, 0x41, 0xF8, 0x81, 0x47},
     true,
     1,
     "not ubyte or uint16"},
    {"ArrayLongerThanTheStream", {0xC9, 0xC1, 0xFF, 0xFF, 0x01}, true, 0, "cut short"},
    {"NoOpening", textBytes("garbage"), false, 0, "does not start with ESC"},
    {"NpaPacketLongerThanTheInput", {0xA5, 0x00, 0x40, 0x50}, false, 0, "NPA packet"},
    {"PjlLineWithoutPrefix", textBytes("\x1B%-12345X@PJL JOB\nHELLO\n"), false, 18,
     "does not start with \"@PJL\""},
    {"BigEndianStreamHeader",
     textBytes("\x1B%-12345X@PJL ENTER LANGUAGE=PCLXL\n( HP-PCL XL;2;1;\n"), false, 35,
     "little-endian"},
    {"NoTrailer", textBytes("\x1B%-12345X@PJL ENTER LANGUAGE=PCLXL\n) HP-PCL XL;2;1;\n\x42"), false,
     53, "without the PJL trailer"},
    {"TrailerWithoutEndOfJob",
     textBytes("\x1B%-12345X@PJL ENTER LANGUAGE=PCLXL\n) HP-PCL XL;2;1;\n\x42\x1B%-12345X"), false,
     53, "no \"@PJL EOJ\" line"},
    {"BytesAfterTheJob",
     textBytes("\x1B%-12345X@PJL ENTER LANGUAGE=PCLXL\n) HP-PCL XL;2;1;\n\x1B%-12345X@PJL "
               "EOJ\n\x1B%-12345X@PJL JOB\n"),
     false, 79, "bytes after the end of the job"},
};

// Parameter holder for faults that the parser itself must find. Faults in the structure of a page
// have their own suite, because they pass the parser.
class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, GiveAnErrorNamingTheOffset) {
  const FaultCase& c = GetParam();
  // The input is copied out of the sink here, before openingSize on the next line clears it.
  std::vector<uint8_t> bytes = c.inPclXl ? wrapPclXl(c.bytes) : c.bytes;
  size_t offset = c.inPclXl ? openingSize() + c.offset : c.offset;
  JobStream job;
  std::string error;
  ASSERT_FALSE(parse(bytes, &job, &error));
  // The colon belongs to the compared prefix. Without it an expected offset of 5 would also accept
  // a message that names 53.
  EXPECT_EQ(error.rfind("byte offset " + std::to_string(offset) + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.words), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Malformed, Faults, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// These bytes are valid PCL XL, so parseJobStream accepts them. The fault lies in the order of
// operators or in their attributes and shows only in buildPages.
struct PageFaultCase {
  const char* name;
  std::vector<uint8_t> bytes;  // PCL XL
  size_t offset;
  const char* words;
};

// A missing attribute is reported at the operator that needs it, a bad value at the attribute
// itself. ImageWithoutSourceWidth has the page operator at 0 and the height at 1 to 5, so
// BeginImage at 6 is named. ImageOfWidthZero names 1, where the width starts. PageNotClosed names
// the BeginPage at 1 that was left open, not the end of the stream.
const PageFaultCase kPageFaultCases[] = {
    {"ReadImageOutsideAnImage", {0x43, 0xB1, 0xFB, 0x00, 0x44}, 1, "ReadImage outside an image"},
    {"PageNotClosed", {0x42, 0x43}, 1, "not closed by EndPage"},
    {"EndPageWithoutPage", {0x44}, 0, "EndPage outside a page"},
    {"ImageWithoutSourceWidth",
     {0x43, 0xC1, 0x08, 0x00, 0xF8, 0x6B, 0xB0, 0xB2, 0x44},
     6,
     "without SourceWidth"},
    {"ImageOfWidthZero",
     {0x43, 0xC1, 0x00, 0x00, 0xF8, 0x6C, 0xC1, 0x08, 0x00, 0xF8, 0x6B, 0xB0, 0xB2, 0x44},
     1,
     "SourceWidth is not a usable number"},
    {"ImageNotClosed",
     {0x43, 0xC1, 0x10, 0x00, 0xF8, 0x6C, 0xC1, 0x08, 0x00, 0xF8, 0x6B, 0xB0, 0x44},
     12,
     "EndPage inside an image"},
    {"ReadImageWithoutData",
     {0x43, 0xC1, 0x10, 0x00, 0xF8, 0x6C, 0xC1, 0x08, 0x00, 0xF8, 0x6B, 0xB0, 0xB1, 0xB2, 0x44},
     12,
     "without embedded data"},
    {"CursorWithoutPoint", {0x43, 0x6B, 0x44}, 1, "SetCursor without a usable Point"},
};

class PageFaults : public testing::TestWithParam<PageFaultCase> {};

TEST_P(PageFaults, GiveAnErrorNamingTheOffset) {
  const PageFaultCase& c = GetParam();
  JobStream job;
  std::string error;
  // The parser must succeed first. Otherwise the error below could come from the wrong stage and
  // the case would prove nothing about buildPages.
  ASSERT_TRUE(parse(wrapPclXl(c.bytes), &job, &error)) << error;
  std::vector<Page> pages;
  ASSERT_FALSE(buildPages(job, &pages, &error));
  EXPECT_EQ(error.rfind("byte offset " + std::to_string(openingSize() + c.offset) + ": ", 0), 0u)
      << error;
  EXPECT_NE(error.find(c.words), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Malformed, PageFaults, testing::ValuesIn(kPageFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The offset an error message names.
size_t namedOffset(const std::string& error) {
  // The prefix check uses EXPECT because ASSERT needs a function that returns void. stoul then
  // reads the digits and stops at the colon. It throws when no digit follows, which GoogleTest
  // reports as a failed test.
  const std::string prefix = "byte offset ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  return std::stoul(error.substr(prefix.size()));
}

// Works on a copy, so the same job can be used on both sides and again afterwards.
std::vector<uint8_t> joined(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
  std::vector<uint8_t> bytes = first;
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

// Captures of jobs sent back to back: each job is read on its own, with offsets in the capture.
TEST(JobStreamCapture, ReadsEveryJobBackToBack) {
  const std::vector<uint8_t> job = buildJob();
  // The smallest job used here: the opening, two operators without attributes and the trailer, 154
  // bytes with no packets in front. It has no pages, so buildPages must accept a job without any.
  const std::vector<uint8_t> bare = wrapPclXl({0x41, 0x42});
  // The second job begins with the exit language sequence that closes the first.
  std::vector<uint8_t> shared = bare;
  // Cutting the last 9 bytes removes the closing exit sequence of the first job. The appended job
  // brings one of its own at the same place, and that one has to serve as the end of the first job
  // and the start of the second.
  shared.resize(shared.size() - kExitLanguage.size());
  shared = joined(shared, bare);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t jobs;
    // A job from buildJob starts with its packets, so its header lies 56 + 16 = 72 bytes behind
    // its first byte. The single-job case leaves this and the next field at 0 and never reads
    // them.
    size_t secondHeader;  // offset of the second job's first PJL line
    size_t secondPackets;
  };
  const Case cases[] = {
      {"one job", job, 1, 0, 0},
      {"two jobs with status requests", joined(job, job), 2, job.size() + 56 + 16, 4},
      {"three jobs", joined(joined(bare, job), bare), 3, bare.size() + 56 + 16, 4},
      {"a shared exit language sequence", shared, 2, bare.size() - kExitLanguage.size(), 0},
  };
  for (const Case& c : cases) {
    std::vector<JobStream> jobs;
    std::string error;
    ASSERT_TRUE(parseCapture(c.bytes.data(), c.bytes.size(), &jobs, &error)) << c.name << error;
    ASSERT_EQ(jobs.size(), c.jobs) << c.name;
    for (const JobStream& parsed : jobs) {
      EXPECT_EQ(parsed.header.back().text, "@PJL ENTER LANGUAGE=PCLXL") << c.name;
      EXPECT_EQ(parsed.trailer.front().text, "@PJL EOJ") << c.name;
      // In the shared case this is the test that the first job still gets its closing entry
      // although the sequence also opens the next job.
      EXPECT_TRUE(parsed.trailer.back().exitLanguage) << c.name;
      std::vector<Page> pages;
      EXPECT_TRUE(buildPages(parsed, &pages, &error)) << c.name << error;
    }
    // Holds for all four cases because each input ends with an exit sequence. It also proves that
    // offsets count from the start of the capture and not from the start of each job.
    EXPECT_EQ(jobs.back().trailer.back().offset, c.bytes.size() - kExitLanguage.size()) << c.name;
    if (c.jobs < 2) continue;
    EXPECT_EQ(jobs[1].packets.size(), c.secondPackets) << c.name;
    EXPECT_EQ(jobs[1].header.front().offset, c.secondHeader) << c.name;
    EXPECT_TRUE(jobs[1].header.front().exitLanguage) << c.name;
    EXPECT_EQ(jobs[1].header.front().text, "@PJL JOB") << c.name;
  }
  // A single job stream takes no second job.
  JobStream single;
  std::string error;
  const std::vector<uint8_t> two = joined(job, job);
  // The same bytes that parseCapture accepts are an error for the single-job parser. It names the
  // first byte after the first job.
  EXPECT_FALSE(parse(two, &single, &error));
  EXPECT_EQ(error,
            "byte offset " + std::to_string(job.size()) + ": bytes after the end of the job");
}

// A fault stops the reading but must not discard what came before. The caller gets false and an
// error, and still finds the finished jobs in the list.
TEST(JobStreamCapture, AFaultInALaterJobKeepsTheJobsBeforeIt) {
  const std::vector<uint8_t> job = buildJob();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t offset;
    const char* words;
  };
  const Case cases[] = {
      {"second job cut", joined(job, std::vector<uint8_t>(job.begin(), job.end() - 9)),
       2 * job.size() - 9, "the PJL trailer ends without ESC"},
      {"garbage after a job", joined(job, textBytes("\r\n")), job.size(),
       "does not start with ESC"},
  };
  for (const Case& c : cases) {
    std::vector<JobStream> jobs;
    std::string error;
    ASSERT_FALSE(parseCapture(c.bytes.data(), c.bytes.size(), &jobs, &error)) << c.name;
    // Two entries, not one: the job in which the fault was found is kept as well, as far as it was
    // read. That holds even for the two stray bytes after a whole job.
    EXPECT_EQ(jobs.size(), 2u) << c.name;
    EXPECT_EQ(namedOffset(error), c.offset) << c.name << error;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.name << error;
    EXPECT_EQ(jobs[0].trailer.back().offset, job.size() - kExitLanguage.size()) << c.name;
  }
}

TEST(JobStreamTruncation, EveryShorterPrefixGivesAnErrorWithinIt) {
  const std::vector<uint8_t> whole = buildJob();
  // Runs from the empty input to one byte less than the whole job. The full length is left out
  // because it parses. The job ends on the X of the exit sequence, so even the longest prefix
  // lacks something.
  for (size_t length = 0; length < whole.size(); ++length) {
    // An exact-size copy, so that a read past the end is caught by the address sanitizer.
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    JobStream job;
    std::string error;
    ASSERT_FALSE(parse(prefix, &job, &error)) << "prefix of " << length << " bytes";
    // The offset may equal the length, since running out of input is reported one past the last
    // byte. A greater one would name a byte that was never there.
    EXPECT_LE(namedOffset(error), length) << error;
  }
}

TEST(JobStreamGarbage, RandomBytesAndDamagedJobsNeverCrash) {
  // The fixed seed makes every run use the same inputs, because the output of mt19937 is laid down
  // by the standard. A failure can be repeated as it is.
  std::mt19937 random(1234);
  const std::vector<uint8_t> whole = buildJob();
  size_t rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes;
    // Every third round, 1000 of the 3000, is pure noise of 0 to 299 bytes. The others overwrite
    // one to four bytes of a good job, which gets much further into the parser than noise does.
    if (round % 3 == 0) {
      bytes.resize(random() % 300);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    } else {
      bytes = whole;
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
    }
    JobStream job;
    std::string error;
    // Acceptance is no failure: a changed byte may sit in image data or get its old value back.
    // What is required is a clean return and, on an error, an offset within the input.
    if (!parse(bytes, &job, &error)) {
      ++rejected;
      EXPECT_LE(namedOffset(error), bytes.size()) << error;
      continue;
    }
    std::vector<Page> pages;
    if (!buildPages(job, &pages, &error)) {
      EXPECT_LE(namedOffset(error), bytes.size()) << error;
    }
  }
  // The noise rounds can supply at most 1000 rejections, so a count above that proves that damaged
  // jobs were rejected too.
  EXPECT_GT(rejected, 1000u);
}

// Codes an image of 8-row bands the way the page program does: one coder set-up per band, the
// quantizer marker only in the first band, restart markers cycling over the bands.
std::vector<uint8_t> codeImage(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t rows,
                               bool color) {
  // One state and one coder serve all bands of an image. Both start zeroed here and are set up
  // again for each band inside the loop.
  WicketState state{};
  HuffmanCoder coder{};
  std::vector<uint8_t> coded;
  const uint32_t bandPixels = 8 * width;
  // The division drops a remainder, so the rows must be a multiple of 8 or the last ones are not
  // coded. The width is divided by 8 as well and needs the same care.
  for (uint32_t band = 0; band < rows / 8; ++band) {
    setHuffman(&coder);
    // The restart index runs 0 to 7 and then starts again, so band 8 uses 0 like band 0.
    setRestartIndex(static_cast<int32_t>(band % 8), &coder);
    // The status returned here is passed on to setWicket, so these calls cannot change places.
    int32_t status = initialize(&coder);
    setWicket(&state, &coder, &status);
    reinitialize(&state, &coder);
    setRestartInterval(static_cast<int32_t>(width / 8), &state);
    // The choice must be made for every band, since the state outlives the loop body. Only band 0
    // gets true, which keeps the quantizer marker from being repeated inside the image.
    setFirstBand(band == 0, &state);
    // One flag for each block of 8 columns, all 3, the same value that codeTypePlane gives to
    // every pixel.
    std::vector<uint8_t> flags(width / 8, 3);
    // Room for four bytes per pixel, 512 for a band 16 pixels wide. The size is passed to the
    // coder with the buffer, and the coder reports the used part in length.
    std::vector<uint8_t> output(4 * bandPixels, 0);
    uint32_t length = 0;
    if (color) {
      std::vector<uint8_t> y(bandPixels), cb(bandPixels), cr(bandPixels);
      for (uint32_t i = 0; i < bandPixels; ++i) {
        // The three results come packed in one word: Y in the low byte, Cb above it, Cr above
        // that. The index counts whole pixels before it is multiplied by 3, so at width 16 the
        // second band starts at pixel 128, byte 384.
        uint32_t ycc = RGBTripleToCrCbYDword(&pixels[(band * bandPixels + i) * 3]);
        y[i] = static_cast<uint8_t>(ycc);
        cb[i] = static_cast<uint8_t>(ycc >> 8);
        cr[i] = static_cast<uint8_t>(ycc >> 16);
      }
      wicketCompressPlanes(static_cast<int32_t>(width / 8), flags.data(),
                           static_cast<int32_t>(width), static_cast<int32_t>(bandPixels), y.data(),
                           cb.data(), cr.data(), static_cast<int32_t>(output.size()), output.data(),
                           &length, &state, &coder);
    } else {
      // The grey path sets the sample type explicitly before coding. The colour path leaves the
      // one from the set-up.
      setSampleType(0x444, &state);
      wicketCompressMonoPlane(static_cast<int32_t>(width / 8), flags.data(),
                              static_cast<int32_t>(width), static_cast<int32_t>(bandPixels),
                              &pixels[band * bandPixels], static_cast<int32_t>(output.size()),
                              output.data(), &length, &state, &coder);
    }
    // Only the used bytes are kept. The bands are joined without padding and form the one JPEG
    // stream that putImage sends.
    coded.insert(coded.end(), output.begin(), output.begin() + length);
  }
  return coded;
}

// The TBRLE stream of a type plane of 3s, as every image carries it.
std::vector<uint8_t> codeTypePlane(uint32_t pixelCount) {
  // Every pixel is type 3, so the stream depends only on the pixel count. For the images of the
  // round trip the expected stream is the single byte 0xFF, the same that buildJob writes by hand.
  std::vector<uint8_t> plane(pixelCount, 3);
  std::vector<uint8_t> out(2 * pixelCount, 0);
  uint64_t length =
      tbrle_encode(static_cast<uint32_t>(out.size()), out.data(), pixelCount, plane.data());
  // The buffer of two bytes per pixel is cut down to the length the encoder returned. Without
  // that, the unused zeros would be sent as part of the stream.
  out.resize(length);
  return out;
}

// A smooth test picture (JPEG keeps it close): slow waves, shifted in each channel.
std::vector<uint8_t> testPicture(uint32_t width, uint32_t rows, bool color) {
  size_t channels = color ? 3 : 1;
  // Widened to size_t before multiplying, so the product is not computed in 32 bits.
  std::vector<uint8_t> pixels(size_t{width} * rows * channels);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < channels; ++c) {
        // The product of sine and cosine stays within -1 and 1, so the samples lie between 38 and
        // 218 and the cast to a byte cannot wrap. The channel number shifts both waves, so
        // exchanged channels would show as large differences.
        double wave = std::sin(x / 9.0 + 2.0 * c) * std::cos(r / 13.0 + c);
        pixels[(size_t{r} * width + x) * channels + c] = static_cast<uint8_t>(128 + 90 * wave);
      }
    }
  }
  return pixels;
}

// A job of one page with the images of `picture` in images of at most 32 bands.
std::vector<uint8_t> pageJob(const std::vector<uint8_t>& picture, uint32_t width, uint32_t rows,
                             bool color) {
  size_t channels = color ? 3 : 1;
  std::vector<std::vector<uint8_t>> coded;
  // 256 rows are the 32 bands of 8. A picture of 264 rows gives one image of 256 and one of 8, and
  // 272 rows give 256 and 16.
  for (uint32_t first = 0; first < rows; first += 256) {
    uint32_t imageRows = std::min(rows - first, 256u);
    auto begin = picture.begin() + static_cast<long>(size_t{first} * width * channels);
    std::vector<uint8_t> part(begin,
                              begin + static_cast<long>(size_t{imageRows} * width * channels));
    coded.push_back(codeImage(part, width, imageRows, color));
  }
  sink.clear();
  putJobOpening();
  outputXLAttrByte(toSink, XL_ATTR_MEDIA_SIZE, 2);
  outputOperator(toSink, XL_OP_BEGIN_PAGE);
  // Grey pages use colour space 1. The renderer has to tell from this whether a pixel has one
  // sample or three.
  outputXLAttrByte(toSink, XL_ATTR_COLOR_SPACE, color ? kColorSpaceRgb : 1);
  outputOperator(toSink, XL_OP_SET_COLOR_SPACE);
  for (size_t i = 0; i < coded.size(); ++i) {
    // Repeats the steps of the coding loop, so image i gets the cursor row its pixels were taken
    // from. The two loops must use the same 256.
    uint32_t first = static_cast<uint32_t>(i) * 256;
    uint32_t imageRows = std::min(rows - first, 256u);
    putImage(first, width, imageRows, coded[i], codeTypePlane(width * imageRows));
  }
  outputXLAttrUInt16(toSink, XL_ATTR_PAGE_COPIES, 1);
  outputOperator(toSink, XL_OP_END_PAGE);
  putJobClosing();
  return sink;
}

struct RoundTripCase {
  const char* name;
  uint32_t width;
  uint32_t rows;
  bool color;
  int worstDifference;    // largest difference of one sample allowed
  double meanDifference;  // mean difference allowed (colour loses detail to 4:2:2 sampling)
};

// The pictures of 264 and 272 rows pass the 256-row limit and test the joint between two images.
// The grey tolerances are tight. The colour ones are wider, and the widths of the colour cases are
// multiples of 16.
const RoundTripCase kRoundTripCases[] = {
    {"GreyOneBand", 16, 8, false, 3, 0.5},
    {"GreyTwoImages", 64, 264, false, 3, 0.5},
    {"ColourOneBand", 32, 8, true, 16, 3.0},
    {"ColourTwoImages", 48, 272, true, 16, 3.0},
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Takes a picture the whole way: coded into bands, framed as a job, parsed, decoded and drawn. The
// result can only be compared within limits, since JPEG does not give back the exact samples.
TEST_P(RoundTrip, CodedImagesRenderCloseToThePicture) {
  const RoundTripCase& c = GetParam();
  std::vector<uint8_t> picture = testPicture(c.width, c.rows, c.color);
  std::vector<uint8_t> bytes = pageJob(picture, c.width, c.rows, c.color);
  std::vector<RenderedPage> pages;
  std::string error;
  ASSERT_TRUE(renderJob(bytes.data(), bytes.size(), &pages, &error)) << error;
  ASSERT_EQ(pages.size(), 1u);
  const RenderedPage& page = pages[0];
  EXPECT_EQ(page.color, c.color);
  EXPECT_EQ(page.width, c.width);
  EXPECT_EQ(page.height, c.rows);
  // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
  // number.
  ASSERT_EQ(page.pixels.size(), picture.size());
  int worst = 0;
  long total = 0;
  for (size_t i = 0; i < picture.size(); ++i) {
    int difference = std::abs(int{page.pixels[i]} - int{picture[i]});
    worst = std::max(worst, difference);
    total += difference;
  }
  EXPECT_LE(worst, c.worstDifference);
  EXPECT_LE(static_cast<double>(total) / static_cast<double>(picture.size()), c.meanDifference);
  EXPECT_EQ(page.types, std::vector<uint8_t>(size_t{c.width} * c.rows, 3));
  // Adding 255 before the division rounds up: 264 rows give 519 / 256 = 2 images, 8 rows give 1.
  // There is one type stream for each image.
  ASSERT_EQ(page.typeStreams.size(), (c.rows + 255) / 256);
  for (const std::vector<uint8_t>& stream : page.typeStreams) {
    EXPECT_EQ(stream, std::vector<uint8_t>{0xFF});
  }
}

INSTANTIATE_TEST_SUITE_P(BandCoder, RoundTrip, testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The only image starts at row 16, so the page is 16 + 8 = 24 rows high. The rows above it must be
// filled with white and type 0, not left out or shifted up.
TEST(Render, ImagesLandAtTheirCursorOnAWhiteCanvas) {
  const uint32_t width = 16;
  std::vector<uint8_t> black(width * 8, 0);
  std::vector<uint8_t> coded = codeImage(black, width, 8, false);
  sink.clear();
  putJobOpening();
  outputOperator(toSink, XL_OP_BEGIN_PAGE);
  outputXLAttrByte(toSink, XL_ATTR_COLOR_SPACE, 1);
  outputOperator(toSink, XL_OP_SET_COLOR_SPACE);
  putImage(16, width, 8, coded, codeTypePlane(width * 8));
  outputOperator(toSink, XL_OP_END_PAGE);
  putJobClosing();
  std::vector<RenderedPage> pages;
  std::string error;
  ASSERT_TRUE(renderJob(sink.data(), sink.size(), &pages, &error)) << error;
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 24u);
  EXPECT_FALSE(pages[0].color);
  for (uint32_t row = 0; row < 24; ++row) {
    int expected = row < 16 ? 255 : 0;
    // One sample per row, in column 3, is enough because every row has a single tone. The limit of
    // 8 allows for JPEG loss in the black rows.
    EXPECT_NEAR(pages[0].pixels[row * width + 3], expected, 8) << "row " << row;
    EXPECT_EQ(pages[0].types[row * width + 3], row < 16 ? 0 : 3) << "row " << row;
  }
}

TEST(Render, UndecodableDataNameTheirOffset) {
  JobMarks marks;
  std::vector<uint8_t> bytes = buildJob(&marks);  // its image data are not JPEG
  std::vector<RenderedPage> pages;
  std::string error;
  // The job passes parser and page model. Only decoding fails, and even then the message has to
  // name a byte of the job and not a place within the JPEG data.
  EXPECT_FALSE(renderJob(bytes.data(), bytes.size(), &pages, &error));
  EXPECT_EQ(error.rfind("byte offset ", 0), 0u) << error;
  EXPECT_GT(namedOffset(error), marks.firstImageData) << error;
}

// Runs the built inspector with these arguments and standard input.
FilterRun inspect(const std::vector<std::string>& args, const std::string& input = "") {
  // Starts the program as a separate process, so the inspector must have been built under
  // QP_BINARY_DIR before these tests run. Status, output and error text come back in the
  // FilterRun.
  FilterCall call;
  call.program = std::string(QP_BINARY_DIR) + "/bin/quillpress-inspect";
  call.args = args;
  call.input = input;
  return runFilter(call);
}

TEST(Inspector, ListsElementsWithOffsetsAndWritesPages) {
  TempDir dir;
  std::vector<uint8_t> picture = testPicture(32, 16, true);
  std::vector<uint8_t> bytes = pageJob(picture, 32, 16, true);
  writeFile(dir.file("job.bin"), std::string(bytes.begin(), bytes.end()));
  // The page directory is made when it does not exist yet.
  FilterRun run = inspect({"--elements", "--png", dir.file("pages/new"), dir.file("job.bin")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Offsets are right-aligned in ten columns with two blanks behind them. The blanks in the
  // expected text are part of the listing format.
  EXPECT_NE(run.out.find("         0  <ESC>%-12345X@PJL JOB\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("SourceWidth uint16 32\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("MediaSize ubyte 2 (eA4Paper)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ColorSpace ubyte 2 (eRGB)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    BeginImage\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Page 1 at byte "), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find(": one-sided, copies -1\n    eA4Paper (2), media Automatic, source none\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("eRGB (2), colour data, image 32 x 16 pixels at (0, 0) in 1 images\n"),
            std::string::npos)
      << run.out;
  // Without --elements only the summary.
  const FilterRun summary = inspect({dir.file("job.bin")});
  EXPECT_EQ(summary.out.find("BeginImage"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("\nPages: 1\n"), std::string::npos) << summary.out;
  std::string png = readFile(dir.file("pages/new/page-001.png"));
  // A PNG file starts with an 8-byte signature whose second to fourth bytes are the letters PNG.
  // The size is asserted first so that the substring exists.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(Inspector, ReadsStandardInputAndFailsOnACutStream) {
  std::vector<uint8_t> bytes = buildJob();
  FilterRun whole = inspect({"--elements", "-"}, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("        56  NPA_DEVCOMMAND_EXT_ERRORS (16 bytes)\n"), std::string::npos)
      << whole.out;
  // The prefix has 300 bytes, so the offset 300 in the expected message is the end of the input,
  // where the next element was missing.
  FilterRun cut = inspect({"-"}, std::string(bytes.begin(), bytes.begin() + 300));
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("byte offset 300: "), std::string::npos) << cut.err;
  FilterRun usage = inspect({});
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.err.find("Usage: quillpress-inspect"), std::string::npos) << usage.err;
}

TEST(Inspector, HelpSaysWhatEveryOptionDoes) {
  const FilterRun help = inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"  JOBFILE ", "; - reads standard input", "  --elements ", "  --png DIR ",
        "DIR is created when missing", "  -h, --help ", "Exit status: "})
    EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
  // A directory that cannot be made is a file error, named.
  TempDir dir;
  // An ordinary file takes the place of the parent directory, so creating "file/pages" must fail
  // for any user, whatever the permissions.
  writeFile(dir.file("file"), "");
  std::vector<uint8_t> bytes = buildJob();
  writeFile(dir.file("job.bin"), std::string(bytes.begin(), bytes.end()));
  const FilterRun blocked = inspect({"--png", dir.file("file/pages"), dir.file("job.bin")});
  // Status 3 stands for a file error here, while a cut or damaged stream ends with 2. Scripts can
  // tell the two apart, so the codes must stay different.
  EXPECT_EQ(blocked.status, 3);
  EXPECT_NE(blocked.err.find(dir.file("file/pages") + ": "), std::string::npos) << blocked.err;
}

// Grey pages as the filter frames them, at 100 dpi on custom paper of 0.64 x 0.32 in (64 x 32
// pixels), each one image of 48 x 16 pixels at the page origin (8, 4). `ends` gets the offset
// just after each page's EndPage.
std::vector<uint8_t> sheetJob(size_t pages, const std::vector<uint8_t>& picture,
                              std::vector<size_t>* ends) {
  // The image is coded once and sent on every page, so the pages differ only in their position in
  // the stream.
  const std::vector<uint8_t> coded = codeImage(picture, 48, 16, false);
  sink.clear();
  putJobOpening();
  outputXLAttrUInt16XY(toSink, XL_ATTR_UNITS_PER_MEASURE, 100, 100);
  outputXLAttrByte(toSink, XL_ATTR_MEASURE, 0);
  outputOperator(toSink, XL_OP_BEGIN_SESSION);
  // At 100 units per inch these give 0.64 * 100 = 64 and 0.32 * 100 = 32 pixels.
  const float width = 0.64f, height = 0.32f;
  for (size_t page = 0; page < pages; ++page) {
    outputXLAttrReal32XY(toSink, XL_ATTR_CUSTOM_MEDIA_SIZE, &width, &height);
    outputXLAttrByte(toSink, XL_ATTR_CUSTOM_MEDIA_SIZE_UNITS, 0);
    outputOperator(toSink, XL_OP_BEGIN_PAGE);
    // The image starts at cursor row 0, so its place on the sheet comes from this origin alone:
    // columns 8 to 55 and rows 4 to 19.
    outputXLAttrSInt16XY(toSink, XL_ATTR_PAGE_ORIGIN, 8, 4);
    outputOperator(toSink, XL_OP_SET_PAGE_ORIGIN);
    outputXLAttrByte(toSink, XL_ATTR_COLOR_SPACE, 1);
    outputOperator(toSink, XL_OP_SET_COLOR_SPACE);
    putImage(0, 48, 16, coded, codeTypePlane(48 * 16));
    outputXLAttrUInt16(toSink, XL_ATTR_PAGE_COPIES, 1);
    outputOperator(toSink, XL_OP_END_PAGE);
    // Appended without clearing the list, so a caller that builds two jobs with the same vector
    // finds the offsets of both, each counted from the start of its own job.
    ends->push_back(sink.size());
  }
  outputOperator(toSink, XL_OP_END_SESSION);
  putJobClosing();
  return sink;
}

// A grey PNG file's pixels; empty when it cannot be read.
std::vector<uint8_t> readGreyPng(const std::string& path, uint32_t* width, uint32_t* height) {
  png_image image;
  // The simplified libpng interface requires a zeroed structure with the version set before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // On failure width and height keep the caller's values. Callers therefore start them at 0 and
  // check the size of the result first.
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  // The output format is chosen after the header was read and before the buffer is sized, because
  // PNG_IMAGE_SIZE depends on it. Grey means one byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows without padding, which is why callers can index with y * width
  // + x.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

TEST(Inspector, PagesAreDrawnAsTheSheetWithTheImageAtItsOrigin) {
  const std::vector<uint8_t> picture = testPicture(48, 16, false);
  std::vector<size_t> ends;
  const std::vector<uint8_t> bytes = sheetJob(1, picture, &ends);
  TempDir dir;
  writeFile(dir.file("job.bin"), std::string(bytes.begin(), bytes.end()));
  const FilterRun run = inspect({"--png", dir.file("pages"), dir.file("job.bin")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find(
          "\n    custom 0.64 x 0.32 in, media Automatic, source none, sheet 64 x 32 pixels\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find(
          "\n    100 dpi, eGray (1), grey data, image 48 x 16 pixels at (8, 4) in 1 images\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n    JPEG "), std::string::npos) << run.out;
  uint32_t width = 0, height = 0;
  const std::vector<uint8_t> sheet = readGreyPng(dir.file("pages/page-001.png"), &width, &height);
  ASSERT_EQ(sheet.size(), 64u * 32u);
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(height, 32u);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t drawn = sheet[y * 64 + x];
      // The image covers the half-open ranges 8 to 56 and 4 to 20. Subtracting the origin gives
      // the picture index: pixel (8, 4) is 0 and (55, 19) is 15 * 48 + 47 = 767, the last of its
      // 768 samples.
      if (x >= 8 && x < 56 && y >= 4 && y < 20) {
        EXPECT_NEAR(drawn, picture[(y - 4) * 48 + (x - 8)], 3) << x << "," << y;
      } else {
        // Paper around the image has its own tone and must match exactly, since it is drawn after
        // decoding and suffers no JPEG loss.
        EXPECT_EQ(drawn, kUnprintedPaper) << x << "," << y;
      }
    }
  }
}

TEST(Render, AnImageThatMissesThePaperLiesOnTheSurround) {
  const std::vector<uint8_t> picture = testPicture(48, 16, false);
  std::vector<size_t> ends;
  const std::vector<uint8_t> bytes = sheetJob(1, picture, &ends);
  JobStream job;
  std::vector<Page> pages;
  std::string error;
  // The two stages run in one expression: if the parser fails, buildPages is not called and the
  // message is the parser's.
  ASSERT_TRUE(parse(bytes, &job, &error) && buildPages(job, &pages, &error)) << error;
  // The image at (40, 20) on the 64 x 32 paper reaches 24 pixels past its right edge and 4 below.
  const SheetLayout sheet{64, 32, 40, 20};
  RenderedPage drawn;
  ASSERT_TRUE(renderSheet(pages[0], sheet, &drawn, &error)) << error;
  // The canvas grows to hold paper and image: the larger of 64 and 40 + 48 = 88 across, and of 32
  // and 20 + 16 = 36 down.
  ASSERT_EQ(drawn.width, 88u);
  ASSERT_EQ(drawn.height, 36u);
  const auto at = [&drawn](uint32_t x, uint32_t y) { return drawn.pixels[y * drawn.width + x]; };
  // The three points lie on bare paper, to the right of the paper above the image, and below the
  // paper to the left of the image. The last two are covered by neither and must show the tone of
  // the surround.
  EXPECT_EQ(at(10, 10), kUnprintedPaper);
  EXPECT_EQ(at(70, 10), kBeyondThePaper);
  EXPECT_EQ(at(10, 34), kBeyondThePaper);
  // Point (70, 25) lies past the right edge of the paper, at column 70 - 40 = 30 and row 25 - 20 =
  // 5 of the image. The image wins over the surround.
  EXPECT_NEAR(at(70, 25), picture[5 * 48 + 30], 3) << "the part beyond the paper is drawn";
  EXPECT_NEAR(at(40, 20), picture[0], 3);
}

// A capture cut anywhere: the summary and the previews cover the pages complete before the cut,
// and the inspector says where the stream stops.
TEST(Inspector, ACutCaptureShowsItsCompletePages) {
  const std::vector<uint8_t> picture = testPicture(48, 16, false);
  std::vector<size_t> ends;
  const std::vector<uint8_t> bytes = sheetJob(3, picture, &ends);
  struct Cut {
    const char* name;
    size_t at;
    size_t complete;
    bool cutsAPage;
  };
  // Four kinds of cut. Forty bytes before the first EndPage leaves no complete page. A cut exactly
  // at ends[1] leaves two and no partial one. Five bytes off the end falls within the last exit
  // sequence, when all three pages are already closed.
  const Cut cuts[] = {
      {"inside page 1", ends[0] - 40, 0, true},
      {"inside page 2's image data", ends[1] - 60, 1, true},
      {"right after page 2", ends[1], 2, false},
      {"inside the trailer", bytes.size() - 5, 3, false},
  };
  for (const Cut& cut : cuts) {
    TempDir dir;
    writeFile(dir.file("job.bin"), std::string(bytes.begin(), bytes.begin() + cut.at));
    const FilterRun run = inspect({"--png", dir.file("pages"), dir.file("job.bin")});
    // The status is 2 even when every page is complete, because the stream did not reach its
    // proper end.
    EXPECT_EQ(run.status, 2) << cut.name << "\n" << run.err;
    EXPECT_NE(run.out.find("(cut or damaged)"), std::string::npos) << cut.name << run.out;
    EXPECT_NE(run.out.find("\nPages: " + std::to_string(cut.complete) + " complete\n"),
              std::string::npos)
        << cut.name << "\n"
        << run.out;
    EXPECT_NE(run.out.find("\nStops at byte offset "), std::string::npos) << cut.name << run.out;
    EXPECT_NE(run.err.find("byte offset "), std::string::npos) << cut.name << run.err;
    for (size_t page = 1; page <= 3; ++page) {
      char name[32];
      // Page numbers in file names are padded to three digits, so the names sort in page order.
      std::snprintf(name, sizeof name, "pages/page-%03zu.png", page);
      // A page that was cut must leave no file behind. The loop runs over all three pages to check
      // both the present and the absent ones.
      EXPECT_EQ(std::filesystem::exists(dir.file(name)), page <= cut.complete)
          << cut.name << " " << name;
      const std::string summary = "Page " + std::to_string(page) + " at byte ";
      EXPECT_EQ(run.out.find(summary) != std::string::npos, page <= cut.complete)
          << cut.name << " " << summary << "\n"
          << run.out;
    }
    // A partly received page is announced with ", from byte" instead of " at byte". It appears
    // only if the cut fell inside a page, so the cut right after page 2 must not announce a page
    // 3.
    EXPECT_EQ(run.out.find("Page " + std::to_string(cut.complete + 1) + ", from byte ") !=
                  std::string::npos,
              cut.cutsAPage)
        << cut.name << "\n"
        << run.out;
    uint32_t width = 0, height = 0;
    // Without a complete page there is no first file to read.
    if (cut.complete > 0) {
      EXPECT_EQ(readGreyPng(dir.file("pages/page-001.png"), &width, &height).size(), 64u * 32u)
          << cut.name;
    }
  }
}

// Collated copies on one connection: every job and its pages are shown, and drawn.
TEST(Inspector, ACaptureOfSeveralJobsIsShownJobByJob) {
  const std::vector<uint8_t> picture = testPicture(48, 16, false);
  // Collects the offsets of both jobs only because sheetJob demands a list. They are not used
  // here.
  std::vector<size_t> ends;
  const std::vector<uint8_t> first = sheetJob(1, picture, &ends);
  const std::vector<uint8_t> second = sheetJob(2, picture, &ends);
  const std::vector<uint8_t> bytes = joined(first, second);
  TempDir dir;
  writeFile(dir.file("capture.bin"), std::string(bytes.begin(), bytes.end()));
  const FilterRun run =
      inspect({"--elements", "--png", dir.file("pages"), dir.file("capture.bin")});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const std::string jobs[] = {
      "Capture: " + std::to_string(bytes.size()) + " bytes, 2 jobs\n",
      "Job 1 from byte 0: " + std::to_string(first.size()) + " bytes, 100 dpi\n",
      "Job 2 from byte " + std::to_string(first.size()) + ": " + std::to_string(second.size()) +
          " bytes, 100 dpi\n",
      "Page 2 at byte ",
      "         0  <ESC>%-12345X@PJL JOB\n",
      std::to_string(first.size()) + "  <ESC>%-12345X@PJL JOB\n",
  };
  for (const std::string& line : jobs)
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  // First and last match are the same place, so no second job is summarised as having one page.
  // The second job has two.
  EXPECT_EQ(run.out.find("Pages: 1\n"), run.out.rfind("Pages: 1\n")) << run.out;
  EXPECT_NE(run.out.find("Pages: 2\n"), std::string::npos) << run.out;
  // With several jobs the file names carry the job number, since page numbers start again at 1 in
  // each job and would otherwise overwrite each other. A capture of a single job uses page-001.png
  // without it.
  for (const char* name : {"job-1-page-001.png", "job-2-page-001.png", "job-2-page-002.png"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("pages/") + name))) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.file("pages/job-1-page-002.png")));

  // The second job cut: the first stays whole, the fault is named.
  writeFile(dir.file("cut.bin"), std::string(bytes.begin(), bytes.end() - 5));
  const FilterRun cut = inspect({dir.file("cut.bin")});
  EXPECT_EQ(cut.status, 2) << cut.err;
  EXPECT_NE(
      cut.out.find("Job 1 from byte 0: " + std::to_string(first.size()) + " bytes, 100 dpi\n"),
      std::string::npos)
      << cut.out;
  EXPECT_NE(cut.out.find(" bytes (cut or damaged)"), std::string::npos) << cut.out;
  // The second job counts its pages from 1 again, and the word "complete" appears only in the
  // summary of a job that was cut.
  EXPECT_NE(cut.out.find("Pages: 2 complete\nPage 1 at byte"), std::string::npos) << cut.out;
  EXPECT_NE(cut.err.find("byte offset "), std::string::npos) << cut.err;
}

}  // namespace
