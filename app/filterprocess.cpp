// SPDX-License-Identifier: Apache-2.0
#include "app/filterprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/printerstate.h"

extern char** environ;

struct FilterProcess {
  FilterRequest request;
  pid_t pid = -1;
  int input = -1;        // write end of the filter's standard input (raster documents)
  int output = -1;       // read end of its standard output: the job stream
  int messages = -1;     // read end of its standard error
  int backChannel = -1;  // write end of its descriptor 3 (USB printers)
  std::thread pump;
  std::thread backChannelReader;
  std::atomic<bool> running{true};
  bool writeFailed = false;
  bool stalled = false;             // ended by the application: it made no progress
  FilterPrinterState printerState;  // the printer conditions this run reported
};

namespace {

constexpr const char* kSpoolerServerBin = QP_DEFAULT_SERVERBIN;

using Clock = std::chrono::steady_clock;
// A filter that has sent nothing (no job stream, no message) and whose processes have used no
// processor time for this long, while the printer was not holding it up, waits for something
// that will not come: its job is ended.
constexpr auto kStallLimit = std::chrono::seconds(15);
// The processor time (in clock ticks) idle processes may still use in that while: the status
// threads' few requests.
constexpr long kIdleTicksPerSecond = 1;
// A filter asked to end that still sends nothing after this long is killed with its converters.
constexpr auto kKillGrace = std::chrono::seconds(5);

// The process groups of the filters running now, each filter leading its own.
std::mutex runningMutex;
std::set<pid_t> runningGroups;

// Processor time used so far by the processes of a process group, in clock ticks.
long groupTicks(pid_t group) {
  long ticks = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The fields after the command name: state, ppid, pgrp, ..., utime (14th), stime (15th).
    const size_t after = line.rfind(')');
    if (after == std::string::npos) continue;
    long pgrp = 0, utime = 0, stime = 0;
    if (sscanf(line.c_str() + after + 1, " %*c %*d %ld %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
               &pgrp, &utime, &stime) == 3 &&
        pgrp == group)
      ticks += utime + stime;
  }
  closedir(proc);
  return ticks;
}

// Standard error of the filter, one line at a time, into the job's log and the printer's state.
void handleMessage(FilterProcess& p, const std::string& line) {
  pappl_job_t* job = p.request.job;
  auto after = [&](const char* prefix) -> const char* {
    return line.starts_with(prefix) ? line.c_str() + std::strlen(prefix) : nullptr;
  };
  // Printer state comes from the status threads' own lines alone, never from other texts.
  if (const char* text = after("STATE: ")) {
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "STATE: %s", text);
    applyStateLine(papplJobGetPrinter(job), p.printerState, text);
  } else if (const char* text = after("WARNING: ")) {
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s", text);
    papplJobSetMessage(job, "%s", text);
  } else if (const char* text = after("ERROR: ")) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", text);
    papplJobSetMessage(job, "%s", text);
  } else if (const char* text = after("INFO: ")) {
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", text);
  } else if (after("PAGE: ")) {
    if (p.request.countPages) papplJobSetImpressionsCompleted(job, p.request.impressionsPerPage);
  } else if (!line.empty()) {
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "%s",
                after("DEBUG: ") ? after("DEBUG: ") : line.c_str());
  }
}

// Moves the job stream to the device and the messages into the job until both pipes end;
// sends the filter SIGTERM once when the job is cancelled or the filter makes no progress, and
// goes on until its trailer, or kills the filter and its converters when they stay silent.
void pumpOutput(FilterProcess* p) {
  std::string pending;
  bool terminated = false, killed = false;
  Clock::time_point lastActivity = Clock::now(), terminatedAt;
  long ticksAtActivity = groupTicks(p->pid);
  std::vector<char> buffer(65536);
  pollfd fds[2] = {{p->output, POLLIN, 0}, {p->messages, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const Clock::time_point now = Clock::now();
    if (!terminated && now - lastActivity >= kStallLimit) {
      const long ticks = groupTicks(p->pid);
      if (ticks - ticksAtActivity <= kIdleTicksPerSecond * kStallLimit.count()) {
        papplLogJob(p->request.job, PAPPL_LOGLEVEL_ERROR,
                    "The job makes no progress: its filter has sent nothing and done nothing for "
                    "%lld seconds.",
                    static_cast<long long>(kStallLimit.count()));
        papplJobSetMessage(p->request.job, "The job makes no progress.");
        p->stalled = true;
      }
      // Processes at work count as progress.
      lastActivity = now;
      ticksAtActivity = ticks;
    }
    if (!terminated && (p->stalled || papplJobIsCanceled(p->request.job))) {
      kill(p->pid, SIGTERM);
      terminated = true;
      terminatedAt = now;
    }
    if (terminated && !killed && now - std::max(terminatedAt, lastActivity) >= kKillGrace) {
      papplLogJob(p->request.job, PAPPL_LOGLEVEL_ERROR,
                  "The filter does not end: killing it and its converters.");
      kill(-p->pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        // After a failed write the rest is read and dropped, so the filter can end.
        if (!p->writeFailed && papplDeviceWrite(p->request.device, buffer.data(), n) < 0) {
          p->writeFailed = true;
          papplLogJob(p->request.job, PAPPL_LOGLEVEL_ERROR,
                      "Unable to send the job to the printer.");
        }
      } else {
        pending.append(buffer.data(), n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          handleMessage(*p, pending.substr(0, end));
      }
      // Time spent waiting for the printer to take the stream counts as progress too.
      lastActivity = Clock::now();
    }
  }
  if (!pending.empty()) handleMessage(*p, pending);
  papplDeviceFlush(p->request.device);
}

// Hands what the printer sends back over USB to the filter's descriptor 3.
void bridgeBackChannel(FilterProcess* p) {
  char buffer[8192];
  while (p->running.load(std::memory_order_acquire)) {
    const ssize_t n = papplDeviceRead(p->request.device, buffer, sizeof buffer);
    if (n <= 0) {
      usleep(100000);
      continue;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(p->backChannel, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      if (w < 0) return;  // the filter has ended
      done += w;
    }
  }
}

std::vector<std::string> filterEnvironment(const FilterRequest& r) {
  std::vector<std::string> env;
  const char* replaced[] = {
      "PPD=",     "DEVICE_URI=",   "CONTENT_TYPE=", "CUPS_SERVERBIN=", "FINAL_CONTENT_TYPE=",
      "PRINTER=", "CUPS_FILETYPE="};
  for (char** e = environ; *e; ++e) {
    bool keep = true;
    for (const char* name : replaced) keep = keep && std::strncmp(*e, name, std::strlen(name));
    if (keep) env.emplace_back(*e);
  }
  const char* serverBin = getenv("CUPS_SERVERBIN");
  pappl_printer_t* printer = papplJobGetPrinter(r.job);
  const char* deviceUri = papplPrinterGetDeviceURI(printer);
  env.push_back("PPD=" + r.ppdPath);
  env.push_back(std::string("DEVICE_URI=") + (deviceUri ? deviceUri : ""));
  env.push_back(std::string("PRINTER=") + papplPrinterGetName(printer));
  env.push_back(std::string("CUPS_SERVERBIN=") +
                (serverBin && *serverBin ? serverBin : kSpoolerServerBin));
  env.push_back("CUPS_FILETYPE=document");
  env.push_back("FINAL_CONTENT_TYPE=application/vnd.cups-pclxl");
  if (r.contentType) env.push_back(std::string("CONTENT_TYPE=") + r.contentType);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string filterProgram() {
  const char* program = getenv("QUILLPRESS_FILTER");
  return program && *program ? program : QP_DEFAULT_FILTER;
}

FilterProcess* startFilter(const FilterRequest& request) {
  auto* p = new FilterProcess;
  p->request = request;
  pappl_job_t* job = request.job;
  const char* deviceUri = papplPrinterGetDeviceURI(papplJobGetPrinter(job));
  const bool usb = deviceUri && std::strncmp(deviceUri, "usb:", 4) == 0;

  int in[2] = {-1, -1}, out[2], err[2], back[2] = {-1, -1};
  const bool pipedInput = request.documentPath.empty();
  if ((pipedInput && pipe2(in, O_CLOEXEC)) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
      (usb && pipe2(back, O_CLOEXEC))) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create pipes for the filter: %s",
                strerror(errno));
    delete p;
    return nullptr;
  }

  const std::string program = filterProgram();
  std::vector<std::string> args = {papplPrinterGetName(papplJobGetPrinter(job)),
                                   std::to_string(papplJobGetID(job)),
                                   papplJobGetUsername(job) ? papplJobGetUsername(job) : "",
                                   papplJobGetName(job) ? papplJobGetName(job) : "",
                                   std::to_string(request.copies),
                                   request.options};
  if (!pipedInput) args.push_back(request.documentPath);
  std::vector<std::string> env = filterEnvironment(request);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Running %s %s %s \"%s\" %s \"%s\"%s%s", program.c_str(),
              args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(), args[5].c_str(),
              pipedInput ? "" : " ", pipedInput ? "" : args[6].c_str());

  p->pid = fork();
  if (p->pid == 0) {
    // A group of its own, so that a filter that does not end is killed with its converters.
    setpgid(0, 0);
    const int devNull = pipedInput ? -1 : open("/dev/null", O_RDONLY);
    dup2(pipedInput ? in[0] : devNull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (usb) dup2(back[0], 3);
    close_range(usb ? 4 : 3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    dprintf(2, "ERROR: Unable to run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  for (int fd : {in[0], out[1], err[1], back[0]})
    if (fd >= 0) close(fd);
  if (p->pid < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to start the filter: %s", strerror(errno));
    for (int fd : {in[1], out[0], err[0], back[1]})
      if (fd >= 0) close(fd);
    delete p;
    return nullptr;
  }
  setpgid(p->pid, p->pid);  // as the child does, whichever runs first
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    runningGroups.insert(p->pid);
  }
  p->input = in[1];
  p->output = out[0];
  p->messages = err[0];
  p->backChannel = back[1];
  // Replies the filter does not read yet are dropped rather than blocking the reader.
  if (usb) fcntl(p->backChannel, F_SETFL, O_NONBLOCK);
  p->pump = std::thread(pumpOutput, p);
  if (usb) p->backChannelReader = std::thread(bridgeBackChannel, p);
  return p;
}

int filterInput(const FilterProcess* process) {
  return process->input;
}

void killRunningFilters() {
  std::lock_guard<std::mutex> lock(runningMutex);
  for (pid_t group : runningGroups) kill(-group, SIGKILL);
}

bool finishFilter(FilterProcess* p) {
  if (p->input >= 0) close(p->input);
  p->pump.join();
  int status = 0;
  while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    runningGroups.erase(p->pid);
  }
  p->running.store(false, std::memory_order_release);
  if (p->backChannelReader.joinable()) p->backChannelReader.join();
  if (p->backChannel >= 0) close(p->backChannel);

  pappl_job_t* job = p->request.job;
  endFilterPrinterState(papplJobGetPrinter(job), p->printerState);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !p->writeFailed && !p->stalled;
  if (p->stalled)
    papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
  else if (WIFSIGNALED(status))
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The filter ended on signal %d.", WTERMSIG(status));
  else if (WEXITSTATUS(status))
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The filter failed with status %d.",
                WEXITSTATUS(status));
  delete p;
  return ok;
}
