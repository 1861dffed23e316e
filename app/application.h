// SPDX-License-Identifier: Apache-2.0
// The printer application: PAPPL's main loop with this system's drivers and server set-up.
#pragma once

// Runs papplMainloop (server, add, submit, ... sub-commands); returns the exit status.
int runPrinterApplication(int argc, char** argv);
