// SPDX-License-Identifier: Apache-2.0
#include "app/models.h"

#include <cups/cups.h>
#include <cups/ppd.h>

// The PPD API: the models are described by their PPDs, which libcups marks deprecated without
// a replacement for reading them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Points (1/72 inch) to hundredths of millimetres.
int pointsToHmm(float points) {
  // Whole points do not land exactly on metric sizes: 595 points, the usual A4 width, give 20990
  // and not 21000. The size comparisons in pwgNameFor allow for that.
  return static_cast<int>(std::lround(points * 2540.0 / 72.0));
}

constexpr char kFullBleed[] = ".FullBleed";

// The PWG name of a PPD size: libcups' table for the PPD name, else the standard size of its
// dimensions, else a self-describing custom name after the PPD name.
std::string pwgNameFor(const char* ppdName, int width, int length) {
  // The name counts only when both dimensions agree to within a millimetre, since a PPD may give a
  // familiar name to a size of its own.
  if (const pwg_media_t* byName = pwgMediaForPPD(ppdName);
      byName && std::abs(byName->width - width) < 100 && std::abs(byName->length - length) < 100)
    return byName->pwg;
  // libcups may answer an unknown size with a generated custom_ name. That is passed over in
  // favour of the one below, which keeps the PPD's label.
  if (const pwg_media_t* bySize = pwgMediaForSize(width, length);
      bySize && !std::string_view(bySize->pwg).starts_with("custom_"))
    return bySize->pwg;
  std::string name;
  // Letters become lower case and anything but letters and digits a hyphen: "My Size" at 10000 by
  // 15000 ends up as custom_my-size_100x150mm.
  for (const char* c = ppdName; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? std::tolower(*c) : '-';
  return customMediaName(name.c_str(), width, length);
}

void readMedia(ppd_file_t* ppd, ModelCapabilities* caps) {
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t& size = ppd->sizes[i];
    std::string name = size.name;
    // This entry stands for the variable size, whose limits are read further down.
    if (name == "Custom") continue;
    const bool fullBleed = name.ends_with(kFullBleed);
    // A4.FullBleed is looked up as A4, so both names meet in one entry.
    if (fullBleed) name.resize(name.size() - std::strlen(kFullBleed));
    const int width = pointsToHmm(size.width), length = pointsToHmm(size.length);
    const std::string pwg = pwgNameFor(name.c_str(), width, length);
    if (pwg.empty()) continue;
    MediaSize* entry = nullptr;
    for (MediaSize& m : caps->media)
      if (m.pwgName == pwg) entry = &m;
    if (!entry) {
      caps->media.push_back({pwg, name, "", width, length});
      // Growing the vector can move its elements, so this pointer is used only until the end of
      // this round.
      entry = &caps->media.back();
    }
    // Several PPD names can share one PWG size; the one libcups names after it wins.
    if (!fullBleed && entry->ppdName != name && pwgMediaForPPD(name.c_str()) &&
        pwgMediaForPPD(name.c_str())->pwg == pwg && !pwgMediaForPPD(entry->ppdName.c_str()))
      entry->ppdName = name;
    // The variant is taken only while its stem is the name the entry goes by, so one that belongs
    // to another alias of the size is not mixed in. The first one found stays.
    if (fullBleed && entry->fullBleedName.empty() && entry->ppdName == name)
      entry->fullBleedName = size.name;
  }
  // The PPD's default is compared with the plain names kept above. A default that is a FullBleed
  // variant or a dropped alias matches none, and the first size takes its place.
  if (ppd_option_t* pageSize = ppdFindOption(ppd, "PageSize"))
    for (const MediaSize& m : caps->media)
      if (m.ppdName == pageSize->defchoice) caps->defaultMedia = m.pwgName;
  if (caps->defaultMedia.empty() && !caps->media.empty())
    caps->defaultMedia = caps->media.front().pwgName;

  if (ppd->variable_sizes) {
    caps->customMinWidth = pointsToHmm(ppd->custom_min[0]);
    caps->customMinLength = pointsToHmm(ppd->custom_min[1]);
    caps->customMaxWidth = pointsToHmm(ppd->custom_max[0]);
    caps->customMaxLength = pointsToHmm(ppd->custom_max[1]);
  }
  // The four values are left, bottom, right and top. The larger of each pair is kept, so one
  // number holds for both edges.
  caps->marginLeftRight = pointsToHmm(std::max(ppd->custom_margins[0], ppd->custom_margins[2]));
  caps->marginBottomTop = pointsToHmm(std::max(ppd->custom_margins[1], ppd->custom_margins[3]));
}

void readOptions(ppd_file_t* ppd, ModelCapabilities* caps) {
  for (ppd_option_t* option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
    // Options of any other kind are left out of the capabilities, and addOption then finds no such
    // keyword.
    if (option->ui != PPD_UI_PICKONE) continue;
    PpdChoices choices;
    choices.defaultChoice = option->defchoice;
    choices.text = option->text;
    for (int i = 0; i < option->num_choices; ++i) {
      choices.choices.push_back(option->choices[i].choice);
      choices.choiceTexts.push_back(option->choices[i].text);
    }
    caps->options.emplace_back(option->keyword, std::move(choices));
  }
  // Must follow the loop above, because findOption searches the list it fills.
  if (const PpdChoices* resolution = findOption(*caps, "Resolution")) {
    // atoi reads the leading digits, so 600dpi gives 600. A choice that does not start with a
    // number gives 0 and is skipped, while a default of that kind leaves 0 as the default
    // resolution.
    for (const std::string& choice : resolution->choices)
      if (const int dpi = atoi(choice.c_str()); dpi > 0) caps->resolutions.push_back(dpi);
    caps->defaultResolution = atoi(resolution->defaultChoice.c_str());
  }
}

}  // namespace

std::string customMediaName(const char* label, int width, int length) {
  // Millimetres with at most two decimals and no trailing zeros, as PWG 5101.1 writes them.
  auto millimetres = [](int hmm) {
    char text[32];
    // For 21000 the text 210.00 loses its zeros and then the point, giving 210; 21590 gives 215.9.
    // The point stops the loop before it can eat the zero of 210.
    snprintf(text, sizeof text, "%d.%02d", hmm / 100, hmm % 100);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return std::string("custom_") + label + "_" + millimetres(width) + "x" + millimetres(length) +
         "mm";
}

const std::vector<PrinterModel>& printerModels() {
  // The table lives until the program ends, so the pointers findModel returns into it stay valid.
  static const std::vector<PrinterModel> models = {
      {"kavro-contone-color", "KAVRO Contone Color", "MFG:KAVRO;MDL:Contone Color;CMD:PJL,PCLXL;",
       "kavro-contone-color.ppd"},
      {"kavro-contone-mono", "KAVRO Contone Mono", "MFG:KAVRO;MDL:Contone Mono;CMD:PJL,PCLXL;",
       "kavro-contone-mono.ppd"},
  };
  return models;
}

const PrinterModel* findModel(const char* driverName) {
  // A null name matches no model and yields null.
  for (const PrinterModel& model : printerModels())
    if (driverName && !std::strcmp(model.driverName, driverName)) return &model;
  return nullptr;
}

std::string ppdDirectory() {
  const char* dir = getenv("QUILLPRESS_PPD_DIR");
  // An empty variable counts as unset, so it does not turn the PPD path into one under the root
  // directory.
  return dir && *dir ? dir : QP_DEFAULT_PPD_DIR;
}

bool loadCapabilities(const PrinterModel& model, ModelCapabilities* caps, std::string* error) {
  *caps = {};
  caps->ppdPath = ppdDirectory() + "/" + model.ppdFile;
  ppd_file_t* ppd = ppdOpenFile(caps->ppdPath.c_str());
  if (!ppd) {
    *error = "Unable to open the PPD " + caps->ppdPath;
    return false;
  }
  ppdMarkDefaults(ppd);
  caps->color = ppd->color_device;
  readMedia(ppd, caps);
  readOptions(ppd, caps);
  // Closed only after both readers are done, since the sizes and options they walk belong to it.
  ppdClose(ppd);
  return true;
}

const PpdChoices* findOption(const ModelCapabilities& caps, const std::string& keyword) {
  // The result points into `caps` and holds only until its option list changes. Null is an
  // ordinary answer: the model lacks the option.
  for (const auto& [name, choices] : caps.options)
    if (name == keyword) return &choices;
  return nullptr;
}

const MediaSize* findMedia(const ModelCapabilities& caps, const std::string& pwgName) {
  // Only the exact PWG name matches; pageSizeChoice compares dimensions itself when this returns
  // null.
  for (const MediaSize& m : caps.media)
    if (m.pwgName == pwgName) return &m;
  return nullptr;
}
