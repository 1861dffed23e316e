// SPDX-License-Identifier: Apache-2.0
#include "app/application.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pappl/pappl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/access.h"
#include "app/addprinterpage.h"
#include "app/driver.h"
#include "app/imagejob.h"
#include "app/instance.h"
#include "app/jobsettings.h"
#include "app/printersettings.h"
#include "app/printjob.h"
#include "app/shutdown.h"
#include "app/unprintablejob.h"

extern char** environ;

namespace {

constexpr char kName[] = "quillpress-app";
constexpr int kDefaultPort = 8631;
constexpr char kFooter[] = "quillpress: KAVRO contone printers as IPP Everywhere printers.";

std::vector<pappl_pr_driver_t> papplDrivers() {
  std::vector<pappl_pr_driver_t> drivers;
  for (const PrinterModel& model : printerModels())
    drivers.push_back({model.driverName, model.description, model.deviceId, nullptr});
  return drivers;
}

std::vector<pappl_pr_driver_t> drivers = papplDrivers();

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

// Saves the state into a file only its owner reads: it holds the access password's hash.
bool saveState(pappl_system_t* system, void* path) {
  const char* file = static_cast<const char*>(path);
  const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  restrictToOwner(file);
  return papplSystemSaveState(system, file);
}

// PAPPL's driver callback for a printer of a device that is a printer; a file or any other
// device is refused, whether the printer is added or loaded from the state.
bool setUpPrinterDriver(pappl_system_t* system, const char* driverName, const char* deviceUri,
                        const char* deviceId, pappl_pr_driver_data_t* data, ipp_t** attrs,
                        void* unused) {
  std::string why;
  if (!isPrinterDevice(deviceUri, &why)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "%s", why.c_str());
    return false;
  }
  return setUpDriver(system, driverName, deviceUri, deviceId, data, attrs, unused);
}

// PAPPL's printer creation callback.
void setUpPrinter(pappl_printer_t* printer, void* unused) {
  guardPrinterPages(printer);
  completePrinterAttributes(printer, unused);
}

// True when a TCP listener can be bound at `host` (null: every address) and `port` now, for
// every address the name has; `why` names the first that cannot.
bool portIsFree(const char* host, int port, std::string* why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) {
    *why = std::string("cannot resolve ") + (host ? host : "*");
    return false;
  }
  bool free = true;
  for (addrinfo* a = found; a && free; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;  // an address family this machine does not have
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      char address[NI_MAXHOST] = "?";
      getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST);
      *why = std::string(address) + " port " + service + ": " + std::strerror(errno);
      free = false;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return free;
}

// The server of `quillpress-app server`, configured by its -o options: server-port (8631 by
// default), server-hostname, listen-hostname (where to listen; localhost by default, "*" for
// every address), spool-directory, log-file ("-" for standard error), log-level, state-file,
// auth-service (the PAM service administrators authenticate with), admin-group, filter-user and
// max-document-size (see jobsettings.h). A private server, started for a sub-command, listens on
// a port of its own choosing.
pappl_system_t* createSystem(int count, cups_option_t* options, void* /*data*/) {
  const bool privateServer = cupsGetOption("private-server", count, options) != nullptr;
  const char* portText = cupsGetOption("server-port", count, options);
  const int port = portText ? atoi(portText) : privateServer ? 0 : kDefaultPort;
  const char* logFile = cupsGetOption("log-file", count, options);
  // Only this machine reaches the server unless told otherwise; "*" is every address.
  const char* listen = cupsGetOption("listen-hostname", count, options);
  if (!listen) listen = "localhost";
  if (!std::strcmp(listen, "*")) listen = nullptr;
  std::string why;
  if (!applyJobSettings(count, options, &why)) {
    fprintf(stderr, "%s: %s\n", kName, why.c_str());
    return nullptr;
  }
  if (port > 0 && !portIsFree(listen, port, &why)) {
    fprintf(stderr, "%s: Unable to listen on %s: %s\n", kName, listen ? listen : "every address",
            why.c_str());
    return nullptr;
  }
  pappl_soptions_t systemOptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                   PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_WEB_SECURITY;
  // A server only this machine reaches has no use for TLS (and no certificate for localhost).
  if (listen && (!std::strcmp(listen, "localhost") || !std::strncmp(listen, "127.", 4) ||
                 !std::strcmp(listen, "::1")))
    systemOptions |= PAPPL_SOPTIONS_NO_TLS;
  static AccessSettings access;
  access = accessSettings(count, options);
  pappl_system_t* system = papplSystemCreate(
      systemOptions, kName, port, "_print,_universal",
      cupsGetOption("spool-directory", count, options), logFile ? logFile : "-",
      logLevel(cupsGetOption("log-level", count, options)), access.pamService.c_str(), false);
  if (!system) return nullptr;
  setUpAccess(system, access);

  if (!papplSystemAddListeners(system, listen)) {
    fprintf(stderr, "%s: Unable to listen on %s port %d.\n", kName,
            listen ? listen : "every address", port);
    papplSystemDelete(system);
    return nullptr;
  }
  pappl_version_t version{};
  snprintf(version.name, sizeof version.name, "%s", kName);
  snprintf(version.sversion, sizeof version.sversion, "%s", QP_APP_VERSION);
  sscanf(QP_APP_VERSION, "%hu.%hu.%hu", version.version, version.version + 1, version.version + 2);
  papplSystemSetVersions(system, 1, &version);
  if (const char* hostname = cupsGetOption("server-hostname", count, options))
    papplSystemSetHostName(system, hostname);
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(),
                               driverForDevice, setUpPrinter, setUpPrinterDriver, nullptr);
  papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", printPdf, nullptr);
  // Found before PAPPL's own PNG filter, which goes by the printer's native format.
  papplSystemAddMIMEFilter(system, "image/png", kNativeFormat, printPng, nullptr);
  papplSystemAddMIMEFilter(system, "image/jpeg", kNativeFormat, printJpeg, nullptr);
  papplSystemSetFooterHTML(system, kFooter);
  addAddPrinterPage(system, &drivers);
  papplSystemSetOperationCallback(system, handleSystemOperation, nullptr);
  keepUnprintableJobsFromThePrinter(system);
  addVendorOptionLabels(system);
  static std::string state;
  const char* stateOption = cupsGetOption("state-file", count, options);
  state = stateOption ? stateOption : defaultStateFile();
  static std::string socket;
  socket = localSocketPath(instanceName(state));
  // PAPPL's main loop looks at a shutdown request when a timer or a connection wakes it: with a
  // timer every second, `shutdown` ends the server within a second instead of half a minute,
  // and busy jobs cannot hold it up. Its first call comes in the loop's first turn, before any
  // job can run, so that the SIGTERM watch it installs is in place for every job.
  papplSystemAddTimerCallback(
      system, time(nullptr), 1,
      [](pappl_system_t* s, void*) {
        watchShutdown(s, state.c_str());
        return true;
      },
      nullptr);
  // PAPPL makes the local socket anyone's once the server listens; the first turn of its loop
  // gives it to the administrators.
  papplSystemAddTimerCallback(
      system, time(nullptr), 0,
      [](pappl_system_t* s, void*) {
        std::string why;
        char group[256] = "";
        papplSystemGetAdminGroup(s, group, sizeof group);
        if (!restrictLocalSocket(socket, group, &why))
          papplLog(s, PAPPL_LOGLEVEL_ERROR, "Unable to restrict the local socket %s", why.c_str());
        return false;
      },
      nullptr);
  restrictToOwner(state);
  papplSystemLoadState(system, state.c_str());
  setUpAccess(system, access);
  papplSystemSetSaveCallback(system, saveState, state.data());
  return system;
}

// A connection to the server of an ipp: or ipps: URI; null with a message when there is none.
http_t* connectToUri(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
      (std::strcmp(scheme, "ipp") && std::strcmp(scheme, "ipps"))) {
    fprintf(stderr, "%s: Bad server URI '%s'.\n", kName, uri.c_str());
    return nullptr;
  }
  const http_encryption_t encryption =
      !std::strcmp(scheme, "ipps") ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  http_t* http = httpConnect2(host, port, nullptr, AF_UNSPEC, encryption, 1, 30000, nullptr);
  if (!http)
    fprintf(stderr, "%s: Unable to connect to '%s:%d': %s\n", kName, host, port,
            cupsLastErrorString());
  return http;
}

// A system request to the server of `uri`; null with a message when it fails.
ipp_t* systemRequest(const std::string& uri, ipp_op_t operation, const char* what) {
  http_t* http = connectToUri(uri);
  if (!http) return nullptr;
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  httpClose(http);
  if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    fprintf(stderr, "%s: Unable to %s: %s\n", kName, what, cupsLastErrorString());
    ippDelete(response);
    return nullptr;
  }
  return response;
}

// `printers -u URI`: the printers of that server.
int listPrintersAt(const std::string& uri) {
  ipp_t* response = systemRequest(uri, IPP_OP_GET_PRINTERS, "list the printers");
  if (!response) return 1;
  for (ipp_attribute_t* a = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); a;
       a = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
    puts(ippGetString(a, 0, nullptr));
  ippDelete(response);
  return 0;
}

// `shutdown -u URI`: stops that server.
int shutdownServerAt(const std::string& uri) {
  ipp_t* response = systemRequest(uri, IPP_OP_SHUTDOWN_ALL_PRINTERS, "shut down the server");
  ippDelete(response);
  return response ? 0 : 1;
}

// The -o options of a command line, parsed.
int commandOptions(const AppCommand& command, cups_option_t** options) {
  int count = 0;
  *options = nullptr;
  for (size_t i = 1; i + 1 < command.args.size(); ++i)
    if (command.args[i] == "-o")
      count = cupsParseOptions(command.args[i + 1].c_str(), count, options);
  return count;
}

// The attribute a `modify -o NAME=VALUE` option is sent as: the printer's own description
// attributes by their name, every other option as its default.
std::string settingAttribute(const std::string& name) {
  static const char* const described[] = {"printer-location", "printer-organization",
                                          "printer-organizational-unit", "printer-geo-location"};
  for (const char* own : described)
    if (name == own) return name;
  return name + "-default";
}

// One printer default of `modify -o NAME=VALUE` as the attribute Set-Printer-Attributes takes.
void addPrinterDefault(ipp_t* request, const char* name, const char* value) {
  static const std::pair<const char*, int> enums[] = {
      {"portrait", IPP_ORIENT_PORTRAIT},
      {"landscape", IPP_ORIENT_LANDSCAPE},
      {"reverse-landscape", IPP_ORIENT_REVERSE_LANDSCAPE},
      {"reverse-portrait", IPP_ORIENT_REVERSE_PORTRAIT},
      {"none", IPP_ORIENT_NONE},
      {"draft", IPP_QUALITY_DRAFT},
      {"normal", IPP_QUALITY_NORMAL},
      {"high", IPP_QUALITY_HIGH}};
  const std::string attribute = name;
  const std::string sent = settingAttribute(attribute);
  char* end = nullptr;
  const long number = strtol(value, &end, 10);
  const bool isNumber = *value && end && !*end;
  if (attribute == "orientation-requested" || attribute == "print-quality") {
    int enumValue = isNumber ? static_cast<int>(number) : 0;
    for (const auto& [text, code] : enums)
      if (!std::strcmp(value, text)) enumValue = code;
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, sent.c_str(), enumValue);
  } else if (attribute == "printer-resolution") {
    int x = 0, y = 0;
    if (sscanf(value, "%dx%ddpi", &x, &y) != 2) y = x = atoi(value);
    ippAddResolution(request, IPP_TAG_PRINTER, sent.c_str(), IPP_RES_PER_INCH, x, y);
  } else if (attribute == "printer-geo-location") {
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, name, nullptr, value);
  } else if (sent == attribute) {
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, name, nullptr, value);
  } else if (isNumber) {
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_INTEGER, sent.c_str(),
                  static_cast<int>(number));
  } else {
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, sent.c_str(), nullptr, value);
  }
}

// A Set-Printer-Attributes request addressed to `uriName` (printer-uri or system-uri).
ipp_t* setPrinterAttributesRequest(const char* uriName, const std::string& uri) {
  ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uriName, nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// True when `request` was answered with success; otherwise says why.
bool sentWell(http_t* http, ipp_t* request, const char* resource) {
  ippDelete(cupsDoRequest(http, request, resource));
  if (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
  fprintf(stderr, "%s: Unable to modify printer: %s\n", kName, cupsLastErrorString());
  return false;
}

// The value of option `name` (-d, -v, ...) on a command line, empty without one.
std::string optionValue(const AppCommand& command, const char* name) {
  for (size_t i = 1; i + 1 < command.args.size(); ++i)
    if (command.args[i] == name) return command.args[i + 1];
  return {};
}

// Sets the printer defaults of `modify -o` and the device of `modify -v` on the printer at
// `printerUri` over `http`. The settings PAPPL's Set-Printer-Attributes does not keep
// (sides-default, printer-location, the device, ...) go to the server's system URI naming the
// printer by its printer-uri, where the application sets them.
int setPrinterDefaults(http_t* http, const std::string& printerUri, const AppCommand& command) {
  cups_option_t* options = nullptr;
  const int count = commandOptions(command, &options);
  char scheme[32], user[256], host[256], resource[1024] = "/ipp/print";
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_ALL, printerUri.c_str(), scheme, sizeof scheme, user, sizeof user,
                  host, sizeof host, &port, resource, sizeof resource);
  ipp_t* printerRequest = setPrinterAttributesRequest("printer-uri", printerUri);
  ipp_t* systemRequest = nullptr;
  const auto toSystem = [&] {
    if (!systemRequest) {
      char systemUri[1024];
      httpAssembleURI(HTTP_URI_CODING_ALL, systemUri, sizeof systemUri, scheme, nullptr, host, port,
                      "/ipp/system");
      systemRequest = setPrinterAttributesRequest("system-uri", systemUri);
      ippAddString(systemRequest, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                   printerUri.c_str());
    }
    return systemRequest;
  };
  if (const std::string device = optionValue(command, "-v"); !device.empty())
    ippAddString(toSystem(), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, device.c_str());
  int printerSettings = 0;
  for (int i = 0; i < count; ++i) {
    if (isSystemPrinterSetting(settingAttribute(options[i].name))) {
      addPrinterDefault(toSystem(), options[i].name, options[i].value);
    } else {
      addPrinterDefault(printerRequest, options[i].name, options[i].value);
      ++printerSettings;
    }
  }
  cupsFreeOptions(count, options);
  bool ok = true;
  if (printerSettings > 0 || !systemRequest)
    ok = sentWell(http, printerRequest, resource);
  else
    ippDelete(printerRequest);
  if (systemRequest && ok)
    ok = sentWell(http, systemRequest, "/ipp/system");
  else
    ippDelete(systemRequest);
  return ok ? 0 : 1;
}

// The -d value of a command line, empty without one.
std::string printerNameOf(const AppCommand& command) {
  return optionValue(command, "-d");
}

// `modify -u URI [-d PRINTER] [-v DEVICE] -o NAME=VALUE ...`: sets the printer's device and
// defaults on the server of that URI (the printer's URI, or the server's with -d).
int modifyPrinterAt(const AppCommand& command) {
  std::string printerUri = command.printerUri;
  if (const std::string name = printerNameOf(command); !name.empty()) {
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, command.printerUri.c_str(), scheme, sizeof scheme,
                        user, sizeof user, host, sizeof host, &port, resource,
                        sizeof resource) < HTTP_URI_STATUS_OK) {
      fprintf(stderr, "%s: Bad server URI '%s'.\n", kName, command.printerUri.c_str());
      return 1;
    }
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, scheme, nullptr, host, port,
                     "/ipp/print/%s", name.c_str());
    printerUri = uri;
  }
  http_t* http = connectToUri(printerUri);
  if (!http) return 1;
  const int status = setPrinterDefaults(http, printerUri, command);
  httpClose(http);
  return status;
}

// True when `modify` without -u sets the device or a default that only the application keeps,
// so that it must not go through PAPPL's own modify, which keeps neither.
bool modifiesSystemSettings(const AppCommand& command) {
  if (command.subcommand != "modify" || printerNameOf(command).empty()) return false;
  if (!optionValue(command, "-v").empty()) return true;
  cups_option_t* options = nullptr;
  const int count = commandOptions(command, &options);
  bool found = false;
  for (int i = 0; i < count; ++i)
    found |= isSystemPrinterSetting(settingAttribute(options[i].name));
  cupsFreeOptions(count, options);
  return found;
}

// The local socket of the server of `instance`: this user's own server's, or the root server's,
// which admits the administrators' group, as PAPPL's sub-commands look for them.
std::string serverSocket(const std::string& instance) {
  const std::string own = localSocketPath(instance);
  const std::string root = "/run/" + instance + ".sock";
  return getuid() != 0 && !localSocketAnswers(own) && localSocketAnswers(root) ? root : own;
}

// `modify -d PRINTER -o ...` for the server of `instance`, over its local socket.
int modifyLocalPrinter(const AppCommand& command, const std::string& instance) {
  http_t* http = httpConnect2(serverSocket(instance).c_str(), 0, nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (!http) {
    fprintf(stderr, "%s: Unable to connect to the server: %s\n", kName, cupsLastErrorString());
    return 1;
  }
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/ipp/print/%s", printerNameOf(command).c_str());
  const int status = setPrinterDefaults(http, uri, command);
  httpClose(http);
  return status;
}

// A connection to the server a sub-command names: by -u, else over the local socket of
// `instance`; null with a message when there is none.
http_t* connectToServer(const AppCommand& command, const std::string& instance) {
  if (!command.printerUri.empty()) return connectToUri(command.printerUri);
  http_t* http = httpConnect2(localSocketPath(instance).c_str(), 0, nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (!http)
    fprintf(stderr, "%s: Unable to connect to the server: %s\n", kName, cupsLastErrorString());
  return http;
}

// `status` without -d: the server's state and since when. A server whose state has not
// changed since it started reports the change time 0 (1970): it is idle since its start.
int showServerStatus(const AppCommand& command, const std::string& instance) {
  http_t* http = connectToServer(command, instance);
  if (!http) return 1;
  ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const wanted[] = {"system-state", "system-state-change-date-time",
                                       "system-up-time"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                wanted);
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  httpClose(http);
  if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    fprintf(stderr, "%s: Unable to get the server's status: %s\n", kName, cupsLastErrorString());
    ippDelete(response);
    return 1;
  }
  const int state = ippGetInteger(ippFindAttribute(response, "system-state", IPP_TAG_ENUM), 0);
  const time_t now = time(nullptr);
  time_t since =
      now - ippGetInteger(ippFindAttribute(response, "system-up-time", IPP_TAG_INTEGER), 0);
  if (ipp_attribute_t* changed =
          ippFindAttribute(response, "system-state-change-date-time", IPP_TAG_DATE)) {
    const time_t change = ippDateToTime(ippGetDate(changed, 0));
    if (change > since) since = change;
  }
  ippDelete(response);
  const char* text = state == IPP_PSTATE_PROCESSING ? "processing"
                     : state == IPP_PSTATE_STOPPED  ? "stopped"
                                                    : "idle";
  char date[256];
  printf("Running, %s since %s.\n", text, httpGetDateString2(since, date, sizeof date));
  return 0;
}

// `drivers`: the printer models, as PAPPL lists them; it needs no server, so it also works
// while one has the port.
int listDrivers() {
  for (const pappl_pr_driver_t& driver : drivers)
    printf("%s \"%s\" \"%s\"\n", driver.name, driver.description,
           driver.device_id ? driver.device_id : "");
  return 0;
}

// Makes sure the server of `instance` answers on its local socket, starting one in the
// background when none runs (except to shut it down). False with a message otherwise.
bool reachLocalServer(const AppCommand& command, const std::string& instance) {
  const std::string socket = localSocketPath(instance);
  if (localSocketAnswers(serverSocket(instance))) return true;
  if (command.subcommand == "shutdown") {
    fprintf(stderr, "%s: No server runs with the state file %s.\n", kName,
            command.stateFile.c_str());
    return false;
  }
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {
      self, "server", "-o", "private-server=true", "-o", "state-file=" + command.stateFile};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setpgroup(&attrs, 0);
  pid_t pid;
  const int failed = posix_spawn(&pid, self.c_str(), nullptr, &attrs, argv.data(), environ);
  posix_spawnattr_destroy(&attrs);
  if (failed) {
    fprintf(stderr, "%s: Unable to start a server: %s\n", kName, std::strerror(failed));
    return false;
  }
  // The server needs a moment to load its state and listen.
  for (int tries = 0; tries < 100 && !localSocketAnswers(socket); ++tries) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    usleep(100000);
  }
  if (localSocketAnswers(socket)) return true;
  fprintf(stderr, "%s: The server for the state file %s did not start.\n", kName,
          command.stateFile.c_str());
  return false;
}

// `devices`: the printers found on USB and the network. Without a running avahi daemon, PAPPL's
// DNS-SD browser would abort the program: those printers are then left out, and it says so.
int listDevices(const AppCommand& command) {
  pappl_devtype_t types = PAPPL_DEVTYPE_ALL;
  if (!localSocketAnswers("/run/avahi-daemon/socket")) {
    types &= ~PAPPL_DEVTYPE_DNS_SD;
    fprintf(stderr,
            "%s: DNS-SD is unavailable (no avahi daemon runs): printers that announce "
            "themselves on the network are not listed.\n",
            kName);
  }
  bool verbose = false;
  for (const std::string& arg : command.args) verbose |= arg.find("verbose") != std::string::npos;
  papplDeviceList(
      types,
      [](const char* info, const char* uri, const char* id, void* data) {
        puts(uri);
        if (data && info) printf("    %s\n", info);
        if (data && id) printf("    %s\n", id);
        return false;
      },
      verbose ? &verbose : nullptr,
      [](const char* message, void*) { fprintf(stderr, "%s: %s\n", kName, message); }, nullptr);
  return 0;
}

// False with a message when `add` or `modify` names a device (-v) that is not a printer; the
// server refuses it too, with a less telling message.
bool acceptsDevice(const AppCommand& command) {
  if (command.subcommand != "add" && command.subcommand != "modify") return true;
  for (size_t i = 1; i + 1 < command.args.size(); ++i) {
    std::string why;
    if (command.args[i] == "-v" && !isPrinterDevice(command.args[i + 1].c_str(), &why)) {
      fprintf(stderr, "%s: %s\n", kName, why.c_str());
      return false;
    }
  }
  return true;
}

// PAPPL's main loop, with the command line as given (PAPPL names the local socket after the
// program: the instance's name).
int papplMain(AppCommand& command, const std::string& instance) {
  command.args[0] = instance;
  std::vector<char*> args;
  for (std::string& a : command.args) args.push_back(a.data());
  args.push_back(nullptr);
  return papplMainloop(static_cast<int>(command.args.size()), args.data(), QP_APP_VERSION, kFooter,
                       static_cast<int>(drivers.size()), drivers.data(), driverForDevice,
                       setUpDriver, nullptr, nullptr, createSystem, nullptr, nullptr);
}

// `server`: runs while it holds the lock on its state file, so that no two servers share one.
// The socket file of the instance is its own then: one left by a server that was killed is
// removed before it listens, and its own when it ends.
int runServer(AppCommand& command, const std::string& instance) {
  std::string error;
  const int lock = lockStateFile(command.stateFile, &error);
  if (lock < 0) {
    fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return 1;
  }
  const std::string socket = localSocketPath(instance);
  if (localSocketAnswers(socket)) {
    fprintf(stderr, "%s: A server that takes no lock on its state file answers on %s.\n", kName,
            socket.c_str());
    close(lock);
    return 1;
  }
  unlink(socket.c_str());
  const int status = papplMain(command, instance);
  unlink(socket.c_str());
  close(lock);
  return status;
}

}  // namespace

int runPrinterApplication(int argc, char** argv) {
  // A filter that ends early closes its standard input: the write fails instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  AppCommand command = parseAppCommand(argc, argv);
  const std::string instance = instanceName(command.stateFile);
  if (command.subcommand == "devices") return listDevices(command);
  if (!acceptsDevice(command)) return 1;
  if (command.subcommand == "drivers") return listDrivers();
  if (command.subcommand == "server") return runServer(command, instance);
  if (command.subcommand == "modify" && !optionValue(command, "-m").empty()) {
    fprintf(stderr,
            "%s: modify cannot change a printer's driver: delete the printer and add it again.\n",
            kName);
    return 1;
  }
  if (isClientSubcommand(command.subcommand)) {
    if (!command.printerUri.empty() && command.subcommand == "printers")
      return listPrintersAt(command.printerUri);
    if (!command.printerUri.empty() && command.subcommand == "shutdown")
      return shutdownServerAt(command.printerUri);
    if (!command.printerUri.empty() && command.subcommand == "modify")
      return modifyPrinterAt(command);
    if (command.printerUri.empty() && !reachLocalServer(command, instance)) return 1;
    if (command.subcommand == "status" && printerNameOf(command).empty())
      return showServerStatus(command, instance);
    if (modifiesSystemSettings(command)) return modifyLocalPrinter(command, instance);
  }
  return papplMain(command, instance);
}
