// SPDX-License-Identifier: Apache-2.0
// Builds NPA alert replies from the item encoding, as a printer would send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Widths of the numbers in an item, and the header text that announces them.
struct NpaWidths {
  int id = 1;
  int type = 1;
  int count = 1;
  int containerLength = 2;
  int valueLength = 2;
};

// Big-endian number of `width` bytes.
std::string npaNumber(uint64_t value, int width);
// An item of any data type with a raw value.
std::string npaValueItem(int id, int type, const std::string& value, const NpaWidths& w = {});
// An integer item whose value takes `valueBytes` bytes.
std::string npaInteger(int id, uint64_t value, int valueBytes = 4, const NpaWidths& w = {});
// A text item (no terminator).
std::string npaText(int id, const std::string& text, const NpaWidths& w = {});
// A container item holding `items`.
std::string npaContainer(int id, const std::vector<std::string>& items, const NpaWidths& w = {});
// A container item whose declared element count and length are given as they are.
std::string npaRawContainer(int id, uint64_t count, uint64_t length, const std::string& content,
                            const NpaWidths& w = {});

// The header text "ID:..DT:..}..NE:..LD:..}..LD:..}" for the widths.
std::string npaHeaderText(const NpaWidths& w = {});
// An alert block: length, two bytes, "P{", the header text (at most 32 bytes), the root item.
std::string npaAlertBlock(const std::string& root, const std::string& headerText);
std::string npaAlertBlock(const std::string& root, const NpaWidths& w = {});

// One alert as this filter reads it.
struct NpaAlert {
  int number = 1;                        // the container 1.2.<number>
  std::vector<std::string> detailTexts;  // detail entries 1, 2, ... (integer value = index)
  std::string text9{};
  std::string text10{};
  uint64_t value11 = 0, value4 = 0;
};
// The container 1.2.<number> of one alert.
std::string npaAlertContainer(const NpaAlert& alert, const NpaWidths& w = {});
// The root container holding the container 1.1 (skipped by readers) and 1.2 with the alerts.
std::string npaAlertTree(const std::vector<NpaAlert>& alerts, const NpaWidths& w = {});

// A reply's first packet: 25 bytes of packet header (class bits at byte 10) and `payload`.
std::string npaReplyPacket(uint8_t classBits, const std::string& payload, bool more = false,
                           uint8_t kind = 3, uint8_t command = 0xE0);
// A continuation packet carrying `body`.
std::string npaContinuationPacket(const std::string& body, bool more = false);
// A complete single-packet reply with these alerts.
std::string npaAlertReply(uint8_t classBits, const std::vector<NpaAlert>& alerts);
// The same reply as a first packet of `firstPayload` block bytes and continuation packets of
// at most `chunk` bytes each.
std::vector<std::string> npaSplitReply(uint8_t classBits, const std::vector<NpaAlert>& alerts,
                                       size_t firstPayload, size_t chunk);
