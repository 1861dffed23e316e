// SPDX-License-Identifier: Apache-2.0
// A document rendered by several converters at once: a converter failing in a middle range fails
// the job as one converter's failure does, a range file that cannot be written fails it with the
// page, a temporary directory without room for range files or a damaged document is printed by
// one converter, a SIGTERM reaches every converter at once, and nothing outlives the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "hdc/wait.h"
#include "tests/support/filterrun.h"

extern char** environ;

namespace {

const std::string kTrailer = "\x1b%-12345X@PJL EOJ\n@PJL LPORTROTATE\n\x1b%-12345X";
const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";
const char* const kConverter = "/usr/lib/cups/filter/pdftoraster";

// A CUPS_SERVERBIN whose converter runs `script` before it (maybe) runs the real converter; the
// script sees its document as "$6", the number of its range's first page as $first and the
// directory as $DIR.
std::string wrappedServerBin(const TempDir& dir, const std::string& script) {
  std::filesystem::create_directories(dir.file("filter"));
  writeFile(dir.file("filter/pdftoraster"),
            "#!/bin/sh\nDIR='" + dir.path() +
                "'\nfirst=$(pdftotext -l 1 \"$6\" - | sed -n 's/^Page \\([0-9]*\\) of.*/\\1/p')\n" +
                script + "\nexec " + kConverter + " \"$@\"\n",
            true);
  return dir.path();
}

std::map<std::string, std::string> jobEnv(const std::string& serverBin, int converters) {
  return {{"PPD", std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd"},
          {"DEVICE_URI", "socket://printer.test"},
          {"CUPS_SERVERBIN", serverBin},
          {"QUILLPRESS_CONVERTERS", std::to_string(converters)}};
}

// The processes whose pid files ("pid-N") the converters left in `dir`.
std::vector<pid_t> recordedPids(const TempDir& dir) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pid-", 0) == 0) pids.push_back(std::stoi(name.substr(4)));
  }
  return pids;
}

bool allGone(const std::vector<pid_t>& pids) {
  const auto gone = [&pids] {
    for (pid_t pid : pids)
      if (kill(pid, 0) == 0) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  return waitUntil(gone, [deadline] { return std::chrono::steady_clock::now() < deadline; });
}

class ParallelRendering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kConverter, X_OK) != 0 || access("/usr/bin/pdftotext", X_OK) != 0)
      GTEST_SKIP() << "no pdftoraster or pdftotext";
  }
};

TEST_F(ParallelRendering, AFailingConverterFailsTheJob) {
  // Five converters, a page each. The job's own converter, which renders the whole document,
  // fails before its first page, or the converter of a middle range fails.
  for (const char* failing : {"1", "3"}) {
    SCOPED_TRACE(std::string("the converter of page ") + failing);
    TempDir dir;
    FilterCall call;
    call.args = jobArgs("1", "Resolution=300dpi");
    call.args.push_back(kFixtures + "letter-5pages.pdf");
    call.env = jobEnv(wrappedServerBin(dir, std::string("echo x > \"$DIR/pid-$$\"\n"
                                                        "if [ \"$first\" = ") +
                                                failing + " ]; then exit 7; fi"),
                      5);
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, 7) << "signal " << run.signal << "\n" << run.err;
    EXPECT_NE(run.err.find("ERROR: pdftoraster failed with exit status 7"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(std::string("PAGE: ") + failing + " "), std::string::npos) << run.err;
    ASSERT_GE(run.out.size(), kTrailer.size());
    EXPECT_EQ(run.out.substr(run.out.size() - kTrailer.size()), kTrailer);
    // The failure stops the converters of the other ranges, started or not yet.
    EXPECT_FALSE(recordedPids(dir).empty());
    EXPECT_TRUE(allGone(recordedPids(dir)));
  }
}

// A CUPS_SERVERBIN in `dir` whose converter is the real one.
std::string realServerBin(const TempDir& dir) {
  std::filesystem::create_directories(dir.file("filter"));
  std::filesystem::create_symlink(kConverter, dir.file("filter/pdftoraster"));
  return dir.path();
}

size_t countLinesStarting(const std::string& text, const std::string& start) {
  size_t count = text.rfind(start, 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\n" + start); at != std::string::npos;
       at = text.find("\n" + start, at + 1))
    count++;
  return count;
}

// Where range files cannot be made the job is printed by one converter, whole; where one cannot
// be written whole (a full file system) the job fails with the page, its stream closed.
TEST_F(ParallelRendering, RangeFilesThatCannotBeWritten) {
  TempDir dir, full;
  const std::string serverBin = realServerBin(dir);
  const bool mounted = mount("tmpfs", full.path().c_str(), "tmpfs", 0, "size=4096") == 0;
  struct Case {
    const char* name;
    std::string tmpdir;
    bool fails;
  };
  std::vector<Case> cases = {{"a missing temporary directory", dir.file("missing"), false}};
  if (mounted) cases.push_back({"a full temporary directory", full.path(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterCall call;
    call.args = jobArgs("1", "Resolution=150dpi");
    call.args.push_back(kFixtures + "letter-20pages.pdf");
    call.env = jobEnv(serverBin, 2);
    call.env["TMPDIR"] = c.tmpdir;
    const FilterRun run = runFilter(call);
    ASSERT_GE(run.out.size(), kTrailer.size()) << run.err;
    EXPECT_EQ(run.out.substr(run.out.size() - kTrailer.size()), kTrailer);
    // The job's own converter may fill the small file system with its own temporary files
    // before the filter looks whether range files can be made there (a slow machine): then the
    // folder takes none and one converter prints the job, as for a missing folder.
    const bool oneConverter =
        run.err.find("No page range files can be made in the temporary directory") !=
        std::string::npos;
    if (c.fails && !oneConverter) {
      EXPECT_NE(run.status, 0) << run.err;
      EXPECT_TRUE(std::regex_search(
          run.err, std::regex("\nERROR: Page [0-9]+ cannot be printed: its part of the document "
                              "cannot be written for its converter: No space left on device\n")))
          << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(countLinesStarting(run.err, "PAGE: "), 20u) << run.err;
      EXPECT_EQ(run.err.find("page ranges rendered by"), std::string::npos) << run.err;
    }
  }
  if (mounted) umount(full.path().c_str());
}

// A document whose objects QPDF reads only with warnings is printed as one converter prints it.
TEST_F(ParallelRendering, DamagedDocumentIsPrintedByOneConverter) {
  TempDir dir;
  const std::string serverBin = realServerBin(dir);
  std::string damaged = readFile(kFixtures + "letter-20pages.pdf");
  damaged.replace(damaged.size() / 3, 4000, 4000, '\0');
  writeFile(dir.file("damaged.pdf"), damaged);
  FilterRun runs[2];
  for (int converters : {1, 4}) {
    FilterCall call;
    call.args = jobArgs("1", "Resolution=150dpi");
    call.args.push_back(dir.file("damaged.pdf"));
    call.env = jobEnv(serverBin, converters);
    runs[converters == 4] = runFilter(call);
  }
  EXPECT_EQ(runs[1].err.find("page ranges rendered by"), std::string::npos) << runs[1].err;
  EXPECT_EQ(runs[1].status, runs[0].status) << runs[1].err;
  EXPECT_EQ(countLinesStarting(runs[1].err, "PAGE: "), countLinesStarting(runs[0].err, "PAGE: "));
  EXPECT_TRUE(runs[1].out == runs[0].out);
}

// Runs the filter on 20 pages whose converters never write and waits until `converters` of them
// run; then sends SIGTERM. Returns the exit status; the converters' pids stay in `dir`.
int terminatedWhileConvertersRun(const TempDir& dir, int converters, std::string* out,
                                 std::string* err) {
  const std::string serverBin = wrappedServerBin(dir, "echo x > \"$DIR/pid-$$\"; exec sleep 600");
  std::vector<std::string> args = {"quillpress"};
  for (const std::string& a : jobArgs("1", "Resolution=300dpi")) args.push_back(a);
  args.push_back(kFixtures + "letter-20pages.pdf");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.path()};
  for (const auto& [name, value] : jobEnv(serverBin, converters)) env.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.prn").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.file("err.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int error = posix_spawn(&pid, QP_FILTER_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  const size_t expected = static_cast<size_t>(converters);
  waitUntil([&dir, expected] { return recordedPids(dir).size() >= expected; });
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *out = readFile(dir.file("out.prn"));
  *err = readFile(dir.file("err.txt"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(ParallelRendering, SigtermReachesEveryConverterAtOnce) {
  TempDir single, several;
  std::string singleOut, severalOut, singleErr, severalErr;
  const int singleStatus = terminatedWhileConvertersRun(single, 1, &singleOut, &singleErr);
  const int severalStatus = terminatedWhileConvertersRun(several, 4, &severalOut, &severalErr);
  // Four ranges of five pages, a converter each; ended as the single converter is.
  EXPECT_EQ(recordedPids(several).size(), 4u);
  EXPECT_TRUE(allGone(recordedPids(several)));
  EXPECT_EQ(severalStatus, singleStatus) << singleErr << "\n---\n" << severalErr;
  ASSERT_GE(severalOut.size(), kTrailer.size());
  EXPECT_EQ(severalOut.substr(severalOut.size() - kTrailer.size()), kTrailer);
  for (const auto& entry : std::filesystem::directory_iterator(several.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "filter" || name == "out.prn" || name == "err.txt" ||
                name.rfind("pid-", 0) == 0)
        << "left behind: " << name;
  }
}

}  // namespace
