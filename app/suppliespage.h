// SPDX-License-Identifier: Apache-2.0
// The printer's Supplies web page. PAPPL's own page draws a level the printer does not report
// (a negative marker level) as an empty bar titled "-1%", which reads as an empty cartridge;
// this page says the level is unknown instead and draws the levels that are known.
#pragma once

#include <pappl/pappl.h>

// Puts this page at the printer's supplies path, in place of PAPPL's. Called from the printer
// creation callback, before PAPPL adds its own page (which it then leaves out).
void addSuppliesPage(pappl_printer_t* printer);
