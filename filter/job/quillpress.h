// SPDX-License-Identifier: Apache-2.0
// The filter program: the process around one print job, from the spooler's arguments to the exit
// status. It checks the arguments and the PPD, handles the signals, starts the converter and the
// printer status thread, and runs the raster side of the job (rasterjob.h) between them.
#pragma once

#include "settings/printerppd.h"

// Sets isTerminated on SIGTERM and passes it on to the converter; ignores any other signal number.
void signalHandler(int signal);

// A PPD that is named but cannot be read means a broken queue: every option would silently fall
// back to the filter's defaults, so the job fails before anything is sent, with an "ERROR: " line.
// Otherwise the PPD is read once for the job into `ppd` (null when none is named) and gives the
// largest medium pages are checked against. Returns 0, or the exit status of the failure.
int checkPrinterDescription(PpdHandle* ppd);

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no pipe or socket of
// the job can take their place.
void keepStandardDescriptorsOpen();

// The whole filter process: standard descriptors, the message writer, the handling of
// exceptions, then the job. Returns the exit status.
int filterMain(int argc, char** argv);

// Runs one job; returns the exit status.
int runJob(int argc, char** argv);
