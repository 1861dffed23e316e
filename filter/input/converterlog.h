// SPDX-License-Identifier: Apache-2.0
// The standard error of a converter, relayed by the filter. A converter writes text it took from
// the document (font names, metadata) into its messages, and the spooler reads some message lines
// as the filter's word on the printer ("STATE: ", "ATTR: ", "PPD: ") or on the job ("PAGE: ").
// So each converter writes into a pipe of its own; a thread of the filter reads it and passes on
// the converter's log lines ("DEBUG: ", "DEBUG2: ", "INFO: ", "NOTICE: ", "WARNING: ",
// "ERROR: ") as they are and every other line behind "DEBUG: ", through the filter's message
// writer, so that each line reaches the spooler whole and nothing is lost from the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

// Cuts a converter's output into lines. A line longer than kLongestConverterLine bytes is split:
// its later parts always go on as "DEBUG: " lines, so no part of it can pass for a message. The
// parts stay well inside cupsd's line buffer (2 kB), which cuts a longer line and reads its rest
// as a line of its own.
inline constexpr size_t kLongestConverterLine = 1024;

struct ConverterLines {
  std::string pending;      // the line begun and not yet ended
  bool continuing = false;  // `pending` continues a line that was split
};

// The lines to write for `bytes` of a converter's output, each ending in a line feed; the text
// after the last line feed waits for the rest of its line. Blank lines are left out.
std::string relayConverterText(ConverterLines* lines, std::string_view bytes);
// The lines to write for what is left once the converter's output has ended.
std::string endConverterText(ConverterLines* lines);

// The relay of one converter's standard error.
struct ConverterLog {
  int messages = -1;  // the read end of the converter's standard error
  // When the converter and its process group ended (steady clock, ns); 0 while it may run.
  std::atomic<int64_t> endedAt{0};
  std::thread relay;
};

// Makes the pipe a converter writes its messages into and starts its relay. `*converterEnd`
// receives the pipe's write end (close-on-exec), for the caller to hand to the converter as its
// standard error and then close. Returns 0, or the error number after an "ERROR: " line.
int startConverterLog(ConverterLog* log, int* converterEnd);

// Once the converter and every process of its group have ended (or the converter was never
// started and the write end is closed): relays what is left in the pipe and joins the relay. A
// process that left the group and still holds the pipe is waited for a moment, not for ever.
void finishConverterLog(ConverterLog* log);
