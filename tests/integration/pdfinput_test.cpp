// SPDX-License-Identifier: Apache-2.0
// How the filter hands the document to the converter: the temporary copy of standard input, a
// file argument, the converter's path and arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"

namespace {

// Each test runs the filter as a separate process through runFilter and judges it by its exit
// status, its messages and what the converter was given. Most put a fake converter in its place
// through CUPS_SERVERBIN; convert() has that fake record its arguments in a file, which lines()
// splits so that a test can check them by position. Tests that look into the job's directory or
// need another converter or environment build their own FilterCall.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Conversion {
  FilterRun run;
  std::vector<std::string> converterArgs;  // as the converter recorded them
};

// The record is read into the result while `dir` is still alive, since the file lies in that
// directory.
Conversion convert(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  FilterCall call;
  call.args = args;
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)},
              {"FAKE_PAGES", "0"},
              {"FAKE_ARGS_FILE", dir.file("args")},
              {"TMPDIR", dir.path()}};
  call.input = input;
  Conversion c;
  c.run = runFilter(call);
  c.converterArgs = lines(readFile(dir.file("args")));
  return c;
}

TEST(PdfInput, StandardInputIsCopiedToATemporaryFileThatIsRemovedAfterTheJob) {
  // The leading PDF comment line adds 20002 bytes: the percent sign, 20000 letters and the line
  // feed.
  const std::string pdf = "%" + std::string(20000, 'x') + "\n" + kPdfWithoutPages;
  const Conversion c = convert(jobArgs("2", "Duplex=None"), pdf);
  ASSERT_EQ(c.run.status, 0) << c.run.err;
  std::smatch m;
  // The copy's name is learnt only from this message. The match keeps iterators into c.run.err, so
  // that string must outlive `m`.
  ASSERT_TRUE(std::regex_search(
      c.run.err, m, std::regex("DEBUG: quillpress - copying to temp print file \"([^\"]+)\"\n")))
      << c.run.err;
  const std::string copy = m[1];
  // Entry 0 is the program name, 1 to 5 are the job arguments, 6 is the document's path and 7 the
  // size the converter found. The count is asserted first because the checks below index into the
  // vector.
  ASSERT_EQ(c.converterArgs.size(), 8u);
  EXPECT_EQ(c.converterArgs[0], QP_FILTER_PATH);
  EXPECT_EQ(std::vector<std::string>(c.converterArgs.begin() + 1, c.converterArgs.begin() + 6),
            jobArgs("2", "Duplex=None"));
  EXPECT_EQ(c.converterArgs[6], copy);
  EXPECT_EQ(c.converterArgs[7], "document-bytes=" + std::to_string(pdf.size()));
  EXPECT_FALSE(std::filesystem::exists(copy)) << "the copy of the document outlived the job";
  EXPECT_NE(c.run.err.find("ticketArg = Duplex=None"), std::string::npos);
}

// An empty document is handed on as it is, and is no document: the job fails.
TEST(PdfInput, EmptyStandardInputGivesAnEmptyCopy) {
  // Eight recorded entries show that the converter was started even for zero bytes; the job fails
  // all the same, with EINVAL as its exit status.
  const Conversion c = convert(jobArgs(), "");
  ASSERT_EQ(c.converterArgs.size(), 8u);
  EXPECT_EQ(c.converterArgs[7], "document-bytes=0");
  EXPECT_EQ(c.run.status, EINVAL) << c.run.err;
  EXPECT_NE(c.run.err.find("\nERROR: The document cannot be read as PDF: "), std::string::npos)
      << c.run.err;
}

TEST(PdfInput, FileArgumentIsHandedOnUnchangedAndKept) {
  TempDir doc;
  const std::string path = doc.file("document.pdf");
  writeFile(path, kPdfWithoutPages);
  std::vector<std::string> args = jobArgs();
  args.push_back(path);
  const Conversion c = convert(args, "");
  ASSERT_EQ(c.run.status, 0) << c.run.err;
  ASSERT_EQ(c.converterArgs.size(), 8u);
  EXPECT_EQ(c.converterArgs[6], path);
  // Without this message no copy was made, so the path checked above is the caller's own file.
  EXPECT_EQ(c.run.err.find("copying to temp print file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A job that fails still removes the copy of the user's document.
TEST(PdfInput, TemporaryCopyIsRemovedWhenTheJobFails) {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs();
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)},
              {"TMPDIR", dir.path()},
              // A page far wider than any printer's medium.
              {"FAKE_WIDTH", "100000000"},
              {"FAKE_HEIGHT", "1"}};
  call.input = "%PDF-1.4\n";
  const FilterRun run = runFilter(call);
  // rfind with position 0 matches only at the start of the name, so entries beginning with
  // "filter", where the fake converter lives, are allowed and a leftover copy is reported.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("filter", 0), 0u)
        << "left behind: " << entry.path();
  EXPECT_EQ(run.status, EINVAL);
  EXPECT_NE(run.err.find("\nERROR: Page 1 cannot be printed: "), std::string::npos) << run.err;
}

TEST(PdfInput, DefaultConverterIsTheSpoolersPdftoraster) {
  if (access("/usr/lib/cups/filter/pdftoraster", X_OK) != 0) GTEST_SKIP() << "no pdftoraster";
  FilterCall call;
  call.args = jobArgs();
  call.args.push_back(std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-1page.pdf");
  // CUPS_SERVERBIN is not set here, which leaves the filter to its default converter path.
  call.env = {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-mono.ppd"},
              {"DEVICE_URI", "socket://printer.test"}};
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("PAGE: 1 1"), std::string::npos) << run.err;
}

// The converter keeps a page's buffers for the next page; an administrator's own allocator
// settings win, and the tuning can be turned off.
TEST(PdfInput, ConverterRunsWithTheAllocatorSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* tunables;  // as the converter sees them
  };
  // The administrator's value comes first and only the missing setting is appended:
  // trim_threshold=1 stays and mmap_max=0 follows. With the tuning off, the variable reaches the
  // converter as it was, set or unset.
  const Case cases[] = {
      {{}, "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1"}},
       "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_max=0"},
      {{{"QUILLPRESS_CONVERTER_TUNING", "off"}}, "unset"},
      {{{"QUILLPRESS_CONVERTER_TUNING", "off"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}},
       "glibc.malloc.arena_max=1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("filter"));
    // The shell's "-unset" form prints that word only when the variable does not exist; a variable
    // set to nothing would give an empty line. The script writes no pages and exits 0, which suits
    // the document without pages, so the job is expected to succeed.
    writeFile(dir.file("filter/pdftoraster"),
              "#!/bin/sh\necho \"${GLIBC_TUNABLES-unset}\" > \"$RECORD\"\n", true);
    FilterCall call;
    call.args = jobArgs();
    call.env = c.env;
    call.env["CUPS_SERVERBIN"] = dir.path();
    call.env["RECORD"] = dir.file("tunables");
    call.input = kPdfWithoutPages;
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir.file("tunables")), std::string(c.tunables) + "\n");
  }
}

}  // namespace
