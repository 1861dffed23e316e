// SPDX-License-Identifier: Apache-2.0
// What the converters write on standard error reaches the spooler through the filter: their log
// lines as they are, every line that would speak for the filter (printer state, attributes,
// pages) or has no prefix as a DEBUG line, whole, and all of it before the job ends, whichever
// way it ends and however many converters render the document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"

namespace {

const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";
const char* const kConverter = "/usr/lib/cups/filter/pdftoraster";
// The spooler's prefixes that set printer state, printer attributes or the page count.
const char* const kFilterOnlyPrefixes[] = {
    "STATE:", "ATTR:", "PPD:", "PAGE:", "CRIT:", "ALERT:", "EMERG:"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The position of `line` among the lines of `err`, or -1.
long lineIndex(const std::vector<std::string>& lines, const std::string& line) {
  const auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? -1 : found - lines.begin();
}

// A CUPS_SERVERBIN whose converter is this shell script.
std::string scriptServerBin(const TempDir& dir, const std::string& script) {
  std::filesystem::create_directories(dir.file("filter"));
  writeFile(dir.file("filter/pdftoraster"), "#!/bin/sh\n" + script + "\n", true);
  return dir.path();
}

FilterCall jobCall(const std::string& serverBin) {
  FilterCall call;
  call.args = jobArgs();
  call.env = {{"CUPS_SERVERBIN", serverBin}, {"DEVICE_URI", "socket://printer.test"}};
  call.input = kPdfWithoutPages;
  return call;
}

// Each line as the converter writes it and as the spooler gets it.
struct Relayed {
  std::string written;
  std::string relayed;
};

// The converter's script lines that write `lines` (texts without quotes, $ or backslashes).
std::string printing(const std::vector<Relayed>& lines) {
  std::string script;
  for (const Relayed& line : lines) script += "printf \"%s\\n\" \"" + line.written + "\" >&2\n";
  return script;
}

// `line` was relayed as it should be and never reached the spooler as it was written.
void expectRelayed(const std::vector<std::string>& lines, const Relayed& line,
                   const std::string& err) {
  EXPECT_GE(lineIndex(lines, line.relayed), 0) << line.relayed << "\n" << err;
  if (line.relayed != line.written) {
    EXPECT_EQ(lineIndex(lines, line.written), -1) << line.written << "\n" << err;
  }
}

TEST(ConverterMessages, PassAsTheConvertersLogOnly) {
  // A line longer than a message line, whose later part would read as printer state.
  const std::string longStart = "ERROR: " + std::string(1017, 'x');
  const std::vector<Relayed> lines = {
      {"DEBUG: converting", "DEBUG: converting"},
      {"INFO: rendering", "INFO: rendering"},
      {"WARNING: w", "WARNING: w"},
      {"STATE: +media-jam", "DEBUG: STATE: +media-jam"},
      {"ATTR: marker-levels=0", "DEBUG: ATTR: marker-levels=0"},
      {"PPD: DefaultPageSize=A4", "DEBUG: PPD: DefaultPageSize=A4"},
      {"PAGE: 1 1", "DEBUG: PAGE: 1 1"},
      {"CRIT: c", "DEBUG: CRIT: c"},
      {"without a prefix", "DEBUG: without a prefix"},
      {longStart + "STATE: +toner-empty", longStart},
      {"STATE: +toner-empty", "DEBUG: STATE: +toner-empty"},
      {"ERROR: Cannot render the document", "ERROR: Cannot render the document"},
  };
  TempDir dir;
  const FilterRun run = runFilter(jobCall(scriptServerBin(dir, printing(lines) + "exit 3")));
  EXPECT_EQ(run.status, 3) << run.err;
  const std::vector<std::string> err = linesOf(run.err);
  for (const Relayed& line : lines) expectRelayed(err, line, run.err);
  // The converter's own failure message comes before the filter's word on it.
  const long converterError = lineIndex(err, "ERROR: Cannot render the document");
  const long verdict = lineIndex(err, "ERROR: pdftoraster failed with exit status 3");
  ASSERT_GE(converterError, 0) << run.err;
  EXPECT_GT(verdict, converterError) << run.err;
}

// A cancel ends the converter; what it writes on its way out is still relayed.
TEST(ConverterMessages, WrittenAsTheConverterIsCancelledAreRelayed) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back while its thread waits in read(), here for a converter
  // that never writes, so the filter would not pass the SIGTERM on.
  GTEST_SKIP() << "signals wait for the reading thread under ThreadSanitizer";
#endif
  // The converter cancels the job itself ($PPID is the filter) and answers the filter's SIGTERM.
  const std::vector<Relayed> onTheWayOut = {{"STATE: +cover-open", "DEBUG: STATE: +cover-open"},
                                            {"ERROR: Cancelled", "ERROR: Cancelled"}};
  const std::string script = "trap '" + printing(onTheWayOut) + "exit 0' TERM\n" +
                             "echo 'DEBUG: waiting' >&2\nkill -TERM $PPID\n" +
                             // Short sleeps: one started as the SIGTERM comes may miss it.
                             "while :; do sleep 0.1; done";
  TempDir dir;
  const FilterRun run = runFilter(jobCall(scriptServerBin(dir, script)));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("IS terminated 1"), std::string::npos) << run.err;
  const std::vector<std::string> err = linesOf(run.err);
  const long end = lineIndex(err, "DEBUG: END MAIN");
  ASSERT_GE(end, 0) << run.err;
  for (const Relayed& line : onTheWayOut) {
    expectRelayed(err, line, run.err);
    EXPECT_LT(lineIndex(err, line.relayed), end) << line.relayed << "\n" << run.err;
  }
}

class RealConverterMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kConverter, X_OK) != 0 || access("/usr/bin/pdftotext", X_OK) != 0)
      GTEST_SKIP() << "no pdftoraster or pdftotext";
  }
};

// A page wider than pdftoraster renders: its own ERROR line still reaches the spooler.
TEST_F(RealConverterMessages, TheConvertersErrorLineStaysAnErrorLine) {
  const std::string content = "0 g 0 0 100 100 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20000 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  FilterCall call = jobCall("/usr/lib/cups");
  call.env["PPD"] = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-mono.ppd";
  call.input = pdf;
  const FilterRun run = runFilter(call);
  const std::vector<std::string> lines = linesOf(run.err);
  EXPECT_GE(lineIndex(lines, "ERROR: Page width is 20000pt, too large, cropping to 14400pt"), 0)
      << run.err;
  EXPECT_EQ(run.status, EINVAL) << run.err;
}

// Several converters at once, each relayed on its own.
TEST_F(RealConverterMessages, OfSeveralConvertersAtOnceAreEachRelayed) {
  TempDir dir;
  const std::string script =
      "first=$(pdftotext -l 1 \"$6\" - | sed -n 's/^Page \\([0-9]*\\) of.*/\\1/p')\n"
      "echo \"STATE: +media-jam from page $first\" >&2\n"
      "echo \"INFO: converting from page $first\" >&2\n"
      "exec " +
      std::string(kConverter) + " \"$@\"";
  FilterCall call = jobCall(scriptServerBin(dir, script));
  call.args = jobArgs("1", "Resolution=300dpi");
  call.args.push_back(kFixtures + "letter-5pages.pdf");
  call.env["PPD"] = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  call.env["QUILLPRESS_CONVERTERS"] = "3";
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> err = linesOf(run.err);
  std::set<std::string> firstPages;
  const std::string converting = "INFO: converting from page ";
  for (const std::string& line : err) {
    if (line.rfind(converting, 0) != 0) continue;
    const std::string jam = "STATE: +media-jam from page " + line.substr(converting.size());
    expectRelayed(err, {jam, "DEBUG: " + jam}, run.err);
    firstPages.insert(line);
  }
  EXPECT_GE(firstPages.size(), 2u) << run.err;
  EXPECT_EQ(pageLines(run.err).size(), 5u) << run.err;
}

}  // namespace
