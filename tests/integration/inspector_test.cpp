// SPDX-License-Identifier: Apache-2.0
// The inspector's documentation against the inspector: the summary of the demo job as the README
// and the manual page show it, and the options of --help as the manual page lists them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"

namespace {

const std::string kInspector = std::string(QP_BINARY_DIR) + "/bin/quillpress-inspect";

// The lines of the example that follows `command` in a document, up to the end of its block.
std::vector<std::string> exampleAfter(const std::string& document, const std::string& command) {
  std::vector<std::string> lines;
  const size_t at = document.find(command + "\n");
  if (at == std::string::npos) return lines;
  std::istringstream rest(document.substr(at + command.size() + 1));
  for (std::string line; std::getline(rest, line) && line != "```";) lines.push_back(line);
  return lines;
}

// True when every line of `example` but those it leaves out ("...") is a whole line of `output`.
void expectShownAsItIs(const std::vector<std::string>& example, const std::string& output,
                       const std::string& where) {
  ASSERT_GT(example.size(), 5u) << where << " has no example of the demo job's summary";
  for (const std::string& line : example) {
    if (line.find("...") != std::string::npos) continue;
    EXPECT_NE(("\n" + output).find("\n" + line + "\n"), std::string::npos)
        << where << ": " << line << "\nis not in the inspector's summary:\n"
        << output;
  }
}

TEST(InspectorDocumentation, DemoJobSummaryAndOptionsAgree) {
  if (access("/usr/lib/cups/filter/pdftoraster", X_OK) != 0) GTEST_SKIP() << "no pdftoraster";
  // The demo job (scripts/demo.sh), printed for a printer named by its host name, which gives the
  // same stream without asking a printer for alerts.
  TempDir dir;
  FilterCall demo;
  demo.args = {"1",
               "demo",
               "demo",
               "1",
               "ColorModel=RGB Resolution=600dpi",
               std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-3pages.pdf"};
  demo.env = {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd"},
              {"DEVICE_URI", "socket://printer.test:9100"}};
  const FilterRun printed = runFilter(demo);
  ASSERT_EQ(printed.status, 0) << printed.err;
  writeFile(dir.file("job.prn"), printed.out);
  FilterCall inspect;
  inspect.program = kInspector;
  inspect.args = {dir.file("job.prn")};
  const FilterRun summary = runFilter(inspect);
  ASSERT_EQ(summary.status, 0) << summary.err;

  const std::string readme = readFile(std::string(QP_SOURCE_DIR) + "/README.md");
  const std::string manual = readFile(std::string(QP_SOURCE_DIR) + "/man/quillpress-inspect.1.scd");
  expectShownAsItIs(exampleAfter(readme, "$ quillpress-inspect build/demo/job.prn"), summary.out,
                    "README.md");
  expectShownAsItIs(exampleAfter(manual, "$ quillpress-inspect job.prn"), summary.out,
                    "quillpress-inspect(1)");

  inspect.args = {"--help"};
  const FilterRun help = runFilter(inspect);
  ASSERT_EQ(help.status, 0);
  for (const char* option : {"--elements", "--png", "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(manual.find(std::string("*") + option + "*"), std::string::npos) << option;
  }
}

}  // namespace
