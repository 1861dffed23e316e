// SPDX-License-Identifier: Apache-2.0
// The printer application under test: `quillpress-app server` on a free localhost port with its
// own state file and spool directory under one folder of the build tree, using the built filter
// and the project's PPDs. Its clients (its own sub-commands, ipptool, chromium) are run against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/spooler/tcpsink.h"
#include "tests/support/filterrun.h"

// The full path of a program found in PATH (or as given when it holds a slash).
std::string programPath(const std::string& program);

// A port on 127.0.0.1 nobody listens on now (the system picks it).
int freePort();

class PrinterApp {
 public:
  // A server whose jobs run `filter` (the built filter unless given), with these further server
  // settings ("name=value").
  explicit PrinterApp(std::string root, std::string filter = QP_FILTER_PATH,
                      std::vector<std::string> settings = {});
  ~PrinterApp();
  PrinterApp(const PrinterApp&) = delete;
  PrinterApp& operator=(const PrinterApp&) = delete;

  // Further server settings ("name=value"), taking over from the test's own.
  void addSettings(const std::vector<std::string>& settings) {
    settings_.insert(settings_.end(), settings.begin(), settings.end());
  }
  // Runs the server as this user (whose the folder then is) instead of as the test.
  void runAs(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
  }
  // Empties the folder (unless `keepState`: a restart), starts the server on a free port and
  // waits until it answers.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(30), bool keepState = false);
  // Ends the server at once with SIGKILL, as a crash would.
  void kill();
  // `quillpress-app shutdown`; true when the server ends within `timeout` (else it is killed).
  bool stop(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Sends the server SIGTERM; true when it ends within `timeout` (else it is killed).
  bool terminate(std::chrono::seconds timeout);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }
  const std::string& error() const { return error_; }

  std::string serverUri() const;
  std::string printerUri(const std::string& printer) const;
  std::string webUri(const std::string& printer) const;

  // Runs quillpress-app with these arguments (a sub-command and its -u URI first).
  FilterRun command(const std::vector<std::string>& args) const;
  // Runs an administrator's sub-command over the server's local socket, as root or a member of
  // the administrators' group (the test's user) does: the arguments name no -u URI.
  FilterRun adminCommand(std::vector<std::string> args) const;
  // Adds a printer with `driver` and `deviceUri`.
  bool addPrinter(const std::string& name, const std::string& driver, const std::string& deviceUri);
  // Runs ipptool with these arguments (test files are found in the system's ipptool folder).
  FilterRun ipptool(const std::vector<std::string>& args) const;

  // A job's job-state (IPP enum value), 0 when it cannot be read.
  int jobState(const std::string& printer, int job) const;
  // A job's integer or enum attribute `name`, -1 when it cannot be read.
  int jobInteger(const std::string& printer, int job, const char* name) const;
  // Polls until the job reaches a final state (canceled, aborted, completed) or `timeout`.
  int waitForJob(const std::string& printer, int job, std::chrono::seconds timeout) const;
  // The number of the printer's jobs not yet ended (queued-job-count).
  int activeJobs(const std::string& printer) const;
  // The printer's printer-state-reasons keywords.
  std::vector<std::string> stateReasons(const std::string& printer) const;

  // The server's log.
  std::string log() const;

 private:
  // Reaps the server; true when it ends within `timeout`, else it is killed with SIGKILL.
  bool waitForEnd(std::chrono::seconds timeout);
  std::string root_;
  std::string filter_;
  std::vector<std::string> settings_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The processes `pid` has started, theirs, and so on, that still run.
std::vector<pid_t> descendantsOf(pid_t pid);

// The job id in ipptool's output of a Print-Job test run with -tv ("job-id (integer) = N"), or -1.
int jobIdFromIpptool(const std::string& out);

// A printer whose device is a TCP sink of the test's own.
struct SinkPrinter {
  std::string name;
  std::unique_ptr<TcpSink> sink = std::make_unique<TcpSink>();
};

// A loopback address no status simulator listens on.
inline constexpr const char* kQuietAddress = "127.0.0.2";

// Adds to `app` the printer `name` of the model `driver`, printing to a new sink on `address`.
SinkPrinter addSinkPrinter(PrinterApp& app, const std::string& name, const std::string& driver,
                           const char* address = kQuietAddress);

// Waits until `ready` holds; false when `timeout` passes first.
template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return ready();
}
