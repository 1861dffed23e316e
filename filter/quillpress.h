// The job driver: the life of one print job, from the spooler's arguments to the exit status.
#pragma once

#include <cups/raster.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/connection.h"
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
// Switches printer status reporting on.
inline constexpr bool implementShowErrorinPrinterProxy = true;

// Sets isTerminated on SIGTERM; ignores any other signal number.
void signalHandler(int signal);

// Ends the filter at once with `status` after a failure, removing the temporary copy of the
// document. The job's threads are not waited for: the process ends under them.
[[noreturn]] void exitJob(int status);

// Runs one job; returns the exit status.
int runJob(int argc, char** argv);
