// SPDX-License-Identifier: Apache-2.0
// NPA (IEEE 1284.1) packets sent to the printer, and reassembly of its alert replies.
#pragma once

#include <cstddef>
#include <cstdint>

// Sniff packet written into the USB job stream ahead of each of the two status requests.
inline constexpr uint8_t USB_SNIFF_COMMAND[] = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4,
                                                0x5B, 0x10, 0xEF, 0xA4, 0x5B, 0x11, 0xEE,
                                                0x00, 0xFF, 0x13, 0xEC, 0x2E};
inline constexpr size_t USB_SNIFF_COMMAND_LENGTH = sizeof(USB_SNIFF_COMMAND);

// Registers the host for alerts.
inline constexpr uint8_t NPA_COMMAND_REGLANGID[] = {0xA5, 0x00, 0x0F, 0x50, 0xE0, 0x73,
                                                    0x07, 0x08, 0x00, 0x00, 0x01, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
inline constexpr size_t NPA_COMMAND_REGLANGID_LENGTH = sizeof(NPA_COMMAND_REGLANGID);

// Withdraws the registration when the network status thread ends.
inline constexpr uint8_t NPA_COMMAND_UNREGLANGID[] = {0xA5, 0x00, 0x0F, 0x50, 0xE0, 0x73,
                                                      0x07, 0x08, 0x00, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
inline constexpr size_t NPA_COMMAND_UNREGLANGID_LENGTH = sizeof(NPA_COMMAND_UNREGLANGID);

// Asks for the printer's error alerts.
inline constexpr uint8_t NPA_DEVCOMMAND_EXT_ERRORS[] = {
    0xA5, 0x00, 0x0D, 0x50, 0xE0, 0x73, 0x03, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr size_t NPA_DEVCOMMAND_EXT_ERRORS_LENGTH = sizeof(NPA_DEVCOMMAND_EXT_ERRORS);

// Every datagram to the printer starts with this header; bytes 4 to 7 are the request identifier.
inline constexpr size_t NPAT_HEADER_LENGTH = 8;
// The request identifier of this filter, echoed by the printer at bytes 8 to 11 of its replies.
inline constexpr uint8_t NPA_REQUEST_ID[4] = {0x51, 0x50, 0x53, 0x54};
// A reply datagram's own header; its NPA packets follow it.
inline constexpr size_t NPA_REPLY_HEADER_LENGTH = 12;

inline constexpr uint8_t NPA_START_OF_PACKET = 0xA5;
inline constexpr size_t VALID_BUFFER_SIZE = 1024;

// Reassembly state shared by successive calls of ValidateReceivedResponse (one status thread
// per process uses it).
extern uint8_t validBuffer[VALID_BUFFER_SIZE];
extern uint8_t firstresponse;
extern int32_t validBufferCount;
extern int32_t firstResponseBufferCount;
extern uint8_t setContinueFlag;
extern uint32_t receivedBufferSize;

// Returns the reassembly state and validBuffer to their initial values.
void resetNpaReassembly();

// Writes the NPAT header and `packetLength` bytes of `packet` to `out`; returns the datagram
// length, or -1 when a buffer is absent or the length negative.
int AssembleNPACommand(const uint8_t* packet, uint8_t* out, int packetLength);

// Total length of the packet (its length field + 3), or 0 when it does not start with 0xA5.
int lengthofNPACommand(const uint8_t* packet);

// 1 when the packet announces that more packets of its reply follow, else 0.
int isContinueFlagset(const uint8_t* packet);

// The request kind (1, 3 or 7) of the packet, or 8 for any other kind.
int requestCategoryofExtendedAlerts(const uint8_t* packet);

// True when bytes 8 to 11 of a received datagram (at least 12 bytes) carry NPA_REQUEST_ID.
bool isAckIDValid(const uint8_t* datagram);

// The 16-bit value with its two bytes exchanged.
uint16_t twoByteSwap(uint16_t value);

// Scans `receivedLength` bytes for alert reply packets and reassembles them into `reply`, which
// holds `replyCapacity` bytes. Returns true when a complete reply is in `reply`; `replyLength`
// then holds its length and `continuation` is -1. Packets that run past the received bytes,
// continuation packets shorter than 5 bytes and replies that would not fit are refused: the
// reply in progress is dropped, the state reset, `continuation` set to -1 and false returned.
bool ValidateReceivedResponse(const uint8_t* received, uint8_t* reply, int receivedLength,
                              int* replyLength, int* continuation,
                              size_t replyCapacity = VALID_BUFFER_SIZE);
