// SPDX-License-Identifier: Apache-2.0
// The PAPPL drivers of the two models: what each printer announces over IPP, from its PPD.
#pragma once

#include <pappl/pappl.h>

#include "app/models.h"

// What the printers take as they are: a job in this format goes to the printer unchanged, and
// filters into it are found before those into PWG raster.
inline constexpr const char* kNativeFormat = "application/vnd.cups-pclxl";

// PAPPL's driver callback: fills the driver data and attributes of a new printer.
bool setUpDriver(pappl_system_t* system, const char* driverName, const char* deviceUri,
                 const char* deviceId, pappl_pr_driver_data_t* data, ipp_t** attrs, void* unused);

// PAPPL's printer creation callback: starts watching the printer's device, puts up its
// Supplies page, and makes the printer's attributes again. PAPPL makes a new printer's
// attributes before it knows the printer's spool size, so its pdf-k-octets-supported and
// jpeg-k-octets-supported say 0-0; they are made again once the printer exists, with the
// attributes PAPPL makes that do not say what the printer is (its printer-id, borderless media,
// the job creation attributes) said right.
void completePrinterAttributes(pappl_printer_t* printer, void* unused);

// PAPPL's auto-add callback: the driver whose device ID matches a discovered printer.
const char* driverForDevice(const char* deviceInfo, const char* deviceUri, const char* deviceId,
                            void* unused);

// The capabilities of a printer's model, read once per process; null for an unknown driver.
const ModelCapabilities* capabilitiesOf(const char* driverName);

// The labels of the vendor options and of their values on the web pages: the PPDs' own texts
// ("Toner Save", "Vivid") in place of the keywords.
void addVendorOptionLabels(pappl_system_t* system);
