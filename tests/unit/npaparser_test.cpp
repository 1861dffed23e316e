// SPDX-License-Identifier: Apache-2.0
// The extended alert parser: item tree to alert records, and refusal of malformed replies.
#include "status/NpaParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/npareply.h"

namespace {

// Result of parsing one reply; releases the table.
struct Parsed {
  // The parser returns 0 or -1 in these tests, so -2 shows that it was not run. A count of -1
  // likewise shows whether the parser stored its own count, which is 0 for a refused reply.
  int result = -2;
  PSSDALERTINFO* table = nullptr;
  int count = -1;
  Parsed() = default;
  // Two copies would hold the same table and release it twice.
  Parsed(const Parsed&) = delete;
  ~Parsed() { FreeExtAlertInformation(table, count); }
};

// A negative length stands for the whole reply. A smaller one lets a test announce fewer bytes
// than the string holds, without altering the bytes themselves.
void parse(const std::string& reply, Parsed* out, int length = -1) {
  out->result = GetExtAlertInformation(reinterpret_cast<const uint8_t*>(reply.data()),
                                       length < 0 ? static_cast<int>(reply.size()) : length,
                                       &out->table, &out->count);
}

// A reply whose alert block holds `root` under `header`.
std::string replyWithRoot(const std::string& root, const std::string& header = npaHeaderText()) {
  return npaReplyPacket(0x01, npaAlertBlock(root, header));
}

// A root container with alert 1 (one detail) followed by `extra` inside container 1.2.
std::string rootWithExtra(const std::string& extra) {
  // Alert 1 keeps the reply acceptable by itself, so a refusal comes from what the caller adds.
  return npaContainer(1, {npaContainer(2, {npaAlertContainer({1, {"Jam"}}), extra})});
}

// Distinct numbers in every field make a mix-up visible: the value at path 1.2.1 is 21 and the one
// at 1.4.2 is 142, so a value stored under the wrong path fails its own check.
TEST(NpaParser, TwoAlertsWithDetails) {
  NpaAlert first{1, {"Paper jam in tray 2", "Open the front cover"}, "Jam", "Tray 2", 7, 99};
  NpaAlert second{2, {}, "Toner", "", 8, 100};
  Parsed p;
  parse(npaAlertReply(0x01, {first, second}), &p);
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.count, 2);
  const PSSDALERTINFO& a = p.table[0];
  EXPECT_EQ(a.alertType, ALERT_TYPE_ERROR);
  // ASSERT stops the test here, before details is indexed, if the count is wrong.
  ASSERT_EQ(a.detailCount, 2u);
  EXPECT_STREQ(a.details[0].text, "Paper jam in tray 2");
  EXPECT_STREQ(a.details[1].text, "Open the front cover");
  EXPECT_EQ(a.details[0].value, 1u);
  EXPECT_EQ(a.details[1].value, 2u);
  EXPECT_EQ(a.value_1_1, 7u);
  EXPECT_EQ(a.value_1_2_1, 21u);
  EXPECT_EQ(a.value_1_2_2, 22u);
  EXPECT_EQ(a.value_1_3, 13u);
  EXPECT_EQ(a.value_1_4_2, 142u);
  EXPECT_EQ(a.value_1_4_3, 143u);
  EXPECT_EQ(a.value_4, 99u);
  EXPECT_STREQ(a.text_1_4_9, "Jam");
  EXPECT_STREQ(a.text_1_4_10, "Tray 2");
  const PSSDALERTINFO& b = p.table[1];
  // An alert without details has a null pointer and not an empty array, so users of the table must
  // go by detailCount.
  EXPECT_EQ(b.detailCount, 0u);
  EXPECT_EQ(b.details, nullptr);
  EXPECT_EQ(b.value_1_1, 8u);
  EXPECT_EQ(b.value_4, 100u);
  EXPECT_STREQ(b.text_1_4_9, "Toner");
  EXPECT_EQ(b.alertType, ALERT_TYPE_ERROR);
}

// Only the two lowest bits matter, and bit 0 goes before bit 1: 0x03 is an error, 0x02 a warning.
// 0xFC sets all the other bits and still gives the other type.
TEST(NpaParser, AlertTypeFromClassBits) {
  struct Case {
    uint8_t bits;
    int32_t type;
  } cases[] = {{0x03, ALERT_TYPE_ERROR},
               {0x01, ALERT_TYPE_ERROR},
               {0x02, ALERT_TYPE_WARNING},
               {0x00, ALERT_TYPE_OTHER},
               {0xFC, ALERT_TYPE_OTHER}};
  for (const auto& c : cases) {
    Parsed p;
    parse(npaAlertReply(c.bits, {{1, {"a"}}, {2, {"b"}}}), &p);
    ASSERT_EQ(p.result, 0) << int(c.bits);
    // The class byte belongs to the reply and not to a single alert, so both alerts must carry the
    // same type.
    for (int i = 0; i < p.count; ++i) EXPECT_EQ(p.table[i].alertType, c.type) << int(c.bits);
  }
}

TEST(NpaParser, NumberingMustStartAtOneWithoutGaps) {
  // No alert has number 1, so neither 2 nor 3 is accepted. A reply that yields no alert is refused
  // as a whole, with no table.
  Parsed gap;
  parse(npaAlertReply(0x01, {{2, {"two"}}, {3, {"three"}}}), &gap);
  EXPECT_EQ(gap.result, -1);
  EXPECT_EQ(gap.table, nullptr);

  // Alert 3 after alert 1 is not an alert; detail 2 without detail 1 is not a detail.
  Parsed partly;
  NpaAlert first{1, {"one"}};
  std::string tree = npaContainer(
      1, {npaContainer(2, {npaAlertContainer(first), npaAlertContainer({3, {"three"}})})});
  parse(replyWithRoot(tree), &partly);
  ASSERT_EQ(partly.result, 0);
  EXPECT_EQ(partly.count, 1);

  // This detail container has number 2 and no number 1 comes before it. The alert around it still
  // counts, only without details.
  const std::string details =
      npaContainer(2, {npaContainer(2, {npaInteger(1, 5, 1), npaText(3, "second only")})});
  Parsed noDetail;
  parse(replyWithRoot(npaContainer(1, {npaContainer(2, {npaContainer(1, {details})})})), &noDetail);
  ASSERT_EQ(noDetail.result, 0);
  ASSERT_EQ(noDetail.count, 1);
  EXPECT_EQ(noDetail.table[0].detailCount, 0u);
}

// Detail numbers are counted for each alert anew. If the count ran on from a2, the parser would
// wait for number 3 in the second alert and drop b1 and b2.
TEST(NpaParser, DetailNumberingRestartsInEachAlert) {
  Parsed p;
  parse(npaAlertReply(0x01, {{1, {"a1", "a2"}}, {2, {"b1", "b2", "b3"}}}), &p);
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.table[1].detailCount, 3u);
  EXPECT_STREQ(p.table[1].details[0].text, "b1");
  EXPECT_STREQ(p.table[1].details[2].text, "b3");
}

TEST(NpaParser, IdentifiersAreSignedEightBitValues) {
  // One byte holds 200 as 0xC8, which read as a signed value is 200 - 256 = -56.
  const std::string item = npaInteger(200, 1, 1);
  const AlertBlock block{reinterpret_cast<const uint8_t*>(item.data()), item.size()};
  int id = 0, type = -1;
  // The widths stand in the order identifier, type, element count, container length, value length,
  // as in AlertFieldWidths.
  ASSERT_EQ(GetItemInfo(block, 0, {1, 1, 1, 2, 2}, &id, &type), 0);
  EXPECT_EQ(id, -56);
  EXPECT_EQ(type, 1);

  // With two-byte identifiers, 0x0101 enters the path as 1: the alert container 1.2.1.
  NpaWidths wide;
  // The same widths go to every item and to the header text. If one of them differed, the parser
  // would read the following fields at the wrong offsets.
  wide.id = 2;
  const std::string alerts = npaContainer(
      2,
      {npaContainer(0x0101,
                    {npaContainer(2, {npaContainer(1, {npaText(3, "wide", wide)}, wide)}, wide)},
                    wide)},
      wide);
  Parsed p;
  parse(replyWithRoot(npaContainer(1, {alerts}, wide), npaHeaderText(wide)), &p);
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.count, 1);
  ASSERT_EQ(p.table[0].detailCount, 1u);
  EXPECT_STREQ(p.table[0].details[0].text, "wide");
}

// 200 enters the path as -56, which is not the expected alert number 1. With no other alert
// present, the reply is refused.
TEST(NpaParser, NegativeIdentifierIsNotAnAlert) {
  Parsed p;
  parse(replyWithRoot(npaContainer(1, {npaContainer(2, {npaAlertContainer({200, {"x"}})})})), &p);
  EXPECT_EQ(p.result, -1);
}

TEST(NpaParser, MissingValueLengthWidthMakesValuesEmpty) {
  NpaWidths w;
  // With width 0 the items carry no length field at all, so each value takes up no bytes: texts
  // come out empty and numbers as 0.
  w.valueLength = 0;
  const std::string detail =
      npaContainer(1, {npaValueItem(1, 1, "", w), npaValueItem(3, 2, "", w)}, w);
  const std::string alert = npaContainer(
      1, {npaContainer(1, {npaValueItem(1, 1, "", w)}, w), npaContainer(2, {detail}, w)}, w);
  const std::string root = npaContainer(1, {npaContainer(2, {alert}, w)}, w);
  Parsed p;
  // The third group names XX where LD is expected, so the value length width stays 0. It must
  // agree with the width 0 used to build the items above.
  parse(replyWithRoot(root, "ID:1,DT:1}\r\nNE:1,LD:2}\r\nXX:2}"), &p);
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.count, 1);
  ASSERT_EQ(p.table[0].detailCount, 1u);
  EXPECT_STREQ(p.table[0].details[0].text, "");
  EXPECT_EQ(p.table[0].value_1_1, 0u);
}

TEST(NpaParser, ContainerWithoutAlertPathIsSkippedWhole) {
  // Inside 1.1 lies an item that would run past the block if it were read.
  const std::string inside = npaValueItem(5, 2, "") + std::string("\x07\x02\xFF\xFF", 4);
  // The container announces two elements but also its true length in bytes. The parser has to jump
  // by that length; reading the second element would meet a value length of 0xFFFF, far past the
  // block.
  const std::string general = npaRawContainer(1, 2, inside.size(), inside);
  const std::string root =
      npaContainer(1, {general, npaContainer(2, {npaAlertContainer({1, {"Jam"}})})});
  Parsed p;
  parse(replyWithRoot(root), &p);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.count, 1);
}

TEST(NpaParser, TextsAndUnknownItems) {
  // A zero byte ends the stored text; the item still occupies its full length.
  const std::string detail =
      npaContainer(1, {npaText(3, std::string("Jam\0tray", 8)), npaInteger(1, 4, 1)});
  // The item of type 9 comes first on purpose: 77 is found only if the unknown item is skipped by
  // its exact length. The last item has no bytes and must not upset the walk either.
  const std::string info =
      npaContainer(1, {npaValueItem(7, 9, "opaque"), npaInteger(1, 77, 8), npaValueItem(8, 3, "")});
  const std::string alert = npaContainer(1, {info, npaContainer(2, {detail})});
  Parsed p;
  parse(replyWithRoot(npaContainer(1, {npaContainer(2, {alert})})), &p);
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.table[0].detailCount, 1u);
  EXPECT_STREQ(p.table[0].details[0].text, "Jam");
  EXPECT_EQ(p.table[0].details[0].value, 4u);
  EXPECT_EQ(p.table[0].value_1_1, 77u);
}

// 300 characters are more than each of these fields holds. One place stays for the terminating
// zero, so a text has at most its field size less one character, and the reply is still accepted.
TEST(NpaParser, LongTextsAreCutToTheirFields) {
  const std::string longText(300, 'L');
  Parsed p;
  parse(npaAlertReply(0x01, {{1, {longText}, longText, longText}}), &p);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(strlen(p.table[0].details[0].text), ALERT_DETAIL_TEXT_SIZE - 1);
  EXPECT_EQ(strlen(p.table[0].text_1_4_9), ALERT_TEXT_SIZE - 1);
  EXPECT_EQ(strlen(p.table[0].text_1_4_10), ALERT_TEXT_SIZE - 1);
}

// Nests `levels` containers with identifier -100 (five path characters each) around `inner`.
std::string deepNest(int levels, const std::string& inner) {
  std::string item = inner;
  // The nest grows from the inside out: each turn wraps what has been built so far, and the length
  // of every container includes all those within it.
  for (int i = 0; i < levels; ++i) item = npaContainer(-100, {item});
  return item;
}

TEST(NpaParser, PathLength) {
  // "1.2" and 50 levels of ".-100" make a path of 253 characters: accepted.
  Parsed fits;
  parse(replyWithRoot(rootWithExtra(deepNest(50, npaInteger(1, 1, 1)))), &fits);
  EXPECT_EQ(fits.result, 0);
  // One level more passes 255 characters: refused.
  Parsed tooLong;
  // 3 characters for "1.2" and 51 * 5 = 255 for the levels make 258.
  parse(replyWithRoot(rootWithExtra(deepNest(51, npaInteger(1, 1, 1)))), &tooLong);
  EXPECT_EQ(tooLong.result, -1);
  EXPECT_EQ(tooLong.table, nullptr);
}

TEST(NpaParser, DisagreeingLengthsDoNotMakeTheWalkEndless) {
  // Containers claiming 255 elements in no bytes: without a bound the walk would read the
  // same items again at every level.
  std::string chain;
  // Each container claims 255 elements but has length 0, so going into it leads straight to the
  // item behind it. Forty in a row would multiply the visits by up to 255 at each level.
  for (int i = 0; i < 40; ++i) chain += npaRawContainer(2, 255, 0, "");
  Parsed p;
  parse(replyWithRoot(npaContainer(1, {npaRawContainer(2, 255, 0, chain)})), &p);
  EXPECT_EQ(p.result, -1);
}

TEST(NpaParser, RefusedReplies) {
  const std::string good = npaAlertReply(0x01, {{1, {"Jam"}}});
  // Works on a copy of the good reply, so each case made with it differs in one byte only and the
  // cases do not affect one another.
  auto withByte = [&](size_t at, char value) {
    std::string r = good;
    r[at] = value;
    return r;
  };
  // The item announces 10 characters. The case below cuts off the last 3, so the block ends after
  // the seventh.
  const std::string tail = npaText(3, std::string(10, 'x'));
  struct Case {
    const char* what;
    std::string reply;
    int length;  // -1: the whole reply
  } cases[] = {
      {"no start byte", withByte(0, 0x5A), -1},
      {"reply shorter than its header", good.substr(0, 25), -1},
      {"block longer than the reply", good, static_cast<int>(good.size()) - 1},
      {"block length shorter than its header", withByte(25 + 1, 4), -1},
      {"block length 0", withByte(25 + 1, 0), -1},
      {"no P", withByte(25 + 4, 'Q'), -1},
      {"no {", withByte(25 + 5, '['), -1},
      {"first group not closed", replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:1,DT:1"), -1},
      {"second group not closed", replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:1,DT:1}\r\nNE:1"),
       -1},
      {"third group not closed",
       replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:1,DT:1}\r\nNE:1,LD:2}\r\nLD:2"), -1},
      {"width over 8",
       replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:9,DT:1}\r\nNE:1,LD:2}\r\nLD:2}"), -1},
      {"negative width",
       replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:1,DT:1}\r\nNE:-1,LD:2}\r\nLD:2}"), -1},
      {"identifier width 0",
       replyWithRoot(npaAlertTree({{1, {"a"}}}), "DT:1}\r\nNE:1,LD:2}\r\nLD:2}"), -1},
      {"type width 0", replyWithRoot(npaAlertTree({{1, {"a"}}}), "ID:1}\r\nNE:1,LD:2}\r\nLD:2}"),
       -1},
      {"no alert", replyWithRoot(npaContainer(1, {npaContainer(2, {})})), -1},
      {"root container missing", npaReplyPacket(1, npaAlertBlock("")), -1},
      {"text runs past the block",
       replyWithRoot(rootWithExtra("") + tail.substr(0, tail.size() - 3)), -1},
      {"item header runs past the block", replyWithRoot(rootWithExtra("") + "\x03"), -1},
      {"container runs past the block",
       replyWithRoot(rootWithExtra(npaRawContainer(2, 1, 40, npaInteger(1, 1, 1)))), -1},
      {"more elements than items",
       replyWithRoot(npaRawContainer(1, 5, 0, "") + npaAlertTree({{1, {"a"}}})), -1},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.reply, &p, c.length);
    EXPECT_EQ(p.result, -1) << c.what;
    // A refusal must leave nothing behind: no table to release, and a count of 0 in place of the
    // -1 that Parsed starts with.
    EXPECT_EQ(p.table, nullptr) << c.what;
    EXPECT_EQ(p.count, 0) << c.what;
  }
  // The undamaged reply has to pass; otherwise the cases derived from it could be refused for some
  // unrelated reason.
  Parsed control;
  parse(good, &control);
  EXPECT_EQ(control.result, 0);
}

TEST(NpaParser, HeaderWidths) {
  struct Case {
    const char* header;
    AlertFieldWidths expected;
  } cases[] = {
      {"ID:1,DT:1}\r\nNE:1,LD:2}\r\nLD:2}", {1, 1, 1, 2, 2}},
      {"DT:2 ID: +3}..LD:4 NE:8}..LD:0}", {3, 2, 8, 4, 0}},
      {"ID:1DT:1}..NE:1}..}", {1, 1, 1, 0, 0}},
      // Keys count only within their own group.
      {"ID:1,DT:1,NE:5}..LD:3}..ID:7}", {1, 1, 0, 3, 0}},
  };
  for (const auto& c : cases) {
    std::string text = c.header;
    // Starting from 9 shows that a width whose key is absent is set to 0 and not left as it was.
    AlertFieldWidths w{9, 9, 9, 9, 9};
    ASSERT_EQ(ParseHeaderStringInfo(text.data(), text.size(), &w), 0) << c.header;
    EXPECT_EQ(w.idWidth, c.expected.idWidth) << c.header;
    EXPECT_EQ(w.typeWidth, c.expected.typeWidth) << c.header;
    EXPECT_EQ(w.countWidth, c.expected.countWidth) << c.header;
    EXPECT_EQ(w.containerLengthWidth, c.expected.containerLengthWidth) << c.header;
    EXPECT_EQ(w.valueLengthWidth, c.expected.valueLengthWidth) << c.header;
  }
  // The search for a closing brace stays within the given length.
  std::string cut = "ID:1,DT:1}..NE:1,LD:2}..LD:2}";
  AlertFieldWidths w{};
  // The last brace still lies in memory, one byte past the given length. It must not be found, so
  // the third group counts as not closed.
  EXPECT_EQ(ParseHeaderStringInfo(cut.data(), cut.size() - 1, &w), -1);
}

TEST(NpaParser, NumberAndTextReaders) {
  const uint8_t bytes[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  // The first byte is the most significant: 01 02 03 gives 0x010203. The result holds 8 bytes, so
  // with nine the first one is shifted out and 02 leads.
  EXPECT_EQ(HexStrToLong(bytes, 0), 0u);
  EXPECT_EQ(HexStrToLong(bytes, 1), 0x01u);
  EXPECT_EQ(HexStrToLong(bytes, 3), 0x010203u);
  EXPECT_EQ(HexStrToLong(bytes, 8), 0x0102030405060708u);
  EXPECT_EQ(HexStrToLong(bytes, 9), 0x0203040506070809u);

  char out[4];
  const uint8_t text[] = {'a', 'b', 'c', 'd', 'e'};
  // Room for 4 characters means 3 and the terminating zero. The return value is the number stored,
  // 3, and not the 5 offered.
  EXPECT_EQ(decodeString(text, 5, out, sizeof(out)), 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(decodeString(text, 2, out, sizeof(out)), 2u);
  EXPECT_STREQ(out, "ab");

  uint8_t bits[8];
  convertDecimalToBinary(0x05, bits);
  // bits[0] is the lowest bit, so 0x05, binary 101, gives 1, 0, 1 from index 0 upwards.
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 1);
}

TEST(NpaParser, ReleasingNothingIsHarmless) {
  // This is the state after a refused reply, and the destructor of Parsed makes the same call
  // then.
  FreeExtAlertInformation(nullptr, 0);
}

}  // namespace
