// SPDX-License-Identifier: Apache-2.0
#include "filter/state/messages.h"

#include <unistd.h>

#include <algorithm>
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

// The open message line: its text after the last line feed written so far. stdio calls the
// stream's callbacks with the stream locked; the mutex says so to the thread checkers, which do
// not see stdio's own lock. Fixed buffers: the callbacks run inside C stdio, where nothing may
// allocate or throw.
constexpr size_t kHeldCapacity = 4096;
char heldText[kHeldCapacity];
size_t heldLength = 0;
std::mutex heldMutex;

constexpr std::string_view kDebugPrefix = "DEBUG: ";

void writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(2, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report to
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

// The framed lines of one write, gathered so that they leave in as few writes as possible and no
// other writer of the descriptor comes between a line's parts.
struct FramedOutput {
  char bytes[kHeldCapacity];
  size_t length = 0;

  void add(const char* text, size_t count) {
    while (count > 0) {
      if (length == sizeof bytes) flush();
      const size_t part = std::min(count, sizeof bytes - length);
      std::memcpy(bytes + length, text, part);
      length += part;
      text += part;
      count -= part;
    }
  }
  void flush() {
    writeAll(bytes, length);
    length = 0;
  }
};

// Ends the open message line and moves it to `out`.
void endHeldLine(FramedOutput& out) {
  if (heldLength == 0) return;
  out.add(heldText, heldLength);
  out.add("\n", 1);
  heldLength = 0;
}

// Adds to the open message line; a line too long to hold goes out as it is.
void holdText(FramedOutput& out, const char* text, size_t count) {
  if (heldLength + count > kHeldCapacity) {
    out.add(heldText, heldLength);
    out.add(text, count);
    heldLength = 0;
    return;
  }
  std::memcpy(heldText + heldLength, text, count);
  heldLength += count;
}

// Every line of a diagnostic text behind "DEBUG: ", whatever it starts with: such a text may
// carry a job's options, title or user name, none of whose bytes may start a message. A carriage
// return ends a line too, as some readers of standard error take it so.
void frameDiagnosticText(FramedOutput& out, const char* text, size_t count) {
  const char* end = text + count;
  while (text < end) {
    const char* lineEnd = text;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') lineEnd++;
    if (lineEnd > text) {
      out.add(kDebugPrefix.data(), kDebugPrefix.size());
      out.add(text, static_cast<size_t>(lineEnd - text));
      out.add("\n", 1);
    }
    text = lineEnd < end ? lineEnd + 1 : end;
  }
}

// True when the first line of `text` that is not empty starts a message: a write of a message
// may begin by ending the line before it.
bool startsWithMessage(const char* text, size_t count) {
  while (count > 0 && (*text == '\n' || *text == '\r')) {
    text++;
    count--;
  }
  return startsSpoolerMessage(text, count);
}

ssize_t writeMessageText(void* /*cookie*/, const char* bytes, size_t count) {
  const int savedErrno = errno;  // perror's callers still look at errno afterwards
  std::lock_guard<std::mutex> lock(heldMutex);
  FramedOutput out;
  const char* end = bytes + count;
  const char* line = bytes;
  // A write that does not start a message continues the open message line (perror's text after
  // an "ERROR: " start, for one).
  if (heldLength > 0 && !startsSpoolerMessage(bytes, count)) {
    const char* lineFeed = static_cast<const char*>(std::memchr(line, '\n', count));
    if (!lineFeed) {
      holdText(out, line, count);
      out.flush();
      errno = savedErrno;
      return static_cast<ssize_t>(count);
    }
    holdText(out, line, static_cast<size_t>(lineFeed - line));
    endHeldLine(out);
    line = lineFeed + 1;
  }
  endHeldLine(out);
  if (!startsWithMessage(line, static_cast<size_t>(end - line))) {
    frameDiagnosticText(out, line, static_cast<size_t>(end - line));
    out.flush();
    errno = savedErrno;
    return static_cast<ssize_t>(count);
  }
  while (line < end) {
    const char* lineFeed =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* lineEnd = lineFeed ? lineFeed : end;
    const size_t length = static_cast<size_t>(lineEnd - line);
    if (startsSpoolerMessage(line, length)) {
      if (lineFeed) {
        out.add(line, length + 1);
      } else {
        holdText(out, line, length);  // the rest of the line comes with the next write
      }
    } else {
      frameDiagnosticText(out, line, length);
    }
    line = lineFeed ? lineFeed + 1 : end;
  }
  out.flush();
  errno = savedErrno;
  return static_cast<ssize_t>(count);
}

void writeHeldLine() {
  FramedOutput out;
  endHeldLine(out);
  out.flush();
}

int closeMessageStream(void* /*cookie*/) {
  std::lock_guard<std::mutex> lock(heldMutex);
  writeHeldLine();
  return 0;
}

}  // namespace

void writeDiagnosticText(std::string_view text) {
  flockfile(stderr);
  {
    std::lock_guard<std::mutex> lock(heldMutex);
    FramedOutput out;
    endHeldLine(out);
    frameDiagnosticText(out, text.data(), text.size());
    out.flush();
  }
  funlockfile(stderr);
}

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
    writeHeldLine();
  }
  funlockfile(stderr);
}
