// SPDX-License-Identifier: Apache-2.0
#include "filter/input/converterenv.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kTunablesName = "GLIBC_TUNABLES";

// The name of one NAME=value setting of a tunables list (all of it when it has no '=').
std::string_view settingName(std::string_view setting) {
  return setting.substr(0, setting.find('='));
}

// Compares whole names between colons, so a setting whose name merely begins with the one sought
// does not count as a match.
bool namesSetting(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t end = list.find(':');
    if (settingName(list.substr(0, end)) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The comparison is exact: an unset variable, an empty value or "OFF" in capitals leaves the
// tuning on.
bool tuningTurnedOff(const char* value) {
  return value && (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0);
}

}  // namespace

// Given "glibc.malloc.mmap_max=5", the result keeps that 5 and appends only the trim_threshold
// setting. `ours` must not be null.
std::string mergeTunables(const char* given, const char* ours) {
  std::string merged = given ? given : "";
  for (std::string_view rest = ours; !rest.empty();) {
    const size_t end = rest.find(':');
    const std::string_view setting = rest.substr(0, end);
    if (!setting.empty() && !namesSetting(given ? given : "", settingName(setting))) {
      if (!merged.empty()) merged += ':';
      merged += setting;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return merged;
}

std::vector<std::string> converterEnvironment(char* const* environment) {
  std::vector<std::string> entries;
  const char* given = nullptr;
  bool tuned = true;
  for (char* const* entry = environment; entry && *entry; entry++) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    // The size test requires an '=' after the name; an entry without one is copied through like
    // any other. If the variable occurs twice, the last value is used.
    if (name == kTunablesName && text.size() > name.size()) {
      given = *entry + name.size() + 1;
      continue;  // added once, merged, below
    }
    if (name == kConverterTuningVariable && text.size() > name.size())
      tuned = !tuningTurnedOff(*entry + name.size() + 1);
    entries.emplace_back(text);
  }
  // Merging waits for the end of the loop because the tuning switch may come after the tunables in
  // the environment.
  const std::string tunables =
      tuned ? mergeTunables(given, kConverterTunables) : (given ? given : "");
  // With tuning off and no value given, no entry is added, so the variable stays unset rather than
  // becoming empty.
  if (tuned || given) entries.push_back(std::string(kTunablesName) + "=" + tunables);
  return entries;
}
