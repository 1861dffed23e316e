// SPDX-License-Identifier: Apache-2.0
// The state of the job this process prints: the process-wide job variables, their reset for a
// further job in the same process, and the end of a job that failed. The modules that hold
// something a failed job must not leave behind (the document copy, the converter, the band
// coding threads) hand its clean-up over to this module.
#pragma once

#include <cups/raster.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/state/connection.h"
#include "settings/jobsettings.h"

// Set by the SIGTERM handler; the page loop looks at it before every page.
extern std::atomic<uint8_t> isTerminated;
extern Connection connection;
extern const char* connectivityType;        // "USB", "NETWORK" or "BONJOUR"
extern std::string copyArg;                 // the copies argument, unchanged
extern std::string ticketArg;               // the options argument, unchanged
extern int32_t uncollatedCopies_Prototype;  // the copies argument as a number (atoi)
extern JobSetting* jobsetting;
// The page header record: every page header of the job is read into it.
extern cups_page_header2_t pageHeader;
// The first page's header, which every later page header is checked against.
extern cups_page_header2_t firstPageHeader;
// Switches printer status reporting on.
inline constexpr bool implementShowErrorinPrinterProxy = true;

// The spooler's limit on copies of a job.
inline constexpr int32_t kMaxCopies = 9999;

// The job's arguments after the program name, as the spooler passes them.
struct JobArguments {
  const char* job;
  const char* user;
  const char* title;
  const char* copies;
  const char* options;
};

// The copies argument as a number, as atoi reads it, bounded to 0..9999 (a "WARNING: " line when
// it asks for more).
int32_t copiesFromArgument(const char* text);

// Starts a job in this process, on the calling thread: forgets what an earlier job left in the
// job variables and records the arguments in copyArg, ticketArg and uncollatedCopies_Prototype.
void beginJob(const JobArguments& arguments);

// True when the job's printer is connected over USB.
bool connectedOverUsb();

// Clean-ups a failed job runs before the process ends, and the ending signals before they end
// it: each must be async-signal-safe. Handing the same one over again changes nothing.
using JobCleanUp = void (*)();
void handOverCleanUp(JobCleanUp cleanUp);
// Runs the clean-ups handed over, in the order they came. Async-signal-safe.
void runCleanUps();
// How the band coding threads are stopped: a failed job stops them before it writes the PJL
// trailer, so that no band is written after it.
void handOverImageThreadStop(void (*stop)());
// How the job stream's trailer is written: a failed job ends a stream that has begun with it.
void handOverTrailerWriter(void (*write)());

// From the job stream's first bytes in the output channel to its close, a failed job still ends
// the stream with the PJL trailer.
void markJobStreamBegun(bool begun);

// Ends the filter with `status` after a failure that has been reported: the clean-ups run and,
// once the job stream has begun, the stream is closed with the PJL trailer (the printer's
// language ends there, wherever the page stood). Called from any thread; the first caller ends
// the process, later ones wait for it.
[[noreturn]] void exitJob(int status);
