// SPDX-License-Identifier: Apache-2.0
// Job stream parser: every read is checked against the end of the bytes, and
// every fault is reported with the offset where it was found.
#include "tools/decode/jobstream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// The fixed NPA packets the filter may put in front of the PJL header.
struct KnownPacket {
  // Copied into a packet's name only when the whole packet matches `bytes`; a packet that matches
  // no entry is still kept and no fault is raised.
  const char* name;
  std::vector<uint8_t> bytes;
};

// Each entry is a complete packet, with its start byte and length field. In the first one the
// field 00 10 gives 16 bytes plus 3 in front, the 19 listed. A new entry whose length field
// disagrees with its byte count could never match, because parsePackets cuts packets by that
// field.
const KnownPacket kKnownPackets[] = {
    {"USB_SNIFF_COMMAND",
     {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF, 0xA4, 0x5B, 0x11, 0xEE, 0x00,
      0xFF, 0x13, 0xEC, 0x2E}},
    {"NPA_COMMAND_REGLANGID",
     {0xA5, 0x00, 0x0F, 0x50, 0xE0, 0x73, 0x07, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00}},
    {"NPA_COMMAND_UNREGLANGID",
     {0xA5, 0x00, 0x0F, 0x50, 0xE0, 0x73, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00}},
    {"NPA_DEVCOMMAND_EXT_ERRORS",
     {0xA5, 0x00, 0x0D, 0x50, 0xE0, 0x73, 0x03, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00}},
};

constexpr uint8_t kNpaStart = 0xA5;
// Nine bytes. The first, ESC, is also the single byte by which parsePclXl notices the trailer, so
// the two uses must stay in step.
constexpr std::string_view kExitLanguage = "\x1B%-12345X";
// Compared with the whole line, so extra text or a trailing space keeps the header open.
constexpr std::string_view kEnterPclXl = "@PJL ENTER LANGUAGE=PCLXL";
// Matched as a prefix, so a line with further text after EOJ also counts.
constexpr std::string_view kEndOfJob = "@PJL EOJ";
// Only this beginning is checked; the rest of the line, such as version fields, is stored unread.
// The ")" stands for the little-endian binding, which readLittleEndian depends on.
constexpr std::string_view kStreamHeaderStart = ") HP-PCL XL;";

// Tags of the PCL XL binary binding.
struct DataType {
  uint8_t tag;
  const char* name;
  XlElement element;
  XlShape shape;
};

// The tags follow a pattern: an array tag is the scalar tag plus 0x08, an xy tag plus 0x10 and a
// box tag plus 0x20, so uint16 gives 0xC1, 0xC9, 0xD1 and 0xE1. Tags in the gaps, such as 0xC6,
// are rejected by parsePclXl as unknown elements.
const DataType kDataTypes[] = {
    {0xC0, "ubyte", XlElement::UByte, XlShape::Scalar},
    {0xC1, "uint16", XlElement::UInt16, XlShape::Scalar},
    {0xC2, "uint32", XlElement::UInt32, XlShape::Scalar},
    {0xC3, "sint16", XlElement::SInt16, XlShape::Scalar},
    {0xC4, "sint32", XlElement::SInt32, XlShape::Scalar},
    {0xC5, "real32", XlElement::Real32, XlShape::Scalar},
    {0xC8, "ubyte_array", XlElement::UByte, XlShape::Array},
    {0xC9, "uint16_array", XlElement::UInt16, XlShape::Array},
    {0xCA, "uint32_array", XlElement::UInt32, XlShape::Array},
    {0xCB, "sint16_array", XlElement::SInt16, XlShape::Array},
    {0xCC, "sint32_array", XlElement::SInt32, XlShape::Array},
    {0xCD, "real32_array", XlElement::Real32, XlShape::Array},
    {0xD0, "ubyte_xy", XlElement::UByte, XlShape::XY},
    {0xD1, "uint16_xy", XlElement::UInt16, XlShape::XY},
    {0xD2, "uint32_xy", XlElement::UInt32, XlShape::XY},
    {0xD3, "sint16_xy", XlElement::SInt16, XlShape::XY},
    {0xD4, "sint32_xy", XlElement::SInt32, XlShape::XY},
    {0xD5, "real32_xy", XlElement::Real32, XlShape::XY},
    {0xE0, "ubyte_box", XlElement::UByte, XlShape::Box},
    {0xE1, "uint16_box", XlElement::UInt16, XlShape::Box},
    {0xE2, "uint32_box", XlElement::UInt32, XlShape::Box},
    {0xE3, "sint16_box", XlElement::SInt16, XlShape::Box},
    {0xE4, "sint32_box", XlElement::SInt32, XlShape::Box},
    {0xE5, "real32_box", XlElement::Real32, XlShape::Box},
};

constexpr uint8_t kTagUByte = 0xC0;
constexpr uint8_t kTagUInt16 = 0xC1;
constexpr uint8_t kTagAttrUByte = 0xF8;
constexpr uint8_t kTagAttrUInt16 = 0xF9;
// Followed by a four-byte length, while the next tag is followed by a length of one byte.
constexpr uint8_t kTagDataLength = 0xFA;
constexpr uint8_t kTagDataLengthByte = 0xFB;
// Limits only the text made by valueText; the parsed value keeps all its numbers.
constexpr size_t kArrayElementsShown = 64;
// Any byte in this range is taken as an operator, known or not; buildPages decides later which
// codes matter. The range must not overlap the data type tags, which start at 0xC0.
constexpr uint8_t kFirstOperator = 0x40;
constexpr uint8_t kLastOperator = 0xBF;

// The result points into the static table, so it stays valid; null means that the byte does not
// start a value.
const DataType* findDataType(uint8_t tag) {
  for (const DataType& type : kDataTypes) {
    if (type.tag == tag) return &type;
  }
  return nullptr;
}

size_t elementSize(XlElement element) {
  switch (element) {
    case XlElement::UByte:
      return 1;
    case XlElement::UInt16:
    case XlElement::SInt16:
      return 2;
    case XlElement::UInt32:
    case XlElement::SInt32:
    case XlElement::Real32:
      return 4;
  }
  // Reached only for a value outside the enumeration. It must not be zero, because parseValue
  // divides by the result.
  return 1;
}

std::string hexByte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// A fault found at `offset`; the message reads "byte offset N: what".
bool fail(std::string* error, size_t offset, const std::string& what) {
  // A null `error` drops the message but not the failure. The result is false in every case, so
  // callers can write `return fail(...)`.
  if (error != nullptr) *error = "byte offset " + std::to_string(offset) + ": " + what;
  return false;
}

// The bytes under parse with a position that never passes the end.
struct Reader {
  // Borrowed, not owned: the caller's buffer has to outlive the reader.
  const uint8_t* bytes;
  size_t length;
  size_t pos;

  // Relies on pos <= length; past the end the unsigned subtraction would wrap to a huge count and
  // defeat the bounds checks. Code that moves `pos` therefore compares with left() first.
  size_t left() const { return length - pos; }
  bool startsWith(std::string_view text) const {
    // The size test has to come first, as it stops memcmp from reading past the end.
    return left() >= text.size() && std::memcmp(bytes + pos, text.data(), text.size()) == 0;
  }
};

// Goes from the last byte to the first, so 34 12 becomes 0x12 and then 0x1234. The result has 32
// bits, so `size` may be at most 4, and the caller must have checked that the bytes exist.
uint32_t readLittleEndian(const uint8_t* at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// One element of the given type at `at` (which holds at least its size).
double decodeElement(const uint8_t* at, XlElement element) {
  // A double holds every 32-bit integer and every float exactly, so one number type serves all
  // elements without loss.
  switch (element) {
    case XlElement::UByte:
      return at[0];
    case XlElement::UInt16:
      return readLittleEndian(at, 2);
    case XlElement::UInt32:
      return readLittleEndian(at, 4);
    case XlElement::SInt16:
      // The cast brings back the sign: FE FF reads as 0xFFFE, which becomes -2 rather than 65534.
      return static_cast<int16_t>(readLittleEndian(at, 2));
    case XlElement::SInt32:
      return static_cast<int32_t>(readLittleEndian(at, 4));
    case XlElement::Real32: {
      uint32_t bits = readLittleEndian(at, 4);
      float value;
      // Copies the bit pattern instead of converting the number. NaN and infinity can come out of
      // this, which is why integerIn has to cope with them.
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  return 0;
}

// The NPA packets at the start of the stream, if any.
bool parsePackets(Reader& in, JobStream* job, std::string* error) {
  // Packets are optional: the loop stops at the first byte that is not a packet start and leaves
  // it for parsePjlHeader.
  while (in.left() > 0 && in.bytes[in.pos] == kNpaStart) {
    if (in.left() < 3) return fail(error, in.pos, "NPA packet cut short before its length field");
    // This length is big-endian, unlike the PCL XL numbers, and leaves out the start byte and its
    // own two bytes. For 00 0F the packet is 15 + 3 = 18 bytes long.
    size_t total = ((size_t{in.bytes[in.pos + 1]} << 8) | in.bytes[in.pos + 2]) + 3;
    if (in.left() < total) {
      return fail(error, in.pos,
                  "NPA packet of " + std::to_string(total) + " bytes cut short after " +
                      std::to_string(in.left()) + " bytes");
    }
    NpaPacket packet;
    packet.offset = in.pos;
    packet.bytes.assign(in.bytes + in.pos, in.bytes + in.pos + total);
    for (const KnownPacket& known : kKnownPackets) {
      if (known.bytes == packet.bytes) packet.name = known.name;
    }
    job->packets.push_back(std::move(packet));
    in.pos += total;
  }
  return true;
}

// One PJL line (optionally behind the exit language sequence); a sequence that
// stands alone at the end of the bytes is a line of its own.
bool parsePjlLine(Reader& in, PjlLine* line, std::string* error) {
  // Taken before the exit language sequence is skipped, so the offset of such a line is that of
  // its ESC.
  line->offset = in.pos;
  line->exitLanguage = in.startsWith(kExitLanguage);
  if (line->exitLanguage) {
    in.pos += kExitLanguage.size();
    // Nothing that belongs to this line follows, so it ends here with empty text and needs no line
    // feed. In the trailer the second of two adjacent sequences is thus left for the caller to
    // judge.
    if (in.left() == 0 || in.startsWith(kExitLanguage)) return true;
  }
  size_t start = in.pos;
  const void* end = std::memchr(in.bytes + start, '\n', in.left());
  if (end == nullptr) return fail(error, line->offset, "PJL line not ended by a line feed");
  size_t stop = static_cast<size_t>(static_cast<const uint8_t*>(end) - in.bytes);
  line->text.assign(reinterpret_cast<const char*>(in.bytes + start), stop - start);
  // Accepts both CR LF and plain LF endings; only one CR is removed.
  if (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
  // With start position 0, rfind tests only the beginning of the text. Blank lines fail here too.
  if (line->text.rfind("@PJL", 0) != 0) {
    return fail(error, start, "PJL line does not start with \"@PJL\"");
  }
  in.pos = stop + 1;
  return true;
}

// Reads lines until the one that enters PCL XL and leaves the reader on the byte after its line
// feed, where parseStreamHeader starts.
bool parsePjlHeader(Reader& in, JobStream* job, std::string* error) {
  if (!in.startsWith(kExitLanguage)) {
    return fail(error, in.pos, "the PJL job header does not start with ESC \"%-12345X\"");
  }
  while (true) {
    if (in.left() == 0) {
      return fail(error, in.pos, "the PJL job header ends without \"@PJL ENTER LANGUAGE=PCLXL\"");
    }
    PjlLine line;
    if (!parsePjlLine(in, &line, error)) return false;
    // Only the first line may carry the sequence. Two sequences in a row fail as well, since the
    // first is already stored as a line with empty text.
    if (line.exitLanguage && !job->header.empty()) {
      return fail(error, line.offset, "exit language sequence inside the PJL job header");
    }
    if (line.exitLanguage && in.left() == 0 && line.text.empty()) {
      return fail(error, in.pos, "the PJL job header ends without \"@PJL ENTER LANGUAGE=PCLXL\"");
    }
    // Must be worked out before the line is moved into the header, after which its text can no
    // longer be relied on.
    bool entersPclXl = line.text == kEnterPclXl;
    job->header.push_back(std::move(line));
    if (entersPclXl) return true;
  }
}

bool parseStreamHeader(Reader& in, JobStream* job, std::string* error) {
  job->streamHeaderOffset = in.pos;
  const void* end = std::memchr(in.bytes + in.pos, '\n', in.left());
  if (end == nullptr) {
    return fail(error, in.pos, "PCL XL stream header line not ended by a line feed");
  }
  // Tested after the search for a line feed, so a stream with neither is reported as an unended
  // line.
  if (!in.startsWith(kStreamHeaderStart)) {
    return fail(error, in.pos,
                "expected the PCL XL stream header \") HP-PCL XL;\" "
                "(little-endian binding)");
  }
  size_t stop = static_cast<size_t>(static_cast<const uint8_t*>(end) - in.bytes);
  // Stored without the line feed; a CR in front of it would stay in the text.
  job->streamHeader.assign(reinterpret_cast<const char*>(in.bytes + in.pos), stop - in.pos);
  in.pos = stop + 1;
  return true;
}

// These bytes may stand between elements and between a value and its attribute identifier, but not
// within a value, where 0x00 or 0x20 is data.
bool isWhitespace(uint8_t byte) {
  return byte == 0x00 || (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
}

// A typed value at the reader's position, whose tag is `type`.
bool parseValue(Reader& in, const DataType& type, XlValue* value, std::string* error) {
  // Layout: the tag, for arrays a tagged length, then the elements. C8 C0 03 41 42 43 is a ubyte
  // array with a ubyte length of 3 and the numbers 65, 66 and 67. `value` is filled only after all
  // size checks have passed.
  size_t start = in.pos;
  in.pos++;
  size_t count = type.shape == XlShape::XY ? 2 : type.shape == XlShape::Box ? 4 : 1;
  if (type.shape == XlShape::Array) {
    if (in.left() == 0) return fail(error, start, std::string(type.name) + " cut short");
    uint8_t lengthTag = in.bytes[in.pos];
    // An array length is itself a tagged value of one or two bytes; zero here marks any other tag.
    size_t lengthSize = lengthTag == kTagUByte ? 1 : lengthTag == kTagUInt16 ? 2 : 0;
    if (lengthSize == 0) {
      return fail(error, in.pos,
                  std::string(type.name) + " length has tag " + hexByte(lengthTag) +
                      ", not ubyte or uint16");
    }
    if (in.left() < 1 + lengthSize)
      return fail(error, start, std::string(type.name) + " cut short");
    count = readLittleEndian(in.bytes + in.pos + 1, lengthSize);
    in.pos += 1 + lengthSize;
  }
  size_t size = elementSize(type.element);
  // Dividing the bytes left avoids a product that might overflow. With 7 bytes left, a uint32_xy
  // needs 2 elements but 7 / 4 is 1, so it is cut short. An array of length 0 passes and leaves
  // `numbers` empty, so readers of a value must test for that.
  if (in.left() / size < count) {
    return fail(error, start, std::string(type.name) + " value cut short by the end of the stream");
  }
  value->tag = type.tag;
  value->element = type.element;
  value->shape = type.shape;
  value->numbers.resize(count);
  for (size_t i = 0; i < count; ++i) {
    value->numbers[i] = decodeElement(in.bytes + in.pos + i * size, type.element);
  }
  in.pos += count * size;
  return true;
}

// The attribute identifier that must follow a value.
bool parseAttributeId(Reader& in, size_t valueOffset, uint16_t* id, std::string* error) {
  while (in.left() > 0 && isWhitespace(in.bytes[in.pos])) in.pos++;
  if (in.left() == 0) {
    // Reported at the value, not at the end of the stream, because the value is what lacks its
    // identifier.
    return fail(error, valueOffset, "attribute value without an identifier before the end");
  }
  uint8_t tag = in.bytes[in.pos];
  // The same attribute can be written in either width: F8 6C and F9 6C 00 both give the identifier
  // 0x6C.
  size_t size = tag == kTagAttrUByte ? 1 : tag == kTagAttrUInt16 ? 2 : 0;
  if (size == 0) {
    return fail(error, in.pos,
                "attribute value at offset " + std::to_string(valueOffset) + " is followed by " +
                    hexByte(tag) + ", not an attribute identifier");
  }
  if (in.left() < 1 + size) return fail(error, in.pos, "attribute identifier cut short");
  *id = static_cast<uint16_t>(readLittleEndian(in.bytes + in.pos + 1, size));
  in.pos += 1 + size;
  return true;
}

// Embedded data behind the last operator.
bool parseEmbeddedData(Reader& in, JobStream* job, bool attributesPending, std::string* error) {
  // Expects the reader on one of the two data length tags, which parsePclXl has checked.
  size_t start = in.pos;
  uint8_t tag = in.bytes[in.pos];
  // Pending attributes belong to the next operator, so data behind them has no operator to go to.
  if (job->operators.empty() || attributesPending) {
    return fail(error, start, "embedded data that does not follow an operator");
  }
  XlOperator& op = job->operators.back();
  // The flag, not the size of the data, marks a block as present, so a second block is refused
  // even when the first was empty.
  if (op.hasData) return fail(error, start, "second embedded data block for one operator");
  // FA 05 00 00 00 and FB 05 both announce five bytes.
  size_t lengthSize = tag == kTagDataLength ? 4 : 1;
  if (in.left() < 1 + lengthSize) return fail(error, start, "embedded data length cut short");
  size_t length = readLittleEndian(in.bytes + in.pos + 1, lengthSize);
  in.pos += 1 + lengthSize;
  if (in.left() < length) {
    return fail(error, start,
                "embedded data of " + std::to_string(length) + " bytes cut short after " +
                    std::to_string(in.left()) + " bytes");
  }
  op.hasData = true;
  op.dataOffset = in.pos;
  // Copies the bytes, so the operator's data does not depend on the input buffer.
  op.data.assign(in.bytes + in.pos, in.bytes + in.pos + length);
  in.pos += length;
  return true;
}

// The PCL XL elements up to the exit language sequence of the trailer.
bool parsePclXl(Reader& in, JobStream* job, std::string* error) {
  // Attributes come before their operator in the stream, so they are gathered here until an
  // operator byte takes them all.
  std::vector<XlAttribute> pending;
  while (true) {
    if (in.left() == 0) {
      if (!pending.empty()) {
        return fail(error, in.pos,
                    "the stream ends after attributes (from offset " +
                        std::to_string(pending.front().offset) + ") that no operator takes");
      }
      return fail(error, in.pos, "the PCL XL stream ends without the PJL trailer");
    }
    uint8_t byte = in.bytes[in.pos];
    // ESC is neither whitespace, a type tag nor an operator, so at this point it can only start
    // the trailer. The same byte within values or embedded data is not seen here, as those are
    // skipped by length. The reader stays on it, since parseTrailer checks the full sequence.
    if (byte == kExitLanguage[0]) {
      if (!pending.empty()) {
        return fail(error, pending.front().offset, "attributes not followed by an operator");
      }
      return true;
    }
    if (isWhitespace(byte)) {
      in.pos++;
    } else if (const DataType* type = findDataType(byte)) {
      XlAttribute attribute;
      // The offset of the value's tag; the identifier comes after the value.
      attribute.offset = in.pos;
      if (!parseValue(in, *type, &attribute.value, error)) return false;
      if (!parseAttributeId(in, attribute.offset, &attribute.id, error)) return false;
      pending.push_back(std::move(attribute));
    } else if (byte == kTagAttrUByte || byte == kTagAttrUInt16) {
      return fail(error, in.pos, "attribute identifier without a value");
    } else if (byte == kTagDataLength || byte == kTagDataLengthByte) {
      if (!parseEmbeddedData(in, job, !pending.empty(), error)) return false;
    } else if (byte >= kFirstOperator && byte <= kLastOperator) {
      XlOperator op;
      op.offset = in.pos;
      op.code = byte;
      op.attributes = std::move(pending);
      // A vector that was moved from has no guaranteed content, so it is emptied explicitly before
      // the next operator's attributes are gathered.
      pending.clear();
      job->operators.push_back(std::move(op));
      in.pos++;
    } else {
      return fail(error, in.pos, "byte " + hexByte(byte) + " is not a PCL XL element");
    }
  }
}

bool hasEndOfJob(const std::vector<PjlLine>& trailer) {
  for (const PjlLine& line : trailer) {
    if (line.text.rfind(kEndOfJob, 0) == 0) return true;
  }
  return false;
}

// The trailer up to the exit language sequence that closes the job. A capture may hold more jobs
// behind it, the next one possibly beginning with that same sequence.
bool parseTrailer(Reader& in, JobStream* job, std::string* error) {
  if (!in.startsWith(kExitLanguage)) {
    return fail(error, in.pos, "the PJL trailer does not start with ESC \"%-12345X\"");
  }
  // The empty test lets the opening sequence through; after that, the next sequence ends the loop.
  // The usual trailer is thus the sequence with its PJL line, any further lines such as EOJ, and
  // then the closing sequence.
  while (job->trailer.empty() || !in.startsWith(kExitLanguage)) {
    if (in.left() == 0) {
      // Without its end-of-job line the trailer is only an exit language sequence: a cut job.
      if (!hasEndOfJob(job->trailer)) break;
      return fail(error, in.pos, "the PJL trailer ends without ESC \"%-12345X\"");
    }
    PjlLine line;
    if (!parsePjlLine(in, &line, error)) return false;
    job->trailer.push_back(std::move(line));
  }
  if (!hasEndOfJob(job->trailer)) {
    // front() exists because the opening sequence was checked above, so the loop has stored at
    // least one line.
    return fail(error, job->trailer.front().offset, "the PJL trailer has no \"@PJL EOJ\" line");
  }
  // Added by hand rather than through parsePjlLine, which would take text behind the sequence as
  // part of this line, though it may be the header of the next job.
  PjlLine closing;
  closing.offset = in.pos;
  closing.exitLanguage = true;
  job->trailer.push_back(std::move(closing));
  in.pos += kExitLanguage.size();
  return true;
}

// One job from the reader's position to the end of its trailer.
bool parseJob(Reader& in, JobStream* job, std::string* error) {
  *job = JobStream{};
  if (in.left() == 0) return fail(error, in.pos, "empty job stream");
  // The order is that of the stream: each step starts where the one before left the reader, and
  // the first failure stops the chain. `job` then keeps what was read up to that point.
  return parsePackets(in, job, error) && parsePjlHeader(in, job, error) &&
         parseStreamHeader(in, job, error) && parsePclXl(in, job, error) &&
         parseTrailer(in, job, error);
}

// A number as an integer when it is a whole number within [min, max].
bool integerIn(double number, double min, double max, int64_t* integer) {
  // Written as a negated range test so that NaN, for which every comparison is false, is rejected
  // too. The test also has to precede the cast, because converting a double that does not fit is
  // undefined. On failure `integer` is left as it was.
  if (!(number >= min && number <= max) || std::floor(number) != number) return false;
  *integer = static_cast<int64_t>(number);
  return true;
}

// The first number of an attribute as an integer in [min, max], else `fallback`.
int64_t integerOr(const std::vector<XlAttribute>& attributes, uint16_t id, double min, double max,
                  int64_t fallback) {
  int64_t integer = fallback;
  const XlAttribute* attribute = findAttribute(attributes, id);
  // A missing, empty, fractional or out-of-range number gives the fallback without a fault;
  // requiredInteger is the strict counterpart.
  if (attribute == nullptr || attribute->value.numbers.empty() ||
      !integerIn(attribute->value.numbers[0], min, max, &integer)) {
    return fallback;
  }
  return integer;
}

// The value of a required scalar attribute of an operator as a whole number in [min, max].
bool requiredInteger(const XlOperator& op, uint16_t id, double min, double max, int64_t* integer,
                     std::string* error) {
  const XlAttribute* attribute = findAttribute(op.attributes, id);
  if (attribute == nullptr) {
    // A missing attribute has no place of its own, so the fault points to the operator; an
    // unusable one is reported at the attribute.
    return fail(error, op.offset, operatorName(op.code) + " without " + attributeName(id));
  }
  if (attribute->value.numbers.empty() ||
      !integerIn(attribute->value.numbers[0], min, max, integer)) {
    return fail(error, attribute->offset, attributeName(id) + " is not a usable number");
  }
  return true;
}

// These limits are exact as doubles, so a number that passes integerIn with them can be cast to
// the 32-bit type unchanged.
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;
constexpr double kUInt32Max = 4294967295.0;

constexpr uint8_t kOpBeginPage = 0x43;
constexpr uint8_t kOpEndPage = 0x44;
constexpr uint8_t kOpSetCursor = 0x6B;
constexpr uint8_t kOpBeginImage = 0xB0;
constexpr uint8_t kOpReadImage = 0xB1;
constexpr uint8_t kOpEndImage = 0xB2;
constexpr uint16_t kAttrPoint = 0x4C;
constexpr uint16_t kAttrSourceWidth = 0x6C;
constexpr uint16_t kAttrSourceHeight = 0x6B;
constexpr uint16_t kAttrCompressMode = 0x65;
constexpr uint16_t kAttrStartLine = 0x6D;
constexpr uint16_t kAttrBlockHeight = 0x63;

}  // namespace

// Accepts exactly one job. With bytes left over the result is false although `job` is already
// filled; parseCapture is the way to read several jobs.
bool parseJobStream(const uint8_t* bytes, size_t length, JobStream* job, std::string* error) {
  if (bytes == nullptr) length = 0;
  Reader in{bytes, length, 0};
  if (!parseJob(in, job, error)) return false;
  if (in.left() > 0) return fail(error, in.pos, "bytes after the end of the job");
  return true;
}

bool parseCapture(const uint8_t* bytes, size_t length, std::vector<JobStream>* jobs,
                  std::string* error) {
  // On failure the list holds the jobs read so far, the last of them incomplete.
  jobs->clear();
  if (bytes == nullptr) length = 0;
  Reader in{bytes, length, 0};
  do {
    // The body runs once even for empty input, so that parseJob reports an empty stream instead of
    // an empty list passing as success.
    jobs->emplace_back();
    if (!parseJob(in, &jobs->back(), error)) return false;
    // The next job may begin with the exit language sequence that closed this one.
    if (in.startsWith("@PJL")) in.pos -= kExitLanguage.size();
  } while (in.left() > 0);
  return true;
}

// Walks the operators with two state flags, building one open page and one open image that are
// moved to their owner when closed. Image blocks point into `job`, so it must outlive the pages
// and stay unchanged. After a failure `pages` still holds the pages closed before the fault.
bool buildPages(const JobStream& job, std::vector<Page>* pages, std::string* error) {
  pages->clear();
  bool inPage = false;
  bool inImage = false;
  Page page;
  PageImage image;
  int32_t cursorX = 0;
  int32_t cursorRow = 0;
  for (const XlOperator& op : job.operators) {
    switch (op.code) {
      case kOpBeginPage:
        if (inPage)
          return fail(error, op.offset,
                      "BeginPage inside the page begun at offset " + std::to_string(page.offset));
        // Needed for every page, since EndPage has moved the previous content away.
        page = Page{};
        page.offset = op.offset;
        page.setup = op.attributes;
        inPage = true;
        // The cursor does not carry over from the page before.
        cursorX = 0;
        cursorRow = 0;
        break;
      case kOpEndPage:
        if (!inPage) return fail(error, op.offset, "EndPage outside a page");
        if (inImage) return fail(error, op.offset, "EndPage inside an image");
        // Appended behind the earlier attributes. As findAttribute searches from the end, a value
        // given later in the page wins over the one from BeginPage.
        page.setup.insert(page.setup.end(), op.attributes.begin(), op.attributes.end());
        // One past the operator, which is a single byte.
        page.endOffset = op.offset + 1;
        pages->push_back(std::move(page));
        inPage = false;
        break;
      case kOpSetCursor: {
        // Outside a page the operator is ignored, not treated as a fault.
        if (!inPage) break;
        const XlAttribute* point = findAttribute(op.attributes, kAttrPoint);
        int64_t x = 0;
        int64_t row = 0;
        // The shape test must come before the numbers are read: parseValue gives an XY value
        // exactly two, so both indexes exist once it has passed.
        if (point == nullptr || point->value.shape != XlShape::XY ||
            !integerIn(point->value.numbers[0], kInt32Min, kInt32Max, &x) ||
            !integerIn(point->value.numbers[1], kInt32Min, kInt32Max, &row)) {
          return fail(error, op.offset, "SetCursor without a usable Point");
        }
        cursorX = static_cast<int32_t>(x);
        cursorRow = static_cast<int32_t>(row);
        break;
      }
      case kOpBeginImage: {
        if (!inPage) return fail(error, op.offset, "BeginImage outside a page");
        if (inImage) return fail(error, op.offset, "BeginImage inside an image");
        int64_t width = 0;
        int64_t height = 0;
        // The lower limit of 1 rules out empty images, and both values fit the 32-bit fields they
        // are cast to below.
        if (!requiredInteger(op, kAttrSourceWidth, 1, 65535, &width, error) ||
            !requiredInteger(op, kAttrSourceHeight, 1, 65535, &height, error)) {
          return false;
        }
        image = PageImage{};
        image.offset = op.offset;
        // The cursor is copied when the image begins, so later moves do not change this image.
        image.cursorX = cursorX;
        image.cursorRow = cursorRow;
        image.width = static_cast<uint32_t>(width);
        image.height = static_cast<uint32_t>(height);
        image.attributes = op.attributes;
        inImage = true;
        break;
      }
      case kOpReadImage: {
        if (!inImage) return fail(error, op.offset, "ReadImage outside an image");
        if (!op.hasData) return fail(error, op.offset, "ReadImage without embedded data");
        ImageBlock block;
        block.offset = op.offset;
        // -1 marks a mode that is missing or unusable and cannot clash with a real one, which lies
        // in 0 to 255.
        block.compressMode =
            static_cast<int>(integerOr(op.attributes, kAttrCompressMode, 0, 255, -1));
        block.startLine =
            static_cast<uint32_t>(integerOr(op.attributes, kAttrStartLine, 0, kUInt32Max, 0));
        block.blockHeight =
            static_cast<uint32_t>(integerOr(op.attributes, kAttrBlockHeight, 0, kUInt32Max, 0));
        block.dataOffset = op.dataOffset;
        // Points at the operator's data without copying it.
        block.data = &op.data;
        image.blocks.push_back(block);
        break;
      }
      case kOpEndImage:
        if (!inImage) return fail(error, op.offset, "EndImage outside an image");
        // No page test is needed, because an image can begin only inside a page and EndPage
        // refuses to close a page around an open one.
        page.images.push_back(std::move(image));
        inImage = false;
        break;
      default:
        if (inImage) {
          return fail(error, op.offset, operatorName(op.code) + " inside an image");
        }
        // Attributes of all other operators in the page are collected in stream order. Outside a
        // page they are dropped.
        if (inPage) page.setup.insert(page.setup.end(), op.attributes.begin(), op.attributes.end());
        break;
    }
  }
  // Catches an unclosed image as well, since its page is then still open.
  if (inPage) {
    return fail(error, page.offset, "page not closed by EndPage before the end of the stream");
  }
  return true;
}

std::string dataTypeName(uint8_t tag) {
  const DataType* type = findDataType(tag);
  return type != nullptr ? type->name : "tag_" + hexByte(tag);
}

std::string valueText(const XlValue& value) {
  // Real numbers are shortened to six significant digits. Integers are printed in full, at most 11
  // characters as in -2147483648, which fits the buffer.
  auto number = [&](double n) {
    char text[32];
    if (value.element == XlElement::Real32) {
      std::snprintf(text, sizeof text, "%g", n);
    } else {
      std::snprintf(text, sizeof text, "%.0f", n);
    }
    return std::string(text);
  };
  if (value.shape == XlShape::Scalar) return value.numbers.empty() ? "" : number(value.numbers[0]);
  // An empty array skips the text form and comes out as "[]" further down.
  if (value.shape == XlShape::Array && value.element == XlElement::UByte &&
      !value.numbers.empty()) {
    bool printable = true;
    // A quote inside would make the end of the quoted text unclear, so such an array is listed as
    // numbers. 41 42 gives "AB" in quotes, while 41 42 00 gives [65 66 0]. Quoted text is not
    // shortened.
    for (double n : value.numbers) printable = printable && n >= 0x20 && n < 0x7F && n != '"';
    if (printable) {
      std::string text = "\"";
      for (double n : value.numbers) text += static_cast<char>(n);
      return text + "\"";
    }
  }
  bool array = value.shape == XlShape::Array;
  std::string text = array ? "[" : "(";
  // Long arrays are cut so that one attribute stays one readable line.
  size_t shown = std::min(value.numbers.size(), kArrayElementsShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += array ? " " : ", ";
    text += number(value.numbers[i]);
  }
  if (shown < value.numbers.size()) {
    // Gives the full count, not the number left out: an array of 100 shows 64 numbers and then
    // "... (100 elements)".
    text += " ... (" + std::to_string(value.numbers.size()) + " elements)";
  }
  return text + (array ? "]" : ")");
}

// Searches backwards, so the last of several attributes with one identifier counts. The pointer
// refers into the vector and is lost when that changes.
const XlAttribute* findAttribute(const std::vector<XlAttribute>& attributes, uint16_t id) {
  for (size_t i = attributes.size(); i > 0; --i) {
    if (attributes[i - 1].id == id) return &attributes[i - 1];
  }
  return nullptr;
}

// Returns the number as it stands, without the whole-number and range tests of integerOr, so
// fractions get through.
double attributeNumber(const std::vector<XlAttribute>& attributes, uint16_t id, double fallback) {
  const XlAttribute* attribute = findAttribute(attributes, id);
  if (attribute == nullptr || attribute->value.numbers.empty()) return fallback;
  return attribute->value.numbers[0];
}

// Returns the first match in stream order. A mode of -1 finds a block whose mode was missing or
// unusable.
const ImageBlock* findBlock(const PageImage& image, int compressMode) {
  for (const ImageBlock& block : image.blocks) {
    if (block.compressMode == compressMode) return &block;
  }
  return nullptr;
}
