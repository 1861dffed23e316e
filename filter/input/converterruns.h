// SPDX-License-Identifier: Apache-2.0
// The converter processes of a job. Each converter runs in a process group of its own, dies with
// the filter, writes its raster into a pipe of its own and its messages into another, which the
// filter relays, and is waited for once its raster has ended; several may run at once, and a
// signal reaches all of them together.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/input/converterlog.h"

// How every converter of the job is started.
struct ConverterLaunch {
  std::string program;                   // the converter, found as execvp finds it
  std::vector<std::string> args;         // its argument vector before the document
  std::vector<std::string> environment;  // NAME=value entries
};

// One converter process.
struct ConverterRun {
  pid_t pid = 0;      // also its process group; 0 when none was started
  int raster = -1;    // read end of its raster pipe, close-on-exec
  int execError = 0;  // error number of a failed exec, 0 once it runs
  // The relay of its standard error.
  std::unique_ptr<ConverterLog> log;
};

// How a converter ended.
struct ConverterEnd {
  bool failed;  // it could not start, exited non-zero, was killed or did not end; reported
  int status;   // the filter's exit status for the failure
};

// Starts a converter on `documentPath`. A `documentFd` of 0 or more is handed to the converter as
// its descriptor 3 (then `documentPath` is "/dev/fd/3"). A failed exec is reported with its
// "ERROR: " line and shows in `execError`, with a raster pipe that only ends. Returns 0, or the
// error number after its "ERROR: " line when no pipe or process could be made.
int startConverterRun(const ConverterLaunch& launch, const char* documentPath, int documentFd,
                      ConverterRun* run);

// Waits for the converter, ends every process of its group, closes its raster pipe and relays the
// rest of its messages before any message about it. `judge` is true when its raster was read to the
// end: then a non-zero exit, a signal or a converter that does not end within a few seconds is a
// failure, with an "ERROR: " line, unless it was ended by a SIGTERM the filter sent it
// (stopConverterRun, signalConverterRuns). Otherwise the filter stopped reading on purpose and the
// converter is ended without judging it.
ConverterEnd finishConverterRun(ConverterRun* run, bool judge);

// Asks the converter to stop now: SIGTERM to every process of its group. Async-signal-safe.
void stopConverterRun(pid_t pid);

// Passes `signal` to every process of every converter that runs. Async-signal-safe.
void signalConverterRuns(int signal);
