// SPDX-License-Identifier: Apache-2.0
// The server's access rules: PAM authentication of administrators, the local socket's owner and
// mode, the state file's mode, the device schemes printers are reached by, and job privacy.
#include "app/access.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "app/instance.h"

namespace {

// The settings of this process' server; PAPPL runs one system per process.
AccessSettings& settingsInForce() {
  static AccessSettings* settings = new AccessSettings;
  return *settings;
}

struct Credentials {
  const char* user;
  const char* password;
};

// PAM's conversation: the user name for prompts that echo, the password for those that do not.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const Credentials& credentials = *static_cast<const Credentials*>(data);
  auto* replies =
      static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_CONV_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
      replies[i].resp = strdup(credentials.user);
    else if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      replies[i].resp = strdup(credentials.password);
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// True when PAM's service accepts the user's password and account from `host`.
bool pamAccepts(const std::string& service, const Credentials& credentials, const char* host) {
  pam_conv conversation{converse, const_cast<Credentials*>(&credentials)};
  pam_handle_t* pam = nullptr;
  int status = pam_start(service.c_str(), credentials.user, &conversation, &pam);
  if (status == PAM_SUCCESS && host) status = pam_set_item(pam, PAM_RHOST, host);
  if (status == PAM_SUCCESS) status = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (pam) pam_end(pam, status);
  return status == PAM_SUCCESS;
}

// True when the user is root or belongs to the group, as primary or supplementary group.
bool isMemberOrRoot(const char* user, const std::string& groupName) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) || !found) return false;
  if (found->pw_uid == 0) return true;
  std::vector<char> groupBuffer(16384);
  group groupEntry{};
  group* administrators = nullptr;
  if (getgrnam_r(groupName.c_str(), &groupEntry, groupBuffer.data(), groupBuffer.size(),
                 &administrators) ||
      !administrators)
    return false;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[i] == administrators->gr_gid) return true;
  return false;
}

// The user and password of an "Authorization: Basic" field; false without one.
bool basicCredentials(pappl_client_t* client, std::string* user, std::string* password) {
  const char* field = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
  if (!field || std::strncmp(field, "Basic ", 6)) return false;
  field += 6;
  while (*field == ' ') ++field;
  char decoded[1024];
  int length = sizeof decoded;
  httpDecode64_2(decoded, &length, field);
  const std::string_view text(decoded, static_cast<size_t>(length));
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  *user = text.substr(0, colon);
  *password = text.substr(colon + 1);
  return true;
}

const char* requestingUser(pappl_client_t* client) {
  ipp_t* request = papplClientGetRequest(client);
  ipp_attribute_t* attr =
      request ? ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME) : nullptr;
  return attr ? ippGetString(attr, 0, nullptr) : nullptr;
}

// The job attributes that say what a job is and whose it is.
constexpr const char* kPrivateJobAttributes[] = {"job-name",
                                                 "document-name-supplied",
                                                 "job-originating-user-name",
                                                 "job-originating-user-uri",
                                                 "document-name",
                                                 "job-originating-host-name"};

bool isPrivateJobAttribute(const char* name) {
  for (const char* own : kPrivateJobAttributes)
    if (!std::strcmp(name, own)) return true;
  return false;
}

// Every job attribute PAPPL answers with, except the private ones.
constexpr const char* kPublicJobAttributes[] = {"job-id",
                                                "job-uri",
                                                "job-uuid",
                                                "job-printer-uri",
                                                "job-state",
                                                "job-state-message",
                                                "job-state-reasons",
                                                "job-impressions",
                                                "job-impressions-completed",
                                                "job-k-octets",
                                                "job-printer-up-time",
                                                "job-priority",
                                                "job-hold-until",
                                                "number-of-documents",
                                                "time-at-creation",
                                                "time-at-processing",
                                                "time-at-completed",
                                                "date-time-at-creation",
                                                "date-time-at-processing",
                                                "date-time-at-completed",
                                                "document-format",
                                                "copies",
                                                "media",
                                                "media-col",
                                                "print-color-mode",
                                                "print-quality",
                                                "printer-resolution",
                                                "sides",
                                                "orientation-requested",
                                                "print-scaling",
                                                "print-content-optimize",
                                                "print-darkness",
                                                "print-speed",
                                                "finishings",
                                                "output-bin",
                                                "page-ranges",
                                                "multiple-document-handling",
                                                "job-account-id",
                                                "job-accounting-user-id"};

// Makes `request` ask for the public job attributes alone: what a user who is neither the job's
// owner nor an administrator may see, as a spooler's default job privacy has it.
void askForPublicJobAttributes(ipp_t* request) {
  // Copies: the names asked for go with their attribute.
  std::vector<std::string> names;
  if (ipp_attribute_t* asked = ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD)) {
    bool everything = false;
    for (int i = 0; i < ippGetCount(asked); ++i) {
      const char* name = ippGetString(asked, i, nullptr);
      if (!std::strcmp(name, "all") || !std::strcmp(name, "job-description") ||
          !std::strcmp(name, "job-template"))
        everything = true;
    }
    if (!everything) {
      for (int i = 0; i < ippGetCount(asked); ++i)
        if (!isPrivateJobAttribute(ippGetString(asked, i, nullptr)))
          names.push_back(ippGetString(asked, i, nullptr));
      if (names.empty()) names.push_back("job-id");
    }
    ippDeleteAttribute(request, asked);
  }
  if (names.empty()) names.assign(std::begin(kPublicJobAttributes), std::end(kPublicJobAttributes));
  std::vector<const char*> values;
  for (const std::string& name : names) values.push_back(name.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(values.size()), nullptr, values.data());
}

// Makes a Get-Jobs of someone who is not an administrator answer for their own jobs alone, as
// known by their requesting-user-name, or without the private attributes when they give none.
void askForOwnJobs(ipp_t* request) {
  if (!ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME)) {
    if (ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD))
      askForPublicJobAttributes(request);
    return;
  }
  if (ipp_attribute_t* mine = ippFindAttribute(request, "my-jobs", IPP_TAG_ZERO))
    ippDeleteAttribute(request, mine);
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
}

// Find-Devices lists what it can when no avahi daemon answers: PAPPL's DNS-SD browser would
// abort the server without one.
void leaveOutDnsSd(pappl_client_t* client, ipp_t* request) {
  if (dnsSdAvailable()) return;
  // Kept unless PAPPL answers with a message of its own ("No devices found.").
  ippAddString(papplClientGetResponse(client), IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message",
               nullptr,
               "DNS-SD is unavailable (no avahi daemon runs): printers that announce themselves "
               "on the network are not listed.");
  static const char* const types[] = {"local", "network", "snmp", "usb"};
  if (ipp_attribute_t* asked = ippFindAttribute(request, "smi55357-device-type", IPP_TAG_ZERO))
    ippDeleteAttribute(request, asked);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-device-type", 4, nullptr,
                types);
}

bool readsJobs(ipp_op_t operation) {
  return operation == IPP_OP_GET_JOBS || operation == IPP_OP_GET_JOB_ATTRIBUTES;
}

// Printer operations PAPPL lets anyone who may print do, which stop a printer or another user's
// job.
bool administersPrinter(ipp_op_t operation) {
  return operation == IPP_OP_DISABLE_PRINTER || operation == IPP_OP_ENABLE_PRINTER ||
         operation == IPP_OP_CANCEL_CURRENT_JOB;
}

// PAPPL's authentication callback, asked for every request of a network client that needs a
// printer's print group (null: anyone may print) or the administrators' group. A client who
// sends no credentials is known by its requesting-user-name, as a spooler knows the owner of
// an unauthenticated job; administration always takes credentials.
http_status_t authorize(pappl_client_t* client, const char* group, gid_t /*groupId*/, void*) {
  const AccessSettings& settings = settingsInForce();
  // The group in force: the Security page lets administrators change it.
  char current[256] = "";
  papplSystemGetAdminGroup(papplClientGetSystem(client), current, sizeof current);
  const std::string adminGroup = *current ? current : settings.adminGroup;
  ipp_t* request = papplClientGetRequest(client);
  const ipp_op_t operation = request ? ippGetOperation(request) : IPP_OP_CUPS_NONE;
  if (administersPrinter(operation)) group = adminGroup.c_str();
  const bool forAdministrators = group && adminGroup == group;
  if (operation == IPP_OP_PAPPL_FIND_DEVICES) leaveOutDnsSd(client, request);

  std::string user, password;
  if (basicCredentials(client, &user, &password)) {
    const Credentials credentials{user.c_str(), password.c_str()};
    if (!pamAccepts(settings.pamService, credentials, papplClientGetHostName(client))) {
      papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Authentication of \"%s\" failed.", user.c_str());
      return HTTP_STATUS_UNAUTHORIZED;
    }
    papplClientSetUsername(client, user.c_str());
    const bool administrator = isMemberOrRoot(user.c_str(), adminGroup);
    if (administrator) return HTTP_STATUS_CONTINUE;
    if (!group) {
      if (operation == IPP_OP_GET_JOBS) askForOwnJobs(request);
      return HTTP_STATUS_CONTINUE;
    }
    if (forAdministrators && readsJobs(operation)) {
      askForPublicJobAttributes(request);
      return HTTP_STATUS_CONTINUE;
    }
    if (isMemberOrRoot(user.c_str(), group)) return HTTP_STATUS_CONTINUE;
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "\"%s\" is not in the group \"%s\".", user.c_str(),
                   group);
    return HTTP_STATUS_FORBIDDEN;
  }

  if (!group) {
    if (const char* name = requestingUser(client)) papplClientSetUsername(client, name);
    // Get-Jobs answers for every user's jobs: without an administrator's credentials, for the
    // client's own.
    if (operation == IPP_OP_GET_JOBS) askForOwnJobs(request);
    return HTTP_STATUS_CONTINUE;
  }
  // Another user's job may be looked at, but not what it is or whose.
  if (forAdministrators && readsJobs(operation)) {
    askForPublicJobAttributes(request);
    return HTTP_STATUS_CONTINUE;
  }
  return HTTP_STATUS_UNAUTHORIZED;
}

// True when the client is an administrator, asked without a challenge: on the local socket, or
// with an administrator's credentials.
bool isAdministrator(pappl_client_t* client) {
  if (httpAddrFamily(httpGetAddress(papplClientGetHTTP(client))) == AF_LOCAL) return true;
  std::string user, password;
  if (!basicCredentials(client, &user, &password)) return false;
  char group[256] = "";
  papplSystemGetAdminGroup(papplClientGetSystem(client), group, sizeof group);
  const Credentials credentials{user.c_str(), password.c_str()};
  return pamAccepts(settingsInForce().pamService, credentials, papplClientGetHostName(client)) &&
         isMemberOrRoot(user.c_str(), *group ? group : settingsInForce().adminGroup);
}

// A printer's state and jobs for those who are not administrators: PAPPL's page lists every
// job's name and owner.
void publicHome(pappl_client_t* client, pappl_printer_t* printer) {
  static const char* const reasons[] = {"other",
                                        "cover-open",
                                        "input-tray-missing",
                                        "marker-supply-empty",
                                        "marker-supply-low",
                                        "marker-waste-almost-full",
                                        "marker-waste-full",
                                        "media-empty",
                                        "media-jam",
                                        "media-low",
                                        "media-needed",
                                        "offline",
                                        "spool-area-full",
                                        "toner-empty",
                                        "toner-low",
                                        "door-open",
                                        "identify-printer-requested"};
  papplClientHTMLPrinterHeader(client, printer, nullptr,
                               papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING ? 10 : 0,
                               nullptr, nullptr);
  std::string state = ippEnumString("printer-state", papplPrinterGetState(printer));
  const unsigned bits = papplPrinterGetReasons(printer);
  for (size_t i = 0; i < std::size(reasons); ++i)
    if (bits & (1u << i)) state += std::string(", ") + reasons[i];
  papplClientHTMLPrintf(client,
                        "      <div class=\"row\">\n        <div class=\"col-12\">\n"
                        "          <h1 class=\"title\">Status</h1>\n          <p>%s</p>\n"
                        "          <h1 class=\"title\">Jobs</h1>\n"
                        "          <table class=\"list\" summary=\"Jobs\"><thead><tr><th>Job "
                        "#</th><th>Status</th></tr></thead><tbody>\n",
                        state.c_str());
  papplPrinterIterateAllJobs(
      printer,
      [](pappl_job_t* job, void* data) {
        papplClientHTMLPrintf(static_cast<pappl_client_t*>(data),
                              "            <tr><td>%d</td><td>%s</td></tr>\n", papplJobGetID(job),
                              ippEnumString("job-state", papplJobGetState(job)));
      },
      client, 1, 20);
  papplClientHTMLPuts(client, "          </tbody></table>\n        </div>\n      </div>\n");
  papplClientHTMLPrinterFooter(client);
}

// A printer's home page, whose actions PAPPL 1.3 takes from anyone.
extern "C" void _papplPrinterWebHome(pappl_client_t* client, pappl_printer_t* printer);

// The home page for administrators' actions; the printer is looked up at each request, so that
// a page outliving its printer answers "not found".
bool guardedHome(pappl_client_t* client, void*) {
  struct Search {
    const char* path;
    pappl_printer_t* found = nullptr;
  } search{papplClientGetURI(client)};
  papplSystemIteratePrinters(
      papplClientGetSystem(client),
      [](pappl_printer_t* printer, void* data) {
        auto* search = static_cast<Search*>(data);
        // The page answers for "/NAME/" and "/NAME".
        char path[1024];
        papplPrinterGetPath(printer, nullptr, path, sizeof path);
        const size_t length = std::strlen(path);
        if (!std::strncmp(path, search->path, length) &&
            (!search->path[length] || !std::strcmp(search->path + length, "/")))
          search->found = printer;
      },
      &search);
  pappl_printer_t* printer = search.found;
  if (!printer) return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    if (!papplClientHTMLAuthorize(client)) return true;
  } else if (!isAdministrator(client)) {
    publicHome(client, printer);
    return true;
  }
  _papplPrinterWebHome(client, printer);
  return true;
}

}  // namespace

AccessSettings accessSettings(int count, cups_option_t* options) {
  AccessSettings settings;
  if (const char* service = cupsGetOption("auth-service", count, options); service && *service)
    settings.pamService = service;
  if (const char* group = cupsGetOption("admin-group", count, options); group && *group)
    settings.adminGroup = group;
  return settings;
}

void setUpAccess(pappl_system_t* system, const AccessSettings& settings) {
  settingsInForce() = settings;
  papplSystemSetAdminGroup(system, settings.adminGroup.c_str());
  papplSystemSetAuthCallback(system, "Basic", authorize, nullptr);
}

bool restrictLocalSocket(const std::string& path, const std::string& adminGroup, std::string* why) {
  if (getuid() != 0) {
    if (chmod(path.c_str(), 0600) == 0) return true;
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  gid_t gid = 0;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (!getgrnam_r(adminGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) && found)
    gid = found->gr_gid;
  if (chown(path.c_str(), 0, gid) == 0 && chmod(path.c_str(), 0660) == 0) return true;
  *why = path + ": " + std::strerror(errno);
  return false;
}

void restrictToOwner(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & 077)) chmod(path.c_str(), 0600);
}

bool isPrinterDevice(const char* deviceUri, std::string* why) {
  static const char* const schemes[] = {"socket", "usb", "dnssd", "snmp"};
  const std::string_view uri = deviceUri ? deviceUri : "";
  const size_t colon = uri.find(':');
  const std::string_view scheme = uri.substr(0, colon == std::string_view::npos ? 0 : colon);
  for (const char* allowed : schemes)
    if (scheme == allowed) return true;
  *why = "The device '" + std::string(uri) +
         "' is not a printer: devices are socket://HOST[:PORT], usb://..., dnssd://... or "
         "snmp://....";
  return false;
}

bool dnsSdAvailable() {
  return localSocketAnswers("/run/avahi-daemon/socket");
}

void guardPrinterPages(pappl_printer_t* printer) {
  // PAPPL keeps the first page added for a path: this one comes before its own.
  char path[1024];
  papplPrinterGetPath(printer, "", path, sizeof path);
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", guardedHome,
                                 nullptr);
}
