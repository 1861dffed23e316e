// SPDX-License-Identifier: Apache-2.0
#include "filter/input/parallelconversion.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/input/pagecoder.h"
#include "filter/input/rasterstream.h"
#include "filter/state/jobstate.h"

namespace {

// The readers and their converters run at a lower priority than the page loop and the job's own
// converter: on a busy machine (and within the job's share of it) page 1 comes first, while on an
// idle one they take the processors it leaves.
constexpr int kReaderNiceness = 10;

// Lowers the calling thread's priority, and so that of the converters it starts, which inherit
// it (Linux keeps a niceness for every thread).
void lowerReaderPriority() {
  const id_t thread = static_cast<id_t>(gettid());
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, niceness + kReaderNiceness);
}

// Waits until the job's layout is known and counts the reader among those coding; false when
// the job ends first or no further page is coded.
bool beginCoding(ParallelConversion* c) {
  std::unique_lock<std::mutex> lock(c->mutex);
  c->changed.wait(lock, [c] { return c->codingStarted || c->codingClosed || c->stopping; });
  if (!c->codingStarted || c->codingClosed || c->stopping) return false;
  c->codingReaders++;
  return true;
}

void endCoding(ParallelConversion* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  c->codingReaders--;
  c->changed.notify_all();
}

void stopReaders(ParallelConversion* c) {
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->stopping = true;
    c->changed.notify_all();
  }
  stopPageOrder(&c->order);
  signalConverterRuns(SIGTERM);
}

// A converter failed: the first failure is the job's, and every other reader stops.
void fail(ParallelConversion* c, const ConverterEnd& end) {
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->failure.failed || c->stopping) return;
    c->failure = end;
  }
  stopReaders(c);
}

bool stopping(ParallelConversion* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->stopping;
}

// True once the readers stop. A cancelled job starts no converter and waits for no reader's
// page: the page being sent is the last, and a converter started while SIGTERM went to the
// running ones was not among them.
bool jobEnds(ParallelConversion* c) {
  if (stopping(c)) return true;
  if (isTerminated.load(std::memory_order_acquire) == 0) return false;
  stopReaders(c);
  return true;
}

// Renders one range: its converter runs until its raster ends. False when the reader stops.
bool renderRange(ParallelConversion* c, RangeFile* file, PageCoder* coder) {
  {
    std::lock_guard<std::mutex> lock(c->documentMutex);
    // A job that ends waits for no range still to be written.
    if (jobEnds(c)) return false;
    *file = writeRangeFile(c->document.get(), file->pages);
    if (--c->rangesToWrite == 0) c->document.reset();
  }
  if (file->fd < 0) {
    fprintf(stderr,
            "ERROR: Page %d cannot be printed: its part of the document cannot be written "
            "for its converter: %s\n",
            file->pages.first, strerror(file->error));
    fail(c, {true, file->error});
    return false;
  }
  ConverterRun run;
  if (const int error = startConverterRun(c->launch, "/dev/fd/3", file->fd, &run)) {
    fail(c, {true, error});
    return false;
  }
  close(file->fd);  // the converter has its own
  file->fd = -1;
  RasterBlockReader block;
  cups_raster_t* raster = openRasterStreamWith(run.raster, &block);
  int pages = 0;
  bool whole = true;          // every page arrived whole
  bool stopped = jobEnds(c);  // the reader stopped before the converter's raster ended
  cups_page_header2_t header;
  while (!stopped && whole && pages < file->pages.count) {
    if (!cupsRasterReadHeader2(raster, &header)) break;
    if (!beginCoding(c)) {
      stopped = true;
      break;
    }
    if (!coder->coder) setUpPageCoder(coder, c->layout, c->mirror);
    CodedPage page{file->pages.first + pages, header, {}, 0};
    const LaidPage laid = codeRasterPage(coder, raster, header, &page.images);
    page.rowsRead = laid.rowsRead;
    whole = page.rowsRead == header.cupsHeight;
    endCoding(c);
    if (laid.givenUp) {
      // A cancel gave the page up: the job ends here, and no reader's page is waited for.
      stopReaders(c);
      stopped = true;
      break;
    }
    pages++;
    if (!handOverPage(&c->order, std::move(page))) {
      stopped = true;
      break;
    }
  }
  // A raster that ended before the range did ends the document, as one converter's would.
  if (!stopped && (!whole || pages < file->pages.count))
    endPageOrderAt(&c->order, file->pages.first + pages - 1);
  cupsRasterClose(raster);
  // A SIGTERM of the job ends every converter at once: none of them is judged then.
  const bool judge = !stopped && !stopping(c) && !isTerminated.load(std::memory_order_relaxed);
  const ConverterEnd end = finishConverterRun(&run, judge);
  if (end.failed) fail(c, end);
  return !stopped && whole && pages == file->pages.count && !end.failed;
}

// Renders ranges until none is left. A reader that `followsFirstRange` starts once the job's own
// converter has written its pages, so that no more converters run at once than planned.
void readerThread(ParallelConversion* c, bool followsFirstRange) {
  lowerReaderPriority();
  PageCoder coder;
  if (followsFirstRange) {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->changed.wait(lock, [c] { return c->firstRangeRead || c->codingClosed || c->stopping; });
  }
  for (;;) {
    const size_t index = c->nextRange.fetch_add(1);
    if (index >= c->files.size() || jobEnds(c)) return;
    if (!renderRange(c, &c->files[index], &coder)) return;
  }
}

}  // namespace

bool startParallelConversion(ParallelConversion* c, ReadDocumentHandle document, int pages,
                             PageExtent largest, const char* options, ppd_file_t* ppd,
                             const ConverterLaunch& launch, bool banner, pid_t ownConverter) {
  const int requested = countSetting(std::getenv("QUILLPRESS_CONVERTERS"));
  if (banner || requested == 1 || pages <= 1) return false;
  const RenderFormat format = renderFormatOf(ppd, options, largest);
  c->plan = planConverters({pages, requested, usableProcessors(), converterMemoryBudget(),
                            estimateConverterCost(format), backSidesTransformed(ppd)});
  if (c->plan.ranges.size() < 2) return false;
  if (!rangeFilesCanBeMade()) {
    fputs("DEBUG: No page range files can be made in the temporary directory: one converter\n",
          stderr);
    return false;
  }
  c->document = std::move(document);
  c->files.clear();
  for (const PageRange& range : c->plan.ranges) c->files.push_back({-1, range});
  c->rangesToWrite = c->files.size() - 1;
  fprintf(stderr, "DEBUG: %zu page ranges rendered by %d converters at once\n",
          c->plan.ranges.size(), c->plan.converters);
  c->launch = launch;
  c->ownConverter = ownConverter;
  beginPageOrder(&c->order, c->plan.ranges[1].first, heldPageLimit(c->plan.converters));
  endPageOrderAt(&c->order, pages);
  // The job's own converter renders the first range; one reader more takes its place after it.
  for (int i = 1; i <= c->plan.converters; i++)
    c->readers.emplace_back(readerThread, c, i == c->plan.converters);
  return true;
}

int firstRangePages(const ParallelConversion& c) {
  return c.plan.ranges.front().count;
}

void firstRangeRead(ParallelConversion* c) {
  // Its further pages are the readers' to render.
  stopConverterRun(c->ownConverter);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->firstRangeRead = true;
  c->changed.notify_all();
}

bool firstRangeConverterStopped(ParallelConversion* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->firstRangeRead;
}

void startCodingPages(ParallelConversion* c, const BandLayout& layout, bool mirror) {
  std::lock_guard<std::mutex> lock(c->mutex);
  c->layout = layout;
  c->mirror = mirror;
  c->codingStarted = true;
  c->changed.notify_all();
}

void closeCoding(ParallelConversion* c) {
  std::unique_lock<std::mutex> lock(c->mutex);
  c->codingClosed = true;
  c->changed.notify_all();
  c->changed.wait(lock, [c] { return c->codingReaders == 0; });
}

bool takeCodedPage(ParallelConversion* c, CodedPage* page) {
  return takeNextPage(&c->order, page);
}

ConverterEnd finishParallelConversion(ParallelConversion* c, bool judge) {
  if (judge) {
    // Readers still waiting for the layout, for room or to start end now; the converters
    // that wrote every page of their range are judged.
    closeCoding(c);
    stopPageOrder(&c->order);
  } else {
    stopReaders(c);
  }
  for (std::thread& reader : c->readers) reader.join();
  c->readers.clear();
  c->document.reset();  // ranges that readers stopping early left unwritten
  closeRangeFiles(&c->files);
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->failure;
}
