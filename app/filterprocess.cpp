// SPDX-License-Identifier: Apache-2.0
#include "app/filterprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/deviceconnection.h"
#include "app/printerstate.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

// The user the filters run as.
struct FilterUser {
  bool switchUser = false;  // the server runs as root and hands the filters to `uid`
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct FilterProcess {
  FilterRequest request;
  pid_t pid = -1;
  int input = -1;               // write end of the filter's standard input (raster documents)
  int output = -1;              // read end of its standard output: the job stream
  int messages = -1;            // read end of its standard error
  int backChannel = -1;         // write end of its descriptor 3 (USB printers)
  FilterUser user;              // the user it runs as
  std::string temporaryFolder;  // the filter's TMPDIR, removed after it
  std::thread pump;
  std::thread watch;
  std::thread backChannelReader;
  std::atomic<bool> running{true};
  std::atomic<bool> pumped{false};  // both of the filter's pipes have ended
  bool writeFailed = false;
  std::atomic<bool> stalled{false};  // ended by the application: it made no progress
  // Steady clock ticks of the pump's last read or device write, and of the device write it is in
  // (0 while it is in none).
  std::atomic<Clock::rep> lastActivity{0};
  std::atomic<Clock::rep> writingSince{0};
  FilterPrinterState printerState;  // the printer conditions this run reported
};

namespace {

constexpr const char* kSpoolerServerBin = QP_DEFAULT_SERVERBIN;

// A filter that has sent nothing (no job stream, no message) and whose processes have used no
// processor time for this long, while the printer was not holding it up, waits for something
// that will not come: its job is ended.
constexpr auto kStallLimit = std::chrono::seconds(15);
// The processor time (in clock ticks) idle processes may still use in that while: the status
// threads' few requests.
constexpr long kIdleTicksPerSecond = 1;
// A filter asked to end is killed with its converters once it has sent nothing and used no
// processor time for this long: on a busy machine a filter finishing its page may get little
// processor time, but some.
constexpr auto kKillGrace = std::chrono::seconds(5);
// A printer that has taken no byte of the stream for this long is not taking data: the printer
// shows it, and a cancelled job gives up its connection. A printer reads nothing while its
// buffer is full, for the time of a page or of waking up: longer than that.
constexpr auto kNotTakingData = std::chrono::seconds(10);
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

std::mutex userMutex;
bool userChosen = false;
FilterUser filterUser;

// The process groups of the filters running now, each filter leading its own, with the user
// and the temporary folder of each.
std::mutex runningMutex;
std::map<pid_t, std::pair<FilterUser, std::string>> runningGroups;

bool chooseFilterUser(const char* name, std::string* error) {
  FilterUser user;
  user.uid = geteuid();
  user.gid = getegid();
  if (geteuid() == 0) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) || !found) {
      *error = std::string("The filter user \"") + name + "\" does not exist.";
      return false;
    }
    if (found->pw_uid == 0) {
      *error = std::string("The filter user \"") + name + "\" is root: filters never run as root.";
      return false;
    }
    user.switchUser = true;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    int count = 64;
    user.groups.resize(count);
    if (getgrouplist(name, found->pw_gid, user.groups.data(), &count) < 0) {
      user.groups.resize(count);
      getgrouplist(name, found->pw_gid, user.groups.data(), &count);
    }
    user.groups.resize(count);
  }
  std::lock_guard<std::mutex> lock(userMutex);
  filterUser = std::move(user);
  userChosen = true;
  return true;
}

// The user the filters run as; null for a server running as root without one (the user lp
// does not exist and no other was set): its filters never run.
std::optional<FilterUser> currentFilterUser() {
  std::string error;
  std::unique_lock<std::mutex> lock(userMutex);
  if (!userChosen) {
    lock.unlock();
    if (!chooseFilterUser("lp", &error)) return std::nullopt;
    lock.lock();
  }
  return filterUser;
}

// In the child, before exec: the filter user's groups and ids, for good (the saved ids too).
bool becomeUser(const FilterUser& user) {
  if (!user.switchUser) return true;
  return setgroups(user.groups.size(), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
         setuid(user.uid) == 0 && setuid(0) != 0;
}

// A folder of the filter user's own for the job's temporary files, or empty.
std::string makeTemporaryFolder(const FilterUser& user) {
  std::string path = std::string(papplGetTempDir()) + "/quillpress-job-XXXXXX";
  if (!mkdtemp(path.data())) return {};
  if (user.switchUser && chown(path.c_str(), user.uid, user.gid)) {
    rmdir(path.c_str());
    return {};
  }
  return path;
}

// Removes the filter's temporary folder. Its content is the filter user's: a server running as
// root removes it as that user, so that nothing the filter left there (a link to a file of
// root's) can make root remove anything else.
void removeTemporaryFolder(const FilterUser& user, const std::string& path) {
  if (path.empty()) return;
  if (!user.switchUser) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (!becomeUser(user)) _exit(127);
    execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Processor time used so far by the processes of a process group, with that of the children
// they have reaped (a converter that has ended keeps counting), in clock ticks.
long groupTicks(pid_t group) {
  long ticks = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The fields after the command name: state, ppid, pgrp, ..., utime (14th), stime, cutime,
    // cstime (17th).
    const size_t after = line.rfind(')');
    if (after == std::string::npos) continue;
    long pgrp = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
    if (sscanf(line.c_str() + after + 1,
               " %*c %*d %ld %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld %ld %ld", &pgrp, &utime,
               &stime, &cutime, &cstime) == 5 &&
        pgrp == group)
      ticks += utime + stime + cutime + cstime;
  }
  closedir(proc);
  return ticks;
}

Clock::rep ticksNow() {
  return Clock::now().time_since_epoch().count();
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

// Moves the job stream to the device and the messages into the job until both pipes end. After
// a failed write the rest is read and dropped, so that the filter can end.
void pumpOutput(FilterProcess* p) {
  std::string pending;
  std::vector<char> buffer(65536);
  pollfd fds[2] = {{p->output, POLLIN, 0}, {p->messages, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      p->lastActivity.store(ticksNow(), std::memory_order_release);
      if (i == 0) {
        if (!p->writeFailed) {
          p->writingSince.store(ticksNow(), std::memory_order_release);
          const bool written = papplDeviceWrite(p->request.device, buffer.data(), n) >= 0;
          p->writingSince.store(0, std::memory_order_release);
          if (!written) {
            p->writeFailed = true;
            papplLogJob(p->request.job, PAPPL_LOGLEVEL_ERROR,
                        "Unable to send the job to the printer.");
          }
        }
      } else {
        pending.append(buffer.data(), n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          handleMessage(*p, pending.substr(0, end));
      }
      // Time spent waiting for the printer to take the stream counts as progress too.
      p->lastActivity.store(ticksNow(), std::memory_order_release);
    }
  }
  if (!pending.empty()) handleMessage(*p, pending);
  if (!p->writeFailed) {
    p->writingSince.store(ticksNow(), std::memory_order_release);
    papplDeviceFlush(p->request.device);
    p->writingSince.store(0, std::memory_order_release);
  }
  p->pumped.store(true, std::memory_order_release);
}

// Watches a filter run until its pipes end: sends the filter SIGTERM once when the job is
// cancelled or the filter makes no progress; kills it and its converters when, asked to end, they
// send nothing and use no processor time; shows a printer that takes no data, and gives up its
// connection once the job is cancelled, so that the job ends.
void watchFilter(FilterProcess* p) {
  pappl_job_t* job = p->request.job;
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const int connection = deviceConnection(p->request.device, papplPrinterGetDeviceURI(printer));
  bool terminated = false, killed = false, cut = false, notTaking = false;
  Clock::rep checkedActivity = p->lastActivity.load(std::memory_order_acquire);
  Clock::time_point checkedAt = Clock::now(), unsentSince = Clock::now();
  long ticksAtCheck = groupTicks(p->pid);
  long unsent = unsentBytes(connection);
  while (!p->pumped.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(kWatchPeriod);
    const Clock::time_point now = Clock::now();
    const Clock::rep activity = p->lastActivity.load(std::memory_order_acquire);
    const Clock::rep writing = p->writingSince.load(std::memory_order_acquire);
    // Progress: output since the last check, the printer taking data, or processor time.
    // The processor time is looked up once a quiet while begins, not while the stream flows.
    const auto interval = terminated ? kKillGrace : kStallLimit;
    if (activity != checkedActivity || writing) {
      checkedActivity = activity;
      checkedAt = now;
      ticksAtCheck = -1;
    } else if (ticksAtCheck < 0) {
      ticksAtCheck = groupTicks(p->pid);
    } else if (now - checkedAt >= interval) {
      const long ticks = groupTicks(p->pid);
      const bool idle =
          ticks - ticksAtCheck <=
          kIdleTicksPerSecond * std::chrono::duration_cast<std::chrono::seconds>(interval).count();
      if (idle && !terminated) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                    "The job makes no progress: its filter has sent nothing and done nothing for "
                    "%lld seconds.",
                    static_cast<long long>(kStallLimit.count()));
        papplJobSetMessage(job, "The job makes no progress.");
        p->stalled.store(true, std::memory_order_release);
      } else if (idle && !killed) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                    "The filter does not end: killing it and its converters.");
        kill(-p->pid, SIGKILL);
        killed = true;
      }
      checkedAt = now;
      ticksAtCheck = ticks;
    }
    if (!terminated && (p->stalled.load(std::memory_order_acquire) || papplJobIsCanceled(job))) {
      kill(p->pid, SIGTERM);
      terminated = true;
      checkedAt = now;
      ticksAtCheck = groupTicks(p->pid);
    }
    // The printer takes data while the bytes it has not acknowledged go down (or, where they
    // cannot be seen, while each write ends in time).
    const long nowUnsent = unsentBytes(connection);
    if (!writing || nowUnsent != unsent) unsentSince = now;
    unsent = nowUnsent;
    const bool stuck =
        writing &&
        now - std::max(unsentSince, Clock::time_point(Clock::duration(writing))) >= kNotTakingData;
    if (stuck != notTaking) {
      notTaking = stuck;
      papplPrinterSetReasons(printer, stuck ? PAPPL_PREASON_OTHER : PAPPL_PREASON_NONE,
                             stuck ? PAPPL_PREASON_NONE : PAPPL_PREASON_OTHER);
      if (stuck) {
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer is not taking data.");
        papplJobSetMessage(job, "The printer is not taking data.");
      }
    }
    if (stuck && terminated && !cut && connection >= 0) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                  "The printer takes no data: giving up its connection to end the job.");
      cutConnection(connection);
      cut = true;
    }
  }
  if (notTaking) papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OTHER);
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

std::vector<std::string> filterEnvironment(const FilterRequest& r,
                                           const std::string& temporaryFolder) {
  std::vector<std::string> env;
  const char* replaced[] = {
      "PPD=",     "DEVICE_URI=",    "CONTENT_TYPE=", "CUPS_SERVERBIN=", "FINAL_CONTENT_TYPE=",
      "PRINTER=", "CUPS_FILETYPE=", "TMPDIR="};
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
  env.push_back("TMPDIR=" + temporaryFolder);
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

bool setFilterUser(const char* name, std::string* error) {
  return chooseFilterUser(name && *name ? name : "lp", error);
}

FilterProcess* startFilter(const FilterRequest& request) {
  auto p = std::make_unique<FilterProcess>();
  p->request = request;
  pappl_job_t* job = request.job;
  const char* deviceUri = papplPrinterGetDeviceURI(papplJobGetPrinter(job));
  const bool usb = deviceUri && std::strncmp(deviceUri, "usb:", 4) == 0;
  const std::optional<FilterUser> chosen = currentFilterUser();
  if (!chosen) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "No user to run the filter as: the server runs as root and the user lp does not "
                "exist (set filter-user).");
    return nullptr;
  }
  const FilterUser& user = *chosen;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, back[2] = {-1, -1};
  const auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], back[0], back[1]})
      if (fd >= 0) close(fd);
  };
  // The document is opened here, by the server that may read it, and handed over open.
  const bool pipedInput = request.documentPath.empty();
  if (pipedInput ? pipe2(in, O_CLOEXEC) != 0
                 : (in[0] = open(request.documentPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the document for the filter: %s",
                strerror(errno));
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (usb && pipe2(back, O_CLOEXEC))) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create pipes for the filter: %s",
                strerror(errno));
    closeAll();
    return nullptr;
  }
  p->user = user;
  p->temporaryFolder = makeTemporaryFolder(user);
  if (p->temporaryFolder.empty()) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create a temporary folder for the filter: %s",
                strerror(errno));
    closeAll();
    return nullptr;
  }

  const std::string program = filterProgram();
  std::vector<std::string> args = {papplPrinterGetName(papplJobGetPrinter(job)),
                                   std::to_string(papplJobGetID(job)),
                                   papplJobGetUsername(job) ? papplJobGetUsername(job) : "",
                                   papplJobGetName(job) ? papplJobGetName(job) : "",
                                   std::to_string(request.copies),
                                   request.options};
  std::vector<std::string> env = filterEnvironment(request, p->temporaryFolder);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Running %s %s %s \"%s\" %s \"%s\" as user %u%s%s",
              program.c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
              args[5].c_str(), static_cast<unsigned>(user.uid),
              pipedInput ? "" : ", the document on its standard input: ",
              pipedInput ? "" : request.documentPath.c_str());

  p->pid = fork();
  if (p->pid == 0) {
    // A group of its own, so that a filter that does not end is killed with its converters.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (usb) dup2(back[0], 3);
    close_range(usb ? 4 : 3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    if (!becomeUser(user)) {
      dprintf(2, "ERROR: Unable to run the filter as user %u: %s\n",
              static_cast<unsigned>(user.uid), strerror(errno));
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    dprintf(2, "ERROR: Unable to run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  for (int* fd : {&in[0], &out[1], &err[1], &back[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (p->pid < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to start the filter: %s", strerror(errno));
    closeAll();
    removeTemporaryFolder(user, p->temporaryFolder);
    return nullptr;
  }
  setpgid(p->pid, p->pid);  // as the child does, whichever runs first
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    runningGroups.emplace(p->pid, std::make_pair(p->user, p->temporaryFolder));
  }
  p->input = in[1];
  p->output = out[0];
  p->messages = err[0];
  p->backChannel = back[1];
  p->lastActivity.store(ticksNow(), std::memory_order_release);
  // Replies the filter does not read yet are dropped rather than blocking the reader.
  if (usb) fcntl(p->backChannel, F_SETFL, O_NONBLOCK);
  FilterProcess* process = p.release();
  process->pump = std::thread(pumpOutput, process);
  process->watch = std::thread(watchFilter, process);
  if (usb) process->backChannelReader = std::thread(bridgeBackChannel, process);
  return process;
}

int filterInput(const FilterProcess* process) {
  return process->input;
}

void killRunningFilters() {
  std::lock_guard<std::mutex> lock(runningMutex);
  for (const auto& [group, run] : runningGroups) kill(-group, SIGKILL);
  for (const auto& [group, run] : runningGroups) removeTemporaryFolder(run.first, run.second);
}

bool finishFilter(FilterProcess* p) {
  if (p->input >= 0) close(p->input);
  p->pump.join();
  p->watch.join();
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
  removeTemporaryFolder(p->user, p->temporaryFolder);

  pappl_job_t* job = p->request.job;
  endFilterPrinterState(papplJobGetPrinter(job), p->printerState);
  const bool stalled = p->stalled.load(std::memory_order_acquire);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !p->writeFailed && !stalled;
  if (stalled)
    papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
  else if (WIFSIGNALED(status))
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The filter ended on signal %d.", WTERMSIG(status));
  else if (WEXITSTATUS(status))
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The filter failed with status %d.",
                WEXITSTATUS(status));
  delete p;
  return ok;
}
