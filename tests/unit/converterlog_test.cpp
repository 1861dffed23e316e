// SPDX-License-Identifier: Apache-2.0
// A converter's standard error as the filter passes it on: its own log lines as they are, every
// other line as a DEBUG line, whole lines however the text arrives, long lines split so that no
// part of one can pass for a message, and nothing left out.
#include "filter/input/converterlog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string relayed(const std::vector<std::string>& chunks) {
  ConverterLines lines;
  std::string out;
  for (const std::string& chunk : chunks) out += relayConverterText(&lines, chunk);
  return out + endConverterText(&lines);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConverterLog, OnlyTheConvertersLogLinesPassAsTheyAre) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // as the converter's writes arrive
    std::string expected;
  };
  const Case cases[] = {
      {"log lines",
       {"DEBUG: d\nDEBUG2: d2\nINFO: i\nNOTICE: n\nWARNING: w\nERROR: e\n"},
       "DEBUG: d\nDEBUG2: d2\nINFO: i\nNOTICE: n\nWARNING: w\nERROR: e\n"},
      {"the spooler's other prefixes",
       {"STATE: +media-jam\nATTR: marker-levels=0\nPPD: DefaultPageSize=A4\nPAGE: 1 1\n"
        "CRIT: c\nALERT: a\nEMERG: e\n"},
       "DEBUG: STATE: +media-jam\nDEBUG: ATTR: marker-levels=0\nDEBUG: PPD: DefaultPageSize=A4\n"
       "DEBUG: PAGE: 1 1\nDEBUG: CRIT: c\nDEBUG: ALERT: a\nDEBUG: EMERG: e\n"},
      {"no prefix, or not at the start",
       {"poppler/error: Unknown font tag 'x'\n state: +x\n ERROR: x\nstate: +x\n"},
       "DEBUG: poppler/error: Unknown font tag 'x'\nDEBUG:  state: +x\nDEBUG:  ERROR: x\n"
       "DEBUG: state: +x\n"},
      {"a line in several writes is judged by its start",
       {"STA", "TE: +cover-open\nERR", "OR: Can't open input file\n"},
       "DEBUG: STATE: +cover-open\nERROR: Can't open input file\n"},
      {"blank lines are left out", {"\n\nINFO: i\n\n"}, "INFO: i\n"},
      // The spooler would take the NUL for the line's end.
      {"a NUL byte",
       {std::string("INFO: a\0STATE: +media-jam\n", 26)},
       "INFO: a?STATE: +media-jam\n"},
      {"the last line without a line end",
       {"INFO: i\nSTATE: +media-jam"},
       "INFO: i\nDEBUG: STATE: +media-jam\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(relayed(c.chunks), c.expected) << c.name;
}

TEST(ConverterLog, ALongLineIsSplitAndItsLaterPartsAreDebugLines) {
  // The second part of the line would start with a message prefix.
  const std::string first = "ERROR: " + std::string(kLongestConverterLine - 7, 'x');
  const std::string line = first + "STATE: +media-jam " + std::string(3000, 'y');
  // Arriving in one piece or byte by byte gives the same lines.
  std::vector<std::string> bytes;
  for (char c : line + "\n") bytes.emplace_back(1, c);
  for (const std::vector<std::string>& chunks : {std::vector<std::string>{line + "\n"}, bytes}) {
    const std::vector<std::string> lines = linesOf(relayed(chunks));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1].substr(0, 25), "DEBUG: STATE: +media-jam ");
    std::string rejoined = lines[0];
    for (size_t i = 1; i < lines.size(); i++) {
      ASSERT_EQ(lines[i].substr(0, 7), "DEBUG: ");
      EXPECT_LE(lines[i].size(), 7 + kLongestConverterLine);
      rejoined += lines[i].substr(7);
    }
    EXPECT_EQ(rejoined, line) << "nothing is lost";
  }
  // A line of the longest length is not split.
  const std::string longest = "INFO: " + std::string(kLongestConverterLine - 6, 'i');
  EXPECT_EQ(relayed({longest + "\n"}), longest + "\n");
}

TEST(ConverterLog, ALongLineIsCutBetweenCharacters) {
  const std::string text = std::string(kLongestConverterLine - 1, 'a') + "\xC3\xA9" + "b\n";
  EXPECT_EQ(relayed({text}),
            "DEBUG: " + std::string(kLongestConverterLine - 1, 'a') + "\nDEBUG: \xC3\xA9" + "b\n");
}

}  // namespace
