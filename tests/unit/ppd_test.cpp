// SPDX-License-Identifier: Apache-2.0
// The printer's PPDs: valid for the spooler, and giving the page header and
// option values the filter reads when the spooler's converter uses them.
#include <cups/ppd.h>
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/mediasize.h"
#include "tests/support/filterrun.h"

// The tests read the PPDs with the spooler's PPD interface, as the filter does.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Checks the two PPDs from three sides: with cupstestppd, through the PPD interface of libcups,
// and by running the real converter and reading the first page header it produces. Tests that need
// an installed program skip themselves when it is absent. The order of the names matters, because
// tests take the color PPD as entry 0 and the mono PPD as entry 1.
const char* const PPDS[] = {"kavro-contone-color.ppd", "kavro-contone-mono.ppd"};
const char* const PDFTORASTER = "/usr/lib/cups/filter/pdftoraster";

std::string ppdPath(const char* name) {
  return std::string(QP_SOURCE_DIR) + "/ppd/" + name;
}
std::string fixture(const char* name) {
  return std::string(QP_SOURCE_DIR) + "/tests/fixtures/" + name;
}

bool executable(const char* path) {
  // False for a missing file as well as for one that may not be run, so one test covers both
  // reasons to skip.
  return access(path, X_OK) == 0;
}

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A shell that could not be started gives -1, which no exit status can equal.
  if (pipe == nullptr) return {out, -1};
  char buffer[4096];
  // Appends by count, so zero bytes in the output are kept. The loop ends at the first read that
  // returns nothing.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = pclose(pipe);
  // `pclose` returns a wait status, not the exit code, so it has to be unpacked. A command ended
  // by a signal has no exit code and also gives -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PrinterPpd, PassesCupstestppd) {
  if (!executable("/usr/bin/cupstestppd")) GTEST_SKIP() << "cupstestppd is not installed";
  // The filter named by cupsFilter2 is looked for under a root of our own, as
  // the spooler would find it once installed.
  TempDir root;
  std::string filterDir = root.path() + "/usr/lib/cups/filter";
  ASSERT_EQ(run("mkdir -p '" + filterDir + "'").second, 0);
  writeFile(filterDir + "/quillpress", "#!/bin/sh\nexit 0\n", true);
  // cupstestppd wants support files owned by root; elsewhere skip only that check.
  std::string where = geteuid() == 0 ? "-R '" + root.path() + "'" : std::string("-I filters");
  for (const char* name : PPDS) {
    // Standard error is joined to the output so that a failed expectation prints the whole report.
    auto [out, status] = run("cupstestppd " + where + " '" + ppdPath(name) + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  }
}

// A PPD opened for a test, closed on destruction.
struct Ppd {
  // A file that can't be opened leaves `file` null, which the tests assert against before they use
  // it.
  explicit Ppd(const char* name) : file(ppdOpenFile(ppdPath(name).c_str())) {}
  ~Ppd() {
    if (file != nullptr) ppdClose(file);
  }
  // Attributes, options and sizes looked up in the file point into it, so they may be used only
  // while this object lives.
  ppd_file_t* file;
};

TEST(PrinterPpd, RoutesPdfToTheFilter) {
  for (const char* name : PPDS) {
    Ppd ppd(name);
    ASSERT_NE(ppd.file, nullptr) << name;
    // The null specifier matches the attribute whatever its specifier is.
    ppd_attr_t* filter = ppdFindAttr(ppd.file, "cupsFilter2", nullptr);
    ASSERT_NE(filter, nullptr) << name;
    // The four fields are the source type, the type the filter produces, its cost and the program
    // to run.
    EXPECT_STREQ(filter->value, "application/vnd.cups-pdf application/vnd.cups-pclxl 0 quillpress");
    ppd_attr_t* order = ppdFindAttr(ppd.file, "DefaultOutputOrder", nullptr);
    ASSERT_NE(order, nullptr) << name;
    EXPECT_STREQ(order->value, "Normal");
  }
}

TEST(PrinterPpd, OffersTheOptionsTheFilterReads) {
  const char* const common[] = {
      "ColorModel",  "Resolution",       "PageSize",  "PageRegion", "Duplex",      "MediaType",
      "InputSlot",   "cupsPrintQuality", "TonerSave", "Sharpen",    "ColorOutput", "improve",
      "reduceGhost", "printDensity",     "threshold", "DupDryTime", "VelMirror"};
  for (const char* name : PPDS) {
    Ppd ppd(name);
    ASSERT_NE(ppd.file, nullptr);
    for (const char* keyword : common)
      EXPECT_NE(ppdFindOption(ppd.file, keyword), nullptr) << name << " " << keyword;
    ppd_option_t* mirror = ppdFindOption(ppd.file, "VelMirror");
    // No choice may put MirrorPrint into the page setup, or the converter would be told to mirror.
    // The null test keeps a missing option, already reported by the loop above, from crashing
    // here.
    for (int i = 0; mirror != nullptr && i < mirror->num_choices; ++i)
      EXPECT_EQ(strstr(mirror->choices[i].code, "MirrorPrint"), nullptr) << name;
    ppd_option_t* media = ppdFindOption(ppd.file, "MediaType");
    ASSERT_NE(media, nullptr);
    // Automatic must be both the first choice and the default.
    EXPECT_STREQ(media->choices[0].choice, "Automatic");
    EXPECT_STREQ(media->defchoice, "Automatic");
  }
  Ppd color(PPDS[0]);
  // These two are required of the color PPD only, so they are kept out of the common list.
  for (const char* keyword : {"ColorPreferences", "InkToUse"})
    EXPECT_NE(ppdFindOption(color.file, keyword), nullptr) << keyword;
  Ppd mono(PPDS[1]);
  ppd_option_t* model = ppdFindOption(mono.file, "ColorModel");
  ASSERT_NE(model, nullptr);
  // With Gray as the single choice, a job can't select color from the mono PPD.
  ASSERT_EQ(model->num_choices, 1);
  EXPECT_STREQ(model->choices[0].choice, "Gray");
}

TEST(PrinterPpd, EveryPageSizeIsKnownToTheFilter) {
  for (const char* name : PPDS) {
    Ppd ppd(name);
    ASSERT_NE(ppd.file, nullptr);
    ASSERT_GT(ppd.file->num_sizes, 50);
    EXPECT_TRUE(ppd.file->variable_sizes) << name;
    for (int i = 0; i < ppd.file->num_sizes; ++i) {
      const ppd_size_t& size = ppd.file->sizes[i];
      // Looked up by the PPD's own size name, so a size added to a PPD without a matching media
      // row fails here.
      EXPECT_NE(findMediaRow(TICKET_MEDIA_CHAIN, size.name), nullptr) << name << " " << size.name;
      bool bleed = strstr(size.name, "FullBleed") != nullptr;
      if (bleed) {
        // Edges are in points from the lower left corner, so a full-bleed area starts at 0, 0 and
        // ends at the sheet's width and length.
        EXPECT_EQ(size.left, 0) << size.name;
        EXPECT_EQ(size.bottom, 0) << size.name;
        EXPECT_EQ(size.right, size.width) << size.name;
        EXPECT_EQ(size.top, size.length) << size.name;
      } else if (strcmp(size.name, "Custom") != 0) {
        // The Custom entry stands for a size that the job supplies, so its margin is not checked.
        // The other sizes must leave a border on the left.
        EXPECT_GT(size.left, 0) << size.name;
      }
    }
    ppd_option_t* pageSize = ppdFindOption(ppd.file, "PageSize");
    ASSERT_NE(pageSize, nullptr);
    EXPECT_STREQ(pageSize->defchoice, "Letter");
    // The default is looked up through another chain than the sizes above, so it needs a row there
    // as well.
    EXPECT_NE(findMediaRow(PPD_MEDIA_CHAIN, pageSize->defchoice), nullptr);
  }
}

// The first page header of the real converter run on `pdf` with `options`.
bool convertFirstPage(const char* ppd, const char* pdf, const std::string& options,
                      cups_page_header2_t* header) {
  // The arguments follow the CUPS filter convention: job, user, title, copies, options, file. The
  // PPD is passed through the environment. The options stand in single quotes for the shell and so
  // must not contain one.
  std::string command = "PPD='" + ppdPath(ppd) + "' " + PDFTORASTER + " 1 user title 1 '" +
                        options + "' '" + fixture(pdf) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  // Reads from the pipe's descriptor directly, past the stdio buffer, so nothing may be read
  // through `pipe` before this.
  cups_raster_t* raster = cupsRasterOpen(fileno(pipe), CUPS_RASTER_READ);
  bool ok = raster != nullptr && cupsRasterReadHeader2(raster, header) != 0;
  // Closing the raster stream frees it but leaves the descriptor open; `pclose` then closes it and
  // waits for the converter.
  if (raster != nullptr) cupsRasterClose(raster);
  pclose(pipe);  // the converter ends on the closed pipe; only the header matters
  return ok;
}

TEST(PrinterPpd, ConverterPutsTheChoicesIntoThePageHeader) {
  if (!executable(PDFTORASTER)) GTEST_SKIP() << PDFTORASTER << " is not installed";
  cups_page_header2_t h{};
  ASSERT_TRUE(convertFirstPage(PPDS[0], "letter-1page.pdf",
                               "ColorModel=Gray Resolution=1200dpi Duplex=DuplexTumble "
                               "TonerSave=On MediaType=Heavy cupsPrintQuality=Draft "
                               "InputSlot=Tray2 VelMirror=True",
                               &h));
  // The choices differ from the defaults checked in the next test, so these values can't appear
  // unless the options took effect.
  EXPECT_EQ(h.cupsColorSpace, CUPS_CSPACE_W);
  EXPECT_EQ(h.cupsBitsPerColor, 8u);
  EXPECT_EQ(h.HWResolution[0], 1200u);
  EXPECT_EQ(h.HWResolution[1], 1200u);
  EXPECT_EQ(h.Duplex, CUPS_TRUE);
  // DuplexTumble has to set both flags, since Tumble alone would not ask for two sides.
  EXPECT_EQ(h.Tumble, CUPS_TRUE);
  EXPECT_STREQ(h.MediaType, "Heavy");
  EXPECT_STREQ(h.OutputType, "DRAFT");
  EXPECT_EQ(h.MediaPosition, 5u);
  // VelMirror=True was given, yet the header must not ask for mirroring.
  EXPECT_EQ(h.MirrorPrint, CUPS_FALSE);
}

TEST(PrinterPpd, ConverterDefaults) {
  if (!executable(PDFTORASTER)) GTEST_SKIP() << PDFTORASTER << " is not installed";
  struct Case {
    const char* ppd;
    const char* pdf;
    const char* options;
    cups_cspace_t space;
    unsigned pageWidth;
    bool wholePage;
  };
  const Case cases[] = {
      {PPDS[0], "letter-1page.pdf", "", CUPS_CSPACE_RGB, 612, false},
      {PPDS[0], "letter-1page.pdf", "Duplex=DuplexNoTumble Resolution=300dpi", CUPS_CSPACE_RGB, 612,
       false},
      {PPDS[0], "letter-1page.pdf", "PageSize=Letter.FullBleed", CUPS_CSPACE_RGB, 612, true},
      {PPDS[1], "a4-1page.pdf", "", CUPS_CSPACE_W, 595, false},
  };
  for (const Case& c : cases) {
    // A fresh header for each row keeps values of the previous conversion from passing as this
    // one's.
    cups_page_header2_t h{};
    ASSERT_TRUE(convertFirstPage(c.ppd, c.pdf, c.options, &h)) << c.ppd << " " << c.options;
    EXPECT_EQ(h.cupsColorSpace, c.space) << c.options;
    EXPECT_EQ(h.PageSize[0], c.pageWidth) << c.options;
    EXPECT_STREQ(h.MediaType, "Automatic") << c.options;
    EXPECT_STREQ(h.OutputType, "NORMAL") << c.options;
    EXPECT_EQ(h.MediaPosition, 1u) << c.options;
    // Expected values are partly derived from the option text, so a new row must spell duplex this
    // way. A tumble row would need its own expectation, because Tumble is always expected to be
    // false below.
    bool duplex = strstr(c.options, "Duplex=DuplexNoTumble") != nullptr;
    EXPECT_EQ(h.Duplex, duplex ? CUPS_TRUE : CUPS_FALSE) << c.options;
    EXPECT_EQ(h.Tumble, CUPS_FALSE) << c.options;
    // Without 300dpi in the options the PPD's default of 600 is expected; a row asking for another
    // resolution would need this line extended.
    EXPECT_EQ(h.HWResolution[0], strstr(c.options, "300dpi") ? 300u : 600u) << c.options;
    // Only the left and right edges are compared. Full-bleed Letter runs from 0 to 612 and counts
    // as whole; plain Letter, 12 points in on each side, runs from 12 to 600 and does not.
    bool whole = h.ImagingBoundingBox[0] == 0 && h.ImagingBoundingBox[2] == h.PageSize[0];
    EXPECT_EQ(whole, c.wholePage) << c.options;
  }
}

}  // namespace
