// SPDX-License-Identifier: Apache-2.0
// A spooler backend standing in for a printer in the spooler tests. It keeps the job stream it
// receives in QP_CAPTURE_DIR (set in the test spooler's configuration) as NAME-JOB.bin, where NAME
// is the last path element of its device URI (scheme://host/NAME?flags) and JOB the job id.
// Flags after "?", separated by "+":
//   reply       writes the bytes of QP_CAPTURE_DIR/NAME.reply into the back channel first, as a
//               printer answering the filter's status requests over USB would
//   ignoreterm  ignores SIGTERM, so a cancelled job is still read to its end
// The stream is written to NAME-JOB.part and renamed once complete, so a reader never sees half
// a stream under the final name.
#include <cups/backend.h>
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The parts of the device URI this backend acts on.
struct DeviceTarget {
  std::string name;
  bool sendReply = false;
  bool ignoreTerm = false;
};

// Splits "scheme://host/NAME?flag+flag" into the name and the flags.
DeviceTarget parseDeviceUri(const std::string& uri) {
  DeviceTarget target;
  const size_t query = uri.find('?');
  const std::string path = uri.substr(0, query);
  target.name = path.substr(path.rfind('/') + 1);
  if (query != std::string::npos) {
    const std::string flags = "+" + uri.substr(query + 1) + "+";
    target.sendReply = flags.find("+reply+") != std::string::npos;
    target.ignoreTerm = flags.find("+ignoreterm+") != std::string::npos;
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

// Copies everything from `in` to `out`; false on a read or write error.
bool copyToEnd(int in, FILE* out) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(in, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fwrite(chunk, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return false;
  }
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
  if (target.ignoreTerm) signal(SIGTERM, SIG_IGN);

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
  const bool copied = copyToEnd(input, out);
  const long size = ftell(out);
  if (fclose(out) != 0 || !copied || rename((base + ".part").c_str(), (base + ".bin").c_str())) {
    perror("ERROR: cannot keep the job stream");
    return CUPS_BACKEND_FAILED;
  }
  fprintf(stderr, "DEBUG: kept %ld bytes in %s.bin\n", size, base.c_str());
  return CUPS_BACKEND_OK;
}
