// SPDX-License-Identifier: Apache-2.0
// Parser of the extended alert data in an NPA alert reply: a tree of numbered items becomes a
// table of alert records with their detail entries.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t ALERT_TYPE_ERROR = 0;
inline constexpr int32_t ALERT_TYPE_WARNING = 1;
inline constexpr int32_t ALERT_TYPE_OTHER = 2;

inline constexpr size_t ALERT_TEXT_SIZE = 255;         // text_1_4_9, text_1_4_10
inline constexpr size_t ALERT_DETAIL_TEXT_SIZE = 256;  // PSSDALERTDETAIL::text
inline constexpr size_t ALERT_WORK_AREA_SIZE = 256;    // a path or text of up to 255 characters
inline constexpr size_t ALERT_BLOCK_OFFSET = 25;       // where the alert block starts in a reply
inline constexpr size_t ALERT_TREE_OFFSET = 38;        // where the root container starts in a block
inline constexpr int ALERT_MAX_FIELD_WIDTH = 8;        // numbers are read into 64 bits

struct PSSDALERTDETAIL {
  uint64_t value;                     // integer 1.2.N.2.M.1
  char text[ALERT_DETAIL_TEXT_SIZE];  // text 1.2.N.2.M.3
};

struct PSSDALERTINFO {
  uint64_t value_1_4_3;
  uint64_t value_1_4_2;
  uint64_t value_1_1;
  uint64_t value_1_2_1;
  uint64_t value_1_2_2;
  uint64_t value_1_3;
  uint64_t value_4;
  uint64_t detailCount;  // entries in details
  int32_t alertType;     // ALERT_TYPE_*, the same for every record of a reply
  PSSDALERTDETAIL* details;
  char text_1_4_9[ALERT_TEXT_SIZE];
  char text_1_4_10[ALERT_TEXT_SIZE];
};

// Widths in bytes of the numbers in an item, read from the block's header text.
struct AlertFieldWidths {
  int idWidth;
  int typeWidth;
  int countWidth;
  int containerLengthWidth;
  int valueLengthWidth;
};

// The bytes of one alert block; every read is checked against `length`.
struct AlertBlock {
  const uint8_t* bytes;
  size_t length;
};

// What one walk over the item tree shares between its levels.
struct AlertWalk {
  AlertBlock block;
  AlertFieldWidths widths;
  PSSDALERTINFO* table;  // absent while only counting
  int tableSize;
  int count;          // alerts found so far
  size_t itemBudget;  // items the walk may still read
};

// Parses the reply of `replyLength` bytes; on 0 `table` (owned by the caller, released with
// FreeExtAlertInformation) and `count` hold at least one alert. On -1 nothing is handed over.
int GetExtAlertInformation(const uint8_t* reply, int replyLength, PSSDALERTINFO** table,
                           int* count);

// Releases an alert table of `count` records together with each record's details.
void FreeExtAlertInformation(PSSDALERTINFO* table, int count);

// Checks the block (`available` bytes from its start), reads its header and walks its tree;
// without a table only counts the alerts. Returns 0 or -1.
int ParseRawDataForAlerts(const uint8_t* block, size_t available, PSSDALERTINFO* table,
                          int tableSize, int* count);

// Reads the field widths from the three groups of `length` header bytes that start at
// `headerText` (closing braces are replaced with terminators). Returns 0, or -1 when a group is
// not closed, a width exceeds 8 bytes or the identifier or type width is 0.
int ParseHeaderStringInfo(char* headerText, size_t length, AlertFieldWidths* widths);

// Walks the container at `position` whose path is `path`. Returns 0 or -1.
int ParseExtAlert(const char* path, size_t position, int alertNumber, int detailNumber,
                  PSSDALERTINFO* record, AlertWalk* walk);

// Element count of the container at `position`; moves the position to its first item.
int GetNoOfElement(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths,
                   uint64_t* elementCount);
// Identifier (signed 8-bit) and data type of the item at `position`, which is not moved.
int GetItemInfo(const AlertBlock& block, size_t position, const AlertFieldWidths& widths,
                int* identifier, int* dataType);
// Value of the integer item at `position`; moves past the item.
int ParseIntegerInfo(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths,
                     uint64_t* value);
// Text of the text item at `position`, cut to `textSize` - 1 characters; moves past the item.
int ParseStringInformation(const AlertBlock& block, size_t* position,
                           const AlertFieldWidths& widths, char* text, size_t textSize);
// Moves past an item of unknown data type.
int ParseUnknownDataType(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths);
// Moves past a whole container.
int ParseContainerInfo(const AlertBlock& block, size_t* position, const AlertFieldWidths& widths);

// Copies up to `length` characters (ending early at a zero byte) into `out` of `outSize` bytes,
// cut to fit, and terminates it; returns the characters copied.
size_t decodeString(const uint8_t* text, size_t length, char* out, size_t outSize);
// Big-endian unsigned number of `width` bytes (0 gives 0; beyond 8 bytes the low 64 bits).
uint64_t HexStrToLong(const uint8_t* bytes, size_t width);
// Bits of `value`, least significant first, into `bits`.
void convertDecimalToBinary(uint8_t value, uint8_t bits[8]);
// Alert type from the class bits at byte 10 of a reply.
int32_t getAlertType(const uint8_t* reply);
