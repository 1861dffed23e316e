// SPDX-License-Identifier: Apache-2.0
// Job settings: resolving every setting of the job from its options, the
// printer's PPD and the first raster page header.
#include "settings/jobsettings.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "settings/jobsources.h"
#include "settings/mediasize.h"

// Fills a JobSetting in one pass: initializeJobSetting clears the record, opens the shared sources
// and runs the setters, which write their own fields. Several settings go through resolveSetting
// first, and a table of ValueMapping rows then turns the text into the constant that the record
// stores. When no value is found, or one that the table does not list, the setter picks the
// fallback. Other fields point straight into the page header, the option list or the PPD, so these
// must outlive their use. setColorModel has to run before the setters that read isColor.
uint8_t collatedFlag_Prototype = 0;

namespace {

// One accepted value text, what it is stored as, and the diagnostic line that
// reports it (null when the setting reports nothing).
struct ValueMapping {
  const char* text;
  const char* stored;
  const char* note;
};

// IgnoreCase serves only the sharpen setting; the other tables need the exact spelling, so "on"
// does not match "On".
enum class Compare { Exact, IgnoreCase };

constexpr ValueMapping TONERSAVE_VALUES[] = {{"On", "ON", nullptr},
                                             {"true", "ON", nullptr},
                                             {"Off", "OFF", nullptr},
                                             {"false", "OFF", nullptr}};
constexpr ValueMapping SHARPEN_VALUES[] = {{"ON", "ON", nullptr}, {"OFF", "OFF", nullptr}};
constexpr ValueMapping COLOR_PREFERENCE_VALUES[] = {
    {"Automatic", "OBJECT", nullptr}, {"Natural", "IMAGE", nullptr}, {"Vivid", "GRAPHIC", nullptr}};
constexpr ValueMapping INK_TO_USE_VALUES[] = {{"ColorBlack", "COMPOSITEBLACK", nullptr},
                                              {"BlackColor", "COMPOSITEBLACK", nullptr},
                                              {"ColorOnly", "COMPOSITEONLY", nullptr},
                                              {"BlackOnly", "BLACKONLY", nullptr}};
// The rows store the shared VALUE_ arrays and not fresh literals, because setColorOutput and the
// page program compare addresses: a literal "Color" here could slip past the grey raster check.
constexpr ValueMapping COLOR_OUTPUT_VALUES[] = {
    {"Mono", VALUE_MONO, "jobsetting->colorOutput = VALUE_MONO IN FILTER\n"},
    {"Color", VALUE_COLOR, "jobsetting->colorOutput = VALUE_COLOR IN FILTER\n"},
    {"GrayScale", VALUE_GRAYSCALE, "jobsetting->colorOutput = VALUE_GRAYSCALE IN FILTER\n"},
    {"Black", VALUE_BLACK, "jobsetting->colorOutput = VALUE_BLACK IN FILTER\n"}};
constexpr ValueMapping IMPROVEMENT_VALUES[] = {
    {"none", "OFF", "jobsetting->improvementSettings = VALUE_OFF IN FILTER\n"},
    {"reduceCurl", "PAPERCURL",
     "jobsetting->improvementSettings = VALUE_AT_IMPROVE_PAPERCURL in filter \n"},
    {"tonerFix", "TONERFIX",
     "jobsetting->improvementSettings = VALUE_AT_IMPROVE_TONERFIX in filter \n"},
    {"wrinkleFix", "CREASE",
     "jobsetting->improvementSettings = VALUE_AT_IMPROVE_CREASE in filter \n"}};
constexpr ValueMapping ON_ONLY_VALUES[] = {{"On", "ON", nullptr}};

// IPP orientation-requested numbers and the PCL XL orientation codes they give.
struct OrientationMapping {
  int ipp;
  int32_t pclxl;
};
// Only three requests need a row: 3, a missing option and unknown numbers keep the 0 that
// setOrientation stores first.
constexpr OrientationMapping ORIENTATIONS[] = {{4, 1}, {5, 3}, {6, 2}};

// Value texts of "VelMirror" that switch mirroring on and off.
constexpr const char* MIRROR_ON_TEXTS[] = {"true", "True", "on", "On"};
constexpr const char* MIRROR_OFF_TEXTS[] = {"false", "False", "off", "Off"};
constexpr uint32_t MIRROR_BY_FILTER = 2;
constexpr uint32_t MIRROR_NONE = 1;

// The mapping row whose text equals `text`, or null.
const ValueMapping* findMapping(std::span<const ValueMapping> mappings, const char* text,
                                Compare compare = Compare::Exact) {
  for (const ValueMapping& mapping : mappings) {
    bool equal = compare == Compare::Exact ? strcmp(text, mapping.text) == 0
                                           : strcasecmp(text, mapping.text) == 0;
    if (equal) return &mapping;
  }
  return nullptr;
}

// `text` mapped by `mappings`, `other` when no row lists it.
const char* mapValue(std::span<const ValueMapping> mappings, const char* text, const char* other,
                     Compare compare = Compare::Exact) {
  const ValueMapping* mapping = findMapping(mappings, text, compare);
  return mapping != nullptr ? mapping->stored : other;
}

// True when `text` is one of `texts`.
bool isOneOf(std::span<const char* const> texts, const char* text) {
  for (const char* candidate : texts)
    if (strcmp(text, candidate) == 0) return true;
  return false;
}

// The Julian day number of a Gregorian calendar date (integer arithmetic).
long julianDayNumber(long year, long month, long day) {
  // Truncating division makes this -1 for January and February and 0 for the other months, so
  // those two count as months 11 and 12 of the year before. For January, (1 - 14) / 12 = -1 and 1
  // - 2 + 12 = 11.
  long a = (month - 14) / 12;
  return (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
         (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
}

// 1970-01-01 has Julian day number 2440588, so it becomes day 2440588 - 2415019 = 25569.
constexpr long JDN_OF_1899_12_30 = 2415019;

// A boolean header field as the number the raster stream carries: the stream
// comes from another program and may hold values other than 0 and 1.
uint32_t headerNumber(const cups_bool_t& field) {
  // Copying the bytes avoids reading the field through its own type, whose value the compiler may
  // assume to be in range; a stored 5 comes back as 5.
  uint32_t value;
  static_assert(sizeof value == sizeof field);
  memcpy(&value, &field, sizeof value);
  return value;
}

}  // namespace

void setPrintQuality(JobSetting* record, cups_page_header2_t* pageHeader) {
  // Only the address is kept, as with MediaType below: the page header must stay in place, and
  // reading another header into the same buffer changes this text too.
  record->printQuality = pageHeader->OutputType;
}

void setResolution(JobSetting* record, const cups_page_header2_t* pageHeader) {
  record->resolution = pageHeader->HWResolution[0];
}

void setCollation(JobSetting* record, const JobSources& sources) {
  const char* text = optionValue(sources, "Collate");
  // cupsParseOptions turns a bare Collate into "true", which counts as on here; so does any text
  // but the exact "false".
  if (text != nullptr && strcmp(text, "false") != 0) {
    record->collation = "ON";
    collatedFlag_Prototype = 1;
  } else {
    record->collation = "OFF";
  }
}

void setDuplex(JobSetting* record, const cups_page_header2_t* pageHeader) {
  // Set first so that a one-sided job has a binding as well; Tumble is read only when Duplex is 1.
  record->binding = "LONGEDGE";
  if (headerNumber(pageHeader->Duplex) == 1) {
    record->duplex = "ON";
    if (headerNumber(pageHeader->Tumble) == 1) record->binding = "SHORTEDGE";
  } else {
    record->duplex = "OFF";
  }
}

void setOutputOrder(JobSetting* record, const JobSources& sources) {
  fputs("Setting output order.\n", stderr);
  const char* text = optionValue(sources, "OutputOrder");
  if (text != nullptr) {
    fprintf(stderr, "Found OutputOrder(%s) from ticket.\n", text);
  } else {
    // Only the log line depends on this flag: a PPD attribute that is missing and one that is
    // empty both give "Normal".
    bool attributeFound = false;
    text = ppdAttrValue(sources.ppd, "DefaultOutputOrder", &attributeFound);
    if (text != nullptr) {
      fprintf(stderr, "PPD OutputOrder(%s).\n", text);
    } else {
      text = "Normal";
      fprintf(stderr,
              attributeFound ? "Last resort OutputOrder(%s).\n"
                             : "optionNull Last resort OutputOrder(%s).\n",
              text);
    }
  }
  record->reverseOrder = strcmp(text, "Reverse") == 0 ? 1 : 0;
}

void setOrientation(JobSetting* record, const JobSources& sources) {
  int requested = leadingInt(optionValue(sources, "orientation-requested"));
  record->orientation = 0;
  for (const OrientationMapping& mapping : ORIENTATIONS)
    if (mapping.ipp == requested) record->orientation = mapping.pclxl;
}

void setMediaType(JobSetting* record, cups_page_header2_t* pageHeader) {
  record->mediaType = pageHeader->MediaType;
}

void setCopies(JobSetting* record) {
  record->copies = 1;
}

void setDuplexDryTime(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "DupDryTime");
  // The field points straight into the option list or the PPD, with no table between, so the text
  // must not be used after releaseJobSetting or once the PPD is closed.
  record->duplexDryTime = value.text != nullptr ? value.text : INVALIDOPTION;
}

void setMediaSource(JobSetting* record, const cups_page_header2_t* pageHeader) {
  record->mediaSource = pageHeader->MediaPosition;
}

void setColorModel(JobSetting* record, const cups_page_header2_t* pageHeader) {
  bool grey =
      pageHeader->cupsColorSpace == CUPS_CSPACE_W || pageHeader->cupsColorSpace == CUPS_CSPACE_SW;
  record->colorModel = grey ? "BLACK" : "CMYK";
  record->isColor = grey ? 0 : 1;
}

void setColorPreference(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "ColorPreferences");
  // A grey raster gets "IMAGE" whatever was asked for: "Vivid" gives "GRAPHIC" on a colour raster
  // but "IMAGE" on a grey one. An unlisted text on a colour raster gives "OBJECT" instead.
  if (value.text == nullptr || record->isColor == 0) {
    record->colorPreference = "IMAGE";
    return;
  }
  record->colorPreference = mapValue(COLOR_PREFERENCE_VALUES, value.text, "OBJECT");
}

void setTonerSave(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "TonerSave");
  if (value.text == nullptr) {
    record->tonersave = INVALIDOPTION;
    return;
  }
  record->tonersave = mapValue(TONERSAVE_VALUES, value.text, "OFF");
  fprintf(stderr, "jobsetting->tonersave: %s", record->tonersave);
}

void setThreshold(JobSetting* record, const JobSources& sources) {
  // The threshold does not use resolveSetting, so a number in the options is taken without
  // checking it against the PPD's choices. Text that starts with no number gives 0, not
  // DEFAULT_THRESHOLD.
  if (const char* text = optionValue(sources, "threshold")) {
    record->threshold = leadingInt(text);
    fprintf(stderr, "Found Threshold = (%d) from ticket IN FILTER\n", record->threshold);
  } else {
    fputs("Threshold NOT found in ticket IN FILTER\n", stderr);
    ppd_option_t* option = ppdOption(sources, "threshold");
    if (option == nullptr) {
      fputs("Threshold not found in PPD as well\n", stderr);
      record->threshold = DEFAULT_THRESHOLD;
      return;
    }
    record->threshold = leadingInt(option->defchoice);
    fprintf(stderr, "Threshold set to %d from PPD.THIS IS IN FILTER\n", record->threshold);
  }
  fputs("Returning successfully from setThreshold\n", stderr);
}

void setReduceGhosting(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "reduceGhost");
  // There are three outcomes: "On" gives "ON", any other text gives "OFF", and no text at all
  // gives INVALIDOPTION, which keeps the command out of the PJL header.
  record->ghosting =
      value.text != nullptr ? mapValue(ON_ONLY_VALUES, value.text, "OFF") : INVALIDOPTION;
}

void setPrintDensity(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "printDensity");
  record->printDensity =
      value.text != nullptr ? mapValue(ON_ONLY_VALUES, value.text, "OFF") : INVALIDOPTION;
}

void setImprovementSettings(JobSetting* record, const JobSources& sources) {
  fputs("Entered setImprovementSettings\n", stderr);
  const char* optionText = optionValue(sources, "improve");
  fprintf(stderr, "improvementSettingsValue in setImprovementSettings is %s\n",
          optionText != nullptr ? optionText : "(null)");
  SettingValue value = resolveSetting(sources, "improve");
  if (value.origin == SettingOrigin::Ppd)
    fprintf(stderr,
            "improvementSettingsValue is set to PPD default value in setImprovementSettings = "
            "%s\n",
            value.text);
  // Stored before the lookup so that the early return and an unlisted value both leave a valid
  // text in the field.
  record->improvementSettings = INVALIDOPTION;
  if (value.text == nullptr) return;
  // An unknown value sends no FIMPROVE command: the printer keeps its own setting.
  if (const ValueMapping* mapping = findMapping(IMPROVEMENT_VALUES, value.text)) {
    record->improvementSettings = mapping->stored;
    fputs(mapping->note, stderr);
  }
  fprintf(stderr, "Before leaving the function setImprovementSettings %s\n",
          record->improvementSettings);
}

void setInkToUse(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "InkToUse");
  record->inkToUse =
      value.text != nullptr ? mapValue(INK_TO_USE_VALUES, value.text, "AUTOMATIC") : INVALIDOPTION;
}

void setMirror(JobSetting* record, const cups_page_header2_t* pageHeader,
               const JobSources& sources) {
  // This starting value stays when the PPD has no VelMirror option, when the job does not give
  // one, and when its text is in neither list.
  record->mirror = pageHeader->cupsRowStep;
  if (ppdOption(sources, "VelMirror") == nullptr) return;
  // resolveSetting is bypassed, so the PPD's default choice never switches mirroring.
  const char* text = optionValue(sources, "VelMirror");
  if (text == nullptr) return;
  // With mirroring on, the filter does the work only when MirrorPrint is 0; a nonzero field gives
  // MIRROR_NONE.
  if (isOneOf(MIRROR_ON_TEXTS, text))
    record->mirror = headerNumber(pageHeader->MirrorPrint) == 0 ? MIRROR_BY_FILTER : MIRROR_NONE;
  else if (isOneOf(MIRROR_OFF_TEXTS, text))
    record->mirror = MIRROR_NONE;
}

void setSharpen(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "Sharpen");
  if (value.text == nullptr) {
    record->sharpen = INVALIDOPTION;
    return;
  }
  // An unknown value sends no LSHARPEN command: the printer keeps its own setting.
  record->sharpen = mapValue(SHARPEN_VALUES, value.text, INVALIDOPTION, Compare::IgnoreCase);
  fprintf(stderr, "sharpenValue=%s => jobsetting->sharpen=%s\n", value.text, record->sharpen);
}

void setColorOutput(JobSetting* record, const JobSources& sources) {
  SettingValue value = resolveSetting(sources, "ColorOutput");
  // Null covers both a missing value and an unlisted one; either way the raster decides the colour
  // output.
  const ValueMapping* mapping =
      value.text != nullptr ? findMapping(COLOR_OUTPUT_VALUES, value.text) : nullptr;
  if (mapping != nullptr) {
    record->colorOutput = mapping->stored;
    fputs(mapping->note, stderr);
  } else {
    // Every page names its colour space: without a known value it is the raster's own.
    record->colorOutput = record->isColor ? VALUE_COLOR : VALUE_MONO;
    fprintf(stderr, "DEBUG: colour output %s is not known; the %s raster is printed as %s\n",
            value.text != nullptr ? value.text : "(none)", record->isColor ? "colour" : "grey",
            record->colorOutput);
  }
  // A grey raster cannot be printed in colour: described as RGB, its pages would not decode.
  // This is what choosing grey on a colour queue gives (ColorModel Gray, ColorOutput default).
  if (record->colorOutput == VALUE_COLOR && !record->isColor) {
    // The condition compares addresses, which works because every pointer stored in colorOutput is
    // one of the VALUE_ arrays. Mono, GrayScale and Black pass unchanged on either kind of raster.
    record->colorOutput = VALUE_MONO;
    fputs("DEBUG: the raster is grey; colour output Color is printed as Mono\n", stderr);
  }
}

void setFDateTime(JobSetting* record, time_t now) {
  struct tm utc {};
  // The time is broken down in UTC, so the host's time zone does not change the stamp.
  gmtime_r(&now, &utc);
  long day = julianDayNumber(utc.tm_year + 1900L, utc.tm_mon + 1L, utc.tm_mday) - JDN_OF_1899_12_30;
  // Day numbers before 1900-03-01 count the non-existent 1900-02-29.
  if (day <= 59) day -= 1;
  long seconds = utc.tm_hour * 3600L + utc.tm_min * 60L + utc.tm_sec;
  // Noon is 43200 seconds, which gives 0.5, so noon on 1970-01-01 becomes 25569.5.
  float fraction = static_cast<float>(seconds) / 86400.0f;
  record->fDateTime = static_cast<float>(day) + fraction;
}

void initializeJobSetting(JobSetting* record, cups_page_header2_t* pageHeader, const char* options,
                          ppd_file_t* ppd) {
  *record = JobSetting{};
  // Must follow the clearing and come before the setters that read the sources. A record still in
  // use has to go through releaseJobSetting first, because clearing it drops the old sources
  // pointer without freeing what it points to.
  record->sources = openJobSources(options, ppd);
  const JobSources& sources = *record->sources;

  setPrintQuality(record, pageHeader);
  setResolution(record, pageHeader);
  setCollation(record, sources);
  setDuplex(record, pageHeader);
  setPaperSize(record, pageHeader, sources);
  setOutputOrder(record, sources);
  setOrientation(record, sources);
  setMediaType(record, pageHeader);
  setCopies(record);
  setDuplexDryTime(record, sources);
  setMediaSource(record, pageHeader);
  // Sets isColor for setColorPreference and setColorOutput: if either ran earlier, it would see
  // the cleared 0 and treat a colour raster as grey.
  setColorModel(record, pageHeader);
  setColorPreference(record, sources);
  setTonerSave(record, sources);
  setThreshold(record, sources);
  setReduceGhosting(record, sources);
  setPrintDensity(record, sources);
  setImprovementSettings(record, sources);
  setInkToUse(record, sources);
  setMirror(record, pageHeader, sources);
  setSharpen(record, sources);
  setColorOutput(record, sources);
  setFDateTime(record, time(nullptr));
}

void releaseJobSetting(JobSetting* record) {
  // closeJobSources accepts null and the pointer is cleared afterwards, so a second release does
  // nothing.
  closeJobSources(record->sources);
  record->sources = nullptr;
}
