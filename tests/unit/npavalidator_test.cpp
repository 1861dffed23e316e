// SPDX-License-Identifier: Apache-2.0
// Fixed packets, NPAT header and the reassembly of alert replies from received bytes.
#include "status/NPAValidator.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tests/support/npareply.h"

namespace {

// Pins the fixed NPA request packets, the readers of their fields and the reassembly of replies.
// The reassembly tests go through `feed`, which hands one simulated read to
// `ValidateReceivedResponse`. What has been gathered between reads lives in globals such as
// `firstresponse` and `validBufferCount`, so a reset has to come before each unrelated sequence of
// reads. A finished reply returns true with its bytes in `reply`, its size in `replyLength` and -1
// in `continuation`; a refused one returns false, also with -1, but with length 0.
std::vector<uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// A complete single-packet reply with one alert.
std::string smallReply(uint8_t classBits = 0x01, uint8_t command = 0xE0) {
  // The false means that no continuation follows, so this one packet completes a reply. Tests vary
  // the class bits to tell two replies apart by content, and the command to open a reply
  // differently.
  return npaReplyPacket(classBits, npaAlertBlock(npaAlertTree({{1, {"Paper jam"}}})), false, 3,
                        command);
}

class Reassembly : public ::testing::Test {
 protected:
  // The reassembly state is global and outlives the fixture object, so a reply left half finished
  // by one test would otherwise be continued by the next.
  void SetUp() override { resetNpaReassembly(); }

  // Feeds one read into the reassembly; the reply lands in `reply`.
  bool feed(const std::string& received) {
    const auto bytes = bytesOf(received);
    // Set again before each read, so a -1 seen afterwards was written by this call and is not left
    // over from an earlier one.
    continuation = 1;
    return ValidateReceivedResponse(bytes.data(), reply.data(), static_cast<int>(bytes.size()),
                                    &replyLength, &continuation);
  }
  // Valid only once a call has stored a length of 0 or more: the initial -7 would put the end
  // before the beginning.
  std::string replyText() const { return std::string(reply.begin(), reply.begin() + replyLength); }

  std::vector<uint8_t> reply = std::vector<uint8_t>(VALID_BUFFER_SIZE);
  // A value no call is expected to store, so the 0 checked after a short or refused read proves
  // that the call wrote it.
  int replyLength = -7;
  int continuation = 1;
};

TEST(NpaPackets, FixedPacketsAreWellFormed) {
  EXPECT_EQ(USB_SNIFF_COMMAND_LENGTH, 19u);
  EXPECT_EQ(NPA_COMMAND_REGLANGID_LENGTH, 18u);
  EXPECT_EQ(NPA_COMMAND_UNREGLANGID_LENGTH, 18u);
  EXPECT_EQ(NPA_DEVCOMMAND_EXT_ERRORS_LENGTH, 16u);
  // The sniff packet's last byte is the sum of the others.
  const unsigned sum = std::accumulate(USB_SNIFF_COMMAND, USB_SNIFF_COMMAND + 18, 0u);
  // The sum is kept as unsigned and reduced only here, as a one-byte checksum wraps: a sum of 300
  // would have to be stored as 44.
  EXPECT_EQ(sum % 256, USB_SNIFF_COMMAND[18]);
  // Each request's length field covers the bytes after it.
  EXPECT_EQ(lengthofNPACommand(NPA_COMMAND_REGLANGID), 18);
  EXPECT_EQ(lengthofNPACommand(NPA_COMMAND_UNREGLANGID), 18);
  EXPECT_EQ(lengthofNPACommand(NPA_DEVCOMMAND_EXT_ERRORS), 16);
  // Register and unregister requests have the same length; byte 10 is where they must differ, 1
  // against 0.
  EXPECT_EQ(NPA_COMMAND_REGLANGID[10], 0x01);
  EXPECT_EQ(NPA_COMMAND_UNREGLANGID[10], 0x00);
}

TEST(NpaPackets, AssembleAddsTheNpatHeader) {
  uint8_t datagram[32] = {};
  ASSERT_EQ(
      AssembleNPACommand(NPA_DEVCOMMAND_EXT_ERRORS, datagram, NPA_DEVCOMMAND_EXT_ERRORS_LENGTH),
      24);
  const uint8_t prefix[4] = {0x01, 0x00, 0x00, 0x31};
  EXPECT_EQ(0, memcmp(datagram, prefix, 4));
  // The eight header bytes are the four of `prefix` followed by the request identifier. The packet
  // is copied unchanged behind them, giving 8 + 16 = 24.
  EXPECT_EQ(0, memcmp(datagram + 4, NPA_REQUEST_ID, 4));
  EXPECT_EQ(0, memcmp(datagram + 8, NPA_DEVCOMMAND_EXT_ERRORS, 16));
  // The same buffer is reused: 8 + 18 = 26 bytes still fit into its 32. A null packet or a null
  // target gives -1 instead of a length.
  EXPECT_EQ(AssembleNPACommand(NPA_COMMAND_REGLANGID, datagram, 18), 26);
  EXPECT_EQ(AssembleNPACommand(NPA_COMMAND_REGLANGID, nullptr, 18), -1);
  EXPECT_EQ(AssembleNPACommand(nullptr, datagram, 18), -1);
}

TEST(NpaPackets, FieldReaders) {
  // Byte 3 has the continue bit 0x20 set and the length bytes are not zero, yet both readers must
  // answer 0 because the packet does not start with 0xA5.
  const uint8_t notAPacket[8] = {0x00, 0x01, 0x02, 0x20, 0, 0, 3, 0};
  EXPECT_EQ(lengthofNPACommand(notAPacket), 0);
  EXPECT_EQ(isContinueFlagset(notAPacket), 0);
  const uint8_t more[8] = {0xA5, 0x01, 0x02, 0x20, 0, 0x73, 1, 0};
  // The length field is big-endian in bytes 1 and 2 and leaves out the first three bytes: 0x01
  // 0x02 is 258, so the whole packet has 261.
  EXPECT_EQ(lengthofNPACommand(more), 0x102 + 3);
  EXPECT_EQ(isContinueFlagset(more), 1);
  struct Case {
    uint8_t kind;
    int category;
  } cases[] = {{1, 1}, {3, 3}, {7, 7}, {0, 8}, {2, 8}, {0xFF, 8}};
  for (const auto& c : cases) {
    // Only byte 6 changes from case to case. Kinds 1, 3 and 7 are their own category, and the
    // other values tried, both ends of the byte range among them, fall into category 8.
    const uint8_t packet[8] = {0xA5, 0, 5, 0, 0xE0, 0x73, c.kind, 8};
    EXPECT_EQ(requestCategoryofExtendedAlerts(packet), c.category) << int(c.kind);
  }
  EXPECT_EQ(twoByteSwap(0x1234), 0x3412);
  EXPECT_EQ(twoByteSwap(0x00FF), 0xFF00);
}

TEST(NpaPackets, AckIdMustEchoTheRequestIdentifier) {
  uint8_t datagram[12] = {0x01, 0, 0, 0x31};
  // In an acknowledgement the identifier sits at offset 8, not at offset 4 as in an assembled
  // request.
  memcpy(datagram + 8, NPA_REQUEST_ID, 4);
  EXPECT_TRUE(isAckIDValid(datagram));
  // Flipping one bit in the last identifier byte shows that the comparison reaches the end of the
  // four bytes.
  datagram[11] ^= 1;
  EXPECT_FALSE(isAckIDValid(datagram));
}

TEST_F(Reassembly, SinglePacketReplyIsTakenWhole) {
  const std::string packet = smallReply();
  EXPECT_TRUE(feed(packet));
  EXPECT_EQ(replyText(), packet);
  EXPECT_EQ(continuation, -1);
  EXPECT_TRUE(firstresponse);
}

TEST_F(Reassembly, FiveBytesOrFewerAreNotScanned) {
  // The length field says 2, so by its own count the packet is complete at 2 + 3 = 5 bytes. It is
  // the size of the read that keeps it from being looked at, and `continuation` stays 1 because
  // nothing was refused.
  EXPECT_FALSE(feed(std::string("\xA5\x00\x02\x00\xE0", 5)));
  EXPECT_EQ(replyLength, 0);
  EXPECT_EQ(continuation, 1);
  // An empty vector may hand over a null pointer here, together with length 0.
  EXPECT_FALSE(feed(""));
}

TEST_F(Reassembly, GarbageInFrontIsSkipped) {
  const std::string packet = smallReply();
  // The explicit length 7 is needed because the garbage starts with a zero byte, which would end a
  // plain C string at once.
  EXPECT_TRUE(feed(std::string("\x00\x13\x37\xFE\x01\x02\x03", 7) + packet));
  EXPECT_EQ(replyText(), packet);
}

TEST_F(Reassembly, SkippedPacketsAreNotTaken) {
  struct Case {
    const char* what;
    uint8_t command, second, kind;
  } cases[] = {{"command 0xEF", 0xEF, 0x73, 3},
               {"command 0xFF", 0xFF, 0x73, 3},
               {"second byte not 0x73", 0xE0, 0x72, 3},
               {"register kind 7", 0xE0, 0x73, 7},
               {"kind 2", 0xE0, 0x73, 2}};
  for (const auto& c : cases) {
    resetNpaReassembly();
    std::string skipped = npaReplyPacket(1, std::string(20, 'x'), false, c.kind, c.command);
    // Byte 5 follows the command byte. It is patched after the packet is built, and for most rows
    // this writes the 0x73 a reply needs anyway.
    skipped[5] = static_cast<char>(c.second);
    EXPECT_FALSE(feed(skipped)) << c.what;
    // A reply behind the skipped packet is still found.
    const std::string packet = smallReply();
    // No reset comes between the two reads, so this also shows that the skipped packet left
    // nothing behind in the state.
    EXPECT_TRUE(feed(skipped + packet)) << c.what;
    EXPECT_EQ(replyText(), packet) << c.what;
  }
}

TEST_F(Reassembly, AnyCommandOtherThanSkippedOpensAReply) {
  const std::string packet = smallReply(1, 0xF0);
  EXPECT_TRUE(feed(packet));
  EXPECT_EQ(replyText(), packet);
  resetNpaReassembly();
  EXPECT_TRUE(feed(npaReplyPacket(1, std::string(10, 'k'), false, 1)));
}

TEST_F(Reassembly, ContinuationOverTwoReads) {
  const auto packets = npaSplitReply(1, {{1, {"Toner low"}}}, 20, 1000);
  // Both packets are indexed below, so any other split has to stop the test here.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(feed(packets[0]));
  // False marks a reply in progress: the next packet is appended to it instead of being judged as
  // a new reply.
  EXPECT_FALSE(firstresponse);
  EXPECT_TRUE(feed(packets[1]));
  EXPECT_EQ(continuation, -1);
  // The first packet keeps its header, while a continuation loses its five header bytes before it
  // is appended.
  EXPECT_EQ(replyText(), packets[0] + packets[1].substr(5));
  EXPECT_TRUE(firstresponse);
  EXPECT_EQ(validBufferCount, 0);
}

TEST_F(Reassembly, ManyContinuationsInOneRead) {
  const auto packets = npaSplitReply(1, {{1, {"A", "B"}}, {2, {"C"}}}, 10, 7);
  std::string all, expected = packets[0];
  for (const auto& p : packets) all += p;
  for (size_t i = 1; i < packets.size(); ++i) expected += packets[i].substr(5);
  EXPECT_TRUE(feed(all));
  EXPECT_EQ(replyText(), expected);
}

TEST_F(Reassembly, ContinuationNeedsNoReplyCommand) {
  // A continuation packet continues the reply whatever its command bytes are.
  std::string second = npaContinuationPacket("tail");
  second[4] = static_cast<char>(0xEF);
  EXPECT_FALSE(feed(npaReplyPacket(1, "head", true)));
  EXPECT_TRUE(feed(second));
  // The first packet has 25 bytes in front of its payload. With the continuation's five dropped,
  // the two payloads must meet without a gap.
  EXPECT_EQ(replyText().substr(25), "headtail");
}

TEST_F(Reassembly, LaterCompleteReplyInTheSameBytesReplacesTheFirst) {
  // The two replies differ in their class bits, so the text comparison shows which one was kept.
  const std::string first = smallReply(0x01);
  const std::string second = smallReply(0x02);
  EXPECT_TRUE(feed(first + second));
  EXPECT_EQ(replyText(), second);
}

TEST_F(Reassembly, StartOfAnotherReplyDoesNotSpoilACompleteOne) {
  const std::string complete = smallReply();
  const std::string opening = npaReplyPacket(2, "next", true);
  EXPECT_TRUE(feed(complete + opening));
  EXPECT_EQ(replyText(), complete);
  // The opening packet asks for a continuation, but must not leave the reassembly waiting for one.
  EXPECT_TRUE(firstresponse);
}

// Every refusal drops the reply in progress and leaves the state ready for the next reply.
TEST_F(Reassembly, RefusedInput) {
  // The payload alone fills the reply buffer, so the header in front of it takes the packet past
  // the limit.
  const std::string tooLong = npaReplyPacket(1, std::string(VALID_BUFFER_SIZE, 'x'));
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // the last read is refused
  } cases[] = {
      {"reply packet runs past the bytes", {smallReply().substr(0, 40)}},
      {"continuation runs past the bytes",
       {npaReplyPacket(1, "head", true),
        npaContinuationPacket(std::string(30, 'y')).substr(0, 20)}},
      {"continuation shorter than 5 bytes",
       {npaReplyPacket(1, "head", true), std::string("\xA5\x00\x01\x00\x00\x00\x00", 7)}},
      {"first packet larger than the reply buffer", {tooLong}},
      {"reassembled reply larger than the reply buffer",
       {npaReplyPacket(1, std::string(600, 'a'), true),
        npaContinuationPacket(std::string(500, 'b'))}},
  };
  // In the short continuation row the length field gives 1 + 3 = 4 bytes, less than its header,
  // while the read of 7 is long enough to be scanned. In the last row the sizes only add up to too
  // much: 625 bytes, then 500 more.
  for (const auto& c : cases) {
    resetNpaReassembly();
    for (size_t i = 0; i + 1 < c.reads.size(); ++i) EXPECT_FALSE(feed(c.reads[i])) << c.what;
    EXPECT_FALSE(feed(c.reads.back())) << c.what;
    EXPECT_EQ(continuation, -1) << c.what;
    EXPECT_EQ(replyLength, 0) << c.what;
    EXPECT_TRUE(firstresponse) << c.what;
    EXPECT_EQ(validBufferCount, 0) << c.what;
    // The next reply is taken normally.
    const std::string packet = smallReply();
    EXPECT_TRUE(feed(packet)) << c.what;
    EXPECT_EQ(replyText(), packet) << c.what;
  }
}

TEST_F(Reassembly, TruncatedPacketAfterACompleteReplyKeepsTheReply) {
  const std::string complete = smallReply();
  // The same kind of cut is refused when it stands alone; behind a finished reply it must not cost
  // that reply.
  EXPECT_TRUE(feed(complete + smallReply().substr(0, 30)));
  EXPECT_EQ(replyText(), complete);
}

TEST_F(Reassembly, ReplyExactlyFillingTheBufferIsTaken) {
  const std::string first = npaReplyPacket(1, std::string(500, 'a'), true);
  const std::string rest =
      npaContinuationPacket(std::string(VALID_BUFFER_SIZE - first.size(), 'b'));
  // These 525 bytes and the continuation's payload add up to exactly the buffer size, since the
  // continuation's header is not stored. One byte more would be refused.
  EXPECT_FALSE(feed(first));
  EXPECT_TRUE(feed(rest));
  EXPECT_EQ(replyLength, static_cast<int>(VALID_BUFFER_SIZE));
}

TEST_F(Reassembly, NegativeLengthScansNothing) {
  const std::string packet = smallReply();
  const auto bytes = bytesOf(packet);
  // Called directly because `feed` takes the length from the data and so can't pass a negative
  // one.
  EXPECT_FALSE(
      ValidateReceivedResponse(bytes.data(), reply.data(), -12, &replyLength, &continuation));
  EXPECT_EQ(receivedBufferSize, 0u);
}

}  // namespace
