// SPDX-License-Identifier: Apache-2.0
#include "app/driver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "app/attributereplace.h"
#include "app/deviceavailability.h"
#include "app/ippoptions.h"
#include "app/printjob.h"
#include "app/suppliespage.h"

namespace {

// Capabilities and the texts PAPPL's driver data points to, kept for the process' lifetime.
struct ModelData {
  ModelCapabilities caps;
  std::deque<std::string> texts;  // stable addresses for PAPPL's `const char*` fields
  const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
};

std::mutex modelsMutex;
std::map<std::string, ModelData> loadedModels;

ModelData* modelData(const char* driverName) {
  const PrinterModel* model = findModel(driverName);
  if (!model) return nullptr;
  std::lock_guard lock(modelsMutex);
  auto found = loadedModels.find(model->driverName);
  if (found != loadedModels.end()) return &found->second;
  ModelData data;
  std::string error;
  if (!loadCapabilities(*model, &data.caps, &error)) return nullptr;
  return &loadedModels.emplace(model->driverName, std::move(data)).first->second;
}

void setMedia(ModelData& model, pappl_pr_driver_data_t* data) {
  const ModelCapabilities& caps = model.caps;
  for (const MediaSize& m : caps.media)
    if (data->num_media < PAPPL_MAX_MEDIA - 2) data->media[data->num_media++] = m.pwgName.c_str();
  if (caps.customMaxWidth > 0) {
    // PAPPL reads the custom size range from the two pseudo sizes custom_min_... and custom_max_...
    data->media[data->num_media++] =
        model.keep(customMediaName("min", caps.customMinWidth, caps.customMinLength));
    data->media[data->num_media++] =
        model.keep(customMediaName("max", caps.customMaxWidth, caps.customMaxLength));
  }
  data->borderless = false;
  for (const MediaSize& m : caps.media) data->borderless |= !m.fullBleedName.empty();
  data->left_right = caps.marginLeftRight;
  data->bottom_top = caps.marginBottomTop;

  const OptionMapping* source = nullptr;
  const OptionMapping* type = nullptr;
  for (const OptionMapping& m : optionMappings()) {
    if (!std::strcmp(m.ippAttribute, "media-source")) source = &m;
    if (!std::strcmp(m.ippAttribute, "media-type")) type = &m;
  }
  if (const PpdChoices* slots = findOption(caps, source->ppdKeyword))
    for (const std::string& choice : slots->choices)
      // PAPPL offers "auto" itself, beside the printer's real sources.
      if (const char* ipp = ippValueFor(*source, choice);
          ipp && std::strcmp(ipp, "auto") && data->num_source < PAPPL_MAX_SOURCE)
        data->source[data->num_source++] = ipp;
  if (const PpdChoices* types = findOption(caps, type->ppdKeyword))
    for (const std::string& choice : types->choices)
      if (const char* ipp = ippValueFor(*type, choice); ipp && data->num_type < PAPPL_MAX_TYPE)
        data->type[data->num_type++] = ipp;

  pappl_media_col_t& media = data->media_default;
  const MediaSize* size = findMedia(caps, caps.defaultMedia);
  snprintf(media.size_name, sizeof media.size_name, "%s", caps.defaultMedia.c_str());
  media.size_width = size ? size->width : 21590;
  media.size_length = size ? size->length : 27940;
  media.left_margin = media.right_margin = data->left_right;
  media.top_margin = media.bottom_margin = data->bottom_top;
  snprintf(media.source, sizeof media.source, "auto");
  snprintf(media.type, sizeof media.type, "%s", data->num_type ? data->type[0] : "auto");
  for (int i = 0; i < data->num_source; ++i) {
    data->media_ready[i] = media;
    snprintf(data->media_ready[i].source, sizeof media.source, "%s", data->source[i]);
  }
}

// The printer's own settings as vendor attributes: NAME-supported and NAME-default.
void setVendorAttributes(ModelData& model, pappl_pr_driver_data_t* data, ipp_t* attrs) {
  data->num_vendor = 0;
  for (const OptionMapping& m : optionMappings()) {
    const PpdChoices* option = findOption(model.caps, m.ppdKeyword);
    if (!m.vendor || !option || data->num_vendor >= PAPPL_MAX_VENDOR) continue;
    const std::string supported = std::string(m.ippAttribute) + "-supported";
    const std::string defaultName = std::string(m.ippAttribute) + "-default";
    if (m.numeric) {
      std::vector<int> values;
      for (const std::string& choice : option->choices) values.push_back(atoi(choice.c_str()));
      ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, supported.c_str(),
                     static_cast<int>(values.size()), values.data());
      ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, defaultName.c_str(),
                    atoi(option->defaultChoice.c_str()));
    } else {
      std::vector<const char*> values;
      for (const std::string& choice : option->choices)
        if (const char* ipp = ippValueFor(m, choice)) values.push_back(ipp);
      if (values.empty()) continue;
      ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, supported.c_str(),
                    static_cast<int>(values.size()), nullptr, values.data());
      const char* defaultValue = ippValueFor(m, option->defaultChoice);
      ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, defaultName.c_str(), nullptr,
                   defaultValue ? defaultValue : values.front());
    }
    data->vendor[data->num_vendor++] = m.ippAttribute;
  }
}

// What the driver adds to the attributes PAPPL makes: the vendor attributes and the IPP
// Everywhere attributes PAPPL leaves to the driver. The printer renders as it sees fit.
ipp_t* driverAttributes(ModelData& model, pappl_pr_driver_data_t* data) {
  ipp_t* attrs = ippNew();
  setVendorAttributes(model, data, attrs);
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  // PAPPL announces print-darkness-supported but not the job's default adjustment: none.
  if (data->darkness_supported > 0)
    ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "print-darkness-default",
                  data->darkness_default);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
               "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr,
               "auto");
  // Required of an IPP Everywhere printer; overrides are accepted, but every page prints with
  // the job's own attributes.
  // "document-numbers" is the member attribute's name; CUPS 2.4's IPP Everywhere suite asks for
  // "document-number", so both are listed.
  static const char* const overrides[] = {"document-numbers", "document-number", "pages"};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 3, nullptr,
                overrides);
  // No certification program has tested these printers.
  addRemoval(attrs, "mopria-certified");
  markReplacing(attrs);
  return attrs;
}

// Zero margins are printable only for the sizes the PPD has a borderless variant of.
bool borderlessPrintable(const ModelCapabilities& caps, ipp_t* entry) {
  const char* name =
      ippGetString(ippFindAttribute(entry, "media-size-name", IPP_TAG_ZERO), 0, nullptr);
  const MediaSize* size = name ? findMedia(caps, name) : nullptr;
  return size && !size->fullBleedName.empty();
}

bool hasZeroMargins(ipp_t* entry) {
  for (const char* side :
       {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
    if (ippGetInteger(ippFindAttribute(entry, side, IPP_TAG_INTEGER), 0) != 0) return false;
  return true;
}

// The attributes PAPPL made for the printer that say what it cannot do, said again right: the
// printer-id PAPPL announces as 0 for a printer added while the server runs, print-scaling among
// the job creation attributes, zero-margin media only where they print borderless.
void correctPapplAttributes(const ModelCapabilities& caps, pappl_printer_t* printer, ipp_t* made,
                            ipp_t* attrs) {
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-id", papplPrinterGetID(printer));
  if (ipp_attribute_t* creation =
          ippFindAttribute(made, "job-creation-attributes-supported", IPP_TAG_KEYWORD)) {
    std::vector<const char*> names;
    for (int i = 0; i < ippGetCount(creation); ++i)
      names.push_back(ippGetString(creation, i, nullptr));
    if (!ippContainsString(creation, "print-scaling")) names.push_back("print-scaling");
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "job-creation-attributes-supported",
                  static_cast<int>(names.size()), nullptr, names.data());
  }
  if (ipp_attribute_t* database =
          ippFindAttribute(made, "media-col-database", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_attribute_t* kept = nullptr;
    for (int i = 0; i < ippGetCount(database); ++i) {
      ipp_t* entry = ippGetCollection(database, i);
      if (hasZeroMargins(entry) && !borderlessPrintable(caps, entry)) continue;
      if (!kept)
        kept = ippAddCollection(attrs, IPP_TAG_PRINTER, "media-col-database", entry);
      else
        ippSetCollection(attrs, &kept, ippGetCount(kept), entry);
    }
  }
}

// Identify-Printer: shows the message (or the printer's name) on the printer's panel with PJL
// RDYMSG. A printer busy with a job keeps its device; the request is then only logged.
void identifyPrinter(pappl_printer_t* printer, pappl_identify_actions_t /*actions*/,
                     const char* message) {
  std::string text = message && *message ? message : papplPrinterGetName(printer);
  std::erase_if(text, [](unsigned char c) { return c < 0x20 || c == '"' || c >= 0x7f; });
  text.resize(std::min<size_t>(text.size(), 80));
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer while the printer is busy.");
    return;
  }
  papplDevicePrintf(device, "\x1b%%-12345X@PJL RDYMSG DISPLAY=\"%s\"\r\n\x1b%%-12345X",
                    text.c_str());
  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

// The toner cartridges, whose levels the printer does not report (level unknown).
bool updateStatus(pappl_printer_t* printer) {
  if (papplPrinterGetSupplies(printer, 0, nullptr) > 0) return true;
  const ModelCapabilities* caps = capabilitiesOf(papplPrinterGetDriverName(printer));
  static const pappl_supply_t toners[] = {
      {PAPPL_SUPPLY_COLOR_BLACK, "Black Toner", true, -1, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_CYAN, "Cyan Toner", true, -1, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_MAGENTA, "Magenta Toner", true, -1, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_YELLOW, "Yellow Toner", true, -1, PAPPL_SUPPLY_TYPE_TONER},
  };
  papplPrinterSetSupplies(printer, caps && caps->color ? 4 : 1,
                          const_cast<pappl_supply_t*>(toners));
  return true;
}

// One line of a strings file: "key" = "text";
void addString(std::string& strings, const std::string& key, const std::string& text) {
  auto quoted = [](const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  strings += quoted(key) + " = " + quoted(text) + ";\n";
}

}  // namespace

void addVendorOptionLabels(pappl_system_t* system) {
  std::string strings;
  for (const PrinterModel& printer : printerModels()) {
    const ModelCapabilities* caps = capabilitiesOf(printer.driverName);
    if (!caps) continue;
    for (const OptionMapping& m : optionMappings()) {
      const PpdChoices* option = findOption(*caps, m.ppdKeyword);
      if (!m.vendor || !option) continue;
      addString(strings, m.ippAttribute, option->text.empty() ? m.ippAttribute : option->text);
      if (m.numeric) continue;
      for (size_t i = 0; i < option->choices.size() && i < option->choiceTexts.size(); ++i)
        if (const char* ipp = ippValueFor(m, option->choices[i]);
            ipp && !option->choiceTexts[i].empty())
          addString(strings, std::string(m.ippAttribute) + "." + ipp, option->choiceTexts[i]);
    }
  }
  if (strings.empty()) return;
  // The texts are read into the English localization when the resource is added. The resource
  // itself goes again: PAPPL 1.3 appends a printer-strings-languages-supported attribute to the
  // printer at every Get-Printer-Attributes while a strings resource exists.
  constexpr const char* kPath = "/quillpress-options.strings";
  papplSystemAddStringsData(system, kPath, "en", strings.c_str());
  papplSystemRemoveResource(system, kPath);
}

const ModelCapabilities* capabilitiesOf(const char* driverName) {
  ModelData* model = modelData(driverName);
  return model ? &model->caps : nullptr;
}

bool setUpDriver(pappl_system_t* system, const char* driverName, const char* /*deviceUri*/,
                 const char* /*deviceId*/, pappl_pr_driver_data_t* data, ipp_t** attrs,
                 void* /*unused*/) {
  const PrinterModel* printer = findModel(driverName);
  ModelData* model = modelData(driverName);
  if (!printer || !model) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to set up driver \"%s\": PPD %s/%s unreadable.",
             driverName ? driverName : "", ppdDirectory().c_str(),
             printer ? printer->ppdFile : "?");
    return false;
  }
  const ModelCapabilities& caps = model->caps;

  setRasterCallbacks(data);
  data->identify_cb = identifyPrinter;
  // What the printer itself takes: a job in this format goes to it as it is; one in a format
  // that no filter converts is aborted instead of reaching the printer.
  data->format = kNativeFormat;
  data->status_cb = updateStatus;
  data->delete_cb = unwatchDeviceAvailability;
  data->has_supplies = true;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  snprintf(data->make_and_model, sizeof data->make_and_model, "%s", printer->description);
  data->ppm = 30;
  data->ppm_color = caps.color ? 30 : 0;
  data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_POSTCARD;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->content_default = PAPPL_CONTENT_AUTO;
  if (caps.color) {
    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_COLOR;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  } else {
    data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  }
  data->duplex = PAPPL_DUPLEX_NORMAL;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  if (findOption(caps, "Duplex"))
    data->sides_supported |= PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;

  for (int dpi : caps.resolutions) {
    if (data->num_resolution >= PAPPL_MAX_RESOLUTION) break;
    data->x_resolution[data->num_resolution] = data->y_resolution[data->num_resolution] = dpi;
    ++data->num_resolution;
  }
  data->x_default = data->y_default = caps.defaultResolution;

  // Print density is a two-level darkness: the upper half of the range switches it on.
  data->darkness_supported = findOption(caps, "printDensity") ? 2 : 0;
  data->darkness_default = 0;
  data->darkness_configured = 0;

  setMedia(*model, data);

  *attrs = driverAttributes(*model, data);
  return true;
}

void completePrinterAttributes(pappl_printer_t* printer, void* /*unused*/) {
  watchDeviceAvailability(printer);
  addSuppliesPage(printer);
  ModelData* model = modelData(papplPrinterGetDriverName(printer));
  if (!model) return;
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  ipp_t* attrs = driverAttributes(*model, &data);
  ipp_t* made = papplPrinterGetDriverAttributes(printer);
  correctPapplAttributes(model->caps, printer, made, attrs);
  ippDelete(made);
  papplPrinterSetDriverData(printer, &data, attrs);
  ippDelete(attrs);
}

const char* driverForDevice(const char* /*deviceInfo*/, const char* /*deviceUri*/,
                            const char* deviceId, void* /*unused*/) {
  if (!deviceId) return nullptr;
  for (const PrinterModel& model : printerModels()) {
    // Match the manufacturer and model fields of the device ID, whatever their order.
    const char* mdl = std::strstr(model.deviceId, "MDL:");
    const std::string wantedModel(mdl, std::strcspn(mdl, ";"));
    if (std::strstr(deviceId, "MFG:KAVRO;") && std::strstr(deviceId, (wantedModel + ";").c_str()))
      return model.driverName;
  }
  return nullptr;
}
