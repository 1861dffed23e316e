// SPDX-License-Identifier: Apache-2.0
// A job in a format that no filter converts never reaches the printer: PAPPL aborts it, but only
// after it has opened the printer's device, which leaves the printer an empty connection. Here
// such a job's device is /dev/null instead.
#pragma once

#include <pappl/pappl.h>

// Watches the server's jobs as they start (PAPPL's event callback of the system).
void keepUnprintableJobsFromThePrinter(pappl_system_t* system);
