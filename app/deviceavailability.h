// SPDX-License-Identifier: Apache-2.0
// A printer whose device cannot be opened (a network printer that refuses connections, a USB
// printer unplugged) keeps its job processing while PAPPL tries again every few seconds and
// shows the printer as stopped. While that lasts, the printer shows the reason "offline" and
// its job the reason "printer-stopped" and a message saying so; both end once the device opens
// or the job ends; "paused" is not shown beside "offline". A thread of its own watches the
// printers, once a second, so that a device slow to answer never holds up the server's main loop.
#pragma once

#include <pappl/pappl.h>

// Starts watching a printer (PAPPL's printer creation callback calls it).
void watchDeviceAvailability(pappl_printer_t* printer);

// Stops watching a printer that is being deleted; returns once the watch no longer uses it.
// PAPPL's driver deletion callback.
void unwatchDeviceAvailability(pappl_printer_t* printer, pappl_pr_driver_data_t* data);
