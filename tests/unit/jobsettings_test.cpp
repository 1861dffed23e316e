// SPDX-License-Identifier: Apache-2.0
// Job settings resolved from the options text, the PPD and the first page header.
#include "settings/jobsettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "settings/jobsources.h"
#include "settings/printerppd.h"
#include "tests/support/capture.h"

namespace {

// Runs initializeJobSetting on combinations of options text, PPD and page header and checks the
// record and the log it leaves. Most tests go through runJob, which opens the PPD, copies the
// header into a Job, captures the output while the settings are resolved and hands back the Job
// that keeps everything alive. The tables list, for a setting, which source decides and what is
// stored when a source is missing or holds an unknown value. collatedFlag_Prototype is global and
// outlives a job, so the tests that check it set it first.
std::string fixturePpd(const char* name) {
  return std::string(QP_SOURCE_DIR) + "/tests/fixtures/ppd/" + name;
}

// A first page header as the converter writes it for a Letter page at 600 dpi.
cups_page_header2_t pageHeader(cups_cspace_t colorSpace = CUPS_CSPACE_RGB) {
  // Zeroed, so fields not named below, such as Duplex, MirrorPrint and NumCopies, start at 0 and a
  // test sets just what it needs.
  cups_page_header2_t header{};
  header.cupsColorSpace = colorSpace;
  header.HWResolution[0] = header.HWResolution[1] = 600;
  header.PageSize[0] = 612;
  header.PageSize[1] = 792;
  header.Margins[0] = header.Margins[1] = 12;
  // Points from the lower left: a box of 588 by 768 on a page of 612 by 792.
  header.ImagingBoundingBox[0] = header.ImagingBoundingBox[1] = 12;
  header.ImagingBoundingBox[2] = 600;
  header.ImagingBoundingBox[3] = 780;
  // The box in pixels: 588 / 72 * 600 = 4900 wide and 768 / 72 * 600 = 6400 high.
  header.cupsWidth = 4900;
  header.cupsHeight = 6400;
  snprintf(header.OutputType, sizeof header.OutputType, "NORMAL");
  snprintf(header.MediaType, sizeof header.MediaType, "Automatic");
  return header;
}

// One job's settings with the header they refer to, released on destruction.
struct Job {
  PpdHandle ppd;  // open while the settings point into it
  // The settings keep pointers into this copy, so it must stay in place and outlive the record's
  // use.
  cups_page_header2_t header;
  // Zeroed, so that the destructor has a defined record to release even if it was not filled.
  JobSetting record{};
  std::string log;
  // The destructor body runs before the members are destroyed, so the PPD and the header still
  // exist while the record is released.
  ~Job() { releaseJobSetting(&record); }
};

// Resolves the settings with `ppd` as the PPD (empty: no PPD) and `options`.
std::unique_ptr<Job> runJob(const std::string& ppd, const char* options,
                            const cups_page_header2_t& header = pageHeader()) {
  // On the heap, so returning the result moves a pointer and the header keeps the address that the
  // record refers to.
  auto job = std::make_unique<Job>();
  // A path that cannot be opened must end up like no PPD at all; the fallback test uses one.
  if (!ppd.empty()) job->ppd = openPpd(ppd.c_str());
  job->header = header;
  // Started after the PPD is opened, so the log holds what initializeJobSetting writes and nothing
  // from loading the file.
  FdCapture capture;
  initializeJobSetting(&job->record, &job->header, options, job->ppd.get());
  job->log = capture.finish();
  return job;
}

// Stores a raw number into a boolean header field, as a raster stream may.
void setHeaderNumber(cups_bool_t* field, unsigned value) {
  // A byte copy because cups_bool_t is an enum of 0 and 1, while a stream can carry numbers such
  // as 2 that an enumerator cannot name. The field must be as wide as unsigned.
  memcpy(field, &value, sizeof value);
}

std::string text(const char* value) {
  // A std::string must not be built from a null pointer, so a missing field gets visible text that
  // matches no expected value.
  return value != nullptr ? value : "(no value)";
}

// A setting of the options-and-PPD rule, with what each source gives.
struct RuleCase {
  const char* keyword;
  // Reads one field of the record as text, so that the number threshold fits the same table as the
  // string settings.
  std::string (*field)(const JobSetting&);
  const char* optionText;  // the value given in the options
  const char* fromOption;  // stored value for optionText
  const char* fromPpd;     // stored value for all-defaults.ppd's default
  // Differs from the fallback for several settings: a PPD default that is not recognised turns
  // TonerSave to OFF and threshold to 0, while an absent one leaves INVALIDOPTION and 128.
  const char* fromOddPpd;  // stored value for odd-defaults.ppd's unlisted default
  const char* fallback;    // stored value when neither source knows the keyword
};

// The option, the PPD default and the fallback are chosen to differ where they can, so a value
// read from the wrong source shows. For threshold just the leading digits count, so 77dots gives
// 77.
const RuleCase RULE_CASES[] = {
    {"DupDryTime", [](const JobSetting& r) { return text(r.duplexDryTime); }, "7", "7", "15",
     "INVALIDOPTION", "INVALIDOPTION"},
    {"TonerSave", [](const JobSetting& r) { return text(r.tonersave); }, "false", "OFF", "ON",
     "OFF", "INVALIDOPTION"},
    {"Sharpen", [](const JobSetting& r) { return text(r.sharpen); }, "off", "OFF", "ON",
     "INVALIDOPTION", "INVALIDOPTION"},
    {"ColorPreferences", [](const JobSetting& r) { return text(r.colorPreference); }, "Natural",
     "IMAGE", "GRAPHIC", "OBJECT", "IMAGE"},
    {"InkToUse", [](const JobSetting& r) { return text(r.inkToUse); }, "ColorOnly", "COMPOSITEONLY",
     "BLACKONLY", "AUTOMATIC", "INVALIDOPTION"},
    // Without a known value every page still names a colour space: the (colour) raster's own.
    {"ColorOutput", [](const JobSetting& r) { return text(r.colorOutput); }, "GrayScale",
     "GrayScale", "Black", "Color", "Color"},
    {"improve", [](const JobSetting& r) { return text(r.improvementSettings); }, "wrinkleFix",
     "CREASE", "TONERFIX", "INVALIDOPTION", "INVALIDOPTION"},
    {"reduceGhost", [](const JobSetting& r) { return text(r.ghosting); }, "Off", "OFF", "ON", "OFF",
     "INVALIDOPTION"},
    {"printDensity", [](const JobSetting& r) { return text(r.printDensity); }, "Off", "OFF", "ON",
     "OFF", "INVALIDOPTION"},
    {"threshold", [](const JobSetting& r) { return std::to_string(r.threshold); }, "77dots", "77",
     "200", "0", "128"},
};

TEST(JobSettingRule, OptionWinsOverThePpdDefault) {
  for (const RuleCase& c : RULE_CASES) {
    // One option at a time, while the same PPD offers a default for the keyword that has to lose.
    std::string options = std::string(c.keyword) + "=" + c.optionText;
    auto job = runJob(fixturePpd("all-defaults.ppd"), options.c_str());
    EXPECT_EQ(c.field(job->record), c.fromOption) << c.keyword;
  }
}

TEST(JobSettingRule, PpdDefaultAppliesWithoutOption) {
  // One job serves all rows, since with empty options each setting is resolved from the PPD alone.
  auto job = runJob(fixturePpd("all-defaults.ppd"), "");
  for (const RuleCase& c : RULE_CASES) EXPECT_EQ(c.field(job->record), c.fromPpd) << c.keyword;
}

TEST(JobSettingRule, UnlistedPpdDefaultTakesTheOtherResult) {
  auto job = runJob(fixturePpd("odd-defaults.ppd"), "");
  for (const RuleCase& c : RULE_CASES) EXPECT_EQ(c.field(job->record), c.fromOddPpd) << c.keyword;
}

TEST(JobSettingRule, FallbackWhenNeitherSourceKnowsTheSetting) {
  // No PPD, a PPD without these keywords and a path that does not exist must all give the same
  // fallback.
  for (const std::string& ppd :
       {std::string(), fixturePpd("no-options.ppd"), std::string("/nonexistent/printer.ppd")}) {
    auto job = runJob(ppd, "");
    for (const RuleCase& c : RULE_CASES)
      EXPECT_EQ(c.field(job->record), c.fallback) << c.keyword << " with PPD '" << ppd << "'";
  }
}

// Option values and the stored value they give, on a colour or a grey raster.
struct MappingCase {
  const char* options;
  cups_cspace_t colorSpace;
  // Picks the field to compare; the lambdas capture nothing and so convert to plain function
  // pointers.
  std::string (*field)(const JobSetting&);
  const char* expected;
};

TEST(JobSettingRule, ValueTextsMapAsListed) {
  auto tonersave = [](const JobSetting& r) { return text(r.tonersave); };
  auto sharpen = [](const JobSetting& r) { return text(r.sharpen); };
  auto preference = [](const JobSetting& r) { return text(r.colorPreference); };
  auto ink = [](const JobSetting& r) { return text(r.inkToUse); };
  auto improve = [](const JobSetting& r) { return text(r.improvementSettings); };
  auto ghost = [](const JobSetting& r) { return text(r.ghosting); };
  auto density = [](const JobSetting& r) { return text(r.printDensity); };
  auto output = [](const JobSetting& r) { return text(r.colorOutput); };
  const cups_cspace_t rgb = CUPS_CSPACE_RGB, grey = CUPS_CSPACE_W;
  // These rows run without a PPD, so the option text is mapped as written and no choice list can
  // reject or respell it. An unknown text has a result of its own: TonerSave and reduceGhost fall
  // to OFF, Sharpen and improve to INVALIDOPTION, and ColorOutput to Color or Mono, depending on
  // the raster.
  const MappingCase cases[] = {
      {"TonerSave=On", rgb, tonersave, "ON"},
      {"TonerSave=true", rgb, tonersave, "ON"},
      {"TonerSave=Off", rgb, tonersave, "OFF"},
      {"TonerSave=ON", rgb, tonersave, "OFF"},  // case counts here
      {"Sharpen=on", rgb, sharpen, "ON"},       // and is ignored here
      {"Sharpen=OFF", rgb, sharpen, "OFF"},
      {"Sharpen=Soft", rgb, sharpen, "INVALIDOPTION"},
      {"ColorPreferences=Vivid", rgb, preference, "GRAPHIC"},
      {"ColorPreferences=Vivid", grey, preference, "IMAGE"},
      {"ColorPreferences=vivid", rgb, preference, "OBJECT"},
      {"ColorPreferences=Automatic", rgb, preference, "OBJECT"},
      {"InkToUse=ColorBlack", rgb, ink, "COMPOSITEBLACK"},
      {"InkToUse=BlackColor", rgb, ink, "COMPOSITEBLACK"},
      {"InkToUse=BlackOnly", rgb, ink, "BLACKONLY"},
      {"InkToUse=Automatic", rgb, ink, "AUTOMATIC"},
      {"improve=none", rgb, improve, "OFF"},
      {"improve=reduceCurl", rgb, improve, "PAPERCURL"},
      {"improve=tonerFix", rgb, improve, "TONERFIX"},
      {"improve=wrinklefix", rgb, improve, "INVALIDOPTION"},
      {"reduceGhost=On", rgb, ghost, "ON"},
      {"reduceGhost=on", rgb, ghost, "OFF"},
      {"printDensity=On", rgb, density, "ON"},
      {"printDensity=Yes", rgb, density, "OFF"},
      {"ColorOutput=Mono", rgb, output, "Mono"},
      {"ColorOutput=Color", rgb, output, "Color"},
      {"ColorOutput=Color", grey, output, "Mono"},  // a grey raster cannot go out as colour
      {"ColorOutput=GrayScale", grey, output, "GrayScale"},
      {"ColorOutput=mono", rgb, output, "Color"},
      {"ColorOutput=mono", grey, output, "Mono"},
  };
  for (const MappingCase& c : cases) {
    // The colour space matters for two settings: Vivid becomes IMAGE on a grey raster, and Color
    // becomes Mono.
    auto job = runJob("", c.options, pageHeader(c.colorSpace));
    EXPECT_EQ(c.field(job->record), c.expected) << c.options;
  }
}

TEST(JobSettingRule, ColorOutputHoldsTheValueConstantsThemselves) {
  const std::pair<const char*, const char*> cases[] = {{"ColorOutput=Mono", VALUE_MONO},
                                                       {"ColorOutput=Color", VALUE_COLOR},
                                                       {"ColorOutput=GrayScale", VALUE_GRAYSCALE},
                                                       {"ColorOutput=Black", VALUE_BLACK}};
  for (const auto& [options, constant] : cases) {
    auto job = runJob("", options);
    // Compares addresses, not characters, as both sides are const char pointers. An equal text
    // stored elsewhere would fail.
    EXPECT_EQ(job->record.colorOutput, constant) << options;
  }
  auto fromPpd = runJob(fixturePpd("all-defaults.ppd"), "");
  EXPECT_EQ(fromPpd->record.colorOutput, VALUE_BLACK);
}

// The PPD lists what the printer takes; anything else in the options falls back to its default.
TEST(JobSettingRule, OptionValueThePpdDoesNotListCountsAsNotGiven) {
  const std::pair<const char*, std::string (*)(const JobSetting&)> cases[] = {
      {"ColorOutput=colour", [](const JobSetting& r) { return text(r.colorOutput); }},
      {"InkToUse=Sparkle", [](const JobSetting& r) { return text(r.inkToUse); }},
      {"DupDryTime=99999", [](const JobSetting& r) { return text(r.duplexDryTime); }},
  };
  // The reference is a job without options, so the test does not depend on what the PPD's defaults
  // are.
  auto defaults = runJob(fixturePpd("all-defaults.ppd"), "");
  for (const auto& [options, field] : cases) {
    auto job = runJob(fixturePpd("all-defaults.ppd"), options);
    // Compared as std::string, because the dry time texts of two jobs may lie at different
    // addresses.
    EXPECT_EQ(field(job->record), field(defaults->record)) << options;
    // The warning quotes the option as given, for example WARNING: ColorOutput=colour is not a
    // choice.
    EXPECT_NE(job->log.find("WARNING: " + std::string(options) + " is not a choice"),
              std::string::npos)
        << job->log;
  }
  // Choices are matched as the PPD reader matches them, ignoring case, and mapped as the PPD
  // spells them.
  auto color = runJob(fixturePpd("all-defaults.ppd"), "ColorOutput=color");
  EXPECT_EQ(color->record.colorOutput, VALUE_COLOR);
  // Without a PPD the same text gives OFF, see ValueTextsMapAsListed. Here it is matched to a
  // listed choice first, and that spelling maps to ON.
  auto toner = runJob(fixturePpd("all-defaults.ppd"), "TonerSave=ON");
  EXPECT_STREQ(toner->record.tonersave, "ON");
}

TEST(JobSettingRule, DryTimeTextStaysValidUntilRelease) {
  auto job = runJob(fixturePpd("all-defaults.ppd"), "DupDryTime=42 TonerSave=On");
  // Read before the release, because the text is guaranteed only until then.
  EXPECT_STREQ(job->record.duplexDryTime, "42");
  ASSERT_NE(job->record.sources, nullptr);
  // Clears sources, which is what lets a later call see that there is nothing left to free. The
  // Job destructor releases once more after the call below.
  releaseJobSetting(&job->record);
  EXPECT_EQ(job->record.sources, nullptr);
  releaseJobSetting(&job->record);  // a second release is harmless
}

TEST(JobSettingHeader, DuplexAndBindingFollowTheHeader) {
  struct Case {
    unsigned duplex, tumble;
    const char* expectDuplex;
    const char* expectBinding;
  };
  // Only the number 1 means duplex: 2 gives OFF. Tumble chooses the short edge when duplex is on
  // and is ignored otherwise, so 0/1 still reports LONGEDGE.
  const Case cases[] = {{1, 0, "ON", "LONGEDGE"},
                        {1, 1, "ON", "SHORTEDGE"},
                        {0, 1, "OFF", "LONGEDGE"},
                        {2, 1, "OFF", "LONGEDGE"}};
  for (const Case& c : cases) {
    cups_page_header2_t header = pageHeader();
    setHeaderNumber(&header.Duplex, c.duplex);
    setHeaderNumber(&header.Tumble, c.tumble);
    auto job = runJob("", "", header);
    EXPECT_STREQ(job->record.duplex, c.expectDuplex) << c.duplex << "/" << c.tumble;
    EXPECT_STREQ(job->record.binding, c.expectBinding) << c.duplex << "/" << c.tumble;
  }
}

TEST(JobSettingHeader, ColorModelFromTheColorSpace) {
  // Both grey spaces, W and SW, give BLACK with isColor 0, while an RGB raster is recorded as
  // CMYK, the model of the output and not of the input.
  const std::tuple<cups_cspace_t, const char*, int> cases[] = {
      {CUPS_CSPACE_W, "BLACK", 0}, {CUPS_CSPACE_RGB, "CMYK", 1}, {CUPS_CSPACE_SW, "BLACK", 0}};
  for (const auto& [space, model, isColor] : cases) {
    auto job = runJob("", "", pageHeader(space));
    EXPECT_STREQ(job->record.colorModel, model) << space;
    EXPECT_EQ(job->record.isColor, isColor) << space;
  }
}

TEST(JobSettingHeader, ResolutionSourceCopiesAndViews) {
  cups_page_header2_t header = pageHeader();
  // The two directions differ on purpose: the record has one resolution, and 1200 shows that it
  // comes from the first.
  header.HWResolution[0] = 1200;
  header.HWResolution[1] = 600;
  header.MediaPosition = 5;
  header.NumCopies = 7;
  snprintf(header.OutputType, sizeof header.OutputType, "DRAFT");
  snprintf(header.MediaType, sizeof header.MediaType, "Heavy");
  auto job = runJob("", "", header);
  EXPECT_EQ(job->record.resolution, 1200u);
  EXPECT_EQ(job->record.mediaSource, 5u);
  // NumCopies is 7 in the header, yet the record holds 1; the header's count is not taken over.
  EXPECT_EQ(job->record.copies, 1);
  EXPECT_STREQ(job->record.printQuality, "DRAFT");
  EXPECT_STREQ(job->record.mediaType, "Heavy");
  // A later page read into the same header shows through the views.
  snprintf(job->header.MediaType, sizeof job->header.MediaType, "Labels");
  snprintf(job->header.OutputType, sizeof job->header.OutputType, "HIGH");
  EXPECT_STREQ(job->record.mediaType, "Labels");
  EXPECT_STREQ(job->record.printQuality, "HIGH");
}

TEST(JobSettingOptions, CollationAndItsJobWideFlag) {
  // Only lower-case false and the noCollate form switch collation off. False with a capital counts
  // as on, and so does the bare keyword.
  const std::tuple<const char*, const char*, int> cases[] = {{"", "OFF", 0},
                                                             {"Collate=false", "OFF", 0},
                                                             {"noCollate", "OFF", 0},
                                                             {"Collate=False", "ON", 1},
                                                             {"Collate=true", "ON", 1},
                                                             {"Collate", "ON", 1}};
  for (const auto& [options, expected, flag] : cases) {
    // Reset for each row, because one job with collation would leave 1 behind and hide a wrong
    // result in the next.
    collatedFlag_Prototype = 0;
    auto job = runJob(fixturePpd("all-defaults.ppd"), options);
    EXPECT_STREQ(job->record.collation, expected) << options;
    EXPECT_EQ(collatedFlag_Prototype, flag) << options;
  }
  // The flag is set, never cleared.
  collatedFlag_Prototype = 1;
  auto job = runJob("", "Collate=false");
  EXPECT_EQ(collatedFlag_Prototype, 1);
  // Put back to 0, so that later tests in the same process do not start with the flag set.
  collatedFlag_Prototype = 0;
}

TEST(JobSettingOptions, OrientationFromIppNumbers) {
  // IPP numbers landscape 4, reverse landscape 5 and reverse portrait 6, so the last two are
  // stored as 3 and 2, out of IPP order. Portrait, unknown numbers and words give 0.
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"orientation-requested=3", 0},
      {"orientation-requested=4", 1},
      {"orientation-requested=5", 3},
      {"orientation-requested=6", 2},
      {"orientation-requested=7", 0},
      {"orientation-requested=landscape", 0},
  };
  for (const auto& [options, expected] : cases) {
    auto job = runJob("", options);
    EXPECT_EQ(job->record.orientation, expected) << options;
  }
}

TEST(JobSettingOptions, OutputOrderAndWhereItCameFrom) {
  struct Case {
    std::string ppd;
    const char* options;
    int reverse;
    const char* line;
  };
  // The rows go down the order of sources: ticket, PPD default, last resort. The word optionNull
  // appears when there is no PPD default to look at; odd-defaults.ppd has one that is not
  // recognised, so its line comes without it.
  const Case cases[] = {
      {fixturePpd("all-defaults.ppd"), "OutputOrder=Normal", 0,
       "Found OutputOrder(Normal) from ticket.\n"},
      {"", "OutputOrder=Reverse", 1, "Found OutputOrder(Reverse) from ticket.\n"},
      {fixturePpd("all-defaults.ppd"), "", 1, "PPD OutputOrder(Reverse).\n"},
      {fixturePpd("odd-defaults.ppd"), "", 0, "Last resort OutputOrder(Normal).\n"},
      {fixturePpd("no-options.ppd"), "", 0, "optionNull Last resort OutputOrder(Normal).\n"},
      {"", "", 0, "optionNull Last resort OutputOrder(Normal).\n"},
  };
  for (const Case& c : cases) {
    auto job = runJob(c.ppd, c.options);
    EXPECT_EQ(job->record.reverseOrder, c.reverse) << c.ppd << " " << c.options;
    // The text is searched as one piece, so the source line must follow the heading directly.
    EXPECT_NE(job->log.find(std::string("Setting output order.\n") + c.line), std::string::npos)
        << job->log;
  }
}

TEST(JobSettingOptions, MirrorOnlyWhenThePrinterOffersIt) {
  struct Case {
    const char* ppd;
    const char* options;
    unsigned mirrorPrint;
    uint32_t expected;
  };
  // Differs from the results 1 and 2, so a mirror field that was only filled from cupsRowStep can
  // be told apart from one set by the option.
  const unsigned rowStep = 7;
  // With an offered option, True and on give 2 and Off and false give 1. When the header already
  // asks for MirrorPrint, True gives 1 instead. An unknown word, no option or a PPD without the
  // keyword leaves the row step.
  const Case cases[] = {
      {"all-defaults.ppd", "VelMirror=True", 0, 2},
      {"all-defaults.ppd", "VelMirror=on", 0, 2},
      {"all-defaults.ppd", "VelMirror=True", 1, 1},
      {"all-defaults.ppd", "VelMirror=Off", 0, 1},
      {"all-defaults.ppd", "VelMirror=false", 1, 1},
      {"all-defaults.ppd", "VelMirror=yes", 0, rowStep},
      {"all-defaults.ppd", "", 0, rowStep},  // the PPD default True is not consulted
      {"no-options.ppd", "VelMirror=True", 0, rowStep},
      {nullptr, "VelMirror=True", 0, rowStep},
  };
  for (const Case& c : cases) {
    cups_page_header2_t header = pageHeader();
    header.cupsRowStep = rowStep;
    setHeaderNumber(&header.MirrorPrint, c.mirrorPrint);
    auto job = runJob(c.ppd != nullptr ? fixturePpd(c.ppd) : "", c.options, header);
    EXPECT_EQ(job->record.mirror, c.expected)
        << (c.ppd ? c.ppd : "no PPD") << " " << c.options << " MirrorPrint " << c.mirrorPrint;
  }
}

TEST(JobSettingOptions, NoPpdAndNoOptions) {
  cups_page_header2_t header = pageHeader();
  header.cupsRowStep = 3;
  collatedFlag_Prototype = 0;
  auto job = runJob("", "", header);
  const JobSetting& r = job->record;
  // These settings have no default of their own and share the INVALIDOPTION mark. The text is
  // compared, not the address.
  for (const char* field : {r.duplexDryTime, r.tonersave, r.sharpen, r.inkToUse,
                            r.improvementSettings, r.ghosting, r.printDensity})
    EXPECT_STREQ(field, INVALIDOPTION);
  EXPECT_EQ(r.colorOutput, VALUE_COLOR);  // the colour raster's own
  EXPECT_STREQ(r.colorPreference, "IMAGE");
  EXPECT_STREQ(r.collation, "OFF");
  EXPECT_EQ(collatedFlag_Prototype, 0);
  EXPECT_EQ(r.reverseOrder, 0);
  EXPECT_EQ(r.orientation, 0);
  // The cupsRowStep set above, as without a PPD nothing replaces it.
  EXPECT_EQ(r.mirror, 3u);
  EXPECT_EQ(r.threshold, DEFAULT_THRESHOLD);
  EXPECT_EQ(r.paperSizeType, 1);
  EXPECT_EQ(r.paperSizeCode, 0);
  // The header's box leaves a margin of 12 points, so the page does not count as edge to edge.
  EXPECT_STREQ(r.pageMode, "NORMAL");
}

TEST(JobSettingOptions, AllZeroHeaderStillGivesARecord) {
  cups_page_header2_t header{};
  auto job = runJob(fixturePpd("all-defaults.ppd"), "", header);
  // Zero is CUPS_CSPACE_W, so an empty header reads as a grey raster.
  EXPECT_STREQ(job->record.colorModel, "BLACK");
  EXPECT_EQ(job->record.resolution, 0u);
  EXPECT_STREQ(job->record.pageMode, "EDGETOEDGE");  // the empty box covers the empty page
  EXPECT_EQ(job->record.paperSizeCode, 2);           // A4, the PPD default
}

// Diagnostic lines a setter writes, and the options that make it write them.
struct LogCase {
  std::string ppd;
  const char* options;
  const char* expected;  // appears in the log as one piece
};

TEST(JobSettingDiagnostics, LinesAsTheSpoolerLogsThem) {
  const std::string defaults = fixturePpd("all-defaults.ppd");
  const std::string odd = fixturePpd("odd-defaults.ppd");
  // Many texts span several lines, so they check the order and that nothing comes between. In the
  // row for odd-defaults.ppd, Strong is unknown and the closing line follows it directly, without
  // an assignment line. When the option is missing the setter logs its value as (null) before it
  // turns to the PPD.
  const LogCase cases[] = {
      {"", "Sharpen=on", "sharpenValue=on => jobsetting->sharpen=ON\n"},
      {odd, "", "sharpenValue=Medium => jobsetting->sharpen=INVALIDOPTION\n"},
      {"", "TonerSave=true", "jobsetting->tonersave: ON"},
      {"", "ColorOutput=Black", "jobsetting->colorOutput = VALUE_BLACK IN FILTER\n"},
      {defaults, "ColorOutput=Mono", "jobsetting->colorOutput = VALUE_MONO IN FILTER\n"},
      {"", "ColorOutput=GrayScale", "jobsetting->colorOutput = VALUE_GRAYSCALE IN FILTER\n"},
      {"", "ColorOutput=Color", "jobsetting->colorOutput = VALUE_COLOR IN FILTER\n"},
      {"", "threshold=42",
       "Found Threshold = (42) from ticket IN FILTER\nReturning successfully from setThreshold\n"},
      {defaults, "",
       "Threshold NOT found in ticket IN FILTER\nThreshold set to 200 from PPD.THIS IS IN "
       "FILTER\nReturning successfully from setThreshold\n"},
      {"", "", "Threshold NOT found in ticket IN FILTER\nThreshold not found in PPD as well\n"},
      {"", "improve=reduceCurl",
       "Entered setImprovementSettings\nimprovementSettingsValue in setImprovementSettings is "
       "reduceCurl\njobsetting->improvementSettings = VALUE_AT_IMPROVE_PAPERCURL in filter \n"
       "Before leaving the function setImprovementSettings PAPERCURL\n"},
      {defaults, "",
       "Entered setImprovementSettings\nimprovementSettingsValue in setImprovementSettings is "
       "(null)\nimprovementSettingsValue is set to PPD default value in setImprovementSettings = "
       "tonerFix\njobsetting->improvementSettings = VALUE_AT_IMPROVE_TONERFIX in filter \n"
       "Before leaving the function setImprovementSettings TONERFIX\n"},
      {"", "improve=none",
       "jobsetting->improvementSettings = VALUE_OFF IN FILTER\nBefore leaving the function "
       "setImprovementSettings OFF\n"},
      {odd, "", "= Strong\nBefore leaving the function setImprovementSettings INVALIDOPTION\n"},
  };
  for (const LogCase& c : cases) {
    auto job = runJob(c.ppd, c.options);
    EXPECT_NE(job->log.find(c.expected), std::string::npos)
        << "options '" << c.options << "' log:\n"
        << job->log;
  }
}

TEST(JobSettingDiagnostics, NothingReportedForUnknownSettings) {
  auto job = runJob("", "");
  // These lines report a value that was found, so without options and PPD none may appear. The two
  // entry lines of setImprovementSettings are written regardless, which the last check confirms.
  for (const char* absent : {"sharpenValue", "jobsetting->tonersave", "jobsetting->colorOutput",
                             "Before leaving", "Returning successfully", "PPD default value"})
    EXPECT_EQ(job->log.find(absent), std::string::npos) << absent;
  EXPECT_NE(job->log.find("Entered setImprovementSettings\nimprovementSettingsValue in "
                          "setImprovementSettings is (null)\n"),
            std::string::npos);
}

TEST(JobSettingTime, DayNumberWithDayFraction) {
  struct Case {
    time_t when;
    float expected;
  };
  // The result is days since 1899-12-30 in UTC: 1704110400 / 86400 = 19723.5, plus 25569 gives
  // 45292.5. Dates before 1900-03-01 get one day less, so 59 becomes 58 and the number 60 is left
  // out. At this size a float steps by 1/256 day, so ten minutes, 0.00694 of a day, round to 2/256
  // = 0.0078125.
  const Case cases[] = {
      {1704110400, 45292.5f},              // 2024-01-01 12:00:00 UTC
      {1704067200, 45292.0f},              // 2024-01-01 00:00:00
      {1704067200 + 600, 45292.0078125f},  // 10 minutes, rounded to the 1/256 day the float holds
      {1718431200, 45458.25f},             // 2024-06-15 06:00:00
      {-2203891200, 61.0f},                // 1900-03-01, counted from 1899-12-30 without correction
      {-2204064000, 58.0f},                // 1900-02-27, day 59 before the leap-day correction
      {-2208988800, 1.0f},                 // 1900-01-01
  };
  for (const Case& c : cases) {
    // setFDateTime needs nothing but the record and a time, so no job is run here.
    JobSetting record{};
    setFDateTime(&record, c.when);
    EXPECT_EQ(record.fDateTime, c.expected) << c.when;
  }
}

TEST(JobSettingTime, InitializeStampsTheCurrentTime) {
  // Taken before the job, so the stamp cannot be earlier.
  time_t before = time(nullptr);
  auto job = runJob("", "");
  JobSetting expected{};
  // The lower bound goes through the same conversion and rounding as the stamp, so the float's
  // coarse steps cannot push it above. The upper bound leaves a whole day for a slow run.
  setFDateTime(&expected, before);
  EXPECT_GE(job->record.fDateTime, expected.fDateTime);
  EXPECT_LT(job->record.fDateTime, expected.fDateTime + 1.0f);
}

}  // namespace
