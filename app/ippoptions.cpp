// SPDX-License-Identifier: Apache-2.0
#include "app/ippoptions.h"

#include <cmath>
#include <cstdio>

namespace {

// The PPD option keyword and choice as one "Keyword=Choice" entry, when the PPD has both.
void addOption(const ModelCapabilities& caps, const char* keyword, const std::string& choice,
               std::string* text) {
  // A keyword or choice the PPD lacks adds nothing, so filterOptions can offer the whole mapping
  // table to a model that has only part of it. The comparison is exact, including case.
  const PpdChoices* option = findOption(caps, keyword);
  if (!option || choice.empty()) return;
  bool known = false;
  for (const std::string& c : option->choices) known = known || c == choice;
  if (!known) return;
  if (!text->empty()) *text += ' ';
  *text += keyword;
  *text += '=';
  *text += choice;
}

// Gives a keyword for every mode, never null, so print-color-mode does not fall through to the
// vendor lookup in filterOptions. Modes other than color and monochrome count as auto, which the
// table maps to RGB.
const char* colorModeKeyword(pappl_color_mode_t mode) {
  switch (mode) {
    case PAPPL_COLOR_MODE_COLOR:
      return "color";
    case PAPPL_COLOR_MODE_MONOCHROME:
      return "monochrome";
    default:
      return "auto";
  }
}

// Any value that is not one of the two duplex modes prints one-sided.
const char* sidesKeyword(pappl_sides_t sides) {
  switch (sides) {
    case PAPPL_SIDES_TWO_SIDED_LONG_EDGE:
      return "two-sided-long-edge";
    case PAPPL_SIDES_TWO_SIDED_SHORT_EDGE:
      return "two-sided-short-edge";
    default:
      return "one-sided";
  }
}

// A vendor attribute's value: the job's, else the printer's NAME-default.
std::string vendorValue(const pappl_pr_options_t& options, const ipp_t* printerDefaults,
                        const char* name) {
  if (const char* value = cupsGetOption(name, options.num_vendor, options.vendor)) return value;
  const std::string defaultName = std::string(name) + "-default";
  // The cast is there because ippFindAttribute takes a non-const message; nothing here edits the
  // attributes.
  ipp_attribute_t* attr =
      ippFindAttribute(const_cast<ipp_t*>(printerDefaults), defaultName.c_str(), IPP_TAG_ZERO);
  if (!attr) return {};
  // ippGetString has no text for an integer, so numeric settings such as black-threshold are
  // converted here. Only the first value of an attribute is read.
  if (ippGetValueTag(attr) == IPP_TAG_INTEGER) return std::to_string(ippGetInteger(attr, 0));
  const char* value = ippGetString(attr, 0, nullptr);
  return value ? value : "";
}

// The colour preference print-content-optimize asks for: photographs in natural colours,
// graphics vivid, text by object; null for auto (the printer's default).
const char* colorPreferenceForContent(pappl_content_t content) {
  // These are IPP values of the color-preferences mapping, not PPD choices. A word missing from
  // that mapping would find no choice in ppdChoiceFor, and the option would be left out.
  switch (content) {
    case PAPPL_CONTENT_PHOTO:
      return "natural";
    case PAPPL_CONTENT_GRAPHIC:
      return "vivid";
    case PAPPL_CONTENT_TEXT:
    case PAPPL_CONTENT_TEXT_AND_GRAPHIC:
      return "automatic";
    default:
      return nullptr;
  }
}

// Print density is on when the printer's configured darkness and the job's adjustment
// (-100..100) together pass the middle of the range.
bool printDensityOn(const pappl_pr_options_t& options) {
  // The middle itself is still off: 50 configured with an adjustment of 0 gives 50 and stays off,
  // 50 with 1 gives 51 and turns it on, and 100 with -60 gives 40 and is off.
  return options.darkness_configured + options.print_darkness > 50;
}

// This and the next functions share the signature of OptionMapping's standardValue, so the table
// can hold them. Null from one of them means "ask the vendor attribute"; an empty string does not.
const char* jobColorMode(const pappl_pr_options_t& options) {
  return colorModeKeyword(options.print_color_mode);
}
const char* jobSides(const pappl_pr_options_t& options) {
  return sidesKeyword(options.sides);
}
// The pointer leads into the job's options and is good only as long as they are. An empty source
// is still a value: filterOptions then skips the printer's default, finds no mapping and writes no
// InputSlot.
const char* jobMediaSource(const pappl_pr_options_t& options) {
  return options.media.source;
}
const char* jobMediaType(const pappl_pr_options_t& options) {
  return options.media.type;
}
// A colour preference the job names itself holds over the one its content asks for.
const char* jobColorPreference(const pappl_pr_options_t& options) {
  // Null sends filterOptions on to vendorValue, which finds the job's own setting first.
  if (cupsGetOption("color-preferences", options.num_vendor, options.vendor)) return nullptr;
  return colorPreferenceForContent(options.print_content_optimize);
}

}  // namespace

const std::vector<OptionMapping>& optionMappings() {
  // Built on the first call and kept until the program ends, so references to the table and its
  // entries stay valid.
  static const std::vector<OptionMapping> mappings = {
      {"print-color-mode",
       "ColorModel",
       false,
       false,
       {{"auto", "RGB"}, {"color", "RGB"}, {"monochrome", "Gray"}},
       jobColorMode},
      {"sides",
       "Duplex",
       false,
       false,
       {{"one-sided", "None"},
        {"two-sided-long-edge", "DuplexNoTumble"},
        {"two-sided-short-edge", "DuplexTumble"}},
       jobSides},
      {"media-source",
       "InputSlot",
       false,
       false,
       {{"auto", "Auto"},
        {"manual", "Manual"},
        {"by-pass-tray", "MPTray"},
        {"tray-1", "Tray1"},
        {"tray-2", "Tray2"}},
       jobMediaSource},
      {"media-type",
       "MediaType",
       false,
       false,
       {{"auto", "Automatic"},
        {"stationery", "Plain"},
        {"stationery-lightweight", "Light"},
        {"stationery-heavyweight", "Heavy"},
        {"stationery-recycled", "Recycled"},
        {"stationery-fine", "Bond"},
        {"cardstock", "Cardstock"},
        {"labels", "Labels"},
        {"envelope", "Envelope"}},
       jobMediaType},
      {"toner-save", "TonerSave", true, false, {{"off", "Off"}, {"on", "On"}}},
      {"sharpen", "Sharpen", true, false, {{"off", "Off"}, {"on", "On"}}},
      {"color-preferences",
       "ColorPreferences",
       true,
       false,
       {{"automatic", "Automatic"}, {"natural", "Natural"}, {"vivid", "Vivid"}},
       jobColorPreference},
      {"ink-set",
       "InkToUse",
       true,
       false,
       {{"automatic", "Automatic"},
        {"color-and-black", "ColorBlack"},
        {"color-only", "ColorOnly"},
        {"black-only", "BlackOnly"}}},
      {"color-output",
       "ColorOutput",
       true,
       false,
       {{"color", "Color"}, {"grayscale", "GrayScale"}, {"mono", "Mono"}, {"black", "Black"}}},
      {"black-threshold", "threshold", true, true, {}},
      {"output-improvement",
       "improve",
       true,
       false,
       {{"none", "none"},
        {"reduce-curl", "reduceCurl"},
        {"toner-fix", "tonerFix"},
        {"wrinkle-fix", "wrinkleFix"}}},
      {"reduce-ghosting", "reduceGhost", true, false, {{"off", "Off"}, {"on", "On"}}},
      {"two-sided-dry-time", "DupDryTime", true, true, {}},
      {"mirror-image", "VelMirror", true, false, {{"off", "False"}, {"on", "True"}}},
  };
  return mappings;
}

const char* ppdChoiceFor(const OptionMapping& mapping, const std::string& ippValue) {
  // A numeric mapping has no choices and gives null here for every value, which is why
  // filterOptions tests `numeric` first.
  for (const ChoiceMapping& c : mapping.choices)
    if (ippValue == c.ippValue) return c.ppdChoice;
  return nullptr;
}

const char* ippValueFor(const OptionMapping& mapping, const std::string& ppdChoice) {
  // The first match wins where several IPP values share a choice: RGB stands under both auto and
  // color, and comes back as auto.
  for (const ChoiceMapping& c : mapping.choices)
    if (ppdChoice == c.ppdChoice) return c.ippValue;
  return nullptr;
}

// Normal also serves any value that is neither draft nor high.
const char* printQualityChoice(ipp_quality_t quality) {
  switch (quality) {
    case IPP_QUALITY_DRAFT:
      return "Draft";
    case IPP_QUALITY_HIGH:
      return "High";
    default:
      return "Normal";
  }
}

std::string pageSizeChoice(const ModelCapabilities& caps, const pappl_media_col_t& media) {
  // One margin above zero is enough to make the page an ordinary one.
  const bool borderless =
      !media.left_margin && !media.right_margin && !media.top_margin && !media.bottom_margin;
  const MediaSize* size = findMedia(caps, media.size_name);
  if (!size) {
    // Without a known name, the dimensions decide, each less than half a millimetre off. Against a
    // width of 21000, 21049 matches and 21050 does not. The loop runs on after a match, so the
    // last fitting size is taken. Width and length are not swapped to find one.
    for (const MediaSize& m : caps.media)
      if (std::abs(m.width - media.size_width) < 50 && std::abs(m.length - media.size_length) < 50)
        size = &m;
  }
  if (size) return borderless && !size->fullBleedName.empty() ? size->fullBleedName : size->ppdName;
  char custom[64];
  // Sizes are in hundredths of a millimetre, 2540 to the inch: 10000 by 15000 comes to 283.46 by
  // 425.20 points and gives Custom.283x425.
  snprintf(custom, sizeof custom, "Custom.%ldx%ld", std::lround(media.size_width * 72.0 / 2540.0),
           std::lround(media.size_length * 72.0 / 2540.0));
  return custom;
}

std::string filterOptions(const ModelCapabilities& caps, const pappl_pr_options_t& options,
                          const ipp_t* printerDefaults, bool collateCopies) {
  std::string text;
  // Custom sizes are not among the PPD's choices; the filter and pdftoraster read them as such.
  const std::string pageSize = pageSizeChoice(caps, options.media);
  if (pageSize.starts_with("Custom."))
    text = "PageSize=" + pageSize;
  else
    addOption(caps, "PageSize", pageSize, &text);
  // Only the first of the two resolution values is used: 600 becomes "600dpi", which is written
  // only when the PPD spells a choice that way.
  addOption(caps, "Resolution", std::to_string(options.printer_resolution[0]) + "dpi", &text);
  addOption(caps, "cupsPrintQuality", printQualityChoice(options.print_quality), &text);

  for (const OptionMapping& mapping : optionMappings()) {
    // The job's standard attribute comes first, then its vendor attribute, then the printer's
    // default. When none has a value, the empty text matches no choice and the option is left out.
    const char* standard = mapping.standardValue ? mapping.standardValue(options) : nullptr;
    const std::string ippValue =
        standard ? standard : vendorValue(options, printerDefaults, mapping.ippAttribute);
    // The number's own text must be among the PPD's choices; a value between two listed ones is
    // dropped, not rounded.
    if (mapping.numeric) {
      addOption(caps, mapping.ppdKeyword, ippValue, &text);
    } else if (const char* choice = ppdChoiceFor(mapping, ippValue)) {
      addOption(caps, mapping.ppdKeyword, choice, &text);
    }
  }
  // Either On or Off is offered for each job, so where the PPD has this option the result does not
  // rest on the PPD's default.
  addOption(caps, "printDensity", printDensityOn(options) ? "On" : "Off", &text);
  // Added without asking the PPD, unlike the options above. A single copy has nothing to collate.
  if (collateCopies && options.copies > 1) text += " Collate=True";
  return text;
}
