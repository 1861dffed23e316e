// SPDX-License-Identifier: Apache-2.0
// Converter processes: several at once, each with its own document descriptor and raster pipe, a
// signal that reaches all of them together, and a verdict on how each ended.
#include "filter/input/converterruns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "hdc/wait.h"
#include "tests/support/capture.h"
#include "tests/support/filterrun.h"

namespace {

// A converter that is this shell script (its document is "$6").
ConverterLaunch scriptLaunch(const TempDir& dir, const std::string& script) {
  writeFile(dir.file("converter"), "#!/bin/sh\n" + script + "\n", true);
  return {dir.file("converter"), {"pdftoraster", "1", "u", "t", "1", ""}, {"PATH=/usr/bin:/bin"}};
}

std::string readSome(int fd, size_t bytes) {
  std::string text(bytes, '\0');
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = read(fd, text.data() + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// True once no process of the group is left. A process the converter started was killed with
// it, but ends a moment later, so this waits for that (at most a few seconds).
bool groupIsGone(pid_t group) {
  const auto gone = [group] { return kill(-group, 0) != 0 && errno == ESRCH; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  return waitUntil(gone, [deadline] { return std::chrono::steady_clock::now() < deadline; });
}

TEST(ConverterRuns, SeveralRunAtOnceAndOneSignalReachesThemAll) {
  TempDir dir;
  // Each converter writes its document, as it opens it by name, and waits to be stopped.
  const ConverterLaunch launch = scriptLaunch(dir, "cat \"$6\"; exec sleep 100");
  std::vector<ConverterRun> runs(3);
  for (int i = 0; i < 3; i++) {
    const std::string path = dir.file("range" + std::to_string(i));
    writeFile(path, "range " + std::to_string(i));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    ASSERT_EQ(startConverterRun(launch, "/dev/fd/3", fd, &runs[i]), 0);
    close(fd);
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(readSome(runs[i].raster, 7), "range " + std::to_string(i));
  signalConverterRuns(SIGTERM);
  FdCapture err;
  std::vector<pid_t> groups;
  for (ConverterRun& run : runs) {
    groups.push_back(run.pid);
    // Even where their rasters were read to the end, converters the filter stopped did not fail.
    const ConverterEnd end = finishConverterRun(&run, true);
    EXPECT_FALSE(end.failed);
  }
  const std::string messages = err.finish();
  for (pid_t group : groups) EXPECT_TRUE(groupIsGone(group));
  EXPECT_EQ(messages, "");
}

TEST(ConverterRuns, HowEachEndedIsJudged) {
  struct Case {
    const char* script;
    bool judge;
    bool failed;
    int status;
    const char* message;  // on standard error, "" for none
  };
  const Case cases[] = {
      {"exit 0", true, false, 0, ""},
      {"exit 3", true, true, 3, "ERROR: pdftoraster failed with exit status 3\n"},
      {"kill -KILL $$", true, true, 128 + SIGKILL, "ERROR: pdftoraster was ended by signal 9"},
      // A SIGTERM from elsewhere than the filter is the converter's failure.
      {"kill -TERM $$", true, true, 128 + SIGTERM, "ERROR: pdftoraster was ended by signal 15"},
      // Not judged: the filter stopped reading and ends the converter itself.
      {"exec sleep 100", false, false, 0, ""},
      {"exit 3", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ConverterRun run;
    FdCapture err;
    ASSERT_EQ(startConverterRun(scriptLaunch(dir, c.script), "document.pdf", -1, &run), 0);
    const pid_t group = run.pid;
    const ConverterEnd end = finishConverterRun(&run, c.judge);
    const std::string messages = err.finish();
    EXPECT_EQ(end.failed, c.failed) << c.script;
    EXPECT_EQ(end.status, c.status) << c.script;
    if (*c.message) {
      EXPECT_NE(messages.find(c.message), std::string::npos) << c.script << ": " << messages;
    } else {
      EXPECT_EQ(messages, "") << c.script;
    }
    EXPECT_TRUE(groupIsGone(group)) << c.script;
    EXPECT_EQ(run.pid, 0);
    EXPECT_EQ(run.raster, -1);
  }
}

TEST(ConverterRuns, AConverterThatCannotStartIsReportedAndFails) {
  ConverterRun run;
  FdCapture err;
  const ConverterLaunch missing{"/nonexistent/pdftoraster", {"pdftoraster"}, {}};
  ASSERT_EQ(startConverterRun(missing, "document.pdf", -1, &run), 0);
  EXPECT_EQ(run.execError, ENOENT);
  EXPECT_EQ(readSome(run.raster, 1), "");  // its raster only ends
  const ConverterEnd end = finishConverterRun(&run, false);
  EXPECT_NE(err.finish().find("ERROR: Unable to exec pdftoraster!"), std::string::npos);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.status, ENOENT);
}

}  // namespace
