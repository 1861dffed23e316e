// SPDX-License-Identifier: Apache-2.0
// A printer's device changed while the server runs (`modify -v`). PAPPL 1.3 keeps the device
// URI a printer was created with, so the printer is made again under its name and id with the
// new device, with its driver, defaults, description and counters carried over, as if it had
// been deleted and added again with the same settings. Only a printer without jobs that have
// not ended is moved: its queued jobs would be lost.
#pragma once

#include <pappl/pappl.h>

#include <string>

// Why `printer` cannot move to `deviceUri` now; empty when it can.
std::string whyDeviceCannotChange(pappl_printer_t* printer, const char* deviceUri);

// Moves `printer` to `deviceUri`: the printer that replaces it, or null when it could not be
// made (the printer is then made again on its old device, and null returned as well).
pappl_printer_t* moveToDevice(pappl_printer_t* printer, const char* deviceUri);
