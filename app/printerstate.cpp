#include "app/printeralerts.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct PrinterAlerts {
  std::map<std::string, Clock::time_point> lastReported;  // alert text -> last report
  pappl_preason_t reasons = PAPPL_PREASON_NONE;           // the reasons these alerts set
};

std::mutex alertsMutex;
std::map<pappl_printer_t*, PrinterAlerts> alertsByPrinter;

// Words of a printer's alert text and the state reason they stand for, first match wins.
struct AlertWords {
  std::vector<const char*> words;  // all must appear (lower case)
  pappl_preason_t reason;
};

const std::vector<AlertWords>& alertWords() {
  static const std::vector<AlertWords> table = {
      {{"jam"}, PAPPL_PREASON_MEDIA_JAM},
      {{"toner", "empty"}, PAPPL_PREASON_TONER_EMPTY},
      {{"toner", "out"}, PAPPL_PREASON_TONER_EMPTY},
      {{"replace", "toner"}, PAPPL_PREASON_TONER_EMPTY},
      {{"toner", "low"}, PAPPL_PREASON_TONER_LOW},
      {{"waste", "full"}, PAPPL_PREASON_MARKER_WASTE_FULL},
      {{"tray", "missing"}, PAPPL_PREASON_INPUT_TRAY_MISSING},
      {{"tray", "open"}, PAPPL_PREASON_INPUT_TRAY_MISSING},
      {{"cover", "open"}, PAPPL_PREASON_COVER_OPEN},
      {{"door", "open"}, PAPPL_PREASON_DOOR_OPEN},
      {{"out of paper"}, PAPPL_PREASON_MEDIA_EMPTY},
      {{"paper", "empty"}, PAPPL_PREASON_MEDIA_EMPTY},
      {{"no paper"}, PAPPL_PREASON_MEDIA_EMPTY},
      {{"load", "paper"}, PAPPL_PREASON_MEDIA_NEEDED},
      {{"paper", "low"}, PAPPL_PREASON_MEDIA_LOW},
      {{"offline"}, PAPPL_PREASON_OFFLINE},
  };
  return table;
}

pappl_preason_t reasonsOf(const PrinterAlerts& alerts) {
  pappl_preason_t reasons = PAPPL_PREASON_NONE;
  for (const auto& [text, when] : alerts.lastReported) reasons |= reasonForAlert(text);
  return reasons;
}

// Brings the printer's reasons in line with its current alerts.
void applyAlerts(pappl_printer_t* printer, PrinterAlerts& alerts) {
  const pappl_preason_t reasons = reasonsOf(alerts);
  const pappl_preason_t removed = alerts.reasons & ~reasons;
  if (reasons != alerts.reasons) papplPrinterSetReasons(printer, reasons, removed);
  alerts.reasons = reasons;
}

}  // namespace

pappl_preason_t reasonForAlert(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const AlertWords& row : alertWords()) {
    bool all = true;
    for (const char* word : row.words) all = all && lower.find(word) != std::string::npos;
    if (all) return row.reason;
  }
  return PAPPL_PREASON_OTHER;
}

void reportPrinterAlert(pappl_printer_t* printer, const std::string& text) {
  std::lock_guard lock(alertsMutex);
  PrinterAlerts& alerts = alertsByPrinter[printer];
  alerts.lastReported[text] = Clock::now();
  applyAlerts(printer, alerts);
}

bool expirePrinterAlerts(pappl_system_t* /*system*/, void* /*unused*/) {
  std::lock_guard lock(alertsMutex);
  const auto now = Clock::now();
  for (auto& [printer, alerts] : alertsByPrinter) {
    const size_t before = alerts.lastReported.size();
    std::erase_if(alerts.lastReported,
                  [&](const auto& entry) { return now - entry.second > kAlertHoldTime; });
    if (alerts.lastReported.size() != before) applyAlerts(printer, alerts);
  }
  return true;
}

void forgetPrinterAlerts(pappl_printer_t* printer) {
  std::lock_guard lock(alertsMutex);
  alertsByPrinter.erase(printer);
}
