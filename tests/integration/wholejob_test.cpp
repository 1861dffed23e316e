// SPDX-License-Identifier: Apache-2.0
// Whole filter jobs with every thread of a job at work at once: the page loop, the image thread,
// the print thread and a status thread talking to a simulated printer, over several pages with
// uncollated (duplex) copies, and a SIGTERM in the middle of a job. They carry the threaded label,
// so the ThreadSanitizer build runs them on its own instrumented filter: any report there fails
// the job's exit status and shows in its standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/pagecheck.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;

constexpr int W = 0;  // a white page
const NpaAlert kJam{1, {"Paper jam in tray 2"}, "Jam", "Tray 2"};

// What a sanitizer writes when it finds a fault, in any of the sanitizer builds.
const char* const kSanitizerReports[] = {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer",
                                         "runtime error:"};

enum class Status { Network, Usb };

struct JobCase {
  const char* name;
  Status status;
  int pages;
  const char* copies;
  bool duplex;
  bool color;
  std::vector<int> sent;  // document pages in the order printed
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

// A USB back channel on descriptor 3 that holds one alert reply from the start.
class BackChannel {
 public:
  explicit BackChannel(const std::string& reply) {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[1] >= 0 && write(fds_[1], reply.data(), reply.size()) < 0) closeWriteEnd();
  }
  ~BackChannel() {
    closeWriteEnd();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  void closeWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2];
};

// A job of generated pages, slow enough for the status thread to talk during it.
FilterCall generatedJob(const TempDir& dir, const std::string& uri, int pages,
                        const std::string& copies, bool duplex, bool color, int pageDelayMs) {
  FilterCall call;
  call.args = jobArgs(copies, "");
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)},
              {"DEVICE_URI", uri},
              {"FAKE_PAGES", std::to_string(pages)},
              {"FAKE_DUPLEX", duplex ? "1" : "0"},
              {"FAKE_COLOR", color ? "1" : "0"},
              {"FAKE_PAGE_DELAY_MS", std::to_string(pageDelayMs)},
              // Several band coders, where the pipeline has them.
              {"QUILLPRESS_THREADS", "3"}};
  call.input = "%PDF-1.4\n";
  return call;
}

size_t warningCount(const std::string& err) {
  size_t count = 0;
  for (size_t at = err.find("WARNING: Paper jam"); at != std::string::npos;
       at = err.find("WARNING: Paper jam", at + 1))
    count++;
  return count;
}

// The run ended normally, with a closed job and no sanitizer report.
void expectCleanJob(const FilterRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(endsWithJobTrailer(run.out)) << "the job stream is not closed";
  for (const char* report : kSanitizerReports)
    EXPECT_EQ(run.err.find(report), std::string::npos) << run.err;
}

class WholeJob : public testing::TestWithParam<JobCase> {};

TEST_P(WholeJob, PrintsEveryCopyWhileTheStatusThreadTalks) {
  const JobCase& c = GetParam();
  TempDir dir;
  FilterRun run;
  if (c.status == Status::Network) {
    NpaSimulator printer;
    ASSERT_TRUE(printer.start(npaAlertReply(0x01, {kJam}), kOwnNpaPort));
    // The last page waits until the printer has been asked, however slowly the status thread
    // starts on a loaded machine.
    const std::string gate = dir.path() + "/asked";
    FilterCall call =
        generatedJob(dir, "socket://127.0.0.1:9100", c.pages, c.copies, c.duplex, c.color, 400);
    call.env["FAKE_LAST_PAGE_GATE"] = gate;
    askStatusAt(call, printer.port());
    std::thread opener([&] {
      printer.waitFor([&] { return printer.queries() >= 1; }, 60s);
      if (FILE* f = std::fopen(gate.c_str(), "w")) std::fclose(f);
    });
    run = runFilter(call);
    opener.join();
    printer.stop();
    EXPECT_GE(printer.queries(), 1) << "the status thread never asked the printer";
  } else {
    BackChannel channel(npaAlertReply(0x01, {kJam}));
    FilterCall call = generatedJob(dir, "usb://Kavro/Contone?serial=1", c.pages, c.copies, c.duplex,
                                   c.color, 400);
    call.backChannelFd = channel.readEnd();
    run = runFilter(call);
  }
  expectCleanJob(run);
  EXPECT_GE(warningCount(run.err), 1u) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(matchFakePages(*job, std::vector<FakeSize>(c.pages, FakeSize{64, 40}), c.color),
            c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, WholeJob,
    testing::Values(
        JobCase{"NetworkColorDuplexOddPages",
                Status::Network,
                3,
                "2",
                true,
                true,
                {1, 2, 1, 2, 3, W, 3}},
        JobCase{"UsbGreySimplex", Status::Usb, 3, "3", false, false, {1, 1, 1, 2, 2, 2, 3, 3, 3}}),
    [](const testing::TestParamInfo<JobCase>& info) { return std::string(info.param.name); });

// SIGTERM in the middle of a duplex job with copies and the network status thread running: the
// job stops early and is closed; what was sent is the start of the whole job's pages.
TEST(WholeJobTerminated, SigtermMidJobClosesTheJobEarly) {
  NpaSimulator printer;
  ASSERT_TRUE(printer.start(npaAlertReply(0x01, {kJam}), kOwnNpaPort));
  TempDir dir;
  // Pages every 400 ms; SIGTERM after about six of them.
  constexpr int kPages = 12;
  FilterCall call = generatedJob(dir, "socket://127.0.0.1:9100", kPages, "2", true, true, 400);
  askStatusAt(call, printer.port());
  call.sigtermAfterMs = 2500;
  const FilterRun run = runFilter(call);
  printer.stop();
  expectCleanJob(run);
  EXPECT_NE(run.err.find("IS terminated 1"), std::string::npos) << run.err;
  const auto job = decodeJob(run.out);
  ASSERT_TRUE(job->ok) << job->error;
  const auto sent = matchFakePages(*job, std::vector<FakeSize>(kPages, FakeSize{64, 40}), true);
  std::vector<int> whole;  // 1 2 1 2 3 4 3 4 ...: each sheet twice
  for (int front = 1; front < kPages; front += 2)
    whole.insert(whole.end(), {front, front + 1, front, front + 1});
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(sent.size(), whole.size()) << "the job ran to its end: SIGTERM came too late";
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), whole.begin())) << testing::PrintToString(sent);
}

}  // namespace
