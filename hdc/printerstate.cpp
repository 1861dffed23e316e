// SPDX-License-Identifier: Apache-2.0
#include "hdc/printerstate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// Words of a printer's alert texts and the condition they name, first match wins. The texts
// are the printer's own (its category and its first detail entry), never a document's.
struct AlertWords {
  std::vector<const char*> words;  // all must appear (lower case)
  const char* reason;
};

const std::vector<AlertWords>& alertWords() {
  // Rows are tried from the top, so their order decides when a text fits several: "replace toner,
  // toner low" gives toner-empty, because that row stands above toner-low.
  static const std::vector<AlertWords> table = {
      {{"jam"}, "media-jam"},
      {{"toner", "empty"}, "toner-empty"},
      {{"toner", "out"}, "toner-empty"},
      {{"replace", "toner"}, "toner-empty"},
      {{"toner", "low"}, "toner-low"},
      {{"waste", "full"}, "marker-waste-full"},
      {{"tray", "missing"}, "input-tray-missing"},
      {{"tray", "open"}, "input-tray-missing"},
      {{"cover", "open"}, "cover-open"},
      {{"door", "open"}, "door-open"},
      {{"out of paper"}, "media-empty"},
      {{"paper", "empty"}, "media-empty"},
      {{"no paper"}, "media-empty"},
      {{"load", "paper"}, "media-needed"},
      {{"offline"}, "offline"},
  };
  return table;
}

std::string lowerCase(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

void writeStateLine(char sign, const std::string& reason) {
  std::fprintf(stderr, "STATE: %c%s\n", sign, reason.c_str());
}

// Writes only the differences, ended conditions first: going from {media-jam, toner-low} to
// {cover-open, toner-low} writes -media-jam, then +cover-open, and nothing for toner-low.
void changeTo(PrinterState& state, const std::set<std::string>& reasons) {
  for (const std::string& reason : state.reasons)
    if (!reasons.contains(reason)) writeStateLine('-', reason);
  for (const std::string& reason : reasons)
    if (!state.reasons.contains(reason)) writeStateLine('+', reason);
  // Stored last, since both loops compare against the old set.
  state.reasons = reasons;
}

}  // namespace

const char* stateReasonForAlert(const PSSDALERTINFO& alert) {
  std::string text = alert.text_1_4_9;
  if (alert.detailCount > 0 && alert.details) text += std::string(" ") + alert.details[0].text;
  text = lowerCase(text);
  for (const AlertWords& row : alertWords()) {
    // Words match as substrings in any order, so "Jammed" counts as "jam".
    const bool all = std::all_of(row.words.begin(), row.words.end(), [&](const char* word) {
      return text.find(word) != std::string::npos;
    });
    if (all) return row.reason;
  }
  return "other";
}

void reportPrinterState(PrinterState& state, const PSSDALERTINFO* table, int count, bool isError) {
  // The set merges alerts with the same keyword, so two jams give one media-jam line. For a
  // non-error reply it stays empty, which ends all reported conditions.
  std::set<std::string> reasons;
  if (isError)
    for (int i = 0; i < count; ++i) reasons.insert(stateReasonForAlert(table[i]));
  changeTo(state, reasons);
}

void clearPrinterState(PrinterState& state) {
  // A repeated call writes nothing, as the record is empty by then.
  changeTo(state, {});
}
