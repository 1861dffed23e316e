// The printer's error alerts, as the filter reports them in its "WARNING: " lines, shown as
// the printer's printer-state-reasons while the printer keeps reporting them (the texts go to
// the printing job's job-state-message and the log).
#pragma once

#include <pappl/pappl.h>

#include <chrono>
#include <string>

// How long an alert stays after the printer last reported it.
inline constexpr std::chrono::seconds kAlertHoldTime{10};

// The printer-state-reasons bit an alert text stands for (by its words: jam, paper, toner,
// cover, ...); PAPPL_PREASON_OTHER when none fits.
pappl_preason_t reasonForAlert(const std::string& text);

// Records an alert the printer reported just now.
void reportPrinterAlert(pappl_printer_t* printer, const std::string& text);

// Clears the alerts not reported within kAlertHoldTime; PAPPL timer callback (every second).
bool expirePrinterAlerts(pappl_system_t* system, void* unused);

// Forgets a deleted printer.
void forgetPrinterAlerts(pappl_printer_t* printer);
