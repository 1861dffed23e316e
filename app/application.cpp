#include "app/application.h"

#include <pappl/pappl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/printeralerts.h"
#include "app/printjob.h"

namespace {

constexpr char kName[] = "quillpress-app";
constexpr char kFooter[] = "quillpress: KAVRO contone printers as IPP Everywhere printers.";

std::vector<pappl_pr_driver_t> papplDrivers() {
  std::vector<pappl_pr_driver_t> drivers;
  for (const PrinterModel& model : printerModels())
    drivers.push_back({model.driverName, model.description, model.deviceId, nullptr});
  return drivers;
}

std::vector<pappl_pr_driver_t> drivers = papplDrivers();

// Where printers and settings are kept between runs: -o state-file=PATH, else the system's
// state directory for root and the user's configuration directory otherwise.
std::string stateFile(int count, cups_option_t* options) {
  if (const char* path = cupsGetOption("state-file", count, options)) return path;
  if (getuid() == 0) return std::string("/var/lib/") + kName + ".state";
  const char* home = getenv("HOME");
  const std::string config = std::string(home ? home : "/tmp") + "/.config";
  mkdir(config.c_str(), 0700);
  return config + "/" + kName + ".state";
}

pappl_loglevel_t logLevel(const char* name) {
  static const std::pair<const char*, pappl_loglevel_t> levels[] = {
      {"debug", PAPPL_LOGLEVEL_DEBUG}, {"info", PAPPL_LOGLEVEL_INFO},
      {"warn", PAPPL_LOGLEVEL_WARN},   {"error", PAPPL_LOGLEVEL_ERROR},
      {"fatal", PAPPL_LOGLEVEL_FATAL},
  };
  for (const auto& [text, level] : levels)
    if (name && !std::strcmp(name, text)) return level;
  return PAPPL_LOGLEVEL_WARN;
}

bool saveState(pappl_system_t* system, void* path) {
  return papplSystemSaveState(system, static_cast<const char*>(path));
}

// The server of `quillpress-app server`, configured by its -o options: server-port,
// server-hostname, listen-hostname (where to listen; all addresses by default), spool-directory,
// log-file ("-" for standard error), log-level, state-file.
pappl_system_t* createSystem(int count, cups_option_t* options, void* /*data*/) {
  const char* port = cupsGetOption("server-port", count, options);
  const char* logFile = cupsGetOption("log-file", count, options);
  const char* listen = cupsGetOption("listen-hostname", count, options);
  pappl_soptions_t systemOptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                   PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_WEB_SECURITY;
  // A server only this machine reaches has no use for TLS (and no certificate for localhost).
  if (listen && (!std::strcmp(listen, "localhost") || !std::strncmp(listen, "127.", 4) ||
                 !std::strcmp(listen, "::1")))
    systemOptions |= PAPPL_SOPTIONS_NO_TLS;
  pappl_system_t* system =
      papplSystemCreate(systemOptions, kName, port ? atoi(port) : 0, "_print,_universal",
                        cupsGetOption("spool-directory", count, options), logFile ? logFile : "-",
                        logLevel(cupsGetOption("log-level", count, options)),
                        cupsGetOption("auth-service", count, options), false);
  if (!system) return nullptr;

  papplSystemAddListeners(system, listen);
  if (const char* hostname = cupsGetOption("server-hostname", count, options))
    papplSystemSetHostName(system, hostname);
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(),
                               driverForDevice, nullptr, setUpDriver, nullptr);
  papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", printPdf, nullptr);
  papplSystemAddTimerCallback(system, 0, 1, expirePrinterAlerts, nullptr);
  papplSystemSetFooterHTML(system, kFooter);

  static std::string state;
  state = stateFile(count, options);
  papplSystemLoadState(system, state.c_str());
  papplSystemSetSaveCallback(system, saveState, state.data());
  return system;
}

}  // namespace

int runPrinterApplication(int argc, char** argv) {
  // A filter that ends early closes its standard input: the write fails instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  return papplMainloop(argc, argv, QP_APP_VERSION, kFooter, static_cast<int>(drivers.size()),
                       drivers.data(), driverForDevice, setUpDriver, nullptr, nullptr, createSystem,
                       nullptr, nullptr);
}
