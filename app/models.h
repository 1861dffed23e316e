// SPDX-License-Identifier: Apache-2.0
// The printer models the application drives, and what each model's PPD offers, read from the
// PPD itself so that the application and the CUPS queues show the same choices.
#pragma once

#include <string>
#include <vector>

struct PrinterModel {
  const char* driverName;   // PAPPL driver name, as `quillpress-app drivers` lists it
  const char* description;  // make and model
  const char* deviceId;     // IEEE 1284 device ID matched by auto-add
  const char* ppdFile;      // file name in the PPD directory
};

// The colour and the mono model.
const std::vector<PrinterModel>& printerModels();
// The model with this driver name, or null.
const PrinterModel* findModel(const char* driverName);

// One page size of the PPD as an IPP media size.
struct MediaSize {
  std::string pwgName;        // PWG self-describing name (na_letter_8.5x11in, ...)
  std::string ppdName;        // PageSize choice with margins
  std::string fullBleedName;  // PageSize choice without margins; empty when the PPD has none
  int width = 0, length = 0;  // hundredths of millimetres
};

// A PPD option's choices, in PPD order, and its default choice, with the texts the PPD shows
// for the option and for each choice.
struct PpdChoices {
  std::vector<std::string> choices;
  std::string defaultChoice;
  std::string text;
  std::vector<std::string> choiceTexts;
};

struct ModelCapabilities {
  std::string ppdPath;
  bool color = false;
  std::vector<MediaSize> media;                 // one entry per PWG size, in PPD order
  std::string defaultMedia;                     // PWG name of the PPD's default size
  int customMinWidth = 0, customMinLength = 0;  // hundredths of millimetres; 0: no custom sizes
  int customMaxWidth = 0, customMaxLength = 0;
  int marginLeftRight = 0, marginBottomTop = 0;  // hundredths of millimetres, from HWMargins
  std::vector<int> resolutions;                  // dots per inch
  int defaultResolution = 0;
  // Every PickOne option of the PPD by keyword (InputSlot, MediaType, TonerSave, ...).
  std::vector<std::pair<std::string, PpdChoices>> options;
};

// A PWG self-describing custom size name: custom_LABEL_WIDTHxLENGTHmm (hundredths of mm).
std::string customMediaName(const char* label, int width, int length);

// The directory holding the models' PPDs: QUILLPRESS_PPD_DIR, else the installed model folder.
std::string ppdDirectory();

// Reads the model's PPD; false with `error` when it cannot be read.
bool loadCapabilities(const PrinterModel& model, ModelCapabilities* caps, std::string* error);

// The choices of PPD option `keyword`, or null when the PPD has no such option.
const PpdChoices* findOption(const ModelCapabilities& caps, const std::string& keyword);
// The media entry for a PWG name, or null.
const MediaSize* findMedia(const ModelCapabilities& caps, const std::string& pwgName);
