// SPDX-License-Identifier: Apache-2.0
// Media size resolution: both media chains, the custom size procedure and page mode.
#include "settings/mediasize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "settings/printerppd.h"
#include "tests/support/capture.h"

namespace {

// QP_SOURCE_DIR is fixed when the test is built, so a fixture is found whatever directory the test
// runs from.
std::string fixturePpd(const char* name) {
  return std::string(QP_SOURCE_DIR) + "/tests/fixtures/ppd/" + name;
}

// Describes a chain's verdict on a name the way the tables below write it.
std::string verdict(std::span<const MediaRow> chain, const char* sizeName) {
  const MediaRow* row = findMediaRow(chain, sizeName);
  // A null row means that the chain does not know the name. This has to be settled before the
  // switch reads row->kind.
  if (row == nullptr) return "none";
  switch (row->kind) {
    case MediaResultKind::Code:
      return "code " + std::to_string(row->code);
    case MediaResultKind::Name:
      return std::string("name ") + row->name;
    case MediaResultKind::Custom:
      return "custom";
  }
  // Reached only when kind holds none of the three values above. No table row expects "?", so such
  // a row shows up as a failed comparison.
  return "?";
}

// Both chains' answers stand side by side so that their differences show: Hagaki is "name JPOST"
// from the options but "none" as a PPD default, and DoublePostcard is a name in one chain and code
// 15 in the other.
struct ChainCase {
  const char* sizeName;
  const char* ticket;  // from the options
  const char* ppd;     // as the PPD default
};

// The rows fix how exact the lookup must be. Case counts, since "Letter" is known and "letter" is
// not. The FullBleed suffix is not simply dropped: Letter.FullBleed gives code 0,
// Statement.FullBleed gives none, and B5ISO.FullBleed gives 11 from the options but 13 from the
// PPD.
const ChainCase CHAIN_CASES[] = {
    {"Letter", "code 0", "code 0"},
    {"Letter.FullBleed", "code 0", "code 0"},
    {"Legal", "code 1", "code 1"},
    {"Statement", "code 19", "code 19"},
    {"Statement.FullBleed", "none", "none"},
    {"Executive", "code 3", "code 3"},
    {"Folio", "code 17", "code 17"},
    {"Oficio", "name OFICIO", "name OFICIO"},
    {"Card3x5", "name INDEX CARD", "name INDEX CARD"},
    {"Custom.300x500", "custom", "custom"},
    {"4x6", "name 4 x 6 in", "name 4 x 6 in"},
    {"5x7", "name 5 x 7 in", "none"},
    {"3x5", "name 3 x 5 in", "none"},
    {"3.5x5", "name 3.5 x 5 in", "none"},
    {"10x15cm", "name 10 x 15 cm", "name 10 x 15 cm"},
    {"4x8", "name 4 x 8 in", "name 4 x 8 in"},
    {"10x20cm", "name 10 x 20 cm", "name 10 x 20 cm"},
    {"A4", "code 2", "code 2"},
    {"A4.FullBleed", "code 2", "code 2"},
    {"A5", "code 16", "code 16"},
    {"A6", "name A6", "name A6"},
    {"PostcardHagaki", "code 14", "code 14"},
    {"Hagaki", "name JPOST", "none"},
    {"DoublePostcard", "name JPOSTD", "code 15"},
    {"8x10in", "name 8 X 10 in", "none"},
    {"2L-5x7in.Photo", "name 5 x 7 in", "name 2L"},
    {"2L.Photo", "name 2L", "name 2L"},
    {"L-312x5.Photo", "name L", "name L"},
    {"L.Photo", "name L", "name L"},
    {"312x5.Photo", "name L", "name L"},
    {"5x7.Photo", "name 5 x 7 in", "name 5 x 7 in"},
    {"13x18cm", "name 13 x 18 cm", "name 13 x 18 cm"},
    {"Envelope.279.540", "code 7", "code 7"},
    {"Env9", "code 255", "code 255"},
    {"Env9.FullBleed", "none", "none"},
    {"Env10", "code 6", "code 6"},
    {"EnvC5", "code 8", "code 8"},
    {"EnvDL", "code 9", "code 9"},
    {"EnvISOB5", "name B5 ENV", "name B5 ENV"},
    {"Envelope_jpn_C3", "name CHOKEI 3", "none"},
    {"Envelope_jpn_C4", "name CHOKEI 4", "none"},
    {"Envelope_jpn_Y4", "name YOUKEI 4", "none"},
    {"B5ISO", "code 13", "code 13"},
    {"B5ISO.FullBleed", "code 11", "code 13"},
    {"B5", "code 11", "code 11"},
    {"EnvC6", "name C6", "name C6"},
    {"Envelope.314.414", "name A2 BARONIAL", "name A2 BARONIAL"},
    {"Envelop.261.448", "name PERSONAL", "name PERSONAL"},
    {"EnvChou3", "name CHOKEI 3", "name CHOKEI 3"},
    {"EnvChou4", "name CHOKEI 4", "name CHOKEI 4"},
    {"Envelope.255.638", "name CHOKEI 40", "name CHOKEI 40"},
    {"EnvKaku3", "name KAKU 3", "name KAKU 3"},
    {"Envelope.558.757", "name KAKU 4", "name KAKU 4"},
    {"Envelope.538.680", "name KAKU 5", "name KAKU 5"},
    {"Envelope.459.649", "name KAKU 6", "name KAKU 6"},
    {"OthEnv", "name OTHER ENVELOPE", "name OTHER ENVELOPE"},
    {"B6ISO", "name B6", "name B6"},
    {"B6ISO.FullBleed", "name B6", "name B6"},
    {"B6", "code 18", "code 18"},
    {"letter", "none", "none"},
    {"", "none", "none"},
};

TEST(MediaChain, TicketChainRowByRow) {
  for (const ChainCase& c : CHAIN_CASES)
    EXPECT_EQ(verdict(TICKET_MEDIA_CHAIN, c.sizeName), c.ticket) << c.sizeName;
}

TEST(MediaChain, PpdChainRowByRow) {
  for (const ChainCase& c : CHAIN_CASES)
    EXPECT_EQ(verdict(PPD_MEDIA_CHAIN, c.sizeName), c.ppd) << c.sizeName;
}

// checkMediaSize goes by the PPD chain: DoublePostcard yields code 15 here, where the ticket chain
// would give the name JPOSTD. One record serves all three calls, so each call must also replace
// the type that the previous one left.
TEST(MediaChain, CheckMediaSizeFillsTheRecord) {
  JobSources none;
  cups_page_header2_t header{};
  JobSetting record{};
  checkMediaSize(&record, &header, none, "DoublePostcard");
  EXPECT_EQ(record.paperSizeType, 1);
  EXPECT_EQ(record.paperSizeCode, 15);
  checkMediaSize(&record, &header, none, "2L-5x7in.Photo");
  EXPECT_EQ(record.paperSizeType, 2);
  EXPECT_STREQ(record.paperSizeName, "2L");
  // The PPD chain has no row for Hagaki, so the result falls back to Letter, type 1 with code 0.
  // The type 2 of the preceding call must not survive.
  checkMediaSize(&record, &header, none, "Hagaki");
  EXPECT_EQ(record.paperSizeType, 1);
  EXPECT_EQ(record.paperSizeCode, 0);
}

// A first page header of `width` x `height` pixels with margins in points.
cups_page_header2_t header(unsigned width, unsigned height, unsigned dpi, unsigned left = 0,
                           unsigned bottom = 0) {
  // The braces zero every field that is not set below, so a test depends only on the values it
  // passes and on the fixed page.
  cups_page_header2_t h{};
  h.HWResolution[0] = h.HWResolution[1] = dpi;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.Margins[0] = left;
  h.Margins[1] = bottom;
  // The page is 612 x 792 points whatever the pixel size, and the imaging box stays 12 points
  // inside each edge (612 - 600 and 792 - 780). By default the box therefore does not count as
  // covering the whole page.
  h.PageSize[0] = 612;
  h.PageSize[1] = 792;
  h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = 12;
  h.ImagingBoundingBox[2] = 600;
  h.ImagingBoundingBox[3] = 780;
  return h;
}

// The paper-size fields for `options` with `ppd` (empty: none), and the log.
struct PaperSize {
  // The header is kept as a copy of its own because setPaperSize takes it by pointer and may
  // change it. The caller's header stays as it was.
  JobSetting record{};
  cups_page_header2_t header;
  std::string log;
};

PaperSize resolvePaperSize(const std::string& ppd, const char* options,
                           const cups_page_header2_t& h) {
  // The handle owns the PPD and the sources receive only its raw pointer. It is declared first and
  // lives until the function returns, after closeJobSources.
  const PpdHandle printerPpd = openPpd(ppd.empty() ? nullptr : ppd.c_str());
  PaperSize result;
  result.header = h;
  JobSources* sources = openJobSources(options, printerPpd.get());
  // The capture starts once the sources are open, so the log holds what setPaperSize writes and
  // nothing from opening the PPD or the options.
  FdCapture capture;
  setPaperSize(&result.record, &result.header, *sources);
  result.log = capture.finish();
  closeJobSources(sources);
  return result;
}

// Follows the whole order of precedence: a size named in the options, then the PPD default, then
// Letter. Page mode is checked along with it, because a FullBleed name and the header's box can
// each lead to EDGETOEDGE.
TEST(PaperSize, NamesFromOptionsAndPpd) {
  struct Case {
    const char* ppd;  // fixture name or null
    const char* options;
    bool wholePage;  // header box covers the whole page
    int type;
    const char* value;  // code number or name
    const char* pageMode;
  };
  // Env9.FullBleed shows the fallback in both forms. The ticket chain has no row for it, so with a
  // PPD the default gives code 2 and NORMAL; without one the size becomes Letter, code 0, yet the
  // mode is still EDGETOEDGE. In the A5 and A4 row, PageSize wins over media.
  const Case cases[] = {
      {nullptr, "PageSize=A4.FullBleed", false, 1, "2", "EDGETOEDGE"},
      {nullptr, "media=Letter", false, 1, "0", "NORMAL"},
      {nullptr, "PageSize=A5 media=A4", false, 1, "16", "NORMAL"},
      {nullptr, "media-type=Plain", false, 1, "0", "NORMAL"},             // "media..." names a size
      {"all-defaults.ppd", "media-type=Plain", false, 1, "2", "NORMAL"},  // unknown: PPD default
      {nullptr, "media=", true, 1, "0", "EDGETOEDGE"},                    // empty: no size name
      {nullptr, "", false, 1, "0", "NORMAL"},
      {"all-defaults.ppd", "", false, 1, "2", "NORMAL"},
      {"all-defaults.ppd", "", true, 1, "2", "EDGETOEDGE"},
      {"odd-defaults.ppd", "", false, 1, "0", "NORMAL"},  // Hagaki as PPD default: Letter
      {"odd-defaults.ppd", "PageSize=Hagaki", false, 2, "JPOST", "NORMAL"},
      {nullptr, "PageSize=B5ISO.FullBleed", false, 1, "11", "EDGETOEDGE"},
      {"all-defaults.ppd", "PageSize=Env9.FullBleed", false, 1, "2", "NORMAL"},
      {nullptr, "PageSize=Env9.FullBleed", false, 1, "0", "EDGETOEDGE"},
      {"all-defaults.ppd", "PageSize=Letter", true, 1, "0", "NORMAL"},  // box only without a name
      {nullptr, "PageSize=2L-5x7in.Photo", false, 2, "5 x 7 in", "NORMAL"},
      {nullptr, "PageSize=DoublePostcard", false, 2, "JPOSTD", "NORMAL"},
  };
  for (const Case& c : cases) {
    cups_page_header2_t h = header(4900, 6400, 600, 12, 12);
    // The box has to equal PageSize, 0 0 612 792, to count as the whole page. The default box from
    // header() would leave these rows at NORMAL.
    if (c.wholePage) {
      h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = 0;
      h.ImagingBoundingBox[2] = 612;
      h.ImagingBoundingBox[3] = 792;
    }
    PaperSize r = resolvePaperSize(c.ppd ? fixturePpd(c.ppd) : "", c.options, h);
    std::string where = std::string(c.ppd ? c.ppd : "no PPD") + " '" + c.options + "'";
    EXPECT_EQ(r.record.paperSizeType, c.type) << where;
    // The type decides which field carries the answer: type 1 uses the code, and type 2, the only
    // other one in this table, uses the name.
    if (c.type == 1)
      EXPECT_EQ(std::to_string(r.record.paperSizeCode), c.value) << where;
    else
      EXPECT_STREQ(r.record.paperSizeName, c.value) << where;
    EXPECT_STREQ(r.record.pageMode, c.pageMode) << where;
  }
}

// The option only selects the custom procedure; its 4x11in is not what comes out. The page size
// follows from the raster: 2400 x 6000 pixels at 600 dpi give 4.00 x 10.00 inches.
TEST(CustomSize, FromTheOptions) {
  struct Case {
    const char* ppd;
    unsigned width, height, dpi, left, bottom;
    float pageW, pageH;
    int pixW;
  };
  // Without a PPD the caps are 612 and 1008 points, 8.5 and 14 inches. In the second row 6000
  // pixels would be 10 inches and are capped to 8.5; 8.5 * 600 = 5100, and the next multiple of 16
  // is 5104. In the last row 2390 pixels go up to 2400, which is 4.00 inches, and 18 points on
  // both sides add 0.50. The height fits the same steps: 3008 / 600 + 0.50 = 5.51.
  const Case cases[] = {
      {nullptr, 2400, 6000, 600, 0, 0, 4.00f, 10.00f, 2400},
      {nullptr, 6000, 9000, 600, 0, 0, 8.50f, 14.00f, 5104},              // both capped
      {"all-defaults.ppd", 6000, 9600, 600, 0, 0, 10.00f, 16.00f, 6000},  // larger caps
      {nullptr, 2390, 3000, 600, 18, 18, 4.50f, 5.51f, 2400},
  };
  for (const Case& c : cases) {
    PaperSize r = resolvePaperSize(c.ppd ? fixturePpd(c.ppd) : "", "PageSize=Custom.4x11in",
                                   header(c.width, c.height, c.dpi, c.left, c.bottom));
    EXPECT_EQ(r.record.paperSizeType, 3) << c.width;
    EXPECT_FLOAT_EQ(r.record.paddedPageW, c.pageW) << c.width;
    EXPECT_FLOAT_EQ(r.record.paddedPageH, c.pageH) << c.width;
    EXPECT_EQ(r.record.paddedPixW, c.pixW) << c.width;
    EXPECT_EQ(r.record.paddedPixW % 16, 0) << c.width;
    EXPECT_EQ(r.record.customMarg, static_cast<int>(c.left)) << c.width;
    EXPECT_STREQ(r.record.pageMode, "NORMAL");
  }
}

TEST(CustomSize, DiagnosticLines) {
  PaperSize r = resolvePaperSize("", "PageSize=Custom.4x11in", header(2400, 6000, 600));
  // The comparison covers the whole log, so the order counts too: width before height, then the
  // summary. "Def" marks a limit taken from the built-in default because there is no PPD.
  EXPECT_EQ(r.log,
            "Def MaxMediaWidth = 612\n"
            "b4 4.00   ->   ( 4.00 vs 8.50 ) -> after 4.00\n"
            "Def MaxMediaHeight = 1008\n"
            "b4 10.00   ->   ( 10.00 vs 14.00 ) -> after 10.00\n"
            "sps:paddedPageW=4.000000 paddedPageH=10.000000 paddedPixW=2400 customMarg=0\n");
}

// The header is corrected in place while record.resolution keeps the 0 it was given. The sizes
// below rest on the corrected value: 2400 / 600 = 4 inches.
TEST(CustomSize, ZeroResolutionFromTheOptionsBecomes600InTheHeader) {
  cups_page_header2_t h = header(2400, 6600, 0);
  JobSetting record{};
  FdCapture capture;
  initializeJobSetting(&record, &h, "PageSize=Custom.4x11in", nullptr);
  // The text is not needed here; the capture is ended before the checks so that their output is
  // not caught in it.
  capture.finish();
  EXPECT_EQ(h.HWResolution[0], 600u);
  EXPECT_EQ(h.HWResolution[1], 600u);
  EXPECT_EQ(record.resolution, 0u);  // copied before the paper size was decided
  EXPECT_EQ(record.paperSizeType, 3);
  EXPECT_FLOAT_EQ(record.paddedPageW, 4.0f);
  EXPECT_EQ(record.paddedPixW, 2400);
  releaseJobSetting(&record);
}

TEST(CustomSize, FromThePpdDefault) {
  const PpdHandle ppd = openPpd(fixturePpd("all-defaults.ppd").c_str());
  JobSources* sources = openJobSources("", ppd.get());
  cups_page_header2_t h = header(6000, 9600, 600);
  JobSetting record{};
  FdCapture capture;
  // As with the options, the raster decides and not the name: 9600 / 600 gives 16 inches although
  // the name says 15. The width of 10 inches just reaches this PPD's cap of 720 points.
  checkMediaSize(&record, &h, *sources, "Custom.10x15in");
  std::string log = capture.finish();
  EXPECT_EQ(record.paperSizeType, 3);
  EXPECT_FLOAT_EQ(record.paddedPageW, 10.0f);
  EXPECT_FLOAT_EQ(record.paddedPageH, 16.0f);
  EXPECT_NE(log.find("MaxMediaWidth = 720\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cms:paddedPageW=10.000000 paddedPageH=16.000000 paddedPixW=6000"),
            std::string::npos)
      << log;

  // The PPD chain leaves a zero resolution alone, and still gives usable numbers.
  cups_page_header2_t zero = header(4000, 6000, 0);
  FdCapture again;
  checkMediaSize(&record, &zero, *sources, "Custom.10x15in");
  again.finish();
  // Without a resolution, pixels cannot be turned into inches, so both sides take the PPD's caps:
  // 720 / 72 = 10 and 1224 / 72 = 17. The pixel width stays at the raster's 4000, already a
  // multiple of 16.
  EXPECT_EQ(zero.HWResolution[0], 0u);
  EXPECT_FLOAT_EQ(record.paddedPageW, 10.0f);
  EXPECT_FLOAT_EQ(record.paddedPageH, 17.0f);
  EXPECT_EQ(record.paddedPixW, 4000);
  closeJobSources(sources);
}

TEST(CustomSize, PageWidthRoundsPadsAndCaps) {
  struct Case {
    uint32_t pixels, margin, maxPoints, dpi;
    float expected;
  };
  // Expected values fit these steps: pixels up to a multiple of 16, divided by dpi, margin added
  // on both sides, two decimals, then the cap. So 2401 becomes 2416, and 2416 / 600 = 4.03; a
  // margin of 36 points adds 72 / 72 = 1 inch to 4.00.
  const Case cases[] = {
      {2400, 0, 612, 600, 4.00f},   {6000, 0, 612, 600, 8.50f}, {2401, 0, 612, 600, 4.03f},
      {2400, 36, 1008, 600, 5.00f}, {3000, 0, 612, 300, 8.50f}, {1, 0, 612, 600, 0.03f},
      {2400, 0, 612, 0, 8.50f},     {0, 0, 612, 0, 8.50f},  // no resolution: the cap
  };
  for (const Case& c : cases) {
    FdCapture capture;
    float inches = decideCustomPageWidth(c.pixels, c.margin, c.maxPoints, c.dpi);
    capture.finish();
    EXPECT_FLOAT_EQ(inches, c.expected) << c.pixels << " px at " << c.dpi;
  }
}

TEST(CustomSize, PixelWidthIsAWholeNumberOfBlocks) {
  struct Case {
    uint32_t margin, dpi;
    float inches;
    uint32_t expected;
  };
  // The margins come off again before the width is rounded up to a multiple of 16: 8.5 inches less
  // 1 inch is 7.5, times 600 is 4500, and the next multiple is 4512. NAN gives 0, and infinity
  // stops at 0x7FFFFFF0, the largest multiple of 16 that a signed 32-bit number holds.
  const Case cases[] = {
      {0, 600, 4.0f, 2400},  {0, 600, 8.5f, 5104},
      {36, 600, 5.0f, 2400}, {36, 600, 8.5f, 4512},
      {0, 600, 0.03f, 32},   {400, 600, 8.5f, 0},  // margins beyond the page
      {0, 600, NAN, 0},      {0, 600, INFINITY, 0x7FFFFFF0u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decideCustomPixelWidth(c.margin, c.dpi, c.inches), c.expected)
        << c.inches << " in, margin " << c.margin;
}

// 400 points on both sides are 11.1 inches, more than the 8.5 inch cap, so nothing is left between
// the margins. The raster's own 2000 pixels are used instead of a width of 0.
TEST(CustomSize, MarginsWiderThanThePageKeepTheRasterWidth) {
  PaperSize r = resolvePaperSize("", "PageSize=Custom.8x11in", header(2000, 6600, 600, 400, 0));
  EXPECT_EQ(r.record.paperSizeType, 3);
  EXPECT_EQ(r.record.paddedPixW, 2000);
}

TEST(PpdAttribute, IntegerValueOrDefault) {
  const PpdHandle ppd = openPpd(fixturePpd("all-defaults.ppd").c_str());
  JobSources* sources = openJobSources("", ppd.get());
  FdCapture capture;
  // The three calls cover an attribute that is present, one that the PPD lacks, and no PPD at all.
  // The last two return the caller's default, and the log marks them with "Def".
  EXPECT_EQ(getIntAttrFromPPD(sources->ppd, "MaxMediaHeight", 1008), 1224);
  EXPECT_EQ(getIntAttrFromPPD(sources->ppd, "MinMediaWidth", 99), 99);
  EXPECT_EQ(getIntAttrFromPPD(nullptr, "MaxMediaWidth", 612), 612);
  EXPECT_EQ(capture.finish(),
            "MaxMediaHeight = 1224\nDef MinMediaWidth = 99\nDef MaxMediaWidth = 612\n");
  closeJobSources(sources);
}

}  // namespace
