#include "filter/job/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// The message prefixes the spooler recognises at the start of a line.
constexpr std::string_view kPrefixes[] = {
    "ALERT:", "ATTR:",   "CRIT:", "DEBUG:", "DEBUG2:", "EMERG:",  "ERROR:",
    "INFO:",  "NOTICE:", "PAGE:", "PPD:",   "STATE:",  "WARNING:"};

// Text after the last line feed written so far. stdio calls the stream's callbacks with the
// stream locked; the mutex says so to the thread checkers, which do not see stdio's own lock. A
// fixed buffer: the callbacks run inside C stdio, where nothing may allocate or throw.
constexpr size_t kHeldCapacity = 4096;
char heldText[kHeldCapacity];
size_t heldLength = 0;
std::mutex heldMutex;

void writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(2, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report to
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void writeHeldText() {
  writeAll(heldText, heldLength);
  heldLength = 0;
}

ssize_t writeMessageText(void* /*cookie*/, const char* bytes, size_t count) {
  const int savedErrno = errno;  // perror's callers still look at errno afterwards
  std::lock_guard<std::mutex> lock(heldMutex);
  const ssize_t taken = static_cast<ssize_t>(count);
  if (heldLength > 0 && startsSpoolerMessage(bytes, count)) {
    heldText[heldLength++] = '\n';  // the buffer always keeps room for this one byte
    writeHeldText();
  }
  // Everything up to the last line feed goes out; the rest waits for the next write.
  const char* lastLineFeed = static_cast<const char*>(memrchr(bytes, '\n', count));
  if (lastLineFeed) {
    const size_t lineBytes = static_cast<size_t>(lastLineFeed - bytes) + 1;
    // One write for the held text and the end of its line, so that no other writer of the
    // descriptor comes between them.
    if (heldLength + lineBytes < kHeldCapacity) {
      std::memcpy(heldText + heldLength, bytes, lineBytes);
      heldLength += lineBytes;
      writeHeldText();
    } else {
      writeHeldText();
      writeAll(bytes, lineBytes);
    }
    bytes += lineBytes;
    count -= lineBytes;
  }
  if (heldLength + count >= kHeldCapacity) writeHeldText();  // a very long line goes out as it is
  if (count >= kHeldCapacity) {
    writeAll(bytes, count);
  } else {
    std::memcpy(heldText + heldLength, bytes, count);
    heldLength += count;
  }
  errno = savedErrno;
  return taken;
}

int closeMessageStream(void* /*cookie*/) {
  std::lock_guard<std::mutex> lock(heldMutex);
  writeHeldText();
  return 0;
}

}  // namespace

bool startsSpoolerMessage(const char* text, unsigned long length) {
  const std::string_view start(text, length);
  for (std::string_view prefix : kPrefixes)
    if (start.substr(0, prefix.size()) == prefix) return true;
  return false;
}

void installMessageWriter() {
  cookie_io_functions_t functions{};
  functions.write = writeMessageText;
  functions.close = closeMessageStream;
  FILE* stream = fopencookie(nullptr, "w", functions);
  if (!stream) return;  // the plain stderr still works
  setvbuf(stream, nullptr, _IONBF, 0);
  stderr = stream;
  // stdio's exit flushes streams but does not close them.
  atexit(flushMessageWriter);
}

void flushMessageWriter() {
  flockfile(stderr);
  {
    std::lock_guard<std::mutex> lock(heldMutex);
    writeHeldText();
  }
  funlockfile(stderr);
}
