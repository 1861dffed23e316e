// SPDX-License-Identifier: Apache-2.0
// The printer's conditions for the spooler, in its convention for printer state: a
// "STATE: +keyword" line when the printer starts reporting a condition and "STATE: -keyword" when
// it stops (or when the job ends and nobody watches it any more). Only the status threads write
// these lines, from the printer's own alert replies.
#pragma once

#include <set>
#include <string>

#include "status/NpaParser.h"

// The printer-state-reasons keyword of one alert of an error reply: media-jam, toner-low,
// toner-empty, cover-open, door-open, input-tray-missing, media-empty, media-needed,
// marker-waste-full, offline, or other when its texts name none of them.
const char* stateReasonForAlert(const PSSDALERTINFO& alert);

// The conditions reported so far in one job; one record per status thread.
struct PrinterState {
  std::set<std::string> reasons;
};

// Brings the reported conditions in line with a reply: the alerts of an error reply, none for a
// reply of another type. Writes one line per condition that starts or ends.
void reportPrinterState(PrinterState& state, const PSSDALERTINFO* table, int count, bool isError);

// Ends every reported condition (the job is over).
void clearPrinterState(PrinterState& state);
