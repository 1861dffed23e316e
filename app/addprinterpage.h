// SPDX-License-Identifier: Apache-2.0
// The Add Printer web page, for administrators: the printers found on USB and the network (those
// announced over DNS-SD only while an avahi daemon answers, which the page says otherwise), or a
// network printer by its host name; devices that are not printers are refused with the reason.
#pragma once

#include <pappl/pappl.h>

#include <vector>

// Puts up the page at /addprinter for the drivers in `drivers`, which outlive the system.
void addAddPrinterPage(pappl_system_t* system, const std::vector<pappl_pr_driver_t>* drivers);
