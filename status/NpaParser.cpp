// SPDX-License-Identifier: Apache-2.0
#include "status/NpaParser.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "status/NPAValidator.h"

namespace {

// Decodes the alert tree of a printer reply into a table of records. GetExtAlertInformation parses
// the block twice, first without a table to count the alerts and then into an allocation of that
// size. Each pass reads the field widths from the header text and walks the tree from path "1":
// ParseExtAlert appends each item's identifier to the path, and parseContainerItem calls it again
// for containers. The finished path selects the record field that receives a value. The AlertWalk
// shared by all levels holds the block, the widths, the alert count and an item budget. The caller
// releases the table with FreeExtAlertInformation.
constexpr int kContainerType = 0;
constexpr int kIntegerType = 1;
constexpr int kTextType = 2;
constexpr uint8_t kBlockMarker[2] = {0x50, 0x7B};  // "P{"
constexpr size_t kHeaderTextOffset = 6;
constexpr size_t kAlertClassOffset = 10;
constexpr char kGroupEnd = '}';
constexpr size_t kGroupGap = 2;  // unexamined bytes between two header groups

// Where a header key's number goes, in the order of the groups.
struct HeaderKey {
  int group;
  const char* key;
  int AlertFieldWidths::*width;
};
// "LD:" occurs in two groups with different meanings, so the group number is part of the key: in
// group 1 it sizes a container's length field, in group 2 a value's.
constexpr HeaderKey kHeaderKeys[] = {
    {0, "ID:", &AlertFieldWidths::idWidth},
    {0, "DT:", &AlertFieldWidths::typeWidth},
    {1, "NE:", &AlertFieldWidths::countWidth},
    {1, "LD:", &AlertFieldWidths::containerLengthWidth},
    {2, "LD:", &AlertFieldWidths::valueLengthWidth},
};
constexpr int kHeaderGroups = 3;

// Integers stored in an alert record, by the path pattern (filled with the alert's number).
struct AlertInteger {
  const char* pattern;
  uint64_t PSSDALERTINFO::*field;
};
constexpr AlertInteger kAlertIntegers[] = {
    {"1.2.%d.1.1", &PSSDALERTINFO::value_1_1},     {"1.2.%d.1.2.1", &PSSDALERTINFO::value_1_2_1},
    {"1.2.%d.1.2.2", &PSSDALERTINFO::value_1_2_2}, {"1.2.%d.1.3", &PSSDALERTINFO::value_1_3},
    {"1.2.%d.1.4.2", &PSSDALERTINFO::value_1_4_2}, {"1.2.%d.1.4.3", &PSSDALERTINFO::value_1_4_3},
    {"1.2.%d.4", &PSSDALERTINFO::value_4},
};

// Texts stored in an alert record, by the path pattern (filled with the alert's number).
struct AlertText {
  const char* pattern;
  char (PSSDALERTINFO::*field)[ALERT_TEXT_SIZE];
};
constexpr AlertText kAlertTexts[] = {
    {"1.2.%d.1.4.9", &PSSDALERTINFO::text_1_4_9},
    {"1.2.%d.1.4.10", &PSSDALERTINFO::text_1_4_10},
};

constexpr const char* kAlertPattern = "1.2.%d";
constexpr const char* kDetailPattern = "1.2.%d.2.%d";
constexpr const char* kDetailValuePattern = "1.2.%d.2.%d.1";
constexpr const char* kDetailTextPattern = "1.2.%d.2.%d.3";
// Containers whose path lacks this part, such as "1.1", are stepped over without being walked.
constexpr const char* kWalkedPathPart = "1.2";

// True when `size` bytes from `offset` lie within the block.
bool fitsInBlock(const AlertBlock& block, size_t offset, uint64_t size) {
  // Comparing with the remaining space avoids offset + size, which could wrap for a large length
  // taken from the data.
  return offset <= block.length && size <= block.length - offset;
}

// Reads a number of `width` bytes at `offset`; false when it runs past the block.
bool readNumber(const AlertBlock& block, size_t offset, int width, uint64_t* value) {
  // A width of 0 reads nothing and yields 0, provided the offset is within the block.
  if (!fitsInBlock(block, offset, width)) return false;
  *value = HexStrToLong(block.bytes + offset, width);
  return true;
}

// Locates the value of the integer, text or unknown item at `position` and moves past the item.
bool readValueItem(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths,
                   size_t* valueOffset, uint64_t* valueLength) {
  // The item is laid out as identifier, type, length, value. With widths 1, 1 and 2, an item at 20
  // has its length at 22 and its value at 24; a length of 4 moves the position to 28. On failure
  // the position stays where it was.
  const size_t lengthOffset = *position + widths.idWidth + widths.typeWidth;
  if (!readNumber(block, lengthOffset, widths.valueLengthWidth, valueLength)) return false;
  *valueOffset = lengthOffset + widths.valueLengthWidth;
  if (!fitsInBlock(block, *valueOffset, *valueLength)) return false;
  *position = *valueOffset + *valueLength;
  return true;
}

// Reads the element count and length of the container at `position`; false when the container
// runs past the block.
bool readContainerHeader(const AlertBlock& block, size_t position, const AlertFieldWidths& widths,
                         uint64_t* elementCount, size_t* firstItem, uint64_t* length) {
  // A container has an element count between its type and its length. With widths 1, 1, 1 and 2,
  // one at 20 has its count at 22, its length at 23 and its first item at 25.
  const size_t countOffset = position + widths.idWidth + widths.typeWidth;
  const size_t lengthOffset = countOffset + widths.countWidth;
  if (!readNumber(block, countOffset, widths.countWidth, elementCount)) return false;
  if (!readNumber(block, lengthOffset, widths.containerLengthWidth, length)) return false;
  *firstItem = lengthOffset + widths.containerLengthWidth;
  return fitsInBlock(block, *firstItem, *length);
}

// True when `path` equals `pattern` filled with `numbers`.
template <typename... Numbers>
bool pathMatches(const char* path, const char* pattern, Numbers... numbers) {
  char expected[ALERT_WORK_AREA_SIZE];
  const int written = std::snprintf(expected, sizeof(expected), pattern, numbers...);
  // A pattern that does not fit counts as no match. The whole path is compared, so "1.2.1" does
  // not match "1.2.10".
  return written > 0 && static_cast<size_t>(written) < sizeof(expected) &&
         std::strcmp(path, expected) == 0;
}

// Clears a text field and copies `text` into it, cut to fit.
void storeText(char* field, size_t fieldSize, const char* text) {
  std::memset(field, 0, fieldSize);
  // At most fieldSize - 1 bytes are copied, so the last zero from the memset ends the text.
  std::memcpy(field, text, std::min(std::strlen(text), fieldSize - 1));
}

// The detail entry `detailNumber` (from 1) of the record, or none when it does not exist.
PSSDALERTDETAIL* detailEntry(PSSDALERTINFO* record, int detailNumber) {
  // The number is 0 until a first detail container is met. Testing for that first also keeps a
  // negative value from turning into a huge unsigned one.
  if (detailNumber < 1 || static_cast<uint64_t>(detailNumber) > record->detailCount) return nullptr;
  return &record->details[detailNumber - 1];
}

// Stores a text item into the record field its path names, if any.
void storeAlertText(const char* path, const char* text, int alertNumber, int detailNumber,
                    PSSDALERTINFO* record) {
  // For alert 1 and detail 3 this is "1.2.1.2.3.3". A match ends the search even when the detail
  // entry does not exist.
  if (pathMatches(path, kDetailTextPattern, alertNumber, detailNumber)) {
    if (PSSDALERTDETAIL* detail = detailEntry(record, detailNumber))
      storeText(detail->text, sizeof(detail->text), text);
    return;
  }
  for (const AlertText& entry : kAlertTexts) {
    if (pathMatches(path, entry.pattern, alertNumber)) {
      storeText(record->*entry.field, ALERT_TEXT_SIZE, text);
      return;
    }
  }
}

// Stores an integer item into the record field its path names, if any.
void storeAlertInteger(const char* path, uint64_t value, int alertNumber, int detailNumber,
                       PSSDALERTINFO* record) {
  if (pathMatches(path, kDetailValuePattern, alertNumber, detailNumber)) {
    if (PSSDALERTDETAIL* detail = detailEntry(record, detailNumber)) detail->value = value;
    return;
  }
  // A path that no pattern names is ignored; new fields need only a row in the table.
  for (const AlertInteger& entry : kAlertIntegers) {
    if (pathMatches(path, entry.pattern, alertNumber)) {
      record->*entry.field = value;
      return;
    }
  }
}

// Grows the record's detail array to `entries`, the new entry zeroed; false when out of memory.
bool addDetailEntry(PSSDALERTINFO* record, int entries) {
  // realloc leaves the old array valid when it fails, so the record keeps owning it and
  // FreeExtAlertInformation can still release it. Assign the result only after the check.
  auto* grown = static_cast<PSSDALERTDETAIL*>(
      std::realloc(record->details, static_cast<size_t>(entries) * sizeof(PSSDALERTDETAIL)));
  if (!grown) return false;
  // Only the last entry is cleared, so the array must grow by one entry at a time.
  std::memset(&grown[entries - 1], 0, sizeof(PSSDALERTDETAIL));
  record->details = grown;
  record->detailCount = static_cast<uint64_t>(entries);
  return true;
}

// Handles a container item met in a walk: new alert, new detail entry, walk into it, move past.
int parseContainerItem(const char* path, size_t* position, int* alertNumber, int* detailNumber,
                       PSSDALERTINFO** record, AlertWalk* walk) {
  // Alerts are expected in sequence: after "1.2.1" only "1.2.2" starts a new one. The number, the
  // record and the detail number belong to the calling level, so siblings go on counting while a
  // deeper walk changes its own copies. Each alert's details therefore start again from 1.
  if (pathMatches(path, kAlertPattern, *alertNumber + 1)) {
    // The counting pass has no table; it leaves the record null and only counts.
    if (walk->table) {
      if (walk->count >= walk->tableSize) return -1;
      *record = &walk->table[walk->count];
    }
    ++walk->count;
    ++*alertNumber;
  }
  if (pathMatches(path, kDetailPattern, *alertNumber, *detailNumber + 1)) {
    // Runs on the filling pass alone, since the counting pass has no record to grow.
    if (*record && !addDetailEntry(*record, *detailNumber + 1)) return -1;
    ++*detailNumber;
  }
  // The walk gets the position by value, so `*position` still points at this container afterwards.
  // ParseContainerInfo then skips it by its stated length, wherever the walk ended.
  if (std::strstr(path, kWalkedPathPart) &&
      ParseExtAlert(path, *position, *alertNumber, *detailNumber, *record, walk) != 0)
    return -1;
  return ParseContainerInfo(walk->block, position, walk->widths);
}

}  // namespace

uint64_t HexStrToLong(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  // Takes raw big-endian bytes, not hex digits: 0x01 0x2C gives 300. Beyond eight bytes the
  // leading ones are shifted out, and a width of 0 gives 0.
  for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
  return value;
}

size_t decodeString(const uint8_t* text, size_t length, char* out, size_t outSize) {
  if (outSize == 0) return 0;
  size_t copied = 0;
  // Stops at the given length, at a zero byte or with one place left for the terminator, whichever
  // comes first.
  while (copied < length && copied + 1 < outSize && text[copied] != 0) {
    out[copied] = static_cast<char>(text[copied]);
    ++copied;
  }
  out[copied] = '\0';
  return copied;
}

void convertDecimalToBinary(uint8_t value, uint8_t bits[8]) {
  // The lowest bit goes to bits[0], which is what getAlertType tests first.
  for (int i = 0; i < 8; ++i) bits[i] = (value >> i) & 1;
}

int32_t getAlertType(const uint8_t* reply) {
  uint8_t bits[8];
  convertDecimalToBinary(reply[kAlertClassOffset], bits);
  // Error wins when both bits are set, so a class byte of 3 is an error.
  if (bits[0]) return ALERT_TYPE_ERROR;
  if (bits[1]) return ALERT_TYPE_WARNING;
  return ALERT_TYPE_OTHER;
}

// Only looks at the item: the position comes by value, and the reader chosen by the type starts
// again from the same place. The identifier is the low byte taken as signed, so 0xFF becomes -1 in
// the path.
int GetItemInfo(const AlertBlock& block, size_t position, const AlertFieldWidths& widths,
                int* identifier, int* dataType) {
  uint64_t id = 0, type = 0;
  if (!readNumber(block, position, widths.idWidth, &id)) return -1;
  if (!readNumber(block, position + widths.idWidth, widths.typeWidth, &type)) return -1;
  *identifier = static_cast<int8_t>(id & 0xFF);
  *dataType = static_cast<int>(type & 0xFF);
  return 0;
}

// Moves to the container's first item, to walk into it; ParseContainerInfo moves past its last
// one.
int GetNoOfElement(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths,
                   uint64_t* elementCount) {
  size_t firstItem = 0;
  uint64_t length = 0;
  if (!readContainerHeader(block, *position, widths, elementCount, &firstItem, &length)) return -1;
  *position = firstItem;
  return 0;
}

int ParseIntegerInfo(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths,
                     uint64_t* value) {
  size_t valueOffset = 0;
  uint64_t valueLength = 0;
  if (!readValueItem(block, position, widths, &valueOffset, &valueLength)) return -1;
  *value = HexStrToLong(block.bytes + valueOffset, valueLength);
  return 0;
}

int ParseStringInformation(const AlertBlock& block, size_t* position,
                           const AlertFieldWidths& widths, char* text, size_t textSize) {
  size_t valueOffset = 0;
  uint64_t valueLength = 0;
  if (!readValueItem(block, position, widths, &valueOffset, &valueLength)) return -1;
  // Text beyond textSize is cut, but the position has already moved by the full stored length.
  decodeString(block.bytes + valueOffset, valueLength, text, textSize);
  return 0;
}

int ParseUnknownDataType(const AlertBlock& block, size_t* position,
                         const AlertFieldWidths& widths) {
  size_t valueOffset = 0;
  uint64_t valueLength = 0;
  // Assumes the same length and value layout as integers and texts, which lets the walk step over
  // types it does not know.
  return readValueItem(block, position, widths, &valueOffset, &valueLength) ? 0 : -1;
}

int ParseContainerInfo(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths) {
  uint64_t elementCount = 0, length = 0;
  size_t firstItem = 0;
  if (!readContainerHeader(block, *position, widths, &elementCount, &firstItem, &length)) return -1;
  *position = firstItem + length;
  return 0;
}

// `headerText` must be writable and need not be terminated.
int ParseHeaderStringInfo(char* headerText, size_t length, AlertFieldWidths* widths) {
  *widths = AlertFieldWidths{};
  size_t groupStart = 0;
  for (int group = 0; group < kHeaderGroups; ++group) {
    // The gap can carry the start past the end of the text; checking here also keeps the
    // subtraction below from wrapping.
    if (groupStart >= length) return -1;
    // The closing brace becomes a terminator, which confines the strstr and strtol below to this
    // group.
    void* end = std::memchr(headerText + groupStart, kGroupEnd, length - groupStart);
    if (!end) return -1;
    *static_cast<char*>(end) = '\0';
    for (const HeaderKey& entry : kHeaderKeys) {
      if (entry.group != group) continue;
      const char* key = std::strstr(headerText + groupStart, entry.key);
      // A missing key is no error in itself; its width keeps its initial value, and only the
      // identifier and type widths are checked at the end.
      if (!key) continue;
      const long width = std::strtol(key + std::strlen(entry.key), nullptr, 10);
      // Bounded widths keep the offset sums of the item readers small. Text without digits gives
      // 0.
      if (width < 0 || width > ALERT_MAX_FIELD_WIDTH) return -1;
      widths->*entry.width = static_cast<int>(width);
    }
    // Steps over the brace and the gap: a brace at 11 puts the next group at 14.
    groupStart = static_cast<size_t>(static_cast<char*>(end) - headerText) + 1 + kGroupGap;
  }
  // Every item needs an identifier and a type to occupy bytes at all.
  return (widths->idWidth > 0 && widths->typeWidth > 0) ? 0 : -1;
}

int ParseExtAlert(const char* path, size_t position, int alertNumber, int detailNumber,
                  PSSDALERTINFO* record, AlertWalk* walk) {
  const AlertBlock& block = walk->block;
  const AlertFieldWidths& widths = walk->widths;
  uint64_t elementCount = 0;
  if (GetNoOfElement(block, &position, widths, &elementCount) != 0) return -1;
  char itemPath[ALERT_WORK_AREA_SIZE];
  char text[ALERT_WORK_AREA_SIZE];
  // The count comes from the data and may be far too large; the budget or a failed bounds check
  // ends such a loop.
  for (uint64_t element = 0; element < elementCount; ++element) {
    // Lengths that disagree could make the walk read the same items again and again.
    if (walk->itemBudget == 0) return -1;
    // All levels draw on the same budget, so nested containers cannot multiply the work.
    --walk->itemBudget;
    int identifier = 0, dataType = 0;
    if (GetItemInfo(block, position, widths, &identifier, &dataType) != 0) return -1;
    // Path "1.2" and identifier 3 give "1.2.3".
    const int written = std::snprintf(itemPath, sizeof(itemPath), "%s.%d", path, identifier);
    // Refusing a cut path also limits the recursion, as each level adds at least two characters to
    // a buffer of fixed size.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(itemPath)) return -1;
    if (dataType == kTextType) {
      if (ParseStringInformation(block, &position, widths, text, sizeof(text)) != 0) return -1;
      // The record is null on the counting pass and until the first alert container is met; such
      // values are read past and dropped.
      if (record) storeAlertText(itemPath, text, alertNumber, detailNumber, record);
    } else if (dataType == kIntegerType) {
      uint64_t value = 0;
      if (ParseIntegerInfo(block, &position, widths, &value) != 0) return -1;
      if (record) storeAlertInteger(itemPath, value, alertNumber, detailNumber, record);
    } else if (dataType == kContainerType) {
      if (parseContainerItem(itemPath, &position, &alertNumber, &detailNumber, &record, walk) != 0)
        return -1;
    } else if (ParseUnknownDataType(block, &position, widths) != 0) {
      return -1;
    }
  }
  return 0;
}

int ParseRawDataForAlerts(const uint8_t* block, size_t available, PSSDALERTINFO* table,
                          int tableSize, int* count) {
  if (!block || !count || available < kHeaderTextOffset) return -1;
  if (block[4] != kBlockMarker[0] || block[5] != kBlockMarker[1]) return -1;
  uint16_t storedLength = 0;
  // Copied bytewise because the block may be unaligned. The field is big-endian, hence the swap on
  // little-endian hosts.
  std::memcpy(&storedLength, block, sizeof(storedLength));
  if constexpr (std::endian::native == std::endian::little)
    storedLength = twoByteSwap(storedLength);
  // The stored length leaves out its own two bytes: 0x0100 means a block of 258.
  const size_t blockLength = size_t{storedLength} + 2;
  if (blockLength > available || blockLength <= kHeaderTextOffset) return -1;
  // The header reading writes terminators into the text, so it works on a copy.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[blockLength]);
  if (!copy) return -1;
  std::memcpy(copy.get(), block, blockLength);
  AlertFieldWidths widths{};
  if (ParseHeaderStringInfo(reinterpret_cast<char*>(copy.get()) + kHeaderTextOffset,
                            blockLength - kHeaderTextOffset, &widths) != 0)
    return -1;
  // Items of a consistent tree occupy at least two bytes each and are read once.
  AlertWalk walk{{copy.get(), blockLength}, widths, table, tableSize, 0, blockLength};
  // Starts at the root container with no alert, detail or record yet. The count is handed out even
  // after a failure, so callers have to check the result first.
  const int result = ParseExtAlert("1", ALERT_TREE_OFFSET, 0, 0, nullptr, &walk);
  *count = walk.count;
  return result;
}

int GetExtAlertInformation(const uint8_t* reply, int replyLength, PSSDALERTINFO** table,
                           int* count) {
  if (!table || !count) return -1;
  *table = nullptr;
  *count = 0;
  if (!reply || replyLength <= static_cast<int>(ALERT_BLOCK_OFFSET)) return -1;
  if (reply[0] != NPA_START_OF_PACKET) return -1;
  const uint8_t* block = reply + ALERT_BLOCK_OFFSET;
  const size_t available = static_cast<size_t>(replyLength) - ALERT_BLOCK_OFFSET;
  int found = 0;
  // A block that parses but holds no alerts also gives -1, with the table null and the count 0.
  if (ParseRawDataForAlerts(block, available, nullptr, 0, &found) != 0 || found == 0) return -1;
  // Zeroed memory matters: a null `details` lets the first realloc allocate and lets free skip
  // records without details, and fields missing from the reply read as 0.
  auto* records = static_cast<PSSDALERTINFO*>(std::calloc(found, sizeof(PSSDALERTINFO)));
  if (!records) return -1;
  int filled = 0;
  if (ParseRawDataForAlerts(block, available, records, found, &filled) != 0 || filled != found) {
    // Detail arrays may already hang on some records, so a plain free of the table would leak
    // them.
    FreeExtAlertInformation(records, found);
    return -1;
  }
  // The class byte belongs to the whole reply, so every record gets the same type.
  const int32_t type = getAlertType(reply);
  for (int i = 0; i < found; ++i) records[i].alertType = type;
  *table = records;
  *count = found;
  return 0;
}

void FreeExtAlertInformation(PSSDALERTINFO* table, int count) {
  if (!table) return;
  // `count` must be the number of records in the table. The detail arrays go first, since their
  // pointers are stored in it.
  for (int i = 0; i < count; ++i) std::free(table[i].details);
  std::free(table);
}
