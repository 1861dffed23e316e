// SPDX-License-Identifier: Apache-2.0
#include "filter/input/converterruns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filter/input/converterplan.h"
#include "hdc/wait.h"

namespace {

using namespace std::chrono_literals;

// How long a converter may take to exit once its raster has ended, and once it has been asked to
// stop.
constexpr std::chrono::microseconds kExitAfterRasterEndGrace = 5s;
constexpr std::chrono::microseconds kConverterStopGrace = 2s;
// The longest pause between two looks at a converter that is ending: the end of every range, and
// of the job, waits for the next look.
constexpr std::chrono::microseconds kConverterPoll = 2ms;
constexpr int kDocumentDescriptor = 3;

// The process groups of the converters that run, read by the signal handlers: a slot is taken
// when a converter starts and given back once it has been reaped. Beside each, whether the filter
// has sent it SIGTERM: a converter that SIGTERM ended then was stopped on purpose.
std::atomic<pid_t> runningGroups[kMaxConverters + 1];
std::atomic<bool> groupsToldToStop[kMaxConverters + 1];

bool takeSlot(pid_t group) {
  for (std::atomic<pid_t>& slot : runningGroups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return true;
  }
  return false;
}

void giveBackSlot(pid_t group) {
  for (int i = 0; i <= kMaxConverters; i++) {
    if (runningGroups[i].load() != group) continue;
    groupsToldToStop[i].store(false);
    runningGroups[i].store(0);
    return;
  }
}

void signalGroup(pid_t group, int signal) {
  if (group > 0) kill(-group, signal);
}

// SIGTERM to the group in slot `i`, noted first. Async-signal-safe.
void tellSlotToStop(int i) {
  const pid_t group = runningGroups[i].load();
  if (group <= 0) return;
  groupsToldToStop[i].store(true);
  signalGroup(group, SIGTERM);
}

// True when the filter has sent the converter of `group` SIGTERM.
bool toldToStop(pid_t group) {
  for (int i = 0; i <= kMaxConverters; i++)
    if (runningGroups[i].load() == group) return groupsToldToStop[i].load();
  return false;
}

// The child's side of the fork: only async-signal-safe calls until exec.
[[noreturn]] void runConverter(const char* program, char* const* argv, char* const* envp,
                               int documentFd, int rasterOut, int messagesOut, int execReport,
                               pid_t filter) {
  setpgid(0, 0);
  // Dies with the filter, even when the filter is killed outright.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != filter) _exit(ECHILD);
  // The filter ignores SIGPIPE and may block signals; the converter starts with the defaults.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(rasterOut, 1);
  dup2(messagesOut, 2);  // before descriptor 3 is taken for the document
  if (documentFd >= 0) {
    // Descriptor 3 is the document's; the exec report moves out of its way.
    if (execReport == kDocumentDescriptor)
      execReport = fcntl(execReport, F_DUPFD_CLOEXEC, kDocumentDescriptor + 1);
    if (documentFd == kDocumentDescriptor) {
      fcntl(documentFd, F_SETFD, 0);
    } else {
      dup2(documentFd, kDocumentDescriptor);
    }
  }
  execvpe(program, argv, envp);
  const int error = errno;
  // The parent reports the failure; the report pipe closes on a successful exec.
  [[maybe_unused]] const ssize_t n = write(execReport, &error, sizeof error);
  _exit(error);  // the child leaves the parent's state (the document copy) alone
}

// The converter's exec error as its child reported it, 0 when the exec succeeded.
int readExecReport(int fd) {
  int error = 0;
  ssize_t n;
  do {
    n = read(fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// True once the converter has ended. It is not reaped here: while it is unreaped its process
// group cannot be taken by another process.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Waits up to `limit` for the converter to end.
bool endsWithin(pid_t pid, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  waitUntil(
      [pid, deadline] { return hasEnded(pid) || std::chrono::steady_clock::now() >= deadline; }, {},
      kConverterPoll);
  return hasEnded(pid);
}

// Reports the failed call's error the way perror does and returns its error number.
int failedWith(const char* message) {
  const int error = errno;
  perror(message);
  return error;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int startConverterRun(const ConverterLaunch& launch, const char* documentPath, int documentFd,
                      ConverterRun* run) {
  *run = {};
  std::vector<std::string> args = launch.args;
  args.emplace_back(documentPath);
  std::vector<std::string> environment = launch.environment;
  // Built before the fork: the child may only make async-signal-safe calls.
  const std::vector<char*> argv = pointersTo(args);
  const std::vector<char*> envp = pointersTo(environment);
  int raster[2], execReport[2];
  if (pipe2(raster, O_CLOEXEC) < 0) return failedWith("ERROR: Unable to create pipe!");
  if (pipe2(execReport, O_CLOEXEC) < 0) {
    const int error = failedWith("ERROR: Unable to create pipe!");
    close(raster[0]);
    close(raster[1]);
    return error;
  }
  auto log = std::make_unique<ConverterLog>();
  int messagesOut = -1;
  if (const int error = startConverterLog(log.get(), &messagesOut)) {
    for (int fd : {raster[0], raster[1], execReport[0], execReport[1]}) close(fd);
    return error;
  }
  const pid_t filter = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    runConverter(launch.program.c_str(), argv.data(), envp.data(), documentFd, raster[1],
                 messagesOut, execReport[1], filter);
  const int forkError = pid < 0 ? failedWith("ERROR: Unable to fork pdftoraster!") : 0;
  close(raster[1]);
  close(execReport[1]);
  close(messagesOut);
  if (pid < 0) {
    close(raster[0]);
    close(execReport[0]);
    finishConverterLog(log.get());
    return forkError;
  }
  run->log = std::move(log);
  setpgid(pid, pid);  // also here, so that the group exists before anything signals it
  takeSlot(pid);
  run->pid = pid;
  run->raster = raster[0];
  run->execError = readExecReport(execReport[0]);
  if (run->execError) {
    errno = run->execError;
    perror("ERROR: Unable to exec pdftoraster!");
  }
  return 0;
}

ConverterEnd finishConverterRun(ConverterRun* run, bool judge) {
  if (run->raster >= 0) close(run->raster);
  run->raster = -1;
  const pid_t pid = run->pid;
  if (pid <= 0) {
    if (run->log) finishConverterLog(run->log.get());
    return {false, 0};
  }
  if (!judge) signalGroup(pid, SIGTERM);
  bool lingered = false;
  if (!endsWithin(pid, kExitAfterRasterEndGrace)) {
    lingered = true;
    if (judge) signalGroup(pid, SIGTERM);
    if (!endsWithin(pid, kConverterStopGrace)) signalGroup(pid, SIGKILL);
  }
  // Whatever the converter started ends with it; its unreaped leader keeps the group's number.
  signalGroup(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool stoppedOnPurpose = toldToStop(pid);
  giveBackSlot(pid);
  run->pid = 0;
  // Its last lines come before the filter's word on how it ended, which they explain.
  finishConverterLog(run->log.get());
  run->log.reset();
  if (run->execError) return {true, run->execError};  // reported when it happened
  if (!judge) return {false, 0};
  if (lingered) {
    fprintf(stderr,
            "ERROR: pdftoraster did not end within %lld seconds after its raster ended and was "
            "stopped\n",
            static_cast<long long>(kExitAfterRasterEndGrace.count() / 1000000));
    return {true, ETIMEDOUT};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    fprintf(stderr, "ERROR: pdftoraster failed with exit status %d\n", WEXITSTATUS(status));
    return {true, WEXITSTATUS(status)};
  }
  // The job's SIGTERM, or the end of the other converters after a failure, may reach a converter
  // while it ends: that is no failure of its own.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && stoppedOnPurpose) return {false, 0};
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "ERROR: pdftoraster was ended by signal %d (%s)\n", WTERMSIG(status),
            strsignal(WTERMSIG(status)));
    return {true, 128 + WTERMSIG(status)};
  }
  return {false, 0};
}

void stopConverterRun(pid_t pid) {
  for (int i = 0; i <= kMaxConverters; i++)
    if (runningGroups[i].load() == pid) tellSlotToStop(i);
}

void signalConverterRuns(int signal) {
  for (int i = 0; i <= kMaxConverters; i++) {
    if (signal == SIGTERM) {
      tellSlotToStop(i);
    } else {
      signalGroup(runningGroups[i].load(), signal);
    }
  }
}
