// SPDX-License-Identifier: Apache-2.0
// The printer receives the same bytes whatever the filter does inside: for a set of small jobs
// (grey and colour, 300 to 1200 dpi, copies with and without duplex, mirroring, custom and mixed
// page sizes, text, photo and white pages) the SHA-256 of the job stream is the recorded one,
// under every number of coding threads QUILLPRESS_THREADS allows and without the variable, with
// the vector coder and with the plain one that defines its output (QUILLPRESS_SIMD=off); jobs
// through the real converter also with the document rendered by 1, 2, 4 and 8 converters at once
// (QUILLPRESS_CONVERTERS).
// The stream's clock line "@PJL SET FDATETIME=..." is set to a fixed value before hashing.
// The program starts the filter runs of all the cases it is to run at once, a few at a time, and
// each case checks its own; run one case at a time, a case runs its filter itself.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/filterrun.h"

namespace {

struct IdentityJob {
  const char* name;
  const char* ppd;      // file in ppd/
  const char* copies;   // the copies argument
  const char* options;  // the job options argument
  const char* env;      // NAME=value ...: the test converter's FAKE_* settings, CUPS_FILETYPE
  const char* sha256;   // of the normalised job stream
  // The ERROR line of a job that fails after its stream was sent whole; null for a job that
  // prints.
  const char* error = nullptr;
};

void PrintTo(const IdentityJob& job, std::ostream* os) {
  *os << job.name;
}

constexpr const char* kColor = "kavro-contone-color.ppd";
constexpr const char* kMono = "kavro-contone-mono.ppd";

const IdentityJob kJobs[] = {
    // One copy at each resolution, grey and colour; widths that are no multiple of a block.
    {"Grey300Text", kMono, "1", "Resolution=300dpi",
     "FAKE_RESOLUTION=300 FAKE_WIDTH=310 FAKE_HEIGHT=150 FAKE_PATTERN=text",
     "532e7f8611c56c3f197ad337853874318aba07343bf3a10cc5ca80cd86360267"},
    {"Grey600PhotoAndSmooth", kMono, "1", "Resolution=600dpi",
     "FAKE_PAGES=2 FAKE_WIDTH=257 FAKE_HEIGHT=300 FAKE_PATTERN=photo,smooth",
     "a87f588f9de43784408540db4d828bfae778148c3e4f537e809d1f29165be186"},
    {"Grey1200Text", kMono, "1", "Resolution=1200dpi",
     "FAKE_RESOLUTION=1200 FAKE_WIDTH=600 FAKE_HEIGHT=200 FAKE_PATTERN=text",
     "41dfc8e11d66a595d34c4d158826cac2e2e48107b6b378759a5fb3f0faaeff56"},
    {"Colour300Photo", kColor, "1", "Resolution=300dpi",
     "FAKE_COLOR=1 FAKE_RESOLUTION=300 FAKE_WIDTH=310 FAKE_HEIGHT=150 FAKE_PATTERN=photo",
     "0f462fad6fd177b96bfb2ac84c62992db776bb90a29bcf4340a31a5c922fc4c1"},
    {"Colour600EveryPattern", kColor, "1", "Resolution=600dpi",
     "FAKE_COLOR=1 FAKE_PAGES=4 FAKE_WIDTH=400 FAKE_HEIGHT=264 "
     "FAKE_PATTERN=text,photo,white,smooth",
     "0253d34e85e6934d703d1e04458dc895e620b552ec6c33bcea38cc3258646572"},
    {"Colour1200Photo", kColor, "1", "Resolution=1200dpi",
     "FAKE_COLOR=1 FAKE_RESOLUTION=1200 FAKE_WIDTH=600 FAKE_HEIGHT=280 FAKE_PATTERN=photo",
     "156c0f429d00a44c2b28a39f52b46526cd6c74981ac374ad8728b37a9e088b39"},
    // Full Letter width at 600 dpi: the widest band line.
    {"FullWidthColourPhoto", kColor, "1", "",
     "FAKE_COLOR=1 FAKE_WIDTH=5100 FAKE_HEIGHT=16 FAKE_PATTERN=photo",
     "526f74f5e5e31a87f3af90dff6e0f5443dd1e8c2d7286c710940adb9827cbde6"},
    {"FullWidthGreyText", kMono, "1", "", "FAKE_WIDTH=5100 FAKE_HEIGHT=40 FAKE_PATTERN=text",
     "80dd4ffdb9d17454c923521230bcb52c1b493d7a0bb08c0c6710fce4abbbcae9"},
    // Four images of up to 32 bands on each page, the pages also replayed.
    {"TallPagesColourCopies", kColor, "2", "",
     "FAKE_COLOR=1 FAKE_PAGES=2 FAKE_WIDTH=120 FAKE_HEIGHT=1000 FAKE_PATTERN=photo,text",
     "691611b614e83ce3bc3cc2aa1dbae35f4bc601e5904290c3fea82686cfd4a38b"},
    // Copies.
    {"UncollatedSimplexColour", kColor, "3", "",
     "FAKE_COLOR=1 FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=120 FAKE_PATTERN=text,photo,smooth",
     "ea808de2f81048dfa6d1e652c40da2431de04ed3fc05d047da7297cba69d70e2"},
    {"UncollatedDuplexOddGrey", kMono, "2", "Duplex=DuplexNoTumble",
     "FAKE_DUPLEX=1 FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=120 FAKE_PATTERN=photo,text,smooth",
     "f68390d9cd2992a98c24fcdab8635b4a7028ffcee22e63610fffb2d0912c1cd2"},
    {"UncollatedDuplexOddColour", kColor, "3", "Duplex=DuplexTumble",
     "FAKE_COLOR=1 FAKE_DUPLEX=1 FAKE_TUMBLE=1 FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=120 "
     "FAKE_PATTERN=text,white,photo",
     "e49545361a52f3cb2db7c39ac346f2c30ee83a22e2079dba6f925871b859fbfc"},
    {"UncollatedDuplexEvenColour", kColor, "2", "Duplex=DuplexNoTumble",
     "FAKE_COLOR=1 FAKE_DUPLEX=1 FAKE_PAGES=2 FAKE_WIDTH=200 FAKE_HEIGHT=120 "
     "FAKE_PATTERN=photo,text",
     "312ba94859f45b8df2114739a5cde7277863a21af7e9952f9883de67eae7808b"},
    {"CollatedColour", kColor, "2", "Collate=true",
     "FAKE_COLOR=1 FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=120 FAKE_PATTERN=smooth,photo,text",
     "4052b1408d57360602d441aad4773845c79d1b84ca9a0eb3bdd4b0271ea61012"},
    // Mirror printing.
    {"MirrorGrey", kMono, "1", "VelMirror=True",
     "FAKE_PAGES=2 FAKE_WIDTH=250 FAKE_HEIGHT=100 FAKE_PATTERN=text,photo",
     "51860da3aba8156b4fe7e8e40237ece77ffad3f67c0889e05ef4f050aea0645c"},
    {"MirrorColourWithCopies", kColor, "2", "VelMirror=True",
     "FAKE_COLOR=1 FAKE_PAGES=2 FAKE_WIDTH=250 FAKE_HEIGHT=100 FAKE_PATTERN=photo,text",
     "10b67df7e37fdb700bf6f107b37f556fd76f87ea51309ace88188009405fefb0"},
    // Page sizes.
    {"CustomSizeColour", kColor, "1", "PageSize=Custom.100x60",
     "FAKE_COLOR=1 FAKE_WIDTH=833 FAKE_HEIGHT=500 FAKE_PATTERN=text",
     "16a3b81a0858b1538e2d2e8ddba3f642dd030a77154955c79c1c5ce26ed2ab4f"},
    {"LaterPagesOfOtherSizesColourCopies", kColor, "2", "",
     "FAKE_COLOR=1 FAKE_PAGES=3 FAKE_WIDTHS=200,320,120 FAKE_HEIGHTS=120,200,64 "
     "FAKE_PATTERN=text,photo,smooth",
     "1d677a12a1663349bcf24a3522883aa4f282fffb1c787d9925786a967b874d65"},
    {"LaterPagesOfOtherSizesGrey", kMono, "1", "",
     "FAKE_PAGES=3 FAKE_WIDTHS=300,150,400 FAKE_HEIGHTS=100,300,50 FAKE_PATTERN=photo",
     "da1b48c5a0ef685ab517a34b7ffb4750f7c4825ec5821725d0af1bb900e975f1"},
    // A raster that ends in the middle of page 2, with copies: the page is padded white and
    // the job fails.
    {"RasterEndsEarlyGrey", kMono, "2", "",
     "FAKE_PAGES=3 FAKE_WIDTH=200 FAKE_HEIGHT=300 FAKE_SHORT_PAGE=2 FAKE_PATTERN=text",
     "6cd2ed97d18958e67f36524748b59e5b31043835aaf6baacab17fcb87018260f",
     "ERROR: Page 2 is cut short: the raster stream ends after 150 of its 300 rows"},
    // A banner prints its first page only.
    {"BannerColour", kColor, "1", "",
     "CUPS_FILETYPE=job-sheet FAKE_COLOR=1 FAKE_PAGES=2 FAKE_WIDTH=200 FAKE_HEIGHT=120 "
     "FAKE_PATTERN=photo",
     "c4623adcd27040ecc8a09fe8db4824aff8bda82fc71d2d793c9478628a5d1831"},
};

// Jobs through the real converter, on a fixture document; each holds the SHA-256 of the raster
// the converter wrote when the stream hash was recorded.
struct ConverterJob {
  const char* name;
  const char* ppd;
  const char* document;  // in tests/fixtures/
  const char* options;
  const char* rasterSha256;
  const char* sha256;
};

// The converter's headers carry the PPD's imageable area, so at 300 dpi these pages start at
// the page origin (50, 50): 1/6 inch, where the imageable area begins.
const ConverterJob kConverterJobs[] = {
    {"LetterColour300", kColor, "letter-1page.pdf", "Resolution=300dpi ColorModel=RGB",
     "09dd93bca75a290af73634ef6873d1bdbc48a7033a1a33f1e0a52c82a38bdd74",
     "da598c91aab2cb4d51f61f83868e1fbd874bd63524ac25202c861391798a0ffa"},
    {"A4Grey300", kMono, "a4-1page.pdf", "Resolution=300dpi",
     "633ce067481ab04f54fe363ea42653aa5aa1d14d5bff816eb52faa36d60655bc",
     "404f0714032c78468f9f48fcee7b463c035eaa1c242db71e0124446b1adefa3b"},
    {"TwentyPagesColour300", kColor, "letter-20pages.pdf", "Resolution=300dpi ColorModel=RGB",
     "3a37c7e3c77680ce87e45f9d3ca291c21a874c9583a471be32c9244314d593e3",
     "b3ee97bebd020a24043c92b44e35b0255a5f7f5daaf160cbf79203eb64fa86c7"},
};

void PrintTo(const ConverterJob& job, std::ostream* os) {
  *os << job.name;
}

std::string sha256(const std::string& data) {
  unsigned char hash[32];
  char text[65];
  if (cupsHashData("sha2-256", data.data(), data.size(), hash, sizeof hash) != sizeof hash)
    return "cupsHashData failed";
  return cupsHashString(hash, sizeof hash, text, sizeof text);
}

// The job stream with the value of its one clock line replaced by 0.
std::string withFixedClock(const std::string& stream) {
  static const std::string kClock = "@PJL SET FDATETIME=";
  const size_t start = stream.find(kClock);
  if (start == std::string::npos) return stream;
  const size_t end = stream.find('\n', start);
  if (end == std::string::npos) return stream;
  std::string fixed = stream;
  fixed.replace(start + kClock.size(), end - start - kClock.size(), "0");
  return fixed;
}

std::string threadsName(int threads) {
  return threads == 0 ? "DefaultThreads" : std::to_string(threads) + "Threads";
}

// Coding threads (0 leaves QUILLPRESS_THREADS unset), and whether the plain coder and content
// scan are chosen instead of the vector forms.
struct Coding {
  int threads;
  bool plain;
};

const Coding kCodings[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false},
                           {6, false}, {7, false}, {8, false}, {0, true},  {1, true},  {4, true}};

std::string codingName(const Coding& coding) {
  return threadsName(coding.threads) + (coding.plain ? "PlainCoder" : "");
}

// Coding threads, and converters at once; 0 leaves the variable unset.
struct Parallelism {
  int threads;
  int converters;
};

const Parallelism kParallelisms[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0},
                                     {7, 0}, {8, 0}, {0, 1}, {0, 2}, {0, 4}, {0, 8}};

std::string parallelismName(const Parallelism& p) {
  return p.converters == 0 ? threadsName(p.threads) : std::to_string(p.converters) + "Converters";
}

std::map<std::string, std::string> baseEnv(const char* ppd, int threads) {
  std::map<std::string, std::string> env = {{"DEVICE_URI", "socket://printer.test"},
                                            {"PPD", std::string(QP_SOURCE_DIR) + "/ppd/" + ppd}};
  if (threads > 0) env["QUILLPRESS_THREADS"] = std::to_string(threads);
  return env;
}

// What a case checks of its filter run: the run without its stream, and the stream's hash.
struct Outcome {
  FilterRun run;  // `out` left empty
  bool clockLine = false;
  std::string sha256;   // of the stream with its clock fixed
  std::string skipped;  // why the case cannot be checked here; empty when it can
};

Outcome skippedCase(std::string why) {
  Outcome outcome;
  outcome.skipped = std::move(why);
  return outcome;
}

Outcome outcomeOf(FilterRun run) {
  Outcome outcome;
  outcome.clockLine = run.out.find("@PJL SET FDATETIME=") != std::string::npos;
  outcome.sha256 = sha256(withFixedClock(run.out));
  run.out = std::string();
  outcome.run = std::move(run);
  return outcome;
}

Outcome runJob(const IdentityJob& job, const Coding& coding) {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs(job.copies, job.options);
  call.env = baseEnv(job.ppd, coding.threads);
  if (coding.plain) call.env["QUILLPRESS_SIMD"] = "off";
  std::istringstream settings(job.env);
  for (std::string setting; settings >> setting;) {
    const size_t eq = setting.find('=');
    call.env[setting.substr(0, eq)] = setting.substr(eq + 1);
  }
  call.env["CUPS_SERVERBIN"] = fakeServerBin(dir);
  call.input = "%PDF-1.4\n";
  return outcomeOf(runFilter(call));
}

constexpr const char* kConverter = "/usr/lib/cups/filter/pdftoraster";

std::string fixturePath(const ConverterJob& job) {
  return std::string(QP_SOURCE_DIR) + "/tests/fixtures/" + job.document;
}

// The SHA-256 of the raster the converter writes for the job's document, hashed as it comes
// (the raster of twenty pages is nearly 500 MB); once per job in a program.
const std::string& rasterSha256(const ConverterJob& job) {
  static std::once_flag rendered[std::size(kConverterJobs)];
  static std::string hashes[std::size(kConverterJobs)];
  const size_t index = std::find_if(std::begin(kConverterJobs), std::end(kConverterJobs),
                                    [&](const ConverterJob& j) { return j.name == job.name; }) -
                       std::begin(kConverterJobs);
  std::call_once(rendered[index], [&] {
    FilterCall render;
    render.program = "/bin/sh";
    render.args = {"-c", "\"$0\" \"$@\" | sha256sum", kConverter};
    for (const std::string& arg : jobArgs("1", job.options)) render.args.push_back(arg);
    render.args.push_back(fixturePath(job));
    render.env = {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/" + job.ppd}};
    hashes[index] = runFilter(render).out.substr(0, 64);
  });
  return hashes[index];
}

Outcome runConverterJob(const ConverterJob& job, const Parallelism& parallelism) {
  if (access(kConverter, X_OK) != 0) return skippedCase("no pdftoraster");
  // Another converter version may render the document differently; then the stream cannot match.
  const std::string& raster = rasterSha256(job);
  if (raster != job.rasterSha256)
    return skippedCase("the converter wrote another raster (SHA-256 " + raster + ")");
  FilterCall call;
  call.args = jobArgs("1", job.options);
  call.args.push_back(fixturePath(job));
  call.env = baseEnv(job.ppd, parallelism.threads);
  if (parallelism.converters > 0)
    call.env["QUILLPRESS_CONVERTERS"] = std::to_string(parallelism.converters);
  return outcomeOf(runFilter(call));
}

std::string jobCaseName(const IdentityJob& job, const Coding& coding) {
  return std::string(job.name) + "_" + codingName(coding);
}

std::string converterCaseName(const ConverterJob& job, const Parallelism& parallelism) {
  return std::string(job.name) + "_" + parallelismName(parallelism);
}

constexpr const char* kTestName = "JobStreamIsTheRecordedOne";

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// The filter runs of every case this program is to run, started together on first use: the runs
// with the test converter by as many workers as there are processors (at most 8), those through
// the real converter by one worker, or two from 8 processors on (each run there starts several
// converters of up to some hundred MB). Each case then waits for its own run; a case that was
// not started (a repeated one) runs on its own.
class CaseRuns {
 public:
  static CaseRuns& instance() {
    static CaseRuns runs;
    return runs;
  }

  Outcome take(const std::string& name, const std::function<Outcome()>& run) {
    std::unique_lock lock(mutex_);
    const auto found = indexOf_.find(name);
    if (found == indexOf_.end() || taken_[found->second]) {
      lock.unlock();
      return run();
    }
    const size_t index = found->second;
    done_.wait(lock, [&] { return outcomes_[index].has_value(); });
    taken_[index] = true;
    return std::move(*outcomes_[index]);
  }

  ~CaseRuns() {
    for (std::thread& worker : workers_) worker.join();
  }

 private:
  struct Queue {
    std::vector<size_t> cases;
    std::atomic<size_t> next{0};
  };

  CaseRuns() {
    std::set<std::string> toRun;
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
      const auto* suite = unit->GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t)
        if (suite->GetTestInfo(t)->should_run())
          toRun.insert(std::string(suite->name()) + "." + suite->GetTestInfo(t)->name());
    }
    const auto add = [&](Queue& queue, const std::string& name, std::function<Outcome()> run) {
      if (!toRun.count(name)) return;
      indexOf_[name] = runs_.size();
      queue.cases.push_back(runs_.size());
      runs_.push_back(std::move(run));
    };
    for (const IdentityJob& job : kJobs)
      for (const Coding& coding : kCodings)
        add(fakeQueue_,
            "Jobs/StreamIdentity." + std::string(kTestName) + "/" + jobCaseName(job, coding),
            [&job, &coding] { return runJob(job, coding); });
    for (const ConverterJob& job : kConverterJobs)
      for (const Parallelism& parallelism : kParallelisms)
        add(converterQueue_,
            "Jobs/ConverterStreamIdentity." + std::string(kTestName) + "/" +
                converterCaseName(job, parallelism),
            [&job, &parallelism] { return runConverterJob(job, parallelism); });
    outcomes_.resize(runs_.size());
    taken_.resize(runs_.size());
    // A single case runs in the test's own thread, as the spooler's test runner starts them.
    if (runs_.size() < 2) {
      indexOf_.clear();
      return;
    }
    const int processors = usableProcessors();
    startWorkers(fakeQueue_, std::min(processors, 8));
    startWorkers(converterQueue_, processors >= 8 ? 2 : 1);
  }

  void startWorkers(Queue& queue, int count) {
    count = std::min<int>(count, queue.cases.size());
    for (int i = 0; i < count; ++i)
      workers_.emplace_back([this, &queue] {
        for (size_t at;
             (at = queue.next.fetch_add(1, std::memory_order_acq_rel)) < queue.cases.size();) {
          const size_t index = queue.cases[at];
          Outcome outcome = runs_[index]();
          std::lock_guard lock(mutex_);
          outcomes_[index] = std::move(outcome);
          done_.notify_all();
        }
      });
  }

  std::vector<std::function<Outcome()>> runs_;
  std::map<std::string, size_t> indexOf_;
  Queue fakeQueue_;
  Queue converterQueue_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::optional<Outcome>> outcomes_;  // under mutex_
  std::vector<bool> taken_;                       // under mutex_
  std::vector<std::thread> workers_;
};

// This case's outcome, from the runs started together.
Outcome outcomeOfThisCase(const std::function<Outcome()>& run) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return CaseRuns::instance().take(std::string(info->test_suite_name()) + "." + info->name(), run);
}

// A clean run, or with `error` the one ERROR line and the failure of a damaged document.
void expectCleanRun(const Outcome& outcome, const char* error = nullptr) {
  const FilterRun& run = outcome.run;
  if (error) {
    ASSERT_EQ(run.status, EINVAL) << run.err;
    ASSERT_NE(run.err.find(std::string("\n") + error + "\n"), std::string::npos) << run.err;
    ASSERT_EQ(run.err.find("ERROR:"), run.err.rfind("ERROR:")) << run.err;
  } else {
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err;
  }
  ASSERT_TRUE(outcome.clockLine);
}

class StreamIdentity : public ::testing::TestWithParam<std::tuple<IdentityJob, Coding>> {};

TEST_P(StreamIdentity, JobStreamIsTheRecordedOne) {
  const auto& [job, coding] = GetParam();
  const Outcome outcome = outcomeOfThisCase([&] { return runJob(job, coding); });
  expectCleanRun(outcome, job.error);
  EXPECT_EQ(outcome.sha256, job.sha256);
}

INSTANTIATE_TEST_SUITE_P(Jobs, StreamIdentity,
                         ::testing::Combine(::testing::ValuesIn(kJobs),
                                            ::testing::ValuesIn(kCodings)),
                         [](const auto& info) {
                           return jobCaseName(std::get<0>(info.param), std::get<1>(info.param));
                         });

class ConverterStreamIdentity
    : public ::testing::TestWithParam<std::tuple<ConverterJob, Parallelism>> {};

TEST_P(ConverterStreamIdentity, JobStreamIsTheRecordedOne) {
  const auto& [job, parallelism] = GetParam();
  const Outcome outcome = outcomeOfThisCase([&] { return runConverterJob(job, parallelism); });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  expectCleanRun(outcome);
  EXPECT_EQ(outcome.sha256, job.sha256);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ConverterStreamIdentity,
                         ::testing::Combine(::testing::ValuesIn(kConverterJobs),
                                            ::testing::ValuesIn(kParallelisms)),
                         [](const auto& info) {
                           return converterCaseName(std::get<0>(info.param),
                                                    std::get<1>(info.param));
                         });

}  // namespace
