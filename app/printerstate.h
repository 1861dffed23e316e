// SPDX-License-Identifier: Apache-2.0
// The printer's conditions as the filter's status threads report them ("STATE: +media-jam",
// "STATE: -media-jam"), shown as the printer's printer-state-reasons. Only these lines set
// printer state: the other lines of the filter's standard error (its warnings, the converter's
// texts) never do.
#pragma once

#include <pappl/pappl.h>

#include <string>

// The printer-state-reasons bit of a keyword; PAPPL_PREASON_NONE for a keyword the application
// does not show.
pappl_preason_t reasonForKeyword(const std::string& keyword);

// The conditions one filter run has set, so that they end with it.
struct FilterPrinterState {
  pappl_preason_t reasons = PAPPL_PREASON_NONE;
};

// Applies the text after "STATE: " (comma-separated keywords, each after + to add or - to
// remove) to the printer.
void applyStateLine(pappl_printer_t* printer, FilterPrinterState& state, const std::string& text);

// Removes the conditions a filter run set that are still shown (the run has ended).
void endFilterPrinterState(pappl_printer_t* printer, FilterPrinterState& state);
