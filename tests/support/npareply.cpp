// SPDX-License-Identifier: Apache-2.0
#include "tests/support/npareply.h"

#include <stdexcept>

namespace {

// Builds byte strings from the inside out: items are encoded as id, type, sizes and content,
// containers join finished items, an alert block puts the header text and padding before the root
// container, and packets wrap the block or slices of it. Lengths are computed from finished
// content, so inner parts have to be complete before they are wrapped. The widths given to the
// items and to the header text must be the same for the block to describe itself correctly.
constexpr size_t kTreeOffset = 38;
constexpr size_t kHeaderTextOffset = 6;
constexpr size_t kReplyPacketHeader = 25;

// The NPA length field: bytes after it.
std::string packetLength(size_t total) {
  // The marker byte and the two length bytes are not counted: a packet of 30 bytes gets 27,
  // written 00 1B. The total must be at least 3.
  return npaNumber(total - 3, 2);
}

}  // namespace

std::string npaNumber(uint64_t value, int width) {
  std::string out(width, '\0');
  // Fills from the last byte backwards; higher bytes that do not fit are dropped. 0x1234 gives 12
  // 34 in two bytes, 00 00 12 34 in four and 34 in one.
  for (int i = width - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
  return out;
}

std::string npaValueItem(int id, int type, const std::string& value, const NpaWidths& w) {
  return npaNumber(id & 0xFF, w.id) + npaNumber(type, w.type) +
         npaNumber(value.size(), w.valueLength) + value;
}

std::string npaInteger(int id, uint64_t value, int valueBytes, const NpaWidths& w) {
  // With default widths, id 1 and value 21 in two bytes become 01 01 00 02 00 15.
  return npaValueItem(id, 1, npaNumber(value, valueBytes), w);
}

std::string npaText(int id, const std::string& text, const NpaWidths& w) {
  return npaValueItem(id, 2, text, w);
}

std::string npaRawContainer(int id, uint64_t count, uint64_t length, const std::string& content,
                            const NpaWidths& w) {
  // Type 0 marks a container. Count and length are not checked against the content, so a caller
  // can build inconsistent items.
  return npaNumber(id & 0xFF, w.id) + npaNumber(0, w.type) + npaNumber(count, w.count) +
         npaNumber(length, w.containerLength) + content;
}

std::string npaContainer(int id, const std::vector<std::string>& items, const NpaWidths& w) {
  std::string content;
  for (const auto& item : items) content += item;
  // The length covers the joined items without this container's own header: two items of 6 bytes
  // give a count of 2 and a length of 12.
  return npaRawContainer(id, items.size(), content.size(), content, w);
}

std::string npaHeaderText(const NpaWidths& w) {
  // The default widths give 29 characters, which leaves 3 of the 32 that npaAlertBlock accepts.
  return "ID:" + std::to_string(w.id) + ",DT:" + std::to_string(w.type) +
         "}\r\nNE:" + std::to_string(w.count) + ",LD:" + std::to_string(w.containerLength) +
         "}\r\nLD:" + std::to_string(w.valueLength) + "}";
}

std::string npaAlertBlock(const std::string& root, const std::string& headerText) {
  if (headerText.size() > kTreeOffset - kHeaderTextOffset)
    throw std::invalid_argument("header text too long");
  std::string afterLength = std::string(2, '\0') + "P{" + headerText;
  // The root item must start at byte 38 of the block whatever the header text's length. The two
  // length bytes are not in front yet, hence the padding to 36.
  afterLength.resize(kTreeOffset - 2, '\0');
  afterLength += root;
  // The length leaves out its own two bytes: a root of 100 bytes gives 136 in a block of 138.
  return npaNumber(afterLength.size(), 2) + afterLength;
}

std::string npaAlertBlock(const std::string& root, const NpaWidths& w) {
  return npaAlertBlock(root, npaHeaderText(w));
}

std::string npaAlertContainer(const NpaAlert& alert, const NpaWidths& w) {
  std::vector<std::string> details;
  for (size_t m = 0; m < alert.detailTexts.size(); ++m)
    details.push_back(
        npaContainer(static_cast<int>(m + 1),
                     {npaInteger(1, m + 1, 2, w), npaText(3, alert.detailTexts[m], w)}, w));
  const std::string info =
      npaContainer(1,
                   {npaInteger(1, alert.value11, 4, w),
                    npaContainer(2, {npaInteger(1, 21, 2, w), npaInteger(2, 22, 2, w)}, w),
                    npaInteger(3, 13, 1, w),
                    npaContainer(4,
                                 {npaInteger(2, 142, 2, w), npaInteger(3, 143, 2, w),
                                  npaText(9, alert.text9, w), npaText(10, alert.text10, w)},
                                 w)},
                   w);
  // Seen from the alert, value11 sits at 1.1, text9 at 1.4.9, text10 at 1.4.10, value4 at 4, and
  // the text of detail n at 2.n.3.
  return npaContainer(alert.number,
                      {info, npaContainer(2, details, w), npaInteger(4, alert.value4, 4, w)}, w);
}

std::string npaAlertTree(const std::vector<NpaAlert>& alerts, const NpaWidths& w) {
  std::vector<std::string> alertItems;
  for (const auto& alert : alerts) alertItems.push_back(npaAlertContainer(alert, w));
  const std::string general = npaContainer(1, {npaInteger(1, 1, 1, w), npaText(2, "1.2.1", w)}, w);
  return npaContainer(1, {general, npaContainer(2, alertItems, w)}, w);
}

std::string npaReplyPacket(uint8_t classBits, const std::string& payload, bool more, uint8_t kind,
                           uint8_t command) {
  std::string head(kReplyPacketHeader, '\0');
  head[0] = static_cast<char>(0xA5);
  head[3] = static_cast<char>(more ? 0x20 : 0x00);
  head[4] = static_cast<char>(command);
  head[5] = 0x73;
  head[6] = static_cast<char>(kind);
  head[7] = 0x08;
  head[10] = static_cast<char>(classBits);
  std::string packet = head + payload;
  // Patched in last, since the length depends on the payload.
  packet.replace(1, 2, packetLength(packet.size()));
  return packet;
}

std::string npaContinuationPacket(const std::string& body, bool more) {
  // The explicit size 3 keeps the two zero bytes, which would otherwise end the literal; they hold
  // the place of the length.
  std::string packet = std::string("\xA5\0\0", 3) + static_cast<char>(more ? 0x20 : 0x00) +
                       static_cast<char>(0xE0) + body;
  packet.replace(1, 2, packetLength(packet.size()));
  return packet;
}

std::string npaAlertReply(uint8_t classBits, const std::vector<NpaAlert>& alerts) {
  return npaReplyPacket(classBits, npaAlertBlock(npaAlertTree(alerts)));
}

std::vector<std::string> npaSplitReply(uint8_t classBits, const std::vector<NpaAlert>& alerts,
                                       size_t firstPayload, size_t chunk) {
  const std::string block = npaAlertBlock(npaAlertTree(alerts));
  std::vector<std::string> packets;
  packets.push_back(npaReplyPacket(classBits, block.substr(0, firstPayload), true));
  // A block of 300 bytes with firstPayload 100 and chunk 80 continues with 80, 80 and 40 bytes,
  // the last without the more flag. chunk must be above 0 for the loop to advance, and
  // firstPayload below the block size, as the first packet announces more.
  for (size_t at = firstPayload; at < block.size(); at += chunk) {
    const bool more = at + chunk < block.size();
    packets.push_back(npaContinuationPacket(block.substr(at, chunk), more));
  }
  return packets;
}
