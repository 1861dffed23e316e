// SPDX-License-Identifier: Apache-2.0
// Values the job brings in from the spooler: the text of PJL values, the copies argument.
#include <gtest/gtest.h>

#include <string>

#include "filter/state/jobstate.h"
#include "filter/output/pjl.h"
#include "tests/support/capture.h"

namespace {

// Checks how text from the job is made fit for PJL, and how the copies argument is read. pjlValue
// is given raw bytes and a byte limit, and must drop quotes and control characters, replace each
// invalid byte by a question mark and cut between characters. copiesFromArgument is run under an
// output capture so that its warning can be checked with its result.
TEST(PjlValue, CleanValidUtf8CutAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string expected;
  };
  // With a limit of 5, three 2-byte characters keep two: the third would need bytes 5 and 6.
  const Case cases[] = {
      {"quotes and control characters go", "a\"b\r\nc\x1b", 100, "abc"},
      {"valid characters stay", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8", 100,
       "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8"},
      {"cut before a character that does not fit", "\xC3\xA9\xC3\xA9\xC3\xA9", 5,
       "\xC3\xA9\xC3\xA9"},
      {"cut before a 4-byte character", "ab\xF0\x9F\x96\xA8", 5, "ab"},
      {"a stray byte becomes ?",
       "a\xFF"
       "b\x80",
       100, "a?b?"},
      {"an overlong form is no character", "\xC0\xAF", 100, "??"},
      {"a surrogate is no character", "\xED\xA0\x80", 100, "???"},
      {"beyond U+10FFFF is no character", "\xF4\x90\x80\x80", 100, "????"},
      {"a character cut by the end of the text", "x\xE2\x82", 100, "x??"},
      {"plain text is cut at the byte", std::string(3000, 'x'), 2000, std::string(2000, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(pjlValue(c.text.c_str(), c.maxBytes), c.expected) << c.name;
}

TEST(CopiesArgument, BoundedByTheSpoolersLimit) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 1},   {"3", 3},  {"9999", 9999}, {"10000", 9999}, {"99999999999", 9999},
      {"abc", 0}, {"-5", 0}, {"2x", 2},      {"", 0},
  };
  for (const auto& [text, copies] : cases) {
    FdCapture capture;
    EXPECT_EQ(copiesFromArgument(text), copies) << text;
    const std::string log = capture.finish();
    // A warning belongs to a reduced number only, so 9999 itself stays silent, as does text that
    // gives 0.
    EXPECT_EQ(log.find("WARNING: ") == 0, copies == 9999 && std::string(text) != "9999") << log;
  }
}

}  // namespace
