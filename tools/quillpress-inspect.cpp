// SPDX-License-Identifier: Apache-2.0
// quillpress-inspect: tells what a job stream asks of the printer, page by page, lists its
// elements on request, and draws every page as the sheet the printer gets, as a PNG file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/decode/jobstream.h"
#include "tools/decode/pagerender.h"
#include "tools/decode/pagesummary.h"
#include "tools/decode/pngwrite.h"

namespace {

// Process exit statuses. kExitBadStream also serves for a page whose drawing fails, and main lets
// kExitIo outrank it when a run meets both.
constexpr int kExitUsage = 1;
constexpr int kExitBadStream = 2;
constexpr int kExitIo = 3;

constexpr uint8_t kOpBeginPage = 0x43;
// Longest output line of PJL settings. Settings are never split, so one that is longer by itself
// still goes out whole.
constexpr size_t kLineWidth = 96;
const std::string kIndent = "    ";
// What the page drawings of the parallel threads may take together.
constexpr uint64_t kDrawingMemory = uint64_t{1} << 30;

void printUsage(FILE* to) {
  std::fprintf(
      to,
      "Usage: quillpress-inspect [--elements] [--png DIR] JOBFILE\n"
      "Tells what a quillpress job stream asks of the printer: the job's size, status requests\n"
      "and PJL settings, then a few lines for every page (paper size, media type and source,\n"
      "resolution, colour space, duplex side, copies, image size and where it lands on the\n"
      "sheet, bytes). A capture of several jobs sent back to back (collated copies on one\n"
      "connection, a spooler's capture file) is shown job by job. A cut or damaged stream is\n"
      "summed up as far as it could be read, with the byte offset where it stops.\n"
      "\n"
      "  JOBFILE     the job stream as the filter wrote it on standard output (a capture, or a\n"
      "              file a queue saved); - reads standard input\n"
      "  --elements  lists the stream's elements first, one per line with its byte offset: the\n"
      "              NPA packets, the PJL lines and every PCL XL operator with its attributes\n"
      "              (enumerated values with their names)\n"
      "  --png DIR   also draws every complete page as the sheet the printer gets and writes it\n"
      "              as DIR/page-001.png, DIR/page-002.png, ... (DIR/job-2-page-001.png for\n"
      "              the pages of the second job of several): the paper, light grey where\n"
      "              nothing is printed, with the decoded image at its place on it; any part of\n"
      "              an image that misses the paper lies on a dark surround. Pages are decoded\n"
      "              in parallel. DIR is created when missing\n"
      "  -h, --help  shows this text and exits\n"
      "\n"
      "Exit status: 0 when the whole stream was read, 1 for wrong arguments, 2 for a damaged\n"
      "or cut stream (the summary and the previews cover the complete pages before the fault,\n"
      "and the message names its byte offset), 3 when a file cannot be read or written.\n");
}

// Reads a whole file, or standard input for "-".
bool readInput(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // Binary mode keeps every byte as it is, which the byte offsets in all later output depend on.
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t got;
  // A count of zero means either the end of the input or a failure; ferror below tells the two
  // apart.
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  // The error flag has to be read before fclose, after which the stream may not be touched.
  // Standard input was not opened here and so stays open.
  bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) *error = path + ": read error";
  return !failed;
}

// A PJL line as text, the exit language sequence written as <ESC>%-12345X.
std::string pjlText(const PjlLine& line) {
  return (line.exitLanguage ? "<ESC>%-12345X" : "") + line.text;
}

void listPjl(const char* title, const std::vector<PjlLine>& lines) {
  if (lines.empty()) return;
  std::printf("%s\n", title);
  for (const PjlLine& line : lines) std::printf("%10zu  %s\n", line.offset, pjlText(line).c_str());
}

// Prints the elements in stream order, each with its byte offset in a ten-column field so that the
// lists line up. A job with an empty stream header ends after its PJL header.
void listJob(const JobStream& job) {
  if (!job.packets.empty()) {
    std::printf("NPA packets\n");
    for (const NpaPacket& packet : job.packets) {
      std::printf("%10zu  %s (%zu bytes)\n", packet.offset,
                  packet.name.empty() ? "unknown packet" : packet.name.c_str(),
                  packet.bytes.size());
    }
  }
  listPjl("PJL header", job.header);
  if (job.streamHeader.empty()) return;
  std::printf("PCL XL\n%10zu  %s\n", job.streamHeaderOffset, job.streamHeader.c_str());
  for (const XlOperator& op : job.operators) {
    // In PCL XL the attributes precede the operator that uses them, so they are printed first and
    // the offsets keep rising down the list.
    for (const XlAttribute& attribute : op.attributes) {
      // Only a single number can be an enumerated value; for arrays and other values the name
      // stays null and the parentheses below print as empty strings.
      const char* name = attribute.value.numbers.size() == 1
                             ? enumerationName(attribute.id, attribute.value.numbers[0])
                             : nullptr;
      std::printf("%10zu      %s %s %s%s%s%s\n", attribute.offset,
                  attributeName(attribute.id).c_str(), dataTypeName(attribute.value.tag).c_str(),
                  valueText(attribute.value).c_str(), name ? " (" : "", name ? name : "",
                  name ? ")" : "");
    }
    std::printf("%10zu    %s\n", op.offset, operatorName(op.code).c_str());
    if (op.hasData) std::printf("%10zu      [data, %zu bytes]\n", op.dataOffset, op.data.size());
  }
  listPjl("PJL trailer", job.trailer);
}

// The job as a whole: its size, status requests, PJL settings and pages.
void summariseJob(const JobStream& job, const std::string& title, size_t bytes, size_t pages,
                  bool complete) {
  std::printf("%s: %zu bytes%s", title.c_str(), bytes, complete ? "" : " (cut or damaged)");
  if (!job.packets.empty()) std::printf(", %zu NPA status requests", job.packets.size());
  const uint32_t resolution = sessionResolution(job);
  if (resolution > 0) std::printf(", %u dpi", resolution);
  std::printf("\n");
  const std::vector<std::string> settings = pjlSettings(job);
  // The settings as lines of a readable width.
  std::string line = "PJL settings:";
  for (const std::string& setting : settings) {
    // The 1 is the space before a setting. After the 13 characters of "PJL settings:" a setting of
    // 82 still fits (13 + 1 + 82 = 96), while one of 83 starts a new line. The second condition
    // keeps a continuation line that is still blank from being printed when a single setting is
    // too long.
    if (line.size() + 1 + setting.size() > kLineWidth && line.size() > kIndent.size()) {
      std::printf("%s\n", line.c_str());
      // One space short of the indent, since every setting brings its own leading space.
      line = kIndent.substr(0, kIndent.size() - 1);
    }
    line += " " + setting;
  }
  if (!settings.empty()) std::printf("%s\n", line.c_str());
  std::printf("Pages: %zu%s\n", pages, complete ? "" : " complete");
}

void summarisePages(const JobStream& job, const std::vector<Page>& pages) {
  const uint32_t resolution = sessionResolution(job);
  // Duplex is a setting of the whole job, so it is read once from the PJL and passed with the
  // page's index to summarisePage, which gives the side.
  const bool duplex = pjlSetting(job, "DUPLEX") == "ON";
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageSummary page = summarisePage(pages[i], i, duplex);
    std::printf("Page %zu at byte %zu, %zu bytes: %s, copies %d\n", i + 1, pages[i].offset,
                page.bytes, page.side.c_str(), page.copies);
    std::printf("    %s, media %s, source %s", page.size.c_str(), page.mediaType.c_str(),
                page.source.c_str());
    // The pixel size needs both a known paper size and a resolution; without either it is left out
    // rather than printed as zero.
    if (page.sheetWidthInches > 0 && resolution > 0) {
      std::printf(", sheet %u x %u pixels", sheetPixels(page.sheetWidthInches, resolution),
                  sheetPixels(page.sheetHeightInches, resolution));
    }
    std::printf("\n    %u dpi, %s, %s data, image %u x %u pixels at (%d, %d) in %zu images\n",
                resolution, page.colorSpace.c_str(), page.colorData ? "colour" : "grey",
                page.imageWidth, page.imageRows, page.imageX, page.imageY, page.images);
    std::printf("    JPEG %zu bytes, type plane %zu bytes\n", page.jpegBytes, page.typeBytes);
  }
}

// Where a cut or damaged stream stops, and the page it cuts, if any.
void summariseFault(const JobStream& job, const std::vector<Page>& pages,
                    const std::string& error) {
  std::printf("Stops at %s\n", error.c_str());
  // The complete pages end here, so the first BeginPage at or after this offset opens the page
  // that was cut. With no complete page the search starts at 0. When none is found, the fault lies
  // outside a page and only its position is printed.
  const size_t afterComplete = pages.empty() ? 0 : pages.back().endOffset;
  for (const XlOperator& op : job.operators) {
    if (op.code == kOpBeginPage && op.offset >= afterComplete) {
      std::printf("Page %zu, from byte %zu, is incomplete and not shown\n", pages.size() + 1,
                  op.offset);
      break;
    }
  }
}

// The sheet of a page in pixels; a paper size the inspector does not know is taken as far as
// the images reach.
SheetLayout sheetOf(const Page& page, size_t index, uint32_t resolution, bool duplex) {
  const PageSummary summary = summarisePage(page, index, duplex);
  SheetLayout sheet;
  sheet.originX = summary.originX;
  sheet.originY = summary.originY;
  sheet.width = sheetPixels(summary.sheetWidthInches, resolution);
  sheet.height = sheetPixels(summary.sheetHeightInches, resolution);
  // With either side unknown, the sheet grows to the furthest right and bottom edge of the images.
  // At origin 50, an image at cursor 100 and 2400 wide gives a width of 2550. A page without
  // images keeps its zero.
  if (sheet.width == 0 || sheet.height == 0) {
    for (const PageImage& image : page.images) {
      // Signed 64-bit sums let an edge left of or above the sheet stay negative and lose in
      // std::max, instead of wrapping to a huge unsigned size.
      const int64_t right = int64_t{summary.originX} + image.cursorX + image.width;
      const int64_t bottom = int64_t{summary.originY} + image.cursorRow + image.height;
      sheet.width = static_cast<uint32_t>(std::max<int64_t>(sheet.width, right));
      sheet.height = static_cast<uint32_t>(std::max<int64_t>(sheet.height, bottom));
    }
  }
  return sheet;
}

// What drawing and writing one page came to.
struct PageOutcome {
  // Zero or one of the kExit values; writePages returns the first that is not zero.
  int status = 0;
  std::string message;  // for standard output on success, standard error otherwise
};

// Runs on several threads at once, so it prints nothing itself: the text goes back in the outcome
// and writePages prints it in page order.
PageOutcome writePage(const Page& page, const SheetLayout& sheet, size_t index,
                      const std::string& path) {
  RenderedPage rendered;
  std::string error;
  if (!renderSheet(page, sheet, &rendered, &error)) {
    return {kExitBadStream, "page " + std::to_string(index + 1) + ": " + error};
  }
  // Nothing to draw counts as success, so such a page does not change the exit status.
  if (rendered.width == 0 || rendered.height == 0) {
    return {0, "page " + std::to_string(index + 1) +
                   " has neither images nor a known paper size; no PNG written"};
  }
  if (!writePng(path, rendered.pixels.data(), rendered.width, rendered.height, rendered.color,
                &error)) {
    return {kExitIo, error};
  }
  return {0, "wrote " + path + " (" + std::to_string(rendered.width) + " x " +
                 std::to_string(rendered.height) + ")"};
}

// The pages of one job of the capture; `job` names the job in file names, 0 when the capture
// holds one job only.
struct JobPages {
  // Not owned: points into main's list of streams, which must neither grow nor go away while this
  // is in use.
  const JobStream* stream;
  std::vector<Page> pages;
  // Counted from 1 when there are several jobs, which leaves 0 free to mean a single one.
  size_t job;
  bool complete;
  std::string error;  // where the job stops when it is not complete
};

// Where a job of a capture begins: its first packet or PJL line, else where the one before ended.
size_t jobStart(const JobStream& job, size_t fallback) {
  if (!job.packets.empty()) return job.packets.front().offset;
  return job.header.empty() ? fallback : job.header.front().offset;
}

// Just after the exit language sequence that closes a complete job.
size_t jobEnd(const JobStream& job) {
  // Needs a trailer that is not empty, because back() of an empty vector is undefined; main asks
  // only for jobs that another job follows. The sequence is 9 bytes long, so a last trailer line
  // at 5000 gives 5009.
  return job.trailer.back().offset + std::strlen("\x1B%-12345X");
}

// DIR/page-NNN.png, or DIR/job-N-page-NNN.png in a capture of several jobs.
std::string pagePath(const std::string& directory, size_t job, size_t index) {
  char page[32];
  // Index 0 becomes page-001.png. Three digits are a minimum, so the thousandth page is
  // page-1000.png; even a 20-digit number fits the buffer.
  std::snprintf(page, sizeof page, "page-%03zu.png", index + 1);
  return directory + (job == 0 ? "/" : "/job-" + std::to_string(job) + "-") + page;
}

// Draws every page of every job and writes DIR/page-NNN.png, creating DIR first; returns an
// exit status. The pages are drawn by several threads, as many as the processors and the memory
// of their drawings allow.
int writePages(const std::vector<JobPages>& jobs, const std::string& directory) {
  std::error_code failure;
  // The overload with an error code reports failure without throwing, and a directory that already
  // exists is no failure.
  std::filesystem::create_directories(directory, failure);
  if (failure) {
    std::fprintf(stderr, "quillpress-inspect: %s: %s\n", directory.c_str(),
                 failure.message().c_str());
    return kExitIo;
  }
  struct Drawing {
    // Points into the pages held by `jobs`, which stay unchanged until all threads have been
    // joined.
    const Page* page;
    SheetLayout sheet;
    size_t index;
    std::string path;
  };
  std::vector<Drawing> drawings;
  // Starts at 1 so that the division below is defined when there are no pages or every sheet is
  // empty.
  uint64_t largest = 1;
  for (const JobPages& job : jobs) {
    const uint32_t resolution = sessionResolution(*job.stream);
    const bool duplex = pjlSetting(*job.stream, "DUPLEX") == "ON";
    for (size_t i = 0; i < job.pages.size(); ++i) {
      const SheetLayout sheet = sheetOf(job.pages[i], i, resolution, duplex);
      // Counts three bytes per pixel, as for a colour page, in 64 bits because the product can
      // exceed 32.
      largest = std::max<uint64_t>(largest, uint64_t{sheet.width} * sheet.height * 3);
      drawings.push_back({&job.pages[i], sheet, i, pagePath(directory, job.job, i)});
    }
  }
  // Assumes every thread holds a sheet as big as the largest. At 4960 x 7016 pixels that is
  // 104,398,080 bytes, so the 1 GiB allows 10 threads. A sheet above the whole budget is still
  // drawn, one at a time.
  const size_t byMemory = static_cast<size_t>(std::max<uint64_t>(1, kDrawingMemory / largest));
  // hardware_concurrency may return 0 when the number is not known.
  const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({drawings.size(), byMemory, processors});
  // Sized before the threads start: each then writes only to the elements it has claimed, and no
  // lock is needed.
  std::vector<PageOutcome> outcomes(drawings.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands every index to exactly one thread. Relaxed order is enough, as the drawings
    // are finished before the threads start and join makes the outcomes visible afterwards.
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < drawings.size();) {
      const Drawing& drawing = drawings[i];
      outcomes[i] = writePage(*drawing.page, drawing.sheet, drawing.index, drawing.path);
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread works too. Without drawings no thread is started and
  // work() returns at once.
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();

  int status = 0;
  for (const PageOutcome& outcome : outcomes) {
    if (outcome.status == 0) {
      std::printf("%s\n", outcome.message.c_str());
    } else {
      std::fprintf(stderr, "quillpress-inspect: %s\n", outcome.message.c_str());
      // Keeps the first failure in page order, whichever thread finished first; the later ones are
      // still printed.
      if (status == 0) status = outcome.status;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::string pngDirectory;
  bool haveInput = false;
  bool listElements = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--png") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quillpress-inspect: --png needs a directory\n");
        return kExitUsage;
      }
      // Takes the next argument whatever it looks like, even one that begins with a dash.
      pngDirectory = argv[++i];
    } else if (arg == "--elements") {
      listElements = true;
    } else if (!haveInput && (arg == "-" || arg.rfind("-", 0) != 0)) {
      input = arg;
      haveInput = true;
    } else {
      printUsage(stderr);
      return kExitUsage;
    }
  }
  if (!haveInput) {
    printUsage(stderr);
    return kExitUsage;
  }

  std::vector<uint8_t> bytes;
  std::string error;
  if (!readInput(input, &bytes, &error)) {
    std::fprintf(stderr, "quillpress-inspect: %s\n", error.c_str());
    return kExitIo;
  }
  // What was read before a fault is shown too: the complete jobs and pages, and where the
  // capture went wrong.
  std::vector<JobStream> streams;
  const bool parsed = parseCapture(bytes.data(), bytes.size(), &streams, &error);
  std::vector<JobPages> jobs;
  for (const JobStream& stream : streams) {
    // Addresses are taken only now that `streams` has its final size. The job number is worked out
    // before the push, so the first of several jobs gets 1.
    jobs.push_back({&stream, {}, streams.size() > 1 ? jobs.size() + 1 : 0, true, {}});
    JobPages& job = jobs.back();
    job.complete = buildPages(stream, &job.pages, &job.error);
  }
  // Parsing stops at the fault, so it belongs to the last job, and its message replaces any that
  // buildPages left there. This relies on parseCapture delivering at least one job even when it
  // fails.
  if (!parsed) {
    jobs.back().complete = false;
    jobs.back().error = error;
  }
  if (jobs.size() > 1) std::printf("Capture: %zu bytes, %zu jobs\n", bytes.size(), jobs.size());
  bool whole = true;
  size_t start = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobPages& job = jobs[i];
    // A job reaches to the end of its closing exit sequence, the last one to the end of the
    // capture. `start` carries that end over as the fallback for a following job with neither
    // packets nor PJL header.
    const size_t end = i + 1 < jobs.size() ? jobEnd(*job.stream) : bytes.size();
    start = i == 0 ? 0 : jobStart(*job.stream, start);
    const std::string title =
        jobs.size() > 1 ? "Job " + std::to_string(i + 1) + " from byte " + std::to_string(start)
                        : "Job";
    if (listElements) listJob(*job.stream);
    summariseJob(*job.stream, title, end - start, job.pages.size(), job.complete);
    summarisePages(*job.stream, job.pages);
    if (!job.complete) {
      summariseFault(*job.stream, job.pages, job.error);
      // The first fault in the capture is the one named in the final message; each job's own is
      // already in its summary.
      if (whole) error = job.error;
      whole = false;
    }
    start = end;
  }
  // Complete pages are drawn even when the stream is damaged, and only after all the summaries are
  // printed.
  const int status = pngDirectory.empty() ? 0 : writePages(jobs, pngDirectory);
  if (!whole) {
    // Puts the buffered summary out before the error message when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "quillpress-inspect: %s: %s\n", input.c_str(), error.c_str());
    return status == kExitIo ? kExitIo : kExitBadStream;
  }
  return status;
}
