// SPDX-License-Identifier: Apache-2.0
#include "filter/input/converterlog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// The converter's own log lines: the spooler only logs them (and shows an INFO, NOTICE, WARNING
// or ERROR text as the printer's message), so they pass as they are. Every other prefix speaks
// for the filter to the spooler and is the filter's alone.
constexpr std::string_view kLogPrefixes[] = {
    "DEBUG:", "DEBUG2:", "INFO:", "NOTICE:", "WARNING:", "ERROR:"};
constexpr std::string_view kDebugPrefix = "DEBUG: ";

// How often the relay looks whether its converter has ended, and how long it then still waits
// for a process outside the converter's group that holds the pipe.
constexpr int kEndLookMs = 100;
constexpr std::chrono::nanoseconds kStrayHolderWait = std::chrono::seconds(1);

bool isLogLine(std::string_view line) {
  for (std::string_view prefix : kLogPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

void addLine(std::string* out, std::string_view line, bool continuing) {
  if (line.empty()) return;
  if (continuing || !isLogLine(line)) out->append(kDebugPrefix);
  out->append(line);
  out->push_back('\n');
}

bool continuesCharacter(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Adds `text` to the line begun. The spooler reads a line as a C string: a NUL byte would hide
// the line's end from it, and the text after the NUL would be read as the start of a line.
void appendText(std::string* line, std::string_view text) {
  const size_t start = line->size();
  line->append(text);
  std::replace(line->begin() + static_cast<std::ptrdiff_t>(start), line->end(), '\0', '?');
}

// Adds `text`, which holds no line feed, to the line begun; the parts of a line that grows too
// long go out at once, cut between UTF-8 characters where one is at most 3 bytes back.
void addToLine(ConverterLines* lines, std::string_view text, std::string* out) {
  while (!text.empty()) {
    const size_t room = kLongestConverterLine - lines->pending.size();
    if (text.size() <= room) {
      appendText(&lines->pending, text);
      return;
    }
    size_t take = room;
    for (int back = 0; back < 3 && take > 0 && continuesCharacter(text[take]); back++) take--;
    appendText(&lines->pending, text.substr(0, take));
    addLine(out, lines->pending, lines->continuing);
    lines->pending.clear();
    lines->continuing = true;
    text.remove_prefix(take);
  }
}

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void writeLines(const std::string& lines) {
  // One write of whole lines: the message writer passes them on together.
  if (!lines.empty()) fwrite(lines.data(), 1, lines.size(), stderr);
}

void relayMessages(ConverterLog* log) {
  ConverterLines lines;
  char chunk[4096];
  for (;;) {
    pollfd input{log->messages, POLLIN, 0};
    const int ready = poll(&input, 1, kEndLookMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = read(log->messages, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // every writer is gone
      if (n > 0) writeLines(relayConverterText(&lines, {chunk, static_cast<size_t>(n)}));
    }
    const int64_t ended = log->endedAt.load(std::memory_order_acquire);
    if (ended != 0 && std::chrono::nanoseconds(steadyNow() - ended) > kStrayHolderWait) break;
  }
  writeLines(endConverterText(&lines));
}

}  // namespace

std::string relayConverterText(ConverterLines* lines, std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const size_t lineFeed = bytes.find('\n');
    addToLine(lines, bytes.substr(0, lineFeed), &out);
    if (lineFeed == std::string_view::npos) break;
    addLine(&out, lines->pending, lines->continuing);
    lines->pending.clear();
    lines->continuing = false;
    bytes.remove_prefix(lineFeed + 1);
  }
  return out;
}

std::string endConverterText(ConverterLines* lines) {
  std::string out;
  addLine(&out, lines->pending, lines->continuing);
  *lines = {};
  return out;
}

int startConverterLog(ConverterLog* log, int* converterEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    const int error = errno;
    perror("ERROR: Unable to create pipe!");
    return error;
  }
  log->messages = fds[0];
  log->endedAt.store(0, std::memory_order_relaxed);
  try {
    log->relay = std::thread(relayMessages, log);
  } catch (const std::system_error& e) {
    close(fds[0]);
    close(fds[1]);
    log->messages = -1;
    fprintf(stderr, "ERROR: Unable to relay the messages of pdftoraster: %s\n",
            std::strerror(e.code().value()));
    return e.code().value();
  }
  *converterEnd = fds[1];
  return 0;
}

void finishConverterLog(ConverterLog* log) {
  if (!log->relay.joinable()) return;
  log->endedAt.store(steadyNow(), std::memory_order_release);
  log->relay.join();
  close(log->messages);
  log->messages = -1;
}
