// SPDX-License-Identifier: Apache-2.0
// A soak under the real spooler: 200 jobs one after the other on one queue, then 4 queues printing
// at once, with jobs cancelled before and while they print. No job may be lost or left printing,
// every printed job's stream is closed, the filter's peak memory and open descriptors at exit are
// the same for the last job as for the first, and no temporary file stays behind. The filter runs
// through a wrapper that preloads a probe recording those figures when the filter exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/spooler/privatespooler.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"
#include "tests/support/streambytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSequentialJobs = 200;
constexpr int kParallelQueues = 4;
constexpr int kJobsPerParallelQueue = 15;
// One job's peak memory may differ from another's by allocator rounding and by how many bands and
// coded pages wait for their turn (which depends on the converters' and coding threads' timing,
// more so with other queues printing at once: a 600 dpi job's peak then spreads over 6 MB). The
// typical peak of the last jobs against that of the first is what would show a leak; it may
// differ by 4 MB or a quarter, whichever is more, and a leak over 200 jobs would be far larger.
constexpr long kPeakToleranceKb = 4096;
constexpr long kPeakToleranceShare = 4;

const std::string kSmall = kFixtures + "small-2pages.pdf";
// The small document at its own size (pdftopdf would centre it on the default Letter page).
const std::vector<std::string> kSmallArgs{"-o", "PageSize=Custom.216x216", "-o",
                                          "Resolution=300dpi"};
// Long enough (20 pages at 1200 dpi, 3 copies) to be cancelled while it prints, with its pages
// rendered in parallel.
const std::string kLong = kFixtures + "letter-20pages.pdf";
const std::vector<std::string> kLongArgs{"-n", "3", "-o", "Resolution=1200dpi"};
const std::string kProbeDir = std::string(QP_SOAK_ROOT) + "-probe";

// What the probe recorded for one filter process.
struct FilterFigures {
  long peakKb = -1;
  int fds = -1;
};

enum class Cancel { No, WhilePending, WhilePrinting };

struct SoakJob {
  int id = -1;
  std::string queue;
  Cancel cancel = Cancel::No;
};

PrivateSpooler* spooler = nullptr;

class SoakEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(kProbeDir, ec);
    fs::create_directories(kProbeDir);
    // The filter runs as the spooler's user: the probe's log must be writable for it.
    writeFile(probeLog(), "");
    chmod(probeLog().c_str(), 0666);
    writeFile(kProbeDir + "/quillpress",
              "#!/bin/sh\nLD_PRELOAD='" + std::string(QP_FILTER_PROBE) + "' QP_PROBE_LOG='" +
                  probeLog() + "' exec '" + QP_FILTER_PATH + "' \"$@\"\n",
              true);
    spooler = new PrivateSpooler(QP_SOAK_ROOT, DriverFiles::Built, kProbeDir + "/quillpress");
    ASSERT_TRUE(spooler->start()) << spooler->error();
    for (const std::string& queue : queues())
      ASSERT_TRUE(spooler->addQueue(queue, "qpcapture://spooler/" + queue,
                                    "quillpress/kavro-contone-color.ppd"))
          << spooler->error();
  }
  void TearDown() override { endServer(spooler, {QP_SOAK_ROOT, kProbeDir}); }
  static std::string probeLog() { return kProbeDir + "/figures.log"; }
  static std::vector<std::string> queues() {
    std::vector<std::string> names{"sequential"};
    for (int q = 1; q <= kParallelQueues; q++) names.push_back("parallel" + std::to_string(q));
    return names;
  }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SoakEnvironment);

// The probe's records by job id.
std::map<int, FilterFigures> recordedFigures() {
  std::map<int, FilterFigures> figures;
  std::stringstream log(readFile(SoakEnvironment::probeLog()));
  for (std::string line; std::getline(log, line);) {
    int job = 0;
    FilterFigures f;
    if (sscanf(line.c_str(), "job=%d peak_kb=%ld fds=%d", &job, &f.peakKb, &f.fds) == 3)
      figures[job] = f;
  }
  return figures;
}

int submitOrFail(const std::string& queue, const std::string& file,
                 const std::vector<std::string>& args) {
  const int id = spooler->submit(queue, file, args);
  EXPECT_GT(id, 0) << spooler->error();
  return id;
}

std::vector<std::string> withSmallSize(std::vector<std::string> args) {
  std::vector<std::string> all = kSmallArgs;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

void cancelJob(int id) {
  const FilterRun run = spooler->client("cancel", {std::to_string(id)});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// Waits until the job's filter is into its pages, then cancels it: its first page is done and
// dozens more are to come.
void cancelWhilePrinting(int id) {
  ASSERT_TRUE(spooler->waitForJobLog(id, "PAGE: 1 ", 300s))
      << "job " << id << " never started printing";
  cancelJob(id);
}

// Waits until the spooler has no job left that is not finished; false when that takes too long.
bool waitUntilAllDone(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto active = spooler->activeJobs();
    if (active && active->empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(250ms);
  }
}

// Every job ended as asked: printed jobs completed with a closed stream and the probe's record,
// cancelled ones cancelled. Returns the figures of the printed jobs in the order of submission.
std::vector<FilterFigures> checkJobs(const std::vector<SoakJob>& jobs) {
  const auto figures = recordedFigures();
  std::vector<FilterFigures> printed;
  for (const SoakJob& job : jobs) {
    const JobState state = spooler->jobState(job.id);
    if (job.cancel != Cancel::No) {
      EXPECT_EQ(state, JobState::Canceled) << "job " << job.id;
      continue;
    }
    EXPECT_EQ(state, JobState::Completed) << "job " << job.id << "\n"
                                          << testing::PrintToString(spooler->jobLogLines(job.id));
    EXPECT_TRUE(endsWithJobTrailer(spooler->capturedStream(job.queue, job.id)))
        << "job " << job.id << ": stream missing or not closed";
    const auto found = figures.find(job.id);
    if (found == figures.end()) {
      ADD_FAILURE() << "job " << job.id
                    << ": the filter left no figures (it did not exit normally)";
      continue;
    }
    printed.push_back(found->second);
  }
  return printed;
}

// The median peak memory of a run of printed jobs.
long medianPeakKb(std::vector<FilterFigures>::const_iterator begin,
                  std::vector<FilterFigures>::const_iterator end) {
  std::vector<long> peaks;
  for (auto f = begin; f != end; ++f) peaks.push_back(f->peakKb);
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  return peaks[peaks.size() / 2];
}

// The last printed jobs' figures are those of the first: the same descriptors at exit for every
// job, and the same typical peak memory for the last third of the jobs as for the first third.
void expectSteadyFigures(const std::vector<FilterFigures>& printed, const std::string& what) {
  ASSERT_GE(printed.size(), 3u);
  const FilterFigures& first = printed.front();
  const std::size_t third = printed.size() / 3;
  const long firstPeakKb = medianPeakKb(printed.begin(), printed.begin() + third);
  const long lastPeakKb = medianPeakKb(printed.end() - third, printed.end());
  std::cout << what << ": " << printed.size() << " printed jobs, filter peak memory median of the "
            << third << " first " << firstPeakKb << " kB, of the " << third << " last "
            << lastPeakKb << " kB, highest "
            << std::max_element(printed.begin(), printed.end(),
                                [](const auto& a, const auto& b) { return a.peakKb < b.peakKb; })
                   ->peakKb
            << " kB; open descriptors at exit first " << first.fds << ", last "
            << printed.back().fds << "\n";
  EXPECT_GT(firstPeakKb, 0);
  EXPECT_LE(std::abs(lastPeakKb - firstPeakKb),
            std::max(kPeakToleranceKb, firstPeakKb / kPeakToleranceShare))
      << what;
  for (const FilterFigures& f : printed) EXPECT_EQ(f.fds, first.fds) << what;
}

// Nothing stays in the spooler's temporary directory once every job is done.
void expectNoTemporaryFiles() {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(spooler->tempDir()))
    left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

TEST(Soak, TwoHundredJobsOneAfterTheOtherOnOneQueue) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<SoakJob> jobs;
  for (int i = 0; i < kSequentialJobs; i++) {
    SoakJob job{-1, "sequential", Cancel::No};
    if (i % 50 == 25) {
      job.cancel = Cancel::WhilePrinting;
      job.id = submitOrFail(job.queue, kLong, kLongArgs);
      // Cancelled as soon as it prints: submitting the jobs after it takes longer than it does.
      cancelWhilePrinting(job.id);
    } else {
      job.id = submitOrFail(job.queue, kSmall, withSmallSize({"-n", "2"}));
      if (i % 20 == 10) {
        job.cancel = Cancel::WhilePending;
        cancelJob(job.id);
      }
    }
    jobs.push_back(job);
  }
  ASSERT_TRUE(waitUntilAllDone(420s)) << "jobs left unfinished";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "sequential: " << jobs.size() << " jobs in " << seconds << " s\n";
  expectSteadyFigures(checkJobs(jobs), "sequential");
  expectNoTemporaryFiles();
}

TEST(Soak, FourQueuesPrintingAtOnce) {
  // Each queue its own kind of job, so that each has its own steady figures.
  const std::vector<std::string> options[kParallelQueues] = {
      {"-n", "2"},
      {"-o", "ColorModel=Gray"},
      {"-n", "3", "-o", "Duplex=DuplexNoTumble"},
      {"-o", "Resolution=600dpi"}};
  const auto start = std::chrono::steady_clock::now();
  std::vector<SoakJob> jobs;
  for (int i = 0; i < kJobsPerParallelQueue; i++) {
    for (int q = 0; q < kParallelQueues; q++) {
      SoakJob job{-1, "parallel" + std::to_string(q + 1), Cancel::No};
      if (i == kJobsPerParallelQueue / 2) {
        job.cancel = Cancel::WhilePrinting;
        job.id = submitOrFail(job.queue, kLong, kLongArgs);
        cancelWhilePrinting(job.id);
      } else {
        job.id = submitOrFail(job.queue, kSmall, withSmallSize(options[q]));
        if (i == 3) {
          job.cancel = Cancel::WhilePending;
          cancelJob(job.id);
        }
      }
      jobs.push_back(job);
    }
  }
  ASSERT_TRUE(waitUntilAllDone(300s)) << "jobs left unfinished";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "parallel: " << jobs.size() << " jobs on " << kParallelQueues << " queues in "
            << seconds << " s\n";
  for (int q = 0; q < kParallelQueues; q++) {
    std::vector<SoakJob> queueJobs;
    std::copy_if(jobs.begin(), jobs.end(), std::back_inserter(queueJobs),
                 [&](const SoakJob& j) { return j.queue == "parallel" + std::to_string(q + 1); });
    expectSteadyFigures(checkJobs(queueJobs), "parallel" + std::to_string(q + 1));
  }
  expectNoTemporaryFiles();
}

}  // namespace
