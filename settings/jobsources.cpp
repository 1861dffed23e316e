// SPDX-License-Identifier: Apache-2.0
// Reading the job's options and PPD once for all setters.
#include "settings/jobsources.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

JobSources* openJobSources(const char* options, ppd_file_t* ppd) {
  auto* sources = new JobSources;
  sources->optionCount = cupsParseOptions(options, 0, &sources->options);
  sources->ppd = ppd;
  return sources;
}

void closeJobSources(JobSources* sources) {
  if (sources == nullptr) return;
  cupsFreeOptions(sources->optionCount, sources->options);
  delete sources;
}

const char* optionValue(const JobSources& sources, const char* keyword) {
  return cupsGetOption(keyword, sources.optionCount, sources.options);
}

ppd_option_t* ppdOption(const JobSources& sources, const char* keyword) {
  if (sources.ppd == nullptr) return nullptr;
  return ppdFindOption(sources.ppd, keyword);
}

SettingValue resolveSetting(const JobSources& sources, const char* keyword) {
  ppd_option_t* option = ppdOption(sources, keyword);
  if (const char* text = optionValue(sources, keyword)) {
    if (option == nullptr) return {text, SettingOrigin::Options};
    // The PPD's own spelling of the choice, which its reader matches ignoring case. A value the
    // PPD does not offer is treated as not given: the printer gets the PPD default.
    if (ppd_choice_t* choice = ppdFindChoice(option, text))
      return {choice->choice, SettingOrigin::Options};
    fprintf(stderr, "WARNING: %s=%s is not a choice of the printer; its default %s applies\n",
            keyword, text, option->defchoice);
  }
  if (option != nullptr) return {option->defchoice, SettingOrigin::Ppd};
  return {};
}

const char* ppdAttrValue(ppd_file_t* ppd, const char* name, bool* found) {
  ppd_attr_t* attr = ppd != nullptr ? ppdFindAttr(ppd, name, nullptr) : nullptr;
  if (found != nullptr) *found = attr != nullptr;
  if (attr == nullptr || attr->value == nullptr || attr->value[0] == '\0') return nullptr;
  return attr->value;
}

int leadingInt(const char* text) {
  if (text == nullptr) return 0;
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
