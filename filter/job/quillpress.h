// The job driver: the life of one print job, from the spooler's arguments to the exit status.
#pragma once

#include <cups/raster.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/job/connection.h"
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

// Sets isTerminated on SIGTERM and passes it on to the converter; ignores any other signal number.
void signalHandler(int signal);

// Ends the filter with `status` after a failure that has been reported: the document copy is
// removed, the converter ended and, once the job stream has begun, the stream is closed with the
// PJL trailer (the printer's language ends there, wherever the page stood). Called from any
// thread; the first caller ends the process, later ones wait for it.
[[noreturn]] void exitJob(int status);

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no pipe or socket of
// the job can take their place.
void keepStandardDescriptorsOpen();

// The whole filter process: standard descriptors, the message writer, the handling of
// exceptions, then the job. Returns the exit status.
int filterMain(int argc, char** argv);

// Runs one job; returns the exit status.
int runJob(int argc, char** argv);
