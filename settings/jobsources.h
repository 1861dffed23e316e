// SPDX-License-Identifier: Apache-2.0
// The job's two setting sources, read once per job and shared by every
// setter: the parsed options text and the printer's PPD.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

struct JobSources {
  int optionCount = 0;
  cups_option_t* options = nullptr;  // parsed options text
  ppd_file_t* ppd = nullptr;         // the printer's PPD, not owned; null without one
};

// Where a setting's value text came from.
enum class SettingOrigin { None, Options, Ppd };

struct SettingValue {
  const char* text = nullptr;  // null when neither source knows the setting
  SettingOrigin origin = SettingOrigin::None;
};

// Parses `options`; `ppd` (null: none) is read until the sources are closed.
JobSources* openJobSources(const char* options, ppd_file_t* ppd);

// Frees the option list; the PPD stays open. Accepts null.
void closeJobSources(JobSources* sources);

// The value of option `keyword` in the options text, or null.
const char* optionValue(const JobSources& sources, const char* keyword);

// The PPD option with main keyword `keyword`, or null.
ppd_option_t* ppdOption(const JobSources& sources, const char* keyword);

// The options' value for `keyword`, else the PPD option's default choice. An options value that
// the PPD's option does not list counts as not given (with a "WARNING: " line).
SettingValue resolveSetting(const JobSources& sources, const char* keyword);

// The value of the first PPD attribute `name` (any specifier); null when the
// attribute is missing or has no value.
const char* ppdAttrValue(ppd_file_t* ppd, const char* name, bool* found = nullptr);

// The leading decimal integer of `text` as text-to-integer conversion reads it
// (0 when there is none), clamped to the 32-bit range.
int leadingInt(const char* text);
