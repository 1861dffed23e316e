// SPDX-License-Identifier: Apache-2.0
// Reading a job stream as the filter writes it: the NPA status packets, the PJL header, the PCL XL
// stream (binary little-endian binding) and the PJL trailer; and the pages and images in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/decode/xlnames.h"

// One NPA packet ahead of the PJL header.
struct NpaPacket {
  size_t offset = 0;
  std::vector<uint8_t> bytes;  // the whole packet, start byte included
  std::string name;            // the name of a known fixed packet, else empty
};

// One PJL line, or a universal exit language sequence that stands alone.
struct PjlLine {
  size_t offset = 0;
  bool exitLanguage = false;  // the line starts with ESC "%-12345X"
  std::string text;           // the line after that sequence, without the line end
};

// Element types and shapes of PCL XL attribute values.
enum class XlElement { UByte, UInt16, UInt32, SInt16, SInt32, Real32 };
enum class XlShape { Scalar, XY, Box, Array };

// A typed PCL XL value; every element is held as a double (exact for all 32-bit integers).
struct XlValue {
  uint8_t tag = 0;
  XlElement element = XlElement::UByte;
  XlShape shape = XlShape::Scalar;
  std::vector<double> numbers;
};

// An attribute: its value and its identifier (one byte, or two after attr_uint16).
struct XlAttribute {
  size_t offset = 0;  // where its value starts
  uint16_t id = 0;
  XlValue value;
};

// An operator with the attributes in front of it and the embedded data behind it, if any.
struct XlOperator {
  size_t offset = 0;
  uint8_t code = 0;
  std::vector<XlAttribute> attributes;
  bool hasData = false;
  size_t dataOffset = 0;  // where the data bytes start (after the length prefix)
  std::vector<uint8_t> data;
};

struct JobStream {
  std::vector<NpaPacket> packets;
  std::vector<PjlLine> header;  // from the job's first line to "@PJL ENTER LANGUAGE=PCLXL"
  size_t streamHeaderOffset = 0;
  std::string streamHeader;  // the PCL XL stream header line, without its line feed
  std::vector<XlOperator> operators;
  std::vector<PjlLine> trailer;
};

// Parses a whole job stream of one job. On a malformed or truncated stream, or bytes behind the
// job, returns false with an `error` that names the byte offset of the fault; `job` then holds
// what was read before it.
bool parseJobStream(const uint8_t* bytes, size_t length, JobStream* job, std::string* error);

// Parses a capture of one or more jobs sent back to back (collated copies on one connection, a
// spooler's capture file), job by job; offsets count from the start of the capture. On a fault
// returns false with an `error` as above; `jobs` then ends with the job it cuts, holding what was
// read of it.
bool parseCapture(const uint8_t* bytes, size_t length, std::vector<JobStream>* jobs,
                  std::string* error);

// One ReadImage data block of an image.
struct ImageBlock {
  size_t offset = 0;         // of the ReadImage operator
  int compressMode = -1;     // CompressMode, -1 when absent
  uint32_t startLine = 0;    // StartLine
  uint32_t blockHeight = 0;  // BlockHeight
  size_t dataOffset = 0;
  const std::vector<uint8_t>* data = nullptr;  // the embedded data, owned by the JobStream
};

// One image: BeginImage .. EndImage, placed at the cursor of the SetCursor before it.
struct PageImage {
  size_t offset = 0;  // of BeginImage
  int32_t cursorX = 0;
  int32_t cursorRow = 0;
  uint32_t width = 0;                   // SourceWidth
  uint32_t height = 0;                  // SourceHeight
  std::vector<XlAttribute> attributes;  // of BeginImage
  std::vector<ImageBlock> blocks;
};

// One page: BeginPage .. EndPage.
struct Page {
  size_t offset = 0;     // of BeginPage
  size_t endOffset = 0;  // just after its EndPage
  // Attributes of BeginPage, of every other page operator outside the images, and of EndPage.
  std::vector<XlAttribute> setup;
  std::vector<PageImage> images;
};

// Compress modes of the two data streams of every image.
constexpr int kCompressModeBandJpeg = 0xF6;
constexpr int kCompressModeTypePlane = 0xF7;
// ColorSpace value of colour pages.
constexpr int kColorSpaceRgb = 2;

// Gathers the pages of a parsed job; refers to the embedded data of `job`, which must outlive
// `pages`. False with an error naming the offset when pages or images are not well nested.
bool buildPages(const JobStream& job, std::vector<Page>* pages, std::string* error);

// Names of PCL XL data types; unknown tags by number ("tag_0xC7").
std::string dataTypeName(uint8_t tag);

// The value as text: "3", "(600, 600)", "(0, 0, 10, 10)", an array of printable bytes as
// "\"text\"", other arrays as their elements (the first 64, then the count).
std::string valueText(const XlValue& value);

// The last attribute with this identifier, or null.
const XlAttribute* findAttribute(const std::vector<XlAttribute>& attributes, uint16_t id);
// The first number of that attribute, or `fallback` when it is absent.
double attributeNumber(const std::vector<XlAttribute>& attributes, uint16_t id, double fallback);
// The block of an image with this compress mode, or null.
const ImageBlock* findBlock(const PageImage& image, int compressMode);
