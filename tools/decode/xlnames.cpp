// SPDX-License-Identifier: Apache-2.0
// The name tables of PCL XL protocol classes 1.1 to 3.0 and of the printer's additions.
#include "tools/decode/xlnames.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// One row of the operator and attribute tables. `code` has 16 bits because attribute identifiers
// can take two bytes, although operators take one. `name` points at a string literal, so a pointer
// handed out by a lookup stays valid for the whole run and must not be freed.
struct Name {
  uint16_t code;
  const char* name;
};

// Operators of PCL XL protocol classes 1.1 to 3.0.
const Name kOperatorNames[] = {
    {0x41, "BeginSession"},
    {0x42, "EndSession"},
    {0x43, "BeginPage"},
    {0x44, "EndPage"},
    {0x46, "VendorUnique"},
    {0x47, "Comment"},
    {0x48, "OpenDataSource"},
    {0x49, "CloseDataSource"},
    {0x4A, "EchoComment"},
    {0x4B, "Query"},
    {0x4C, "Diagnostic3"},
    {0x4F, "BeginFontHeader"},
    {0x50, "ReadFontHeader"},
    {0x51, "EndFontHeader"},
    {0x52, "BeginChar"},
    {0x53, "ReadChar"},
    {0x54, "EndChar"},
    {0x55, "RemoveFont"},
    {0x56, "SetCharAttributes"},
    {0x57, "SetDefaultGS"},
    {0x58, "SetColorTreatment"},
    {0x5B, "BeginStream"},
    {0x5C, "ReadStream"},
    {0x5D, "EndStream"},
    {0x5E, "ExecStream"},
    {0x5F, "RemoveStream"},
    {0x60, "PopGS"},
    {0x61, "PushGS"},
    {0x62, "SetClipReplace"},
    {0x63, "SetBrushSource"},
    {0x64, "SetCharAngle"},
    {0x65, "SetCharScale"},
    {0x66, "SetCharShear"},
    {0x67, "SetClipIntersect"},
    {0x68, "SetClipRectangle"},
    {0x69, "SetClipToPage"},
    {0x6A, "SetColorSpace"},
    {0x6B, "SetCursor"},
    {0x6C, "SetCursorRel"},
    {0x6D, "SetHalftoneMethod"},
    {0x6E, "SetFillMode"},
    {0x6F, "SetFont"},
    {0x70, "SetLineDash"},
    {0x71, "SetLineCap"},
    {0x72, "SetLineJoin"},
    {0x73, "SetMiterLimit"},
    {0x74, "SetPageDefaultCTM"},
    {0x75, "SetPageOrigin"},
    {0x76, "SetPageRotation"},
    {0x77, "SetPageScale"},
    {0x78, "SetPatternTxMode"},
    {0x79, "SetPenSource"},
    {0x7A, "SetPenWidth"},
    {0x7B, "SetROP"},
    {0x7C, "SetSourceTxMode"},
    {0x7D, "SetCharBoldValue"},
    {0x7E, "SetNeutralAxis"},
    {0x7F, "SetClipMode"},
    {0x80, "SetPathToClip"},
    {0x81, "SetCharSubMode"},
    {0x82, "BeginUserDefinedLineCap"},
    {0x83, "EndUserDefinedLineCap"},
    {0x84, "CloseSubPath"},
    {0x85, "NewPath"},
    {0x86, "PaintPath"},
    {0x91, "ArcPath"},
    {0x92, "SetColorTrapping"},
    {0x93, "BezierPath"},
    {0x94, "SetAdaptiveHalftoning"},
    {0x95, "BezierRelPath"},
    {0x96, "Chord"},
    {0x97, "ChordPath"},
    {0x98, "Ellipse"},
    {0x99, "EllipsePath"},
    {0x9B, "LinePath"},
    {0x9D, "LineRelPath"},
    {0x9E, "Pie"},
    {0x9F, "PiePath"},
    {0xA0, "Rectangle"},
    {0xA1, "RectanglePath"},
    {0xA2, "RoundRectangle"},
    {0xA3, "RoundRectanglePath"},
    {0xA8, "Text"},
    {0xA9, "TextPath"},
    {0xB0, "BeginImage"},
    {0xB1, "ReadImage"},
    {0xB2, "EndImage"},
    {0xB3, "BeginRastPattern"},
    {0xB4, "ReadRastPattern"},
    {0xB5, "EndRastPattern"},
    {0xB6, "BeginScan"},
    {0xB8, "EndScan"},
    {0xB9, "ScanLineRel"},
    // The printer's own operator, behind BorderType, ColorData and 0xEF in every page set-up.
    {0x40, "VendorPageSettings"},
};

// Attributes of PCL XL protocol classes 1.1 to 3.0.
const Name kAttributeNames[] = {
    {0x02, "PaletteDepth"},
    {0x03, "ColorSpace"},
    {0x04, "NullBrush"},
    {0x05, "NullPen"},
    {0x06, "PaletteData"},
    {0x08, "PatternSelectID"},
    {0x09, "GrayLevel"},
    {0x0B, "RGBColor"},
    {0x0C, "PatternOrigin"},
    {0x0D, "NewDestinationSize"},
    {0x0E, "PrimaryArray"},
    {0x0F, "PrimaryDepth"},
    {0x21, "DeviceMatrix"},
    {0x22, "DitherMatrixDataType"},
    {0x23, "DitherOrigin"},
    {0x24, "MediaDestination"},
    {0x25, "MediaSize"},
    {0x26, "MediaSource"},
    {0x27, "MediaType"},
    {0x28, "Orientation"},
    {0x29, "PageAngle"},
    {0x2A, "PageOrigin"},
    {0x2B, "PageScale"},
    {0x2C, "ROP3"},
    {0x2D, "TxMode"},
    {0x2F, "CustomMediaSize"},
    {0x30, "CustomMediaSizeUnits"},
    {0x31, "PageCopies"},
    {0x32, "DitherMatrixSize"},
    {0x33, "DitherMatrixDepth"},
    {0x34, "SimplexPageMode"},
    {0x35, "DuplexPageMode"},
    {0x36, "DuplexPageSide"},
    {0x41, "ArcDirection"},
    {0x42, "BoundingBox"},
    {0x43, "DashOffset"},
    {0x44, "EllipseDimension"},
    {0x45, "EndPoint"},
    {0x46, "FillMode"},
    {0x47, "LineCapStyle"},
    {0x48, "LineJoinStyle"},
    {0x49, "MiterLength"},
    {0x4A, "LineDashStyle"},
    {0x4B, "PenWidth"},
    {0x4C, "Point"},
    {0x4D, "NumberOfPoints"},
    {0x4E, "SolidLine"},
    {0x4F, "StartPoint"},
    {0x50, "PointType"},
    {0x51, "ControlPoint1"},
    {0x52, "ControlPoint2"},
    {0x53, "ClipRegion"},
    {0x54, "ClipMode"},
    {0x62, "ColorDepth"},
    {0x63, "BlockHeight"},
    {0x64, "ColorMapping"},
    {0x65, "CompressMode"},
    {0x66, "DestinationBox"},
    {0x67, "DestinationSize"},
    {0x68, "PatternPersistence"},
    {0x69, "PatternDefineID"},
    {0x6B, "SourceHeight"},
    {0x6C, "SourceWidth"},
    {0x6D, "StartLine"},
    {0x6E, "PadBytesMultiple"},
    {0x6F, "BlockByteLength"},
    {0x73, "NumberOfScanLines"},
    {0x78, "ColorTreatment"},
    {0x81, "CommentData"},
    {0x82, "DataOrg"},
    {0x86, "Measure"},
    {0x88, "SourceType"},
    {0x89, "UnitsPerMeasure"},
    {0x8A, "QueryKey"},
    {0x8B, "StreamName"},
    {0x8C, "StreamDataLength"},
    {0x8F, "ErrorReport"},
    {0xA1, "CharAngle"},
    {0xA2, "CharCode"},
    {0xA3, "CharDataSize"},
    {0xA4, "CharScale"},
    {0xA5, "CharShear"},
    {0xA6, "CharSize"},
    {0xA7, "FontHeaderLength"},
    {0xA8, "FontName"},
    {0xA9, "FontFormat"},
    {0xAA, "SymbolSet"},
    {0xAB, "TextData"},
    {0xAC, "CharSubModeArray"},
    {0xAF, "XSpacingData"},
    {0xB0, "YSpacingData"},
    {0xB1, "CharBoldValue"},
    // The printer's own attributes, named by what the filter sends in them.
    {0xEA, "GrayHalftone"},
    {0xEB, "BlackThreshold"},
    {0xEC, "JobCopies"},
    {0xED, "BorderType"},
    {0xEE, "ColorData"},
    {0xF7, "ImageResolution"},
};

// A value has a meaning only together with its attribute, so both form the key: value 2 is "eRGB"
// under 0x03 but "eA4Paper" under 0x25. Attributes that share an enumeration repeat its rows, as
// 0x30 and 0x86 do for the units of measure.
struct Enumeration {
  uint16_t attribute;
  uint16_t value;
  const char* name;
};

// Values of enumerated attributes. MediaSize follows the printer, which takes some numbers of the
// standard's enumeration for other sizes (17, 19) and has sizes of its own (255).
const Enumeration kEnumerations[] = {
    {0x03, 1, "eGray"},
    {0x03, 2, "eRGB"},
    {0x03, 3, "black and white"},
    {0x25, 0, "eLetterPaper"},
    {0x25, 1, "eLegalPaper"},
    {0x25, 2, "eA4Paper"},
    {0x25, 3, "eExecPaper"},
    {0x25, 4, "eLedgerPaper"},
    {0x25, 5, "eA3Paper"},
    {0x25, 6, "eCOM10Envelope"},
    {0x25, 7, "eMonarchEnvelope"},
    {0x25, 8, "eC5Envelope"},
    {0x25, 9, "eDLEnvelope"},
    {0x25, 10, "eJB4Paper"},
    {0x25, 11, "eJB5Paper"},
    {0x25, 12, "eB5Envelope"},
    {0x25, 13, "eB5Paper"},
    {0x25, 14, "eJPostcard"},
    {0x25, 15, "eJDoublePostcard"},
    {0x25, 16, "eA5Paper"},
    {0x25, 17, "Folio"},
    {0x25, 18, "eJB6Paper"},
    {0x25, 19, "Statement"},
    {0x25, 255, "Envelope #9"},
    {0x26, 0, "eDefaultSource"},
    {0x26, 1, "eAutoSelect"},
    {0x26, 2, "eManualFeed"},
    {0x26, 3, "eMultiPurposeTray"},
    {0x26, 4, "eUpperCassette"},
    {0x26, 5, "eLowerCassette"},
    {0x26, 6, "eEnvelopeTray"},
    {0x26, 7, "eThirdCassette"},
    {0x28, 0, "ePortraitOrientation"},
    {0x28, 1, "eLandscapeOrientation"},
    {0x28, 2, "eReversePortrait"},
    {0x28, 3, "eReverseLandscape"},
    {0x30, 0, "eInch"},
    {0x30, 1, "eMillimeter"},
    {0x30, 2, "eTenthsOfAMillimeter"},
    {0x34, 0, "eSimplexFrontSide"},
    {0x35, 0, "eDuplexHorizontalBinding"},
    {0x35, 1, "eDuplexVerticalBinding"},
    {0x36, 0, "eFrontMediaSide"},
    {0x36, 1, "eBackMediaSide"},
    {0x62, 0, "e1Bit"},
    {0x62, 1, "e4Bit"},
    {0x62, 2, "e8Bit"},
    {0x64, 0, "eDirectPixel"},
    {0x64, 1, "eIndexedPixel"},
    {0x65, 0, "eNoCompression"},
    {0x65, 1, "eRLECompression"},
    {0x65, 2, "eJPEGCompression"},
    {0x65, 3, "eDeltaRowCompression"},
    {0x65, 0xF6, "band JPEG"},
    {0x65, 0xF7, "TBRLE type plane"},
    {0x82, 0, "eBinaryHighByteFirst"},
    {0x82, 1, "eBinaryLowByteFirst"},
    {0x86, 0, "eInch"},
    {0x86, 1, "eMillimeter"},
    {0x86, 2, "eTenthsOfAMillimeter"},
    {0x88, 0, "eDefaultDataSource"},
    {0x8F, 0, "eNoReporting"},
    {0x8F, 1, "eBackChannel"},
    {0x8F, 2, "eErrorPage"},
    {0x8F, 3, "eBackChAndErrPage"},
    {0x8F, 4, "eNWBackChannel"},
    {0x8F, 5, "eNWErrorPage"},
    {0x8F, 6, "eNWBackChAndErrPage"},
    {0xED, 1, "eNoBorder"},
    {0xED, 2, "eWithBorder"},
    {0xEE, 0, "grey data"},
    {0xEE, 1, "colour data"},
};

// Scans from the front and returns the first match, so the tables need not be sorted; 0x40 can
// stand at the end of the operators. If a code were entered twice, the later row would never be
// found. The caller passes the number of rows, because the array size is lost once the table
// becomes a pointer.
const char* lookUp(const Name* table, size_t size, uint16_t code) {
  for (size_t i = 0; i < size; ++i) {
    if (table[i].code == code) return table[i].name;
  }
  // Null rather than a made-up text, so that each caller can build its own fallback with the right
  // prefix.
  return nullptr;
}

// Text for codes without a name. The prefix tells operators and attributes apart, and the
// hexadecimal number keeps an unknown code recognisable in the output.
std::string numbered(const char* prefix, uint16_t code) {
  // The longest text built here is of the form "Attr_0x0102", 11 characters and the null.
  // `snprintf` would cut a longer prefix short, not overrun the buffer, so a new prefix needs at
  // most 17 characters to appear whole.
  char text[24];
  // Codes up to 0xFF print with two digits and larger ones with four, so 0x07 gives "0x07" and
  // 0x102 gives "0x0102". The width follows the value, not how the identifier was encoded: a
  // two-byte identifier with a small value also prints with two digits.
  std::snprintf(text, sizeof text, code > 0xFF ? "%s0x%04X" : "%s0x%02X", prefix, code);
  return text;
}

}  // namespace

// Never empty, so callers can print the result as it is: 0xB1 gives "ReadImage", while 0x45, which
// has no row, gives "Op_0x45".
std::string operatorName(uint8_t code) {
  const char* name = lookUp(kOperatorNames, std::size(kOperatorNames), code);
  // The two branches differ in type; the literal is converted to `std::string`, so the caller owns
  // a copy in either case.
  return name != nullptr ? name : numbered("Op_", code);
}

// Works like `operatorName` on the other table. The same number means different things in the two:
// 0x41 is the operator "BeginSession" but the attribute "ArcDirection", so the functions are not
// interchangeable. 0xEF has no row and gives "Attr_0xEF".
std::string attributeName(uint16_t id) {
  const char* name = lookUp(kAttributeNames, std::size(kAttributeNames), id);
  return name != nullptr ? name : numbered("Attr_", id);
}

// Takes a double because that is how `XlValue` holds its elements. Unlike the two functions above
// it returns null when there is no name and leaves the fallback to the caller; `withName` in the
// page summary then shows the bare number.
const char* enumerationName(uint16_t id, double value) {
  // The range test is negated as a whole so that NaN, for which every comparison is false, is
  // refused too. The `floor` test turns away fractions: 2.5 has no name and is not rounded to 2.
  // What passes is a whole number that fits the 16 bits of the table's values.
  if (!(value >= 0 && value <= 0xFFFF) || std::floor(value) != value) return nullptr;
  for (const Enumeration& entry : kEnumerations) {
    // Comparing `entry.value` with a double is exact, since a double holds every 16-bit integer
    // without rounding. Both parts have to match; for id 0x65 and value 0xF6 the result is "band
    // JPEG".
    if (entry.attribute == id && entry.value == value) return entry.name;
  }
  // Reached for an attribute that is not enumerated as well as for an unlisted value of one that
  // is; callers cannot tell the two apart.
  return nullptr;
}
