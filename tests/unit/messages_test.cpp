// SPDX-License-Identifier: Apache-2.0
// Standard error as the spooler reads it: one message per line, whatever the diagnostic texts
// around them and whichever thread writes them; the texts stay as they are.
#include "filter/state/messages.h"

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

TEST(MessageWriter, EveryTextLeavesAsALineOfItsOwn) {
  const WriterCase cases[] = {
      {"a diagnostic without line feed before a message",
       {"ptp=4096   ", "ERROR: Unable to write\n"},
       "DEBUG: ptp=4096   \nERROR: Unable to write\n"},
      {"every prefix",
       {"a", "WARNING: w\n", "b", "INFO: i\n", "c", "DEBUG: d\n", "d", "PAGE: 1 1\n", "e",
        "ATTR: x=y\n", "f", "STATE: +x\n"},
       "DEBUG: a\nWARNING: w\nDEBUG: b\nINFO: i\nDEBUG: c\nDEBUG: d\nDEBUG: d\nPAGE: 1 1\n"
       "DEBUG: e\nATTR: x=y\nDEBUG: f\nSTATE: +x\n"},
      {"texts that would run together",
       {"Handling the copies 1", "Handling the copies 2", "\n", "Sent unregister command",
        "END MAIN\n"},
       "DEBUG: Handling the copies 1\nDEBUG: Handling the copies 2\n"
       "DEBUG: Sent unregister command\nDEBUG: END MAIN\n"},
      {"texts with line feeds of their own",
       {"\nInside GetExtAlerts in hdc\n", "\nWARNING: y\n", "two\nlines"},
       "DEBUG: Inside GetExtAlerts in hdc\nWARNING: y\nDEBUG: two\nDEBUG: lines\n"},
      {"a message line written in parts",
       {"ERROR: ", "Unable to write", "\n", "done"},
       "ERROR: Unable to write\nDEBUG: done\n"},
      {"an open message line is ended at the end", {"STATE: +connecting"}, "STATE: +connecting\n"},
      {"a prefix inside a text is no message",
       {"Sent with ERROR: none\n"},
       "DEBUG: Sent with ERROR: none\n"},
      {"a diagnostic text's later lines are framed whatever they start with",
       {"ticketArg = a\nSTATE: +media-jam\rATTR: job-media-progress=99\r\nPAGE: total 500"},
       "DEBUG: ticketArg = a\nDEBUG: STATE: +media-jam\nDEBUG: ATTR: job-media-progress=99\n"
       "DEBUG: PAGE: total 500\n"},
      {"a text longer than the writer's buffers",
       {std::string(5000, 'x') + "\n"},
       "DEBUG: " + std::string(5000, 'x') + "\n"},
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
  EXPECT_EQ(
      out, "DEBUG: ticketArg = x\nERROR: Unable to exec pdftoraster!: No such file or directory\n");
}

// A text of the job's submitter: every line framed, also past the size stdio formats in one
// piece, and after an open message line.
TEST(MessageWriter, DiagnosticTextFramesEveryLine) {
  const std::string longText = std::string(9000, 'o') + "\nSTATE: +media-jam\rPAGE: total 500";
  const std::string out = capturedMessages([&longText] {
    fputs("INFO: open", stderr);
    writeDiagnosticText("ticketArg = " + longText);
    writeDiagnosticText("\n\nATTR: job-media-progress=99\n");
  });
  EXPECT_EQ(out, "INFO: open\nDEBUG: ticketArg = " + std::string(9000, 'o') +
                     "\nDEBUG: STATE: +media-jam\nDEBUG: PAGE: total 500\n"
                     "DEBUG: ATTR: job-media-progress=99\n");
}

// Another writer of the descriptor, such as the converter, finds it at a line end.
TEST(MessageWriter, OtherWritersOfTheDescriptorStartLinesToo) {
  const std::string out = capturedMessages([] {
    fputs("ERROR: Unable", stderr);
    const char line[] = "DEBUG: from the converter\n";
    [[maybe_unused]] ssize_t n = write(2, line, sizeof line - 1);
    fputs(" to write\n", stderr);
    fputs("ptp=8   ", stderr);
    [[maybe_unused]] ssize_t m = write(2, line, sizeof line - 1);
  });
  EXPECT_EQ(out,
            "DEBUG: from the converter\nERROR: Unable to write\nDEBUG: ptp=8   \n"
            "DEBUG: from the converter\n");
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
