// SPDX-License-Identifier: Apache-2.0
#include "app/printerstate.h"

#include <sstream>
#include <utility>

// Collects signed keywords into an add mask and a remove mask, hands both to PAPPL in one call and
// mirrors the result in the caller's FilterPrinterState. The closing function clears just the bits
// left in that mirror, so both functions need the same state object.
pappl_preason_t reasonForKeyword(const std::string& keyword) {
  static const std::pair<const char*, pappl_preason_t> reasons[] = {
      {"media-jam", PAPPL_PREASON_MEDIA_JAM},
      {"toner-low", PAPPL_PREASON_TONER_LOW},
      {"toner-empty", PAPPL_PREASON_TONER_EMPTY},
      {"cover-open", PAPPL_PREASON_COVER_OPEN},
      {"door-open", PAPPL_PREASON_DOOR_OPEN},
      {"input-tray-missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
      {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
      {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
      {"media-low", PAPPL_PREASON_MEDIA_LOW},
      {"marker-waste-full", PAPPL_PREASON_MARKER_WASTE_FULL},
      {"offline", PAPPL_PREASON_OFFLINE},
      {"other", PAPPL_PREASON_OTHER},
  };
  for (const auto& [name, reason] : reasons)
    if (keyword == name) return reason;
  return PAPPL_PREASON_NONE;
}

void applyStateLine(pappl_printer_t* printer, FilterPrinterState& state, const std::string& text) {
  std::istringstream entries(text);
  pappl_preason_t add = PAPPL_PREASON_NONE, remove = PAPPL_PREASON_NONE;
  for (std::string entry; std::getline(entries, entry, ',');) {
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    // Skips empty entries, a lone sign and unsigned keywords: "+media-jam,,offline" adds media-jam
    // alone.
    if (entry.size() < 2 || (entry[0] != '+' && entry[0] != '-')) continue;
    const pappl_preason_t reason = reasonForKeyword(entry.substr(1));
    if (entry[0] == '+') {
      add |= reason;
      // The last entry for a reason wins, so the masks never overlap: "+offline,-offline" leaves
      // offline in remove only.
      remove &= ~reason;
    } else {
      remove |= reason;
      add &= ~reason;
    }
  }
  // Unknown keywords give no bits, so a line of nothing else leaves the printer untouched.
  if (add == PAPPL_PREASON_NONE && remove == PAPPL_PREASON_NONE) return;
  state.reasons = (state.reasons | add) & ~remove;
  papplPrinterSetReasons(printer, add, remove);
}

void endFilterPrinterState(pappl_printer_t* printer, FilterPrinterState& state) {
  if (state.reasons != PAPPL_PREASON_NONE)
    papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, state.reasons);
  // Emptied so that a repeated call removes nothing.
  state.reasons = PAPPL_PREASON_NONE;
}
