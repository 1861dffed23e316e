// SPDX-License-Identifier: Apache-2.0
#include "tests/support/filterrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Runs a program as a child with piped standard streams and gathers its outputs, exit status and
// resource use; small helpers prepare the files and arguments for such runs. runFilter forks, then
// drives one poll loop that feeds the input, drains both outputs and decides when to signal; the
// child is reaped after both outputs have ended. The server directory helpers fill a TempDir,
// which has to outlive the run that uses it.
void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The largest resident size the process has had so far, in kB (VmHWM); 0 once it has ended.
long residentPeak(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

FilterRun runFilter(const FilterCall& call) {
  const std::string program = call.program.empty() ? QP_FILTER_PATH : call.program;
  // Close-on-exec, so that a program started meanwhile from another thread of the test does not
  // hold this run's pipes open.
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  if (call.outputPipeBytes > 0 && fcntl(outPipe[0], F_SETPIPE_SZ, call.outputPipeBytes) < 0)
    throw std::runtime_error("pipe size");

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), call.args.begin(), call.args.end());
  std::vector<std::string> envStrings{"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "")};
  for (const auto& [k, v] : call.env) envStrings.push_back(k + "=" + v);
  // Built before the fork: the child of a process with threads calls nothing that allocates.
  std::vector<char*> argv, envp;
  // argv and envp point into these strings, so neither string vector may change from here until
  // execve.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (call.backChannelFd >= 0) {
      dup2(call.backChannelFd, 3);
    } else {
      close(3);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent; the caller sees status 127.
    _exit(127);
  }
  // If the parent kept a writing end of an output pipe, reading it would never reach end of file
  // and the loop below would not finish.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  setNonBlocking(inPipe[1]);
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);

  FilterRun run;
  size_t inPos = 0;
  int inFd = inPipe[1];
  int heldInput = -1;  // the input pipe kept open without anything more to write
  if (call.input.empty()) {
    if (call.holdInputOpen)
      heldInput = inFd;
    else
      close(inFd);
    inFd = -1;
  }
  const auto start = std::chrono::steady_clock::now();
  // Starts as done when no signal is asked for. With signalWhen set, sigtermAfterMs is not looked
  // at.
  bool signalled = call.sigtermAfterMs < 0 && !call.signalWhen;
  std::string errLine;  // the line of standard error not yet ended
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  // A program may end before reading all its input; the write then fails with EPIPE instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    // A paced reader looks at the output only while it may read more of it.
    size_t outBudget = sizeof buf;
    if (call.outputBytesPerSecond > 0) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // At 10000 bytes per second, 0.5 s allow 5000: with 4200 read the budget is 800; with 5200
      // it is 0 and the output is not polled, so the pipe can fill up and block the program. The
      // clamp matters because a negative double cannot be converted to size_t.
      const double allowed = seconds * static_cast<double>(call.outputBytesPerSecond);
      outBudget = std::min(outBudget, static_cast<size_t>(std::max(
                                          0.0, allowed - static_cast<double>(run.out.size()))));
    }
    if (outFd >= 0 && outBudget > 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // The 10 ms limit brings the loop round without any traffic, to renew the budget and test the
    // signal conditions.
    poll(fds, n, 10);
    // Once the program writes, it runs in place of the forked copy of this process.
    if (!run.err.empty()) run.peakKilobytes = std::max(run.peakKilobytes, residentPeak(pid));
    if (!signalled && call.signalWhen) {
      if (call.signalWhen(run)) {
        // The child is not reaped before the loop ends, so its pid cannot have passed to another
        // process.
        kill(pid, call.signalNumber);
        signalled = true;
      }
    } else if (!signalled) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      if (ms >= call.sigtermAfterMs) {
        kill(pid, call.signalNumber);
        signalled = true;
      }
    }
    for (int i = 0; i < n; i++) {
      // The end of a pipe may show as POLLHUP without POLLIN.
      if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, call.input.data() + inPos, call.input.size() - inPos);
        if (w > 0) inPos += w;
        if (w < 0 && errno != EAGAIN) inPos = call.input.size();
        if (inPos >= call.input.size()) {
          if (call.holdInputOpen)
            heldInput = inFd;
          else
            close(inFd);
          inFd = -1;
        }
        continue;
      }
      // The output is polled only with a budget above 0; a read of 0 bytes would look like end of
      // file.
      ssize_t r = read(fds[i].fd, buf, fds[i].fd == outFd ? outBudget : sizeof buf);
      if (r > 0 && fds[i].fd == errFd) {
        // A line may span reads: "ab\ncd" followed by "e\n" gives "ab" and "cde". A last line
        // without a newline reaches run.err but not errLines.
        for (ssize_t k = 0; k < r; k++) {
          if (buf[k] != '\n') {
            errLine += buf[k];
            continue;
          }
          run.errLines.emplace_back(errLine, run.out.size());
          errLine.clear();
        }
      }
      if (r > 0) {
        (fds[i].fd == outFd ? run.out : run.err).append(buf, r);
      } else if (r == 0 || errno != EAGAIN) {
        if (fds[i].fd == outFd) {
          close(outFd);
          outFd = -1;
        } else {
          close(errFd);
          errFd = -1;
        }
      }
    }
  }
  if (inFd >= 0) close(inFd);
  // Must come before the wait, or a program still waiting for the end of its input would never
  // exit.
  if (heldInput >= 0) close(heldInput);
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  return run;
}

const std::string kPdfWithoutPages =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
    "trailer\n<< /Root 1 0 R >>\n%%EOF\n";

std::vector<std::string> jobArgs(const std::string& copies, const std::string& options) {
  return {"42", "alice", "report", copies, options};
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/qptest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failures there instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data, bool executable) {
  // The temporary stream is flushed and closed at the end of this statement, so a script can be
  // executed right after the call.
  std::ofstream(path, std::ios::binary) << data;
  if (executable) chmod(path.c_str(), 0755);
}

std::string fakeServerBin(const TempDir& dir) {
  std::filesystem::create_directories(dir.file("filter"));
  std::filesystem::create_symlink(QP_FAKE_CONVERTER, dir.file("filter/pdftoraster"));
  return dir.path();
}

std::string recordingServerBin(const TempDir& dir) {
  std::filesystem::create_directories(dir.file("filter"));
  // pipefail lets a failure of the converter show in the script's exit status, which would
  // otherwise be that of tee.
  writeFile(dir.file("filter/pdftoraster"),
            "#!/bin/bash\nset -o pipefail\n/usr/lib/cups/filter/pdftoraster \"$@\" | tee '" +
                dir.file("raster.ras") + "'\n",
            true);
  return dir.path();
}
