// SPDX-License-Identifier: Apache-2.0
// The printer's PPD as the spooler names it, read once for a job and handed to whatever needs
// it, and the page header its PostScript code gives for a job's options.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <memory>

struct PpdClose {
  void operator()(ppd_file_t* ppd) const;
};
using PpdHandle = std::unique_ptr<ppd_file_t, PpdClose>;

// The PPD at `path`; null when `path` is null or libcups cannot read the file (ppdLastError
// says why).
PpdHandle openPpd(const char* path);

// The PPD the spooler names in the environment variable PPD; null when it names none.
const char* printerPpdPath();

// The page header the PPD's code gives for `options`, as the converter makes it: the PPD's
// defaults marked, then the options, on `ppd` (null: libcups's defaults alone). False when
// libcups cannot interpret the code.
bool pageHeaderFromPpd(ppd_file_t* ppd, const char* options, cups_page_header2_t* header);
