// SPDX-License-Identifier: Apache-2.0
// Runs the built filter as the spooler would, and captures what it writes.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct FilterRun {
  std::string out;        // standard output: the job stream
  std::string err;        // standard error: spooler messages and diagnostics
  int status = -1;        // exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, if any
  double cpuSeconds = 0;  // user and system time of the filter and the children it waited for
  // The largest resident size of the program in kB, as last seen running (from its first
  // message on).
  long peakKilobytes = 0;
  // Each line of standard error with the bytes of standard output read when it arrived.
  std::vector<std::pair<std::string, size_t>> errLines;
};

struct FilterCall {
  std::vector<std::string> args;  // after the program name: job user title copies options [file]
  std::map<std::string, std::string> env;  // set on top of a clean environment (PATH kept)
  std::string input;                       // standard input
  bool holdInputOpen = false;  // standard input is not closed after `input`, as a slow spooler
  // Called in the parent once the child runs (for example to send it a signal).
  int sigtermAfterMs = -1;  // when >= 0, send `signalNumber` this many ms after start
  int signalNumber = SIGTERM;
  int backChannelFd = -1;  // when >= 0, handed to the child as descriptor 3
  std::string program;     // defaults to the built filter
  // A slow printer: standard output is a pipe of this many bytes (0: the system's size), read
  // at this many bytes per second (0: as fast as it comes).
  int outputPipeBytes = 0;
  size_t outputBytesPerSecond = 0;
  // When set, `signalNumber` is sent once this returns true for what was read so far (both
  // outputs), so that a test signals the program at the moment it needs, however loaded the
  // machine.
  std::function<bool(const FilterRun& soFar)> signalWhen;
};

// Starts the program, feeds `input`, collects both outputs and waits for it.
// A DEVICE_URI with a dotted IPv4 address starts the filter's network status thread, which sends
// datagrams to UDP port 9300 of that address; on 127.0.0.1 such a run goes to the tests' build of
// the filter and a responder of the test's own (askStatusAt, tests/support/npasim.h). Jobs that
// need no status thread use a host name, such as socket://printer.test.
FilterRun runFilter(const FilterCall& call);

// A readable PDF document without a page: for jobs whose test converter writes no page.
extern const std::string kPdfWithoutPages;

// The five standard filter arguments with the given copies and options.
std::vector<std::string> jobArgs(const std::string& copies = "1", const std::string& options = "");

// A temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, bool executable = false);

// Makes `dir` a CUPS_SERVERBIN whose filter/pdftoraster is the test converter; returns the dir.
std::string fakeServerBin(const TempDir& dir);
// Makes `dir` a CUPS_SERVERBIN whose filter/pdftoraster runs the real converter and keeps a copy
// of the raster it writes in dir/raster.ras; returns the dir.
std::string recordingServerBin(const TempDir& dir);
