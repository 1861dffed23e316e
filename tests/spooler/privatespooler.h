// SPDX-License-Identifier: Apache-2.0
// A private CUPS spooler for end-to-end tests: a cupsd of its own under one directory of the
// build tree, listening on a Unix socket only, whose server-bin directory holds the system's
// filters and backends beside the built filter and the test backends, and whose data directory
// lists the project's PPDs as the spooler's models (or, for the installed packages, the filter
// and PPDs as installed in the system's directories). The client programs (lp, lpadmin, cancel,
// lpinfo, lpoptions) are run against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"

// The states of a job as the spooler reports them (IPP job-state).
enum class JobState {
  Unknown = 0,
  Pending = 3,
  Held = 4,
  Processing = 5,
  Stopped = 6,
  Canceled = 7,
  Aborted = 8,
  Completed = 9
};

// The page log format the README gives administrators; the spooler is configured with it.
inline constexpr const char* kPageLogFormat = "%p %u %j %T %P %C %{job-name} %{media} %{sides}";

// Where the spooler's filter and models come from.
enum class DriverFiles {
  Built,      // the built filter and the source tree's PPDs
  Installed,  // the system's filter and model directories as they are
};

class PrivateSpooler {
 public:
  // Everything the spooler writes stays below `root`, which is emptied first. With the built
  // driver files the queues' filter is `filterProgram`: the built filter, or a wrapper around it.
  explicit PrivateSpooler(std::string root, DriverFiles driver = DriverFiles::Built,
                          std::string filterProgram = QP_FILTER_PATH);
  ~PrivateSpooler();
  PrivateSpooler(const PrivateSpooler&) = delete;
  PrivateSpooler& operator=(const PrivateSpooler&) = delete;

  // Lays out the directories and configuration, starts cupsd and waits until it accepts
  // connections. False with `error()` telling why.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Stops cupsd (SIGTERM, then SIGKILL when it outlives `timeout`); true once it has exited.
  bool stop(std::chrono::seconds timeout = std::chrono::seconds(20));
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // Runs a client program (found in PATH or /usr/sbin) against this spooler.
  FilterRun client(const std::string& program, const std::vector<std::string>& args) const;

  // Adds an enabled queue with a model listed by `lpinfo -m` and a device URI; failed jobs are
  // aborted rather than stopping the queue. False with `error()` holding lpadmin's output.
  bool addQueue(const std::string& name, const std::string& deviceUri, const std::string& model);
  // Submits a file with lp; the job id, or -1 with `error()` holding lp's output.
  int submit(const std::string& queue, const std::string& file,
             const std::vector<std::string>& lpArgs);
  // Polls the job until it reaches a final state (cancelled, aborted, completed) or `timeout`
  // passes; returns the last state seen.
  JobState waitForJob(int job, std::chrono::seconds timeout) const;
  JobState jobState(int job) const;
  // The ids of every job of the spooler not yet in a final state; nullopt when it cannot be asked.
  std::optional<std::vector<int>> activeJobs() const;

  // Where the test backends keep job streams and read printer replies.
  const std::string& captureDir() const { return captureDir_; }
  // The stream a test backend kept for `job` under the device URI's NAME, when complete.
  std::string capturedStream(const std::string& name, int job) const;
  bool waitForCapture(const std::string& name, int job, std::chrono::seconds timeout) const;
  // Polls until a holding test backend ("?holdtilterm") holds `job`.
  bool waitForHold(const std::string& name, int job, std::chrono::seconds timeout) const;

  // The spooler's logs, read now.
  std::string errorLog() const;
  std::string pageLog() const;
  // The error log lines of one job ("[Job N]"), in order.
  std::vector<std::string> jobLogLines(int job) const;
  // Polls the error log until a line of `job` contains `text`.
  bool waitForJobLog(int job, const std::string& text, std::chrono::seconds timeout) const;

  // The spooler's server root: its configuration and the queues' PPDs (in ppd/).
  std::string serverRoot() const { return root_ + "/conf"; }
  // The spooler's directory for temporary files (the filters' TMPDIR) and its spool directory.
  std::string tempDir() const { return root_ + "/spool/tmp"; }
  std::string spoolDir() const { return root_ + "/spool"; }
  // The directory the spooler's models are read from, with the project's PPDs in quillpress/.
  std::string modelDir() const { return root_ + "/data/model"; }
  // The directory the spooler runs its filters from.
  std::string filterDir() const { return root_ + "/bin/filter"; }

 private:
  void layOut();
  bool connectable() const;

  std::string root_;
  DriverFiles driver_;
  std::string filterProgram_;
  std::string socket_;
  std::string captureDir_;
  std::string error_;
  pid_t pid_ = -1;
};
