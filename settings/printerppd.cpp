// SPDX-License-Identifier: Apache-2.0
#include "settings/printerppd.h"

#include <cups/cups.h>

#include <cstdlib>

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void PpdClose::operator()(ppd_file_t* ppd) const {
  ppdClose(ppd);
}

PpdHandle openPpd(const char* path) {
  return PpdHandle(path ? ppdOpenFile(path) : nullptr);
}

const char* printerPpdPath() {
  return std::getenv("PPD");
}

bool pageHeaderFromPpd(ppd_file_t* ppd, const char* options, cups_page_header2_t* header) {
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options ? options : "", 0, &parsed);
  if (ppd) {
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, count, parsed);
  }
  const bool interpreted = cupsRasterInterpretPPD(header, ppd, count, parsed, nullptr) == 0;
  cupsFreeOptions(count, parsed);
  return interpreted;
}
