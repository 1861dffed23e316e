// SPDX-License-Identifier: Apache-2.0
// The installed packages under a private spooler whose filter directory and model list are the
// system's own: the models the driver package put in /usr/share/ppd are listed (as lsb/usr/...),
// and a queue made with each of them prints a page through the installed filter. Run by
// package-test.sh while the packages are installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/spooler/privatespooler.h"
#include "tests/support/endtoend.h"
#include "tests/support/pagecheck.h"
#include "tests/support/streambytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by the environment before the first test and handed to endServer after the last, so the
// tests here share one running cupsd and the queues added to it.
PrivateSpooler* spooler = nullptr;

class InstalledEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // DriverFiles::Installed makes layOut link the system's filters and models whole, with no
    // built filter or source PPD put in their place.
    spooler = new PrivateSpooler(QP_SPOOLER_ROOT, DriverFiles::Installed);
    // A fatal failure here keeps GoogleTest from running the tests, so they can use the pointer
    // without checking that the server started.
    ASSERT_TRUE(spooler->start()) << spooler->error();
  }
  void TearDown() override { endServer(spooler, {QP_SPOOLER_ROOT}); }
};

// Registers during static initialization, before RUN_ALL_TESTS can run. GoogleTest takes ownership
// of the environment and deletes it.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new InstalledEnvironment);

TEST(InstalledDriver, SpoolerListsBothModelsAndRunsTheInstalledFilter) {
  const FilterRun list = spooler->client("lpinfo", {"-m"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(
      list.out.find("lsb/usr/quillpress/kavro-contone-color.ppd KAVRO Contone Color, quillpress\n"),
      std::string::npos)
      << list.out;
  EXPECT_NE(
      list.out.find("lsb/usr/quillpress/kavro-contone-mono.ppd KAVRO Contone Mono, quillpress\n"),
      std::string::npos)
      << list.out;
  // The entry in the private filter directory is a symbolic link made by linkEntries; canonical
  // follows it to the real file and throws if there is none.
  EXPECT_EQ(fs::canonical(spooler->filterDir() + "/quillpress"), fs::path(QP_INSTALLED_FILTER));
}

struct ModelCase {
  const char* queue;
  const char* model;
  bool color;
  friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.queue; }
};

class InstalledModel : public testing::TestWithParam<ModelCase> {};

TEST_P(InstalledModel, QueueMadeWithTheInstalledPpdPrintsAPage) {
  const ModelCase& c = GetParam();
  // The queue name is also the last element of the device URI, and the capture backend names its
  // files after that: job 7 on "color" ends up in color-7.bin.
  ASSERT_TRUE(spooler->addQueue(c.queue, std::string("qpcapture://installed/") + c.queue, c.model))
      << spooler->error();
  const int job =
      spooler->submit(c.queue, std::string(QP_SOURCE_DIR) + "/tests/fixtures/letter-1page.pdf", {});
  ASSERT_GT(job, 0) << spooler->error();
  ASSERT_EQ(spooler->waitForJob(job, 120s), JobState::Completed) << spooler->errorLog();
  ASSERT_TRUE(spooler->waitForCapture(c.queue, job, 10s));

  const std::string stream = spooler->capturedStream(c.queue, job);
  const auto decoded = decodeJob(stream);
  ASSERT_TRUE(decoded->ok) << decoded->error;
  ASSERT_EQ(decoded->rendered.size(), 1u);
  EXPECT_EQ(decoded->rendered[0].color, c.color);
  // The size check rejects a stream that holds nothing but the trailer.
  EXPECT_TRUE(stream.size() > kJobTrailer.size() && endsWithJobTrailer(stream));
}

INSTANTIATE_TEST_SUITE_P(
    Models, InstalledModel,
    testing::Values(ModelCase{"color", "lsb/usr/quillpress/kavro-contone-color.ppd", true},
                    ModelCase{"mono", "lsb/usr/quillpress/kavro-contone-mono.ppd", false}),
    [](const testing::TestParamInfo<ModelCase>& info) { return info.param.queue; });

}  // namespace
