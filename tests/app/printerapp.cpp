// SPDX-License-Identifier: Apache-2.0
#include "tests/app/printerapp.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/instance.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a print server as a child process on a loopback port and talks to it through its own
// sub-commands, ipptool and libcups requests. start() prepares the folder, picks the port, forks
// and polls over HTTP until the server replies, so settings and a user have to be given before it.
// The URIs and IPP queries build on the port it chose, the log and state file on the root folder.
// pid_ is above zero only while there is a child to reap; stop(), terminate() and kill() do
// nothing otherwise, and reset it to -1 after reaping.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  // The port in addr is still 0, which lets the system choose one; getsockname then writes the
  // choice back. If either call fails, the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {

// True when the server at `port` answers an HTTP request: its loop runs, and so it listens on
// its local socket too (a listening port alone takes connections before then).
bool answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that has the connection but does not reply holds recv for about a second, so start()
  // gets back to its checks for an ended child and a passed deadline.
  const timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  static const char request[] = "HEAD / HTTP/1.0\r\n\r\n";
  char reply[16];
  // One received byte is enough; the HTTP status is not looked at. MSG_NOSIGNAL keeps a connection
  // closed by the server from ending the test with SIGPIPE.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                  recv(fd, reply, sizeof reply, 0) > 0;
  close(fd);
  return ok;
}

}  // namespace

std::string programPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  // The first match wins, with the two system folders tried last. An unset PATH gives
  // ":/usr/bin:/bin", whose empty first entry the loop skips.
  std::stringstream dirs(std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
      return dir + "/" + program;
  return program;
}

PrinterApp::PrinterApp(std::string root, std::string filter, std::vector<std::string> settings)
    : root_(std::move(root)), filter_(std::move(filter)), settings_(std::move(settings)) {}

PrinterApp::~PrinterApp() {
  stop();
}

std::string PrinterApp::serverUri() const {
  return "ipp://localhost:" + std::to_string(port_) + "/";
}
std::string PrinterApp::printerUri(const std::string& printer) const {
  return "ipp://localhost:" + std::to_string(port_) + "/ipp/print/" + printer;
}
std::string PrinterApp::webUri(const std::string& printer) const {
  return "http://localhost:" + std::to_string(port_) + "/" + printer;
}

bool PrinterApp::start(std::chrono::seconds timeout, bool keepState) {
  std::error_code ec;
  if (!keepState) fs::remove_all(root_, ec);
  fs::create_directories(root_ + "/spool");
  // An id of -1 means runAs() was not called. The folders change hands before the fork, while this
  // process still has the right to do so.
  if (uid_ != static_cast<uid_t>(-1))
    for (const std::string& dir : {root_, root_ + "/spool"})
      if (chown(dir.c_str(), uid_, gid_)) {
        error_ = "unable to give the folder to the server's user";
        return false;
      }
  // A restart with keepState gets a new port too, so URIs built before it no longer lead to the
  // server.
  port_ = freePort();
  const std::string program = QP_APP_PATH;
  std::vector<std::string> args = {"quillpress-app",
                                   "server",
                                   "-o",
                                   "server-port=" + std::to_string(port_),
                                   "-o",
                                   "listen-hostname=localhost",
                                   "-o",
                                   "spool-directory=" + root_ + "/spool",
                                   "-o",
                                   "log-file=" + root_ + "/app.log",
                                   "-o",
                                   "log-level=debug",
                                   "-o",
                                   "state-file=" + root_ + "/app.state"};
  // These come after the defaults because a later setting of the same name is the one meant to
  // hold.
  for (const std::string& setting : settings_) args.insert(args.end(), {"-o", setting});
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    setenv("QUILLPRESS_PPD_DIR", QP_SOURCE_DIR "/ppd", 1);
    setenv("QUILLPRESS_FILTER", filter_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (uid_ != static_cast<uid_t>(-1) && (setgroups(0, nullptr) || setgid(gid_) || setuid(uid_)))
      _exit(126);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until execv.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output the child
    // inherited from the test.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!answers(port_)) {
    int status;
    // The child is reaped here, so pid_ is cleared and a later stop() does not wait for it again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the server ended at once; log:\n" + log();
      return false;
    }
    // pid_ is kept on a timeout: the server still runs, and stop() or the destructor has to end
    // it.
    if (std::chrono::steady_clock::now() > end) {
      error_ = "the server did not answer";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool PrinterApp::stop(std::chrono::seconds timeout) {
  if (pid_ <= 0) return true;
  // The command's own result is not used; whether the process ends in time decides.
  adminCommand({"shutdown"});
  return waitForEnd(timeout);
}

bool PrinterApp::terminate(std::chrono::seconds timeout) {
  // Without this check a pid_ of -1 would send the signal to every process the test may signal.
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  return waitForEnd(timeout);
}

bool PrinterApp::waitForEnd(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status;
  bool ended = true;
  // With WNOHANG, waitpid returns 0 while the server runs and its pid once it has ended. The exit
  // status is not looked at, so a crash also counts as ended.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      ended = false;
      ::kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught; it keeps the killed server from
      // staying a zombie.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  pid_ = -1;
  return ended;
}

void PrinterApp::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

FilterRun PrinterApp::command(const std::vector<std::string>& args) const {
  FilterCall call;
  call.program = QP_APP_PATH;
  call.args = args;
  call.env = {{"HOME", root_}, {"QUILLPRESS_PPD_DIR", QP_SOURCE_DIR "/ppd"}};
  // PAPPL's client sub-commands keep their parsed options to the end: sanitizer builds are run
  // with leak detection off, and the clients must be too.
  if (const char* asan = getenv("ASAN_OPTIONS")) call.env["ASAN_OPTIONS"] = asan;
  return runFilter(call);
}

FilterRun PrinterApp::adminCommand(std::vector<std::string> args) const {
  const std::string stateFile = root_ + "/app.state";
  if (uid_ == static_cast<uid_t>(-1)) {
    // {"shutdown"} becomes "shutdown -o state-file=<root>/app.state", the same state file the
    // server was started with.
    args.insert(args.end(), {"-o", "state-file=" + stateFile});
    return command(args);
  }
  // A server run as another user listens on that user's local socket, where the test's own
  // sub-commands do not look: named by a URI instead.
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr,
                  localSocketPathOf(instanceName(stateFile), uid_).c_str(), 0, "/");
  // The URI goes right after the sub-command, so args must hold at least that one entry.
  args.insert(args.begin() + 1, {"-u", uri});
  return command(args);
}

bool PrinterApp::addPrinter(const std::string& name, const std::string& driver,
                            const std::string& deviceUri) {
  const FilterRun run = adminCommand({"add", "-d", name, "-m", driver, "-v", deviceUri});
  if (run.status != 0) error_ = "add: " + run.out + run.err;
  return run.status == 0;
}

FilterRun PrinterApp::ipptool(const std::vector<std::string>& args) const {
  FilterCall call;
  call.program = programPath("ipptool");
  call.args = args;
  call.env = {{"HOME", root_}};
  return runFilter(call);
}

int PrinterApp::jobState(const std::string& printer, int job) const {
  // Turns the -1 of a failed query into 0, which is no IPP job state.
  return std::max(jobInteger(printer, job, "job-state"), 0);
}

int PrinterApp::jobInteger(const std::string& printer, int job, const char* name) const {
  http_t* http =
      httpConnect2("localhost", port_, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return -1;
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printerUri(printer).c_str());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  // cupsDoRequest frees the request, so only the response is left to delete.
  ipp_t* response = cupsDoRequest(http, req, "/ipp/print");
  int value = -1;
  // IPP_TAG_ZERO matches an attribute of any type, as job-state is an enum and others are
  // integers. A null response finds nothing and leaves -1.
  if (ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO))
    value = ippGetInteger(attr, 0);
  ippDelete(response);
  httpClose(http);
  return value;
}

int PrinterApp::waitForJob(const std::string& printer, int job,
                           std::chrono::seconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int state = jobState(printer, job);
  // The final states are the highest: canceled is 7, aborted 8, completed 9. An unreadable state
  // is 0 and is polled again. After a timeout the last state read is returned, so callers must
  // compare it.
  while (state < IPP_JSTATE_CANCELED && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    state = jobState(printer, job);
  }
  return state;
}

// The printer's attribute `name` from Get-Printer-Attributes, or null; free with ippDelete.
static ipp_t* printerAttribute(int port, const std::string& uri, const char* name) {
  http_t* http =
      httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return nullptr;
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name);
  ipp_t* response = cupsDoRequest(http, req, "/ipp/print");
  httpClose(http);
  return response;
}

int PrinterApp::activeJobs(const std::string& printer) const {
  ipp_t* response = printerAttribute(port_, printerUri(printer), "queued-job-count");
  ipp_attribute_t* attr = ippFindAttribute(response, "queued-job-count", IPP_TAG_INTEGER);
  // -1 tells a failed query from an empty queue, which is 0.
  const int count = attr ? ippGetInteger(attr, 0) : -1;
  ippDelete(response);
  return count;
}

std::vector<std::string> PrinterApp::stateReasons(const std::string& printer) const {
  std::vector<std::string> reasons;
  ipp_t* response = printerAttribute(port_, printerUri(printer), "printer-state-reasons");
  if (ipp_attribute_t* attr = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD))
    for (int i = 0; i < ippGetCount(attr); ++i)
      reasons.emplace_back(ippGetString(attr, i, nullptr));
  // The keywords belong to the response; the vector has its own copies by now.
  ippDelete(response);
  return reasons;
}

std::string PrinterApp::log() const {
  // PAPPL starts a new log file once it is large; the previous one is kept as app.log.O.
  std::error_code ec;
  const std::string previous = root_ + "/app.log.O";
  // The older file goes first, which keeps the text in the order it was written.
  return (std::filesystem::exists(previous, ec) ? readFile(previous) : "") +
         readFile(root_ + "/app.log");
}

std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found = {pid};
  // The list grows while it is walked, hence an index and not an iterator. If 10 started 11 and
  // 12, and 11 started 13, it becomes 10, 11, 12, 13, and the result is 11, 12, 13.
  for (size_t i = 0; i < found.size(); ++i) {
    std::error_code ec;
    // The kernel lists children by the thread that started them, so each thread's list is read.
    // For a process that is already gone, ec leaves the loop empty.
    const std::string tasks = "/proc/" + std::to_string(found[i]) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream list(task.path() / "children");
      for (pid_t child; list >> child;) found.push_back(child);
    }
  }
  found.erase(found.begin());
  return found;
}

int jobIdFromIpptool(const std::string& out) {
  const size_t at = out.find("job-id (integer) = ");
  // The searched text is 19 characters long, so atoi starts at the number: "job-id (integer) = 42"
  // gives 42.
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + 19);
}

SinkPrinter addSinkPrinter(PrinterApp& app, const std::string& name, const std::string& driver,
                           const char* address) {
  SinkPrinter p{name};
  // The sink has to listen first, as its port goes into the device URI.
  EXPECT_TRUE(p.sink->start(address));
  const std::string uri = std::string("socket://") + address + ":" + std::to_string(p.sink->port());
  EXPECT_TRUE(app.addPrinter(name, driver, uri)) << app.error();
  return p;
}
