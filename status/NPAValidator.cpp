// SPDX-License-Identifier: Apache-2.0
#include "status/NPAValidator.h"

#include <cstring>

// Frames requests for the printer and rebuilds its alert replies from packets that may arrive over
// several calls. ValidateReceivedResponse looks for a packet that opens an alert reply, copies it
// whole and appends the bodies of its continuation packets until one has no continue flag.
// Progress lives in these globals while the bytes gather in the caller's `reply`, so successive
// calls must pass the same buffer. Nothing here locks, which ties the state to a single thread.
uint8_t validBuffer[VALID_BUFFER_SIZE];
// 1 while the next packet has to open a reply, 0 while a continuation is awaited.
uint8_t firstresponse = 1;
int32_t validBufferCount = 0;
// Adds up the lengths of one-packet replies and carries over between calls; dropReply leaves it
// alone.
int32_t firstResponseBufferCount = 0;
uint8_t setContinueFlag = 0;
uint32_t receivedBufferSize = 0;

namespace {

constexpr uint8_t kNpatPrefix[4] = {0x01, 0x00, 0x00, 0x31};
constexpr uint8_t kContinueBit = 0x20;
constexpr uint8_t kCommandIgnoredBit = 0x10;
constexpr uint8_t kSkippedCommand = 0xEF;
constexpr uint8_t kReplyCommandByte = 0x73;
// Start byte, length, flags and command of a continuation packet: not part of the reply.
constexpr int kContinuationHeaderLength = 5;
// A reply's first packet must reach its request kind at byte 6.
constexpr int kMinimumReplyPacketLength = 7;

// Forgets the reply in progress after refusing its bytes, so the next packet starts afresh.
void dropReply(int* replyLength, int* continuation) {
  firstresponse = 1;
  validBufferCount = 0;
  setContinueFlag = 0;
  *replyLength = 0;
  *continuation = -1;
}

// True when the packet (of `length` bytes) opens an alert reply.
bool opensAlertReply(const uint8_t* packet, int length) {
  // Must come first: the kind is read from byte 6, which a shorter packet does not have.
  if (length < kMinimumReplyPacketLength) return false;
  // With the bit masked out, commands 0xEF and 0xFF are both passed over.
  if ((packet[4] & ~kCommandIgnoredBit) == kSkippedCommand) return false;
  if (packet[5] != kReplyCommandByte) return false;
  const int kind = requestCategoryofExtendedAlerts(packet);
  // Kind 7, which the registration commands carry, does not open an alert reply.
  return kind == 1 || kind == 3;
}

}  // namespace

void resetNpaReassembly() {
  std::memset(validBuffer, 0, sizeof(validBuffer));
  firstresponse = 1;
  validBufferCount = 0;
  firstResponseBufferCount = 0;
  setContinueFlag = 0;
  receivedBufferSize = 0;
}

int AssembleNPACommand(const uint8_t* packet, uint8_t* out, int packetLength) {
  // A null packet is accepted with length 0 and gives a bare header. `out` needs room for
  // packetLength + 8 bytes, so the 16-byte error request takes 24.
  if (!out || packetLength < 0 || (!packet && packetLength > 0)) return -1;
  std::memcpy(out, kNpatPrefix, sizeof(kNpatPrefix));
  std::memcpy(out + sizeof(kNpatPrefix), NPA_REQUEST_ID, sizeof(NPA_REQUEST_ID));
  if (packetLength > 0) std::memcpy(out + NPAT_HEADER_LENGTH, packet, packetLength);
  return packetLength + static_cast<int>(NPAT_HEADER_LENGTH);
}

int lengthofNPACommand(const uint8_t* packet) {
  if (packet[0] != NPA_START_OF_PACKET) return 0;
  // The big-endian field leaves out the start byte and itself: 0x00 0x0D means 13 + 3 = 16 bytes.
  // The result is at least 3 for a real packet, so a scan that steps by it moves forward.
  return (packet[1] << 8 | packet[2]) + 3;
}

int isContinueFlagset(const uint8_t* packet) {
  if (packet[0] != NPA_START_OF_PACKET) return 0;
  return (packet[3] & kContinueBit) ? 1 : 0;
}

int requestCategoryofExtendedAlerts(const uint8_t* packet) {
  const uint8_t kind = packet[6];
  return (kind == 1 || kind == 3 || kind == 7) ? kind : 8;
}

bool isAckIDValid(const uint8_t* datagram) {
  return std::memcmp(datagram + 8, NPA_REQUEST_ID, sizeof(NPA_REQUEST_ID)) == 0;
}

uint16_t twoByteSwap(uint16_t value) {
  return static_cast<uint16_t>(value << 8 | value >> 8);
}

bool ValidateReceivedResponse(const uint8_t* received, uint8_t* reply, int receivedLength,
                              int* replyLength, int* continuation, size_t replyCapacity) {
  if (!received || receivedLength < 0) receivedLength = 0;
  receivedBufferSize = static_cast<uint32_t>(receivedLength);
  const int capacity = static_cast<int>(replyCapacity);
  bool complete = false;
  int position = 0;
  // At least six bytes remain inside the loop, enough for the start byte, length, flags, command
  // and byte 5.
  while (position < receivedLength - 5) {
    const uint8_t* packet = received + position;
    if (packet[0] != NPA_START_OF_PACKET) {
      // Moves one byte at a time until a start byte turns up.
      ++position;
      continue;
    }
    const int length = lengthofNPACommand(packet);
    if (length > receivedLength - position) {
      // A reply taken earlier from these bytes is intact; anything in progress is not.
      if (complete) return true;
      dropReply(replyLength, continuation);
      return false;
    }
    if (firstresponse) {
      if (!opensAlertReply(packet, length)) {
        // Packets that open no alert reply are stepped over whole, so a 0xA5 in their data is not
        // taken for a start.
        position += length;
        continue;
      }
      const bool more = isContinueFlagset(packet);
      // A later reply may replace one found earlier only when it is complete and fits.
      if (complete && (more || length > capacity)) return true;
      if (length > capacity) {
        dropReply(replyLength, continuation);
        return false;
      }
      setContinueFlag = more;
      // The first packet keeps its header, because the parser reads the start byte and alert class
      // from it.
      std::memcpy(reply, packet, length);
      validBufferCount = length;
      firstresponse = 0;
      if (more) {
        // The continuation may follow in these bytes or in a later call; the state already covers
        // both.
        position += length;
        continue;
      }
      firstresponse = 1;
      *continuation = -1;
      *replyLength = length;
      if (firstResponseBufferCount >= receivedLength - 5) {
        firstResponseBufferCount = 0;
        return true;
      }
      // Scanning goes on after a complete one-packet reply, so a later one in the same bytes
      // replaces it.
      firstResponseBufferCount += length;
      complete = true;
      position += length;
      continue;
    }
    const int body = length - kContinuationHeaderLength;
    // Lengths 3 and 4 make the body negative, which memcpy would take as a huge size.
    if (body < 0 || validBufferCount + body > capacity) {
      dropReply(replyLength, continuation);
      return false;
    }
    setContinueFlag = isContinueFlagset(packet);
    // Only the body is appended: a 40-byte continuation adds 35 bytes.
    std::memcpy(reply + validBufferCount, packet + kContinuationHeaderLength, body);
    validBufferCount += body;
    if (setContinueFlag) {
      position += length;
      continue;
    }
    *continuation = -1;
    *replyLength = validBufferCount;
    firstresponse = 1;
    validBufferCount = 0;
    return true;
  }
  *replyLength = validBufferCount;
  // An unfinished reply returns false with its state kept for the next call.
  return complete;
}
