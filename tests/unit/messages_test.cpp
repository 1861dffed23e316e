// Standard error as the spooler reads it: message lines start lines of their own, whatever the
// diagnostic texts before them and whichever thread writes them; the texts stay as they are.
#include "filter/job/messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `writes` in a child process whose standard error passes the message writer into a pipe,
// and returns what reached the pipe by the time the child exited.
std::string capturedMessages(const std::function<void()>& writes) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    installMessageWriter();
    writes();
    fflush(stderr);
    exit(0);  // stdio's exit closes the stream, which writes the text still held
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

struct WriterCase {
  const char* name;
  std::vector<std::string> writes;  // each one fputs call
  std::string expected;
};

TEST(MessageWriter, MessagesStartALineAndTextsStayAsTheyAre) {
  const WriterCase cases[] = {
      {"after a diagnostic without line feed",
       {"ptp=4096   ", "ERROR: Unable to write\n"},
       "ptp=4096   \nERROR: Unable to write\n"},
      {"every prefix",
       {"a", "WARNING: w\n", "b", "INFO: i\n", "c", "DEBUG: d\n", "d", "PAGE: 1 1\n", "e",
        "ATTR: x=y\n", "f", "STATE: +x\n"},
       "a\nWARNING: w\nb\nINFO: i\nc\nDEBUG: d\nd\nPAGE: 1 1\ne\nATTR: x=y\nf\nSTATE: +x\n"},
      {"texts run on as they are",
       {"Handling the copies 1", "Handling the copies 2", "\n"},
       "Handling the copies 1Handling the copies 2\n"},
      {"a message after a line end", {"done\n", "ERROR: e\n"}, "done\nERROR: e\n"},
      {"a text that starts with its own line feed", {"x", "\nWARNING: y\n"}, "x\nWARNING: y\n"},
      {"the last text is written at the end",
       {"END MAIN\n", "IS terminated 0"},
       "END MAIN\nIS terminated 0"},
      {"a prefix inside a text is no message",
       {"Sent ", "with ERROR: none\n"},
       "Sent with ERROR: none\n"},
  };
  for (const WriterCase& c : cases) {
    const std::string out = capturedMessages([&c] {
      for (const std::string& text : c.writes) fputs(text.c_str(), stderr);
    });
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(MessageWriter, PerrorPassesThroughTheWriter) {
  const std::string out = capturedMessages([] {
    fputs("ticketArg = x", stderr);
    errno = ENOENT;
    perror("ERROR: Unable to exec pdftoraster!");
  });
  EXPECT_EQ(out, "ticketArg = x\nERROR: Unable to exec pdftoraster!: No such file or directory\n");
}

// Another writer of the descriptor, such as the converter, finds it at a line end.
TEST(MessageWriter, OtherWritersOfTheDescriptorStartLinesToo) {
  const std::string out = capturedMessages([] {
    fputs("ptp=8   ", stderr);
    const char line[] = "DEBUG: from the converter\n";
    [[maybe_unused]] ssize_t n = write(2, line, sizeof line - 1);
    fputs("more\n", stderr);
  });
  EXPECT_EQ(out, "DEBUG: from the converter\nptp=8   more\n");
}

TEST(MessageWriter, LinesOfSeveralThreadsStayWhole) {
  constexpr int kThreads = 4, kLines = 500;
  const std::string out = capturedMessages([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; i++) {
          fprintf(stderr, "ptp=%d   ", i);
          fprintf(stderr, "INFO: thread %d line %d\n", t, i);
        }
      });
    for (auto& thread : threads) thread.join();
  });
  int infoLines = 0;
  for (size_t at = out.find("INFO: "); at != std::string::npos; at = out.find("INFO: ", at + 1)) {
    EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out.substr(at > 20 ? at - 20 : 0, 60);
    infoLines++;
  }
  EXPECT_EQ(infoLines, kThreads * kLines);
}

}  // namespace
