// SPDX-License-Identifier: Apache-2.0
// The host data channel: every byte of the job passes through one large ring, and a print
// thread moves the ring's content to standard output in big chunks. The channel knows where each
// page starts: it holds only a few pages ahead of the printer, says a page to the spooler when
// the page's first byte goes out, and after a cancel lets no further page begin.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "hdc/cbuffer.h"

// Pages the channel holds that the printer has not begun; a further page waits for the printer.
inline constexpr uint64_t kPagesAheadOfPrinter = 2;

// Where a page starts in the job stream, and what the spooler is told when it starts there.
struct PageMark {
  uint64_t offset = 0;  // bytes of the job before the page's first byte
  std::string announcement;
};
inline constexpr uint64_t kPageMarkSlots = 8;
inline constexpr uint64_t kNoFurtherPage = uint64_t{1} << 63;

struct HdcContext {
  std::atomic<bool> running{false};  // set while the print thread is to keep working
  std::thread printThread;
  cbuffer ring;
  std::atomic<uint32_t> flushThreshold{0};  // write only when more than this many bytes wait
  std::atomic<bool> flushRequested{false};  // write whatever waits, however little
  std::atomic<uint32_t> doorbell{0};        // rung when the print thread may have work
  std::atomic<uint32_t> progress{0};        // advanced whenever the ring makes room
  std::atomic<int> writeError{0};           // errno of the write that failed; 0 while output works
  int outputFd = 1;                         // where the job goes: standard output
  std::atomic<uint64_t> appended{0};        // bytes handed to the channel in this job
  // Pages marked and not yet begun: marks[taken % slots] up to marks[published % slots].
  std::array<PageMark, kPageMarkSlots> marks;
  std::atomic<uint64_t> marksPublished{0};  // written by the page producer only
  std::atomic<uint64_t> marksTaken{0};      // written by the print thread only
  // Pages the printer has begun; with kNoFurtherPage set after a cancel, when none may begin.
  // One word, so that a page begins or is dropped, never both.
  std::atomic<uint64_t> pagesBegun{0};
  std::atomic<uint64_t> pagesEnd{UINT64_MAX};  // offset of the job's closing, once known
};

extern HdcContext hdcContext;

// Creates the ring and stores the flush threshold; false when the ring cannot be allocated.
bool hdcInitialize(uint32_t capacity, uint32_t flushThreshold);
// Starts the print thread; `param` is handed to it and not used.
void hdcStartPrintThread(void* param);
// Appends all `count` bytes once there is room; `count` on success, -1 when refused.
int64_t hdcWrite(const uint8_t* bytes, uint32_t count);
// Lets everything waiting go out now, below the threshold too, without waiting for it.
void hdcFlush();
// Lets everything waiting go out and returns once it has been written.
void hdcWaitUntilEmpty();
// Marks the start of a page at the next byte written. Waits while kPagesAheadOfPrinter pages
// wait that the printer has not begun (not after hdcDropUnbegunPages, nor once output failed).
// `announcement` goes to standard error when the page's first byte is written to the printer; a
// page that is dropped is never announced.
void hdcBeginPage(std::string announcement);
// For a cancel, async-signal-safe: no further page begins at the printer. The rest of the page it
// has begun is written, the pages after it are dropped up to hdcEndPages.
void hdcDropUnbegunPages();
// The bytes written from here on close the job; they reach the printer after a cancel too.
void hdcEndPages();
// True when the printer has begun the page marked last. After hdcDropUnbegunPages the answer
// is final: a page not begun by then is dropped.
bool hdcPrinterHasBegunLastPage();
// Stops the print thread and waits for it to end.
void hdcStopPrintThread();
// The errno of a failed write to the printer, 0 when output works.
int hdcWriteError();
