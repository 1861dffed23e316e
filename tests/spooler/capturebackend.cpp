// SPDX-License-Identifier: Apache-2.0
// A spooler backend standing in for a printer in the spooler tests. It keeps the job stream it
// receives in QP_CAPTURE_DIR (set in the test spooler's configuration) as NAME-JOB.bin, where NAME
// is the last path element of its device URI (scheme://host/NAME?flags) and JOB the job id.
// Flags after "?", separated by "+":
//   reply       writes the bytes of QP_CAPTURE_DIR/NAME.reply into the back channel first, as a
//               printer answering the filter's status requests over USB would
//   holdtilterm stops reading after the first kHeldBytes until it is sent SIGTERM (as the spooler
//               does to cancel the job), then reads the job to its end; NAME-JOB.held appears
//               once it holds, so that a test can cancel a job that cannot have ended yet
// The stream is written to NAME-JOB.part and renamed once complete, so a reader never sees half
// a stream under the final name.
#include <cups/backend.h>
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The parts of the device URI this backend acts on.
struct DeviceTarget {
  std::string name;
  bool sendReply = false;
  bool holdTillTerm = false;
};

// What a holding backend reads before it holds: the start of the first page.
constexpr size_t kHeldBytes = 64 * 1024;

volatile sig_atomic_t terminated = 0;

void noteTerminate(int) {
  terminated = 1;
}

// Splits "scheme://host/NAME?flag+flag" into the name and the flags.
DeviceTarget parseDeviceUri(const std::string& uri) {
  DeviceTarget target;
  const size_t query = uri.find('?');
  const std::string path = uri.substr(0, query);
  target.name = path.substr(path.rfind('/') + 1);
  if (query != std::string::npos) {
    const std::string flags = "+" + uri.substr(query + 1) + "+";
    target.sendReply = flags.find("+reply+") != std::string::npos;
    target.holdTillTerm = flags.find("+holdtilterm+") != std::string::npos;
  }
  return target;
}

// Reads a whole file; empty when it cannot be read.
std::string readWholeFile(const std::string& path) {
  std::string data;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return data;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, got);
  fclose(file);
  return data;
}

// Copies from `in` to `out` until the input ends or `limit` bytes are copied; false on a read or
// write error.
bool copyUpTo(int in, FILE* out, size_t limit) {
  char chunk[65536];
  for (size_t copied = 0; copied < limit;) {
    const ssize_t got = read(in, chunk, std::min(sizeof chunk, limit - copied));
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fwrite(chunk, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return false;
    copied += static_cast<size_t>(got);
  }
  return true;
}

// Announces the hold with the file `marker` and waits until SIGTERM has come.
void holdUntilTerminated(const std::string& marker) {
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  if (FILE* held = fopen(marker.c_str(), "w")) fclose(held);
  while (!terminated) sigsuspend(&waiting);
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return CUPS_BACKEND_OK;  // device discovery: this backend finds no devices
  if (argc < 6 || argc > 7) {
    fprintf(stderr, "Usage: %s job user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  const char* uri = getenv("DEVICE_URI");
  const char* captureDir = getenv("QP_CAPTURE_DIR");
  if (uri == nullptr || captureDir == nullptr) {
    fputs("ERROR: DEVICE_URI or QP_CAPTURE_DIR is not set\n", stderr);
    return CUPS_BACKEND_FAILED;
  }
  const DeviceTarget target = parseDeviceUri(uri);
  if (target.holdTillTerm) signal(SIGTERM, noteTerminate);

  if (target.sendReply) {
    const std::string reply = readWholeFile(std::string(captureDir) + "/" + target.name + ".reply");
    const ssize_t sent = cupsBackChannelWrite(reply.data(), reply.size(), 5.0);
    fprintf(stderr, "DEBUG: wrote %zd of %zu reply bytes into the back channel\n", sent,
            reply.size());
  }

  const int input = argc == 7 ? open(argv[6], O_RDONLY) : 0;
  const std::string base = std::string(captureDir) + "/" + target.name + "-" + argv[1];
  FILE* out = input >= 0 ? fopen((base + ".part").c_str(), "wb") : nullptr;
  if (out == nullptr) {
    perror("ERROR: cannot open the input or the capture file");
    return CUPS_BACKEND_FAILED;
  }
  bool copied = true;
  if (target.holdTillTerm) {
    copied = copyUpTo(input, out, kHeldBytes);
    holdUntilTerminated(base + ".held");
  }
  copied = copied && copyUpTo(input, out, SIZE_MAX);
  const long size = ftell(out);
  if (fclose(out) != 0 || !copied || rename((base + ".part").c_str(), (base + ".bin").c_str())) {
    perror("ERROR: cannot keep the job stream");
    return CUPS_BACKEND_FAILED;
  }
  fprintf(stderr, "DEBUG: kept %ld bytes in %s.bin\n", size, base.c_str());
  return CUPS_BACKEND_OK;
}
