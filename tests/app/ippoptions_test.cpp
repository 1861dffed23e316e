// SPDX-License-Identifier: Apache-2.0
// What the application's printers announce and how a job's IPP attributes become the filter's
// options, read from the project's PPDs.
#include "app/ippoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/driver.h"

namespace {

// The models are read from the project's PPDs.
[[maybe_unused]] const int ppdDirectory = setenv("QUILLPRESS_PPD_DIR", QP_SOURCE_DIR "/ppd", 1);

const ModelCapabilities& model(const char* driver) {
  const ModelCapabilities* caps = capabilitiesOf(driver);
  // A reference cannot stand for a missing model, so an unknown driver name ends the whole test
  // program instead of failing one test.
  if (!caps) abort();
  return *caps;
}

// Lengths are in hundredths of a millimetre, as PAPPL counts them: 210 mm is 21000. The one margin
// is used for all four sides; 423 is 12 points (12 / 72 * 2540 = 423.3, cut to a whole number),
// and 0 asks for borderless.
pappl_media_col_t media(const char* name, int width, int length, int margin) {
  pappl_media_col_t m{};
  snprintf(m.size_name, sizeof m.size_name, "%s", name);
  m.size_width = width;
  m.size_length = length;
  m.left_margin = m.right_margin = m.top_margin = m.bottom_margin = margin;
  snprintf(m.source, sizeof m.source, "auto");
  snprintf(m.type, sizeof m.type, "auto");
  return m;
}

// PAPPL's options for a plain job: Letter, colour, 600 dpi, one-sided, normal quality.
pappl_pr_options_t plainJob() {
  // Fields not set below stay zero, so a plain job has no vendor options and a print darkness of
  // 0.
  pappl_pr_options_t o{};
  o.media = media("na_letter_8.5x11in", 21590, 27940, 423);
  o.print_color_mode = PAPPL_COLOR_MODE_COLOR;
  o.printer_resolution[0] = o.printer_resolution[1] = 600;
  o.sides = PAPPL_SIDES_ONE_SIDED;
  o.print_quality = IPP_QUALITY_NORMAL;
  o.copies = 1;
  return o;
}

bool has(const std::string& options, const std::string& entry) {
  // The spaces around both strings make only whole entries match, the first and last included.
  // PageSize=A4 is thus not found in PageSize=A4.FullBleed, nor Duplex=Duplex in
  // Duplex=DuplexTumble.
  return (" " + options + " ").find(" " + entry + " ") != std::string::npos;
}

struct SizeCase {
  const char* name;
  pappl_media_col_t media;
  const char* pageSize;
};

TEST(PageSizeChoice, PpdSizeItsBorderlessVariantOrACustomSize) {
  // Zero margins choose the FullBleed variant where the PPD has one; Executive has none and falls
  // back to its plain size. With an empty name the dimensions decide. A size the PPD lacks is
  // written in points: 12700 / 2540 * 72 = 360 and 22860 / 2540 * 72 = 648.
  const SizeCase cases[] = {
      {"A4", media("iso_a4_210x297mm", 21000, 29700, 423), "A4"},
      {"A4 borderless", media("iso_a4_210x297mm", 21000, 29700, 0), "A4.FullBleed"},
      {"Letter borderless", media("na_letter_8.5x11in", 21590, 27940, 0), "Letter.FullBleed"},
      {"no borderless Executive", media("na_executive_7.25x10.5in", 18415, 26670, 0), "Executive"},
      {"found by its size", media("", 21000, 29700, 423), "A4"},
      {"custom", media("custom_5x9in_127x228.6mm", 12700, 22860, 423), "Custom.360x648"},
  };
  for (const SizeCase& c : cases)
    EXPECT_EQ(pageSizeChoice(model("kavro-contone-color"), c.media), c.pageSize) << c.name;
}

TEST(FilterOptions, JobAttributesBecomeTheirPpdChoices) {
  pappl_pr_options_t job = plainJob();
  job.media = media("iso_a4_210x297mm", 21000, 29700, 423);
  snprintf(job.media.source, sizeof job.media.source, "tray-2");
  snprintf(job.media.type, sizeof job.media.type, "stationery-heavyweight");
  job.print_color_mode = PAPPL_COLOR_MODE_MONOCHROME;
  // Only the first of the two values changes and the second stays at 600, so the expected
  // Resolution=1200dpi comes from the first.
  job.printer_resolution[0] = 1200;
  job.sides = PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
  job.print_quality = IPP_QUALITY_HIGH;
  job.print_darkness = 60;
  // cups_option_t holds pointers to non-const char, hence the casts. The strings are literals and
  // the array is on the stack, so these options must never be given to cupsFreeOptions.
  cups_option_t vendor[] = {{const_cast<char*>("toner-save"), const_cast<char*>("on")},
                            {const_cast<char*>("two-sided-dry-time"), const_cast<char*>("15")}};
  job.num_vendor = 2;
  job.vendor = vendor;
  ipp_t* defaults = ippNew();
  // The two defaults test precedence. toner-save is off here but on in the job, and the job wins
  // with TonerSave=On. mirror-image is set only here, so the printer's default reaches the filter
  // as VelMirror=True.
  ippAddString(defaults, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "toner-save-default", nullptr, "off");
  ippAddString(defaults, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "mirror-image-default", nullptr, "on");
  const std::string options = filterOptions(model("kavro-contone-color"), job, defaults, false);
  // The options are a string of their own by now, so the defaults can go before the checks.
  ippDelete(defaults);
  for (const char* entry :
       {"PageSize=A4", "ColorModel=Gray", "Resolution=1200dpi", "Duplex=DuplexTumble",
        "cupsPrintQuality=High", "InputSlot=Tray2", "MediaType=Heavy", "TonerSave=On",
        "DupDryTime=15", "VelMirror=True", "printDensity=On"})
    EXPECT_TRUE(has(options, entry)) << entry << " in " << options;
  // The last argument of filterOptions was false, so no collation may be asked for.
  EXPECT_FALSE(has(options, "Collate=True")) << options;
}

TEST(FilterOptions, OnlyChoicesTheModelHasAndCollationOfCopies) {
  pappl_pr_options_t job = plainJob();
  job.copies = 2;
  cups_option_t vendor[] = {{const_cast<char*>("ink-set"), const_cast<char*>("black-only")}};
  job.num_vendor = 1;
  job.vendor = vendor;
  ipp_t* none = ippNew();
  // One job serves both models. It asks for colour and for black-only ink, which the mono model
  // must drop without a trace, while the colour model turns the ink into InkToUse=BlackOnly. The
  // calls also differ in the last argument: with two copies, true gives Collate=True and false
  // leaves it out.
  const std::string mono = filterOptions(model("kavro-contone-mono"), job, none, true);
  const std::string color = filterOptions(model("kavro-contone-color"), job, none, false);
  ippDelete(none);
  EXPECT_FALSE(has(mono, "ColorModel=RGB")) << "the mono PPD has no RGB: " << mono;
  EXPECT_FALSE(has(mono, "InkToUse=BlackOnly")) << mono;
  EXPECT_TRUE(has(mono, "Collate=True")) << mono;
  EXPECT_TRUE(has(color, "InkToUse=BlackOnly")) << color;
  EXPECT_FALSE(has(color, "Collate=True")) << "uncollated copies are the filter's" << color;
}

TEST(FilterOptions, ContentOptimizeChoosesTheColourPreferenceUnlessTheJobNamesOne) {
  // The order of precedence is the job's own preference, then the content type, then the printer's
  // default. Photo content gives Natural although the default is vivid, but with vivid named by
  // the job it gives Vivid. Automatic content type leaves the default in force.
  const struct {
    pappl_content_t content;
    const char* jobPreference;  // color-preferences of the job, or null
    const char* entry;
  } cases[] = {
      {PAPPL_CONTENT_AUTO, nullptr, "ColorPreferences=Vivid"},  // the printer's default
      {PAPPL_CONTENT_PHOTO, nullptr, "ColorPreferences=Natural"},
      {PAPPL_CONTENT_GRAPHIC, nullptr, "ColorPreferences=Vivid"},
      {PAPPL_CONTENT_TEXT, nullptr, "ColorPreferences=Automatic"},
      {PAPPL_CONTENT_TEXT_AND_GRAPHIC, nullptr, "ColorPreferences=Automatic"},
      {PAPPL_CONTENT_PHOTO, "vivid", "ColorPreferences=Vivid"},
  };
  ipp_t* defaults = ippNew();
  ippAddString(defaults, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "color-preferences-default", nullptr,
               "vivid");
  for (const auto& c : cases) {
    pappl_pr_options_t job = plainJob();
    job.print_content_optimize = c.content;
    cups_option_t vendor[] = {{const_cast<char*>("color-preferences"),
                               const_cast<char*>(c.jobPreference ? c.jobPreference : "")}};
    // The count decides whether the job names a preference. The array always has its one entry,
    // but with a null preference the count is 0 and the entry is not part of the job.
    job.num_vendor = c.jobPreference ? 1 : 0;
    job.vendor = vendor;
    const std::string options = filterOptions(model("kavro-contone-color"), job, defaults, false);
    EXPECT_TRUE(has(options, c.entry)) << c.entry << " in " << options;
  }
  ippDelete(defaults);
}

TEST(Driver, ModelsAnnounceWhatTheirPpdsOffer) {
  struct Expect {
    const char* driver;
    bool color;
    bool colorPreferences;
  };
  for (const Expect e :
       {Expect{"kavro-contone-color", true, true}, Expect{"kavro-contone-mono", false, false}}) {
    // The structure starts zeroed and the attributes null, so what is checked below was filled in
    // by setUpDriver.
    pappl_pr_driver_data_t data{};
    ipp_t* attrs = nullptr;
    // The driver's set-up is called directly with a null system and null callback data, so no
    // PAPPL server has to run for this test.
    ASSERT_TRUE(
        setUpDriver(nullptr, e.driver, "socket://printer.test", "", &data, &attrs, nullptr));
    std::string media;
    // Each name gets a space behind it, and the searches include that space, so a longer name that
    // merely begins the same way does not match.
    for (int i = 0; i < data.num_media; ++i) media += std::string(data.media[i]) + " ";
    EXPECT_NE(media.find("iso_a4_210x297mm "), std::string::npos) << media;
    // The custom range goes from 3 by 5 inches (76.2 by 127 mm) to 8.5 by 14 inches (215.9 by
    // 355.6 mm), announced as a pair of names.
    EXPECT_NE(media.find("custom_min_76.2x127mm "), std::string::npos) << media;
    EXPECT_NE(media.find("custom_max_215.9x355.6mm "), std::string::npos) << media;
    EXPECT_TRUE(data.borderless);
    EXPECT_EQ(data.left_right, 423);  // 12 points
    EXPECT_EQ(data.num_resolution, 3);
    EXPECT_EQ(data.x_default, 600);
    EXPECT_EQ(data.num_source, 4) << "manual, by-pass-tray, tray-1, tray-2 beside PAPPL's auto";
    // color_supported is a set of bits, so the colour bit is masked out and turned into a bool
    // before it is compared.
    EXPECT_EQ((data.color_supported & PAPPL_COLOR_MODE_COLOR) != 0, e.color) << e.driver;
    // A model without colour preferences must not announce the attribute at all. The lookup also
    // asks for the keyword type, so an attribute of another type would count as absent.
    EXPECT_EQ(ippFindAttribute(attrs, "color-preferences-supported", IPP_TAG_KEYWORD) != nullptr,
              e.colorPreferences)
        << e.driver;
    ipp_attribute_t* dryTime =
        ippFindAttribute(attrs, "two-sided-dry-time-supported", IPP_TAG_INTEGER);
    // A null attribute ends the test here, before its values are read.
    ASSERT_NE(dryTime, nullptr);
    EXPECT_EQ(ippGetCount(dryTime), 6);
    ipp_attribute_t* darkness = ippFindAttribute(attrs, "print-darkness-default", IPP_TAG_INTEGER);
    ASSERT_NE(darkness, nullptr) << "beside print-darkness-supported " << data.darkness_supported;
    EXPECT_EQ(ippGetInteger(darkness, 0), 0);
    ipp_attribute_t* tonerSave = ippFindAttribute(attrs, "toner-save-default", IPP_TAG_KEYWORD);
    ASSERT_NE(tonerSave, nullptr);
    EXPECT_STREQ(ippGetString(tonerSave, 0, nullptr), "off");
    // setUpDriver leaves the attributes to its caller, so they are freed for each model before the
    // next one starts again from null.
    ippDelete(attrs);
  }
}

}  // namespace
