// SPDX-License-Identifier: Apache-2.0
// Who may administer quillpress-app: every web form, the log and the administrative IPP
// operations from another address without credentials, with an ordinary user's and with an
// administrator's; an unprivileged local user at the local socket; devices that are not
// printers; job privacy; the state file's mode; and requests that list devices without avahi.
// The server listens on every address of a network namespace of the test's own, where
// 198.18.0.1 (of the benchmarking range, on the namespace's loopback device) is an address other
// than localhost, as a client on the network has.
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pappl/base.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/instance.h"
#include "tests/app/printerapp.h"
#include "tests/app/testaccounts.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"

namespace {

// The /32 address is added to the namespace's own lo, so connections to it stay inside the
// namespace. It also has to be the host in the request URIs, which is why the helpers take the
// host as an argument.
constexpr char kOtherAddress[] = "198.18.0.1";

// One server is shared by all tests and stays null when the environment is skipped. Printers added
// by one test remain for the next, so each test picks names of its own: "guarded", "ipp-0" and so
// on, "private", "local", "saved", "found".
PrinterApp* app = nullptr;
TestAccounts* accounts = nullptr;
std::string skipReason;  // why the tests cannot run here, empty when they can

// Puts the test program into a network namespace of its own with the other address.
bool enterOwnNetwork(std::string* why) {
  // The change applies to the calling process and is inherited by processes it starts later, so
  // both the ip commands below and the server end up in the new namespace. It takes privileges
  // that an ordinary user lacks.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace of the test's own: ") + std::strerror(errno);
    return false;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "set", "lo", "up"},
        std::vector<std::string>{"addr", "add", std::string(kOtherAddress) + "/32", "dev", "lo"}}) {
    FilterCall call;
    call.program = programPath("ip");
    call.args = args;
    // The first failing command ends the setup and its error output becomes the skip reason, as in
    // "ip link: ..." or "ip addr: ...".
    if (const FilterRun run = runFilter(call); run.status != 0) {
      *why = "ip " + args[0] + ": " + run.err;
      return false;
    }
  }
  return true;
}

// Prepares the accounts, the namespace and the server once around the whole run instead of once
// per test, because starting a server is slow and the namespace cannot be entered test by test
// without losing the server.
class AccessEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      // Returning with the reason set, not failing, makes the tests report themselves as skipped.
      // The pointers app and accounts stay null in that case.
      skipReason = "the accounts and the network namespace take root";
      return;
    }
    // This must come before the server starts, since a process gets the network namespace its
    // parent is in at that moment. The function writes its failure straight into skipReason.
    if (!enterOwnNetwork(&skipReason)) return;
    // A client that is refused never asks for a password.
    cupsSetPasswordCB2([](const char*, http_t*, const char*, const char*,
                          void*) -> const char* { return nullptr; },
                       nullptr);
    accounts = new TestAccounts;
    // The ASSERT macros return from SetUp, and a fatal failure here keeps gtest from running the
    // tests, which would otherwise use a null app.
    ASSERT_TRUE(accounts->ready()) << accounts->error();
    app = new PrinterApp(QP_APP_ROOT "-access");
    // The settings have to be handed over before start(). The account settings tell the server
    // about the test users, and the wildcard host name makes it listen on kOtherAddress as well as
    // on localhost.
    std::vector<std::string> options = accounts->serverSettings();
    options.push_back("listen-hostname=*");
    app->addSettings(options);
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    // After a skipped or failed setup there may be no server to end; deleting null accounts is
    // harmless.
    if (app) endServer(app, {QP_APP_ROOT "-access"});
    delete accounts;
  }
};

// Registered during static initialization, so it is in place before main runs the tests. gtest
// takes ownership and deletes the environment itself, so nothing here may delete it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new AccessEnvironment);

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. It must be the first statement of a test: with a reason set, app and
// accounts are null.
#define SKIP_WITHOUT_ROOT() \
  if (!skipReason.empty()) GTEST_SKIP() << skipReason

// Who asks: nobody in particular, an ordinary user or an administrator, with their password.
enum class Who { kAnyone, kOrdinaryUser, kAdministrator };

// Both accounts share one password and differ just in the user name. The result lacks the "Basic "
// scheme: webStatus puts it in front for its header, while connectTo passes the scheme separately.
std::string credentialsOf(Who who) {
  if (who == Who::kAnyone) return {};
  return TestAccounts::basic(
      who == Who::kAdministrator ? accounts->administrator() : accounts->ordinaryUser(),
      accounts->password());
}

// Opens a blocking IPv4 connection with a limit of 10000 milliseconds and returns null when it
// fails. The credentials stored on the connection serve the IPP requests sent through libcups;
// webStatus writes its own header. The caller closes the connection.
http_t* connectTo(const char* host, bool tls, Who who) {
  http_t* http =
      httpConnect2(host, app->port(), nullptr, AF_INET,
                   tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (http && who != Who::kAnyone) httpSetAuthString(http, "Basic", credentialsOf(who).c_str());
  return http;
}

// The HTTP status of a web page's GET or of a form's POST.
int webStatus(const char* host, bool tls, Who who, const std::string& method,
              const std::string& path, const std::string& form = "action=pause-printer",
              std::string* body = nullptr) {
  http_t* http = connectTo(host, tls, who);
  // HTTP_STATUS_ERROR is -1 too, so a failed connection and a failed send look the same to a test,
  // and neither can be mistaken for an expected status.
  if (!http) return -1;
  // Clearing comes first because it would wipe the authorization and content headers set below.
  httpClearFields(http);
  if (who != Who::kAnyone)
    httpSetField(http, HTTP_FIELD_AUTHORIZATION, ("Basic " + credentialsOf(who)).c_str());
  int sent;
  if (method == "POST") {
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/x-www-form-urlencoded");
    // The length belongs to the headers that httpPost sends, so it is set before the call, and the
    // body follows after it. The default form "action=pause-printer" gives a length of 20.
    httpSetLength(http, form.size());
    sent = httpPost(http, path.c_str());
    if (sent == 0) httpWrite2(http, form.data(), form.size());
  } else {
    sent = httpGet(http, path.c_str());
  }
  http_status_t status = HTTP_STATUS_ERROR;
  // httpUpdate reports HTTP_STATUS_CONTINUE until the final status has arrived, so the empty loop
  // waits for that. When sending failed the status stays HTTP_STATUS_ERROR.
  if (sent == 0)
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
  char buffer[8192];
  // The page is collected when the caller passed a string and the answer was 200; in other cases
  // httpFlush below discards whatever the server sent.
  for (ssize_t n;
       body && status == HTTP_STATUS_OK && (n = httpRead2(http, buffer, sizeof buffer)) > 0;)
    body->append(buffer, static_cast<size_t>(n));
  httpFlush(http);
  httpClose(http);
  return status;
}

// The defaults describe a request that got no connection: an HTTP status of -1, an internal IPP
// error and no response. The receiver owns the response and releases it with ippDelete, which
// accepts null.
struct Reply {
  int http = -1;
  ipp_status_t ipp = IPP_STATUS_ERROR_INTERNAL;
  ipp_t* response = nullptr;
};

// The target URI is added directly after the charset and language that ippNewRequest puts in, the
// order IPP asks for. The user name is just what the client claims; the default "mallory" owns
// none of the test jobs, so job requests need an explicit "alice" to come from the owner.
ipp_t* requestFor(ipp_op_t operation, const char* uriName, const std::string& uri,
                  const char* user = "mallory") {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uriName, nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
  return request;
}

// Consumes the connection, which is closed here, and the request, which cupsDoRequest frees, so
// each call needs a new pair. Both statuses are kept because a request can be refused by HTTP
// before IPP looks at it, or get HTTP 200 with an IPP error inside.
Reply send(http_t* http, ipp_t* request, const char* resource) {
  Reply reply;
  if (!http) return reply;
  reply.response = cupsDoRequest(http, request, resource);
  reply.http = httpGetStatus(http);
  // libcups answers the server's challenge by asking for a password; with none to give it
  // reports the challenge as canceled.
  if (reply.http == HTTP_STATUS_CUPS_AUTHORIZATION_CANCELED) reply.http = HTTP_STATUS_UNAUTHORIZED;
  reply.ipp = cupsLastError();
  httpClose(http);
  return reply;
}

std::string printerUri(const char* host, const std::string& printer) {
  return std::string("ipps://") + host + ":" + std::to_string(app->port()) + "/ipp/print/" +
         printer;
}
// The printer-id of a printer from the system's system-configured-printers, 0 without one.
int printerId(const std::string& printer) {
  // Asks over plain localhost without credentials, so the lookup works whichever user a test is
  // about. It is needed because Delete-Printer through the system URI picks its printer by number
  // and not by name.
  http_t* http = httpConnect2("localhost", app->port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              10000, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "system-configured-printers");
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  int value = 0;
  ipp_attribute_t* printers =
      ippFindAttribute(response, "system-configured-printers", IPP_TAG_BEGIN_COLLECTION);
  // A missing attribute has a count of 0, so the loop is passed over and the result stays 0.
  for (int i = 0; i < ippGetCount(printers); ++i) {
    ipp_t* entry = ippGetCollection(printers, i);
    const char* name =
        ippGetString(ippFindAttribute(entry, "printer-name", IPP_TAG_ZERO), 0, nullptr);
    // The null check comes first because a std::string cannot be compared with a null pointer.
    if (name && printer == name)
      value = ippGetInteger(ippFindAttribute(entry, "printer-id", IPP_TAG_INTEGER), 0);
  }
  ippDelete(response);
  httpClose(http);
  return value;
}

std::string systemUri(const char* host) {
  return std::string("ipps://") + host + ":" + std::to_string(app->port()) + "/ipp/system";
}

bool addPrinter(const std::string& name) {
  return app->addPrinter(name, "kavro-contone-mono", "socket://[::1]:9");
}

// A job of `user`, held so that it stays, on `printer`; its id or -1.
int heldJobOf(const std::string& printer, const char* user, const char* name) {
  // The job is sent from localhost without credentials, so its owner is the name given as
  // requesting-user-name.
  http_t* http = connectTo("localhost", false, Who::kAnyone);
  ipp_t* request =
      requestFor(IPP_OP_PRINT_JOB, "printer-uri", printerUri("localhost", printer), user);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  // The hold is a job attribute and not an operation attribute. Without it the job could print and
  // be finished before the tests look at it, release it or cancel it.
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  ipp_t* response =
      cupsDoFileRequest(http, request, "/ipp/print", (kFixtures + "letter-1page.pdf").c_str());
  ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
  // A refused job has no job-id in its answer, or no answer at all, and becomes -1, which callers
  // must check before using the number.
  const int job = id ? ippGetInteger(id, 0) : -1;
  ippDelete(response);
  httpClose(http);
  return job;
}

// The administrators' web pages and forms of the system and of the printer "guarded".
struct Page {
  const char* method;
  const char* path;
};
// Each of the 20 entries is requested five times by the test below, 100 requests in all. The
// "/guarded" paths exist just while a printer of that name does, so the test adds it before the
// loop.
constexpr Page kAdministrationPages[] = {
    {"GET", "/config"},
    {"POST", "/config"},
    {"GET", "/security"},
    {"POST", "/security"},
    {"GET", "/addprinter"},
    {"POST", "/addprinter"},
    {"GET", "/logs"},
    {"GET", "/logfile.txt"},
    {"GET", "/guarded/config"},
    {"POST", "/guarded/config"},
    {"GET", "/guarded/printing"},
    {"POST", "/guarded/printing"},
    {"GET", "/guarded/media"},
    {"POST", "/guarded/media"},
    {"GET", "/guarded/delete"},
    {"POST", "/guarded/delete"},
    {"GET", "/guarded/cancelall"},
    {"GET", "/guarded/jobs"},
    {"POST", "/guarded/"},
    {"POST", "/guarded"},
};

TEST(AccessWeb, EveryAdministrationPageTakesAnAdministratorsCredentialsOverTls) {
  SKIP_WITHOUT_ROOT();
  ASSERT_TRUE(addPrinter("guarded")) << app->error();
  for (const Page& page : kAdministrationPages) {
    const std::string what = std::string(page.method) + " " + page.path;
    // From another address: credentials only over TLS; a page asked for in the clear is sent
    // to its https: address, a form is refused.
    EXPECT_EQ(webStatus(kOtherAddress, true, Who::kAnyone, page.method, page.path),
              HTTP_STATUS_UNAUTHORIZED)
        << what;
    EXPECT_EQ(webStatus(kOtherAddress, true, Who::kOrdinaryUser, page.method, page.path),
              HTTP_STATUS_FORBIDDEN)
        << what;
    EXPECT_EQ(webStatus(kOtherAddress, false, Who::kAdministrator, page.method, page.path),
              std::string(page.method) == "GET" ? HTTP_STATUS_MOVED_PERMANENTLY
                                                : HTTP_STATUS_UPGRADE_REQUIRED)
        << what;
    // Any local user reaches localhost: that is no credential either.
    EXPECT_EQ(webStatus("127.0.0.1", false, Who::kAnyone, page.method, page.path),
              HTTP_STATUS_UNAUTHORIZED)
        << what;
    // An administrator reaches every page; the forms, sent without the page's session token,
    // are answered as invalid and change nothing.
    const int allowed = webStatus(kOtherAddress, true, Who::kAdministrator, page.method, page.path);
    // A page may also be answered with 206 when the server sends part of its content, so both
    // statuses count as access granted.
    EXPECT_TRUE(allowed == HTTP_STATUS_OK || allowed == HTTP_STATUS_PARTIAL_CONTENT)
        << what << ": " << allowed;
  }
  EXPECT_EQ(webStatus(kOtherAddress, false, Who::kAnyone, "GET", "/guarded"), HTTP_STATUS_OK)
      << "a printer's status is anyone's";
  ipp_t* request =
      requestFor(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printerUri("localhost", "guarded"));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state");
  Reply state = send(connectTo("localhost", false, Who::kAnyone), request, "/ipp/print/guarded");
  ipp_attribute_t* printerState = ippFindAttribute(state.response, "printer-state", IPP_TAG_ENUM);
  // A missing attribute becomes 0, which is no printer state, so it fails the comparison too. The
  // forms sent above carry action=pause-printer; had one been carried out, the printer would be
  // stopped instead of idle.
  EXPECT_EQ(printerState ? ippGetInteger(printerState, 0) : 0, IPP_PSTATE_IDLE)
      << "no form took effect";
  ippDelete(state.response);
}

// A Create-Printer request to the system at `uri` for a printer of the mono model.
ipp_t* createPrinterRequest(const std::string& uri, const std::string& name, const char* device) {
  // The driver and the device go into the operation group, while the name of the new printer goes
  // into the printer group.
  ipp_t* request = requestFor(IPP_OP_CREATE_PRINTER, "system-uri", uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr,
               "print");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
               "kavro-contone-mono");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, device);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
  return request;
}

// Short form for requests over the local socket, where the URI names localhost whatever the
// connection is.
ipp_t* createPrinterRequest(const char* name, const char* device) {
  return createPrinterRequest("ipp://localhost/ipp/system", name, device);
}

// An administrative IPP operation, made for a printer of its own.
struct Operation {
  const char* name;
  // A function and not a finished request, because sending frees the request and every entry is
  // sent three times, once for each kind of user.
  ipp_t* (*request)(const char* host, const std::string& printer, int job);
  // When set, the test first puts a held job of "alice" on the printer; otherwise the function
  // receives 0 and ignores it.
  bool needsJob;
};

const Operation kOperations[] = {
    {"Disable-Printer",
     [](const char* host, const std::string& printer, int) {
       return requestFor(IPP_OP_DISABLE_PRINTER, "printer-uri", printerUri(host, printer));
     },
     false},
    {"Pause-Printer",
     [](const char* host, const std::string& printer, int) {
       return requestFor(IPP_OP_PAUSE_PRINTER, "printer-uri", printerUri(host, printer));
     },
     false},
    {"Set-Printer-Attributes through the system URI",
     [](const char* host, const std::string& printer, int) {
       ipp_t* request = requestFor(IPP_OP_SET_PRINTER_ATTRIBUTES, "system-uri", systemUri(host));
       ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                    printerUri(host, printer).c_str());
       ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "away");
       return request;
     },
     false},
    {"Delete-Printer through the system URI",
     [](const char* host, const std::string& printer, int) {
       ipp_t* request = requestFor(IPP_OP_DELETE_PRINTER, "system-uri", systemUri(host));
       // The number is looked up anew for each request. That works because the two refused
       // attempts come first and leave the printer in place for the administrator's.
       ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", printerId(printer));
       return request;
     },
     false},
    {"Create-Printer",
     [](const char* host, const std::string& printer, int) {
       // The suffix keeps the new name apart from the printer the test has already added: the
       // fifth entry has "ipp-4" and asks for "ipp-4-made".
       return createPrinterRequest(systemUri(host), printer + "-made", "socket://[::1]:9");
     },
     false},
    {"Cancel-Job of another user's job",
     [](const char* host, const std::string& printer, int job) {
       ipp_t* request = requestFor(IPP_OP_CANCEL_JOB, "printer-uri", printerUri(host, printer));
       ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
       return request;
     },
     true},
    {"Release-Job of another user's job",
     [](const char* host, const std::string& printer, int job) {
       ipp_t* request = requestFor(IPP_OP_RELEASE_JOB, "printer-uri", printerUri(host, printer));
       ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
       return request;
     },
     true},
};

TEST(AccessIpp, AdministrativeOperationsTakeAnAdministratorsCredentials) {
  SKIP_WITHOUT_ROOT();
  int index = 0;
  for (const Operation& operation : kOperations) {
    const std::string printer = "ipp-" + std::to_string(index++);
    ASSERT_TRUE(addPrinter(printer)) << app->error();
    const int job = operation.needsJob ? heldJobOf(printer, "alice", "alices-payroll") : 0;
    ASSERT_NE(job, -1) << operation.name;
    // The resource is derived from the entry's display name: "Delete-Printer through the system
    // URI" goes to /ipp/system and "Pause-Printer" to /ipp/print. Rewording a name in kOperations
    // can therefore send its request to the wrong resource.
    const char* resource = std::string(operation.name).find("system URI") != std::string::npos ||
                                   std::string(operation.name) == "Create-Printer"
                               ? "/ipp/system"
                               : "/ipp/print";
    // Makes sure the printer can be found by number, so that a later refusal is about the user and
    // not about an unknown printer.
    ASSERT_GT(printerId(printer), 0) << printer;
    // The administrator comes last on purpose: the accepted request deletes the printer or cancels
    // the job that the two refused ones also need. Its success shows as well that the refusals
    // left the target untouched.
    for (const auto& [who, status] : {std::pair{Who::kAnyone, HTTP_STATUS_UNAUTHORIZED},
                                      std::pair{Who::kOrdinaryUser, HTTP_STATUS_FORBIDDEN},
                                      std::pair{Who::kAdministrator, HTTP_STATUS_OK}}) {
      const Reply reply = send(connectTo(kOtherAddress, true, who),
                               operation.request(kOtherAddress, printer, job), resource);
      EXPECT_EQ(reply.http, status) << operation.name << " by " << static_cast<int>(who);
      if (status == HTTP_STATUS_OK) {
        EXPECT_EQ(reply.ipp, IPP_STATUS_OK) << operation.name << ": " << cupsLastErrorString();
      }
      ippDelete(reply.response);
    }
  }
}

TEST(AccessJobs, AnotherUsersJobIsHiddenAndOnlyItsOwnerOrAnAdministratorCancelsIt) {
  SKIP_WITHOUT_ROOT();
  ASSERT_TRUE(addPrinter("private")) << app->error();
  const int job = heldJobOf("private", "alice", "alices-payroll");
  ASSERT_GT(job, 0);
  // What a request shows of the job: its name and owner, "" when neither, or "unlisted".
  auto jobName = [&](ipp_op_t operation, const char* user, Who who) {
    ipp_t* request =
        requestFor(operation, "printer-uri", printerUri(kOtherAddress, "private"), user);
    if (operation == IPP_OP_GET_JOB_ATTRIBUTES)
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    static const char* const asked[] = {"job-id", "job-name", "job-originating-user-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  asked);
    Reply reply = send(connectTo(kOtherAddress, true, who), request, "/ipp/print");
    EXPECT_EQ(reply.ipp, IPP_STATUS_OK) << cupsLastErrorString();
    // Each job is a group of attributes of its own, ended by a separator.
    std::string seen = "unlisted", names;
    bool ours = false;
    // The loop has no condition because the end of the list, a null attribute, must still close
    // the last job before the break. With job-id matching, job-name and then the owner give
    // "alices-payroll;alice;". A matching job with its id alone gives "", and no matching job
    // leaves "unlisted".
    for (ipp_attribute_t* a = ippFirstAttribute(reply.response);;
         a = ippNextAttribute(reply.response)) {
      if (!a || !ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_JOB) {
        if (ours) seen = names;
        ours = false;
        names.clear();
        if (!a) break;
        continue;
      }
      // Other jobs may be in the same answer; their names are gathered too but dropped at the
      // separator unless their id matched.
      if (!std::strcmp(ippGetName(a), "job-id")) ours = ippGetInteger(a, 0) == job;
      if (ippGetValueTag(a) == IPP_TAG_NAME)
        names += std::string(ippGetString(a, 0, nullptr)) + ";";
    }
    ippDelete(reply.response);
    return seen;
  };
  // Get-Jobs answers a user who is not an administrator with their own jobs.
  EXPECT_EQ(jobName(IPP_OP_GET_JOBS, "mallory", Who::kAnyone), "unlisted");
  EXPECT_EQ(jobName(IPP_OP_GET_JOBS, "mallory", Who::kOrdinaryUser), "unlisted");
  // The claimed name is still "mallory", so it is the administrator's credentials that open the
  // view of all jobs.
  EXPECT_EQ(jobName(IPP_OP_GET_JOBS, "mallory", Who::kAdministrator), "alices-payroll;alice;");
  EXPECT_EQ(jobName(IPP_OP_GET_JOBS, "alice", Who::kAnyone), "alices-payroll;alice;");
  // Get-Job-Attributes shows another user's job without what it is and whose.
  EXPECT_EQ(jobName(IPP_OP_GET_JOB_ATTRIBUTES, "mallory", Who::kAnyone), "");
  EXPECT_EQ(jobName(IPP_OP_GET_JOB_ATTRIBUTES, "mallory", Who::kOrdinaryUser), "");
  EXPECT_EQ(jobName(IPP_OP_GET_JOB_ATTRIBUTES, "mallory", Who::kAdministrator),
            "alices-payroll;alice;");
  EXPECT_EQ(jobName(IPP_OP_GET_JOB_ATTRIBUTES, "alice", Who::kAnyone), "alices-payroll;alice;")
      << "the owner sees her job";
  // The printer's page lists the job, and its name to an administrator alone.
  for (const Who who : {Who::kAnyone, Who::kOrdinaryUser, Who::kAdministrator}) {
    std::string page;
    ASSERT_EQ(webStatus(kOtherAddress, true, who, "GET", "/private", "", &page), HTTP_STATUS_OK);
    // The angle brackets make the number the whole text of an element, so job 1 is not found
    // inside 12.
    EXPECT_NE(page.find(">" + std::to_string(job) + "<"), std::string::npos) << page;
    // Comparing the two truth values checks both directions: an administrator must see the name
    // and the other two must not.
    EXPECT_EQ(page.find("alices-payroll") != std::string::npos, who == Who::kAdministrator) << page;
  }

  // These refusals have to precede the owner's cancel below, which ends the job. That cancel
  // succeeding then shows that the job was still there to be canceled.
  for (const ipp_op_t operation : {IPP_OP_HOLD_JOB, IPP_OP_RELEASE_JOB, IPP_OP_CANCEL_JOB}) {
    ipp_t* request =
        requestFor(operation, "printer-uri", printerUri(kOtherAddress, "private"), "mallory");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    const Reply refused = send(connectTo(kOtherAddress, true, Who::kAnyone), request, "/ipp/print");
    EXPECT_EQ(refused.http, HTTP_STATUS_UNAUTHORIZED) << ippOpString(operation);
    ippDelete(refused.response);
  }
  ipp_t* request =
      requestFor(IPP_OP_CANCEL_JOB, "printer-uri", printerUri(kOtherAddress, "private"), "alice");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  const Reply own = send(connectTo(kOtherAddress, true, Who::kAnyone), request, "/ipp/print");
  EXPECT_EQ(own.ipp, IPP_STATUS_OK) << "the owner cancels her job: " << cupsLastErrorString();
  ippDelete(own.response);
}

// The status of an IPP request to the server's local socket from a process of `uid` and `gid`:
// an IPP status, or -errno when the socket cannot be reached.
int overLocalSocketAs(uid_t uid, gid_t gid, ipp_t* request) {
  const std::string socket = localSocketPath(instanceName(app->root() + "/app.state"));
  int channel[2];
  if (pipe(channel) != 0) return -EIO;
  // The child gives up its identity for good, so the work is done there and the test program stays
  // root. The request was built before the fork, so each process has its own copy: cupsDoRequest
  // frees the child's and the parent deletes its own at the end.
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    int result = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed above and one byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters: once the user id is no longer root's, the process may not change its
    // groups. Dropping the supplementary groups leaves the given uid and gid as the sole grounds
    // for access.
    if (setgroups(0, nullptr) || setgid(gid) || setuid(uid)) {
      result = -EPERM;
    } else if (connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The plain connect exists for its errno, such as -EACCES, because httpConnect2 returns just
      // null on failure. Negative results are connection errors; IPP_STATUS_OK is 0 and IPP error
      // codes are positive, so one int can carry both.
      result = -errno;
    } else if (http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL,
                                           HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr)) {
      ippDelete(cupsDoRequest(http, request, "/ipp/system"));
      result = cupsLastError();
    } else {
      result = -EIO;
    }
    write(channel[1], &result, sizeof result);
    // Leaves without running exit handlers or flushing buffers inherited from the test program,
    // which would otherwise do gtest's work and print its output a second time.
    _exit(0);
  }
  // With the parent's write end still open, the read below would wait forever if the child died
  // before writing. Closed, it reaches the end of the pipe and the result becomes -EIO.
  close(channel[1]);
  int result = -EIO;
  if (read(channel[0], &result, sizeof result) != sizeof result) result = -EIO;
  close(channel[0]);
  waitpid(child, nullptr, 0);
  ippDelete(request);
  return result;
}

TEST(AccessLocalSocket, OnlyRootAndTheAdministratorsReachIt) {
  SKIP_WITHOUT_ROOT();
  ASSERT_TRUE(addPrinter("local")) << app->error();
  const std::string socket = localSocketPath(instanceName(app->root() + "/app.state"));
  struct stat info {};
  ASSERT_EQ(stat(socket.c_str(), &info), 0) << socket;
  // Connecting to a Unix socket takes write permission on it, so mode 0660 admits root and the
  // socket's group and gives everyone else EACCES, the result expected for "nobody" below.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(static_cast<int>(info.st_gid), TestAccounts::gidOf(accounts->administrator()));

  const uid_t nobody = TestAccounts::uidOf("nobody");
  const gid_t nogroup = TestAccounts::gidOf("nobody");
  const struct {
    const char* what;
    // Builds a new request for each call, since overLocalSocketAs deletes the one it is given.
    ipp_t* (*request)();
  } attacks[] = {
      {"Create-Printer", [] { return createPrinterRequest("theirs", "socket://[::1]:9"); }},
      {"Create-Printer of a file", [] { return createPrinterRequest("theirs", "file:///etc/x"); }},
      {"Delete-Printer",
       [] {
         return requestFor(IPP_OP_DELETE_PRINTER, "printer-uri", "ipp://localhost/ipp/print/local");
       }},
      {"Shutdown-All-Printers",
       [] {
         return requestFor(IPP_OP_SHUTDOWN_ALL_PRINTERS, "system-uri",
                           "ipp://localhost/ipp/system");
       }},
  };
  for (const auto& attack : attacks)
    EXPECT_EQ(overLocalSocketAs(nobody, nogroup, attack.request()), -EACCES) << attack.what;

  // A member of the administrators' group reaches it, and a file is no printer for anyone.
  const uid_t administrator = TestAccounts::uidOf(accounts->administrator());
  const gid_t administrators = TestAccounts::gidOf(accounts->administrator());
  EXPECT_EQ(overLocalSocketAs(administrator, administrators,
                              createPrinterRequest("admins", "socket://[::1]:9")),
            IPP_STATUS_OK);
  // A file root may write is no printer either.
  const std::string file = "file://" + app->root() + "/printed";
  // The file is created first so that it exists and root can write it; the refusal then comes from
  // its being a file and not from a failed open.
  writeFile(app->root() + "/printed", "");
  EXPECT_EQ(overLocalSocketAs(0, 0, createPrinterRequest("root-file", file.c_str())),
            IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
  const FilterRun added =
      app->adminCommand({"add", "-d", "file-printer", "-m", "kavro-contone-mono", "-v", file});
  EXPECT_NE(added.status, 0);
  EXPECT_NE(added.err.find("is not a printer"), std::string::npos) << added.err;
  // Shows that root gets through and that the server still answers after the refused requests.
  EXPECT_EQ(overLocalSocketAs(
                0, 0, requestFor(IPP_OP_GET_PRINTERS, "system-uri", "ipp://localhost/ipp/system")),
            IPP_STATUS_OK)
      << "root";
}

TEST(AccessFiles, TheStateFileIsItsOwnersAloneAndAnOpenOneIsTightenedAtStart) {
  SKIP_WITHOUT_ROOT();
  const std::string state = app->root() + "/app.state";
  ASSERT_TRUE(addPrinter("saved")) << app->error();
  struct stat info {};
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  app->kill();
  // The mode is loosened while the server is down, so the final check sees what the start does
  // with an existing file and not what an ordinary save does.
  ASSERT_EQ(chmod(state.c_str(), 0644), 0);
  ASSERT_TRUE(app->start(std::chrono::seconds(30), true)) << app->error();
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AccessDevices, ListingDevicesWithoutAvahiLeavesTheServerRunning) {
  SKIP_WITHOUT_ROOT();
  // A Unix socket in the file system is reachable from any network namespace, so the test's own
  // namespace does not hide a running daemon, and the page would then lack the message expected
  // below.
  if (std::filesystem::exists("/run/avahi-daemon/socket"))
    GTEST_SKIP() << "an avahi daemon may run here";
  ASSERT_TRUE(addPrinter("found")) << app->error();
  http_t* http = connectTo(kOtherAddress, true, Who::kAdministrator);
  ASSERT_TRUE(http);
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_AUTHORIZATION,
               ("Basic " + credentialsOf(Who::kAdministrator)).c_str());
  ASSERT_EQ(httpGet(http, "/addprinter"), 0);
  http_status_t status;
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  std::string page;
  char buffer[8192];
  for (ssize_t n; (n = httpRead2(http, buffer, sizeof buffer)) > 0;) page.append(buffer, n);
  httpClose(http);
  EXPECT_EQ(status, HTTP_STATUS_OK);
  EXPECT_NE(page.find("DNS-SD is unavailable"), std::string::npos) << page;
  EXPECT_NE(page.find("Network Printer"), std::string::npos) << page;

  // Over the network and over the local socket (which PAPPL asks no credentials of).
  Reply found = send(connectTo(kOtherAddress, true, Who::kAdministrator),
                     requestFor(IPP_OP_PAPPL_FIND_DEVICES, "system-uri", systemUri(kOtherAddress)),
                     "/ipp/system");
  // The status -1 means that no answer came. Which answer it was does not matter here, since the
  // test is about the server surviving the search.
  EXPECT_NE(found.http, -1);
  ippDelete(found.response);
  const int local = overLocalSocketAs(
      0, 0, requestFor(IPP_OP_PAPPL_FIND_DEVICES, "system-uri", "ipp://localhost/ipp/system"));
  // Negative values are the connection errors of overLocalSocketAs, so any IPP status, even an
  // error, passes.
  EXPECT_GE(local, 0) << "the socket answered";
  EXPECT_EQ(app->activeJobs("found"), 0) << "the server answers";
}

}  // namespace
