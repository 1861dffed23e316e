// SPDX-License-Identifier: Apache-2.0
// Preloaded into the filter by the soak test's wrapper: when the filter process exits, appends one
// line to the file named by QP_PROBE_LOG with the job id (the first argument), the process's peak
// resident memory (VmHWM, kB) and the number of descriptors it still holds open. Programs the
// filter starts do not inherit it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A plain array: a std::string would be destroyed by the exit handlers before the destructor runs.
char logPath[1024];

std::string readSmallFile(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(fd);
  return text;
}

long peakMemoryKb() {
  const std::string status = readSmallFile("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Open descriptors, without the one the directory listing itself uses.
int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count - 1;
}

// The first argument: the job id.
std::string jobId() {
  const std::string cmdline = readSmallFile("/proc/self/cmdline");
  const size_t first = cmdline.find('\0');
  if (first == std::string::npos) return "?";
  return std::string(cmdline.c_str() + first + 1);
}

__attribute__((constructor)) void startProbe() {
  if (const char* path = getenv("QP_PROBE_LOG")) snprintf(logPath, sizeof logPath, "%s", path);
  unsetenv("LD_PRELOAD");
  unsetenv("QP_PROBE_LOG");
}

__attribute__((destructor)) void recordAtExit() {
  if (logPath[0] == '\0') return;
  char line[256];
  const int length = snprintf(line, sizeof line, "job=%s peak_kb=%ld fds=%d\n", jobId().c_str(),
                              peakMemoryKb(), openDescriptors());
  const int fd = open(logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(length)) < 0) perror("filter probe");
  close(fd);
}

}  // namespace
