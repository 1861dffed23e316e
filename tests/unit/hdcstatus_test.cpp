// SPDX-License-Identifier: Apache-2.0
// The status threads, driven directly: the network thread against a simulated printer on
// 127.0.0.1, the USB reader with a pipe as its back channel on descriptor 3.
#include "hdc/hdcstatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/tools/npatestport.h"

namespace {

using namespace std::chrono_literals;

// Sends standard error to a file while it lives.
class StderrCapture {
 public:
  // Flushing first sends text already buffered to the old standard error rather than into the
  // file. path_ is built from dir_, so dir_ has to stay declared before it.
  StderrCapture() : path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = dup(2);
    // The close-on-exec flag stays with this descriptor; the copy that dup2 puts on 2 does not
    // have it.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // The flush has to come before descriptor 2 is restored, or buffered text would miss the file.
  // The directory goes only after this body, when the members are destroyed.
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string text() const { return readFile(path_); }
  // Polls until the captured text holds `count` times `needle` (bounded).
  bool waitForCount(const std::string& needle, size_t count, std::chrono::seconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (occurrences(text(), needle) < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    // Looks once more after the deadline, so text that arrived during the last sleep still counts.
    return occurrences(text(), needle) >= count;
  }
  static size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// The WARNING lines of a captured text.
std::vector<std::string> warningLines(const std::string& text) {
  std::vector<std::string> lines;
  // Each entry runs from the marker to the end of its line, without the newline. If the last line
  // has no newline yet, the length is larger than what remains and substr takes the rest.
  for (size_t at = text.find("WARNING: "); at != std::string::npos;
       at = text.find("WARNING: ", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  return lines;
}

// Makes `fd` the back channel, descriptor 3 (pipe() may already have handed out 3 itself).
void moveToBackChannel(int fd) {
  // With fd already 3, dup2 would do nothing and the close below would shut the channel itself.
  if (fd == 3) return;
  dup2(fd, 3);
  close(fd);
}

// A pipe standing in for the spooler's back channel on descriptor 3 while it lives.
class BackChannel {
 public:
  BackChannel() {
    // Saved before pipe() can take the number. If 3 was not open, dup gives -1 and the destructor
    // closes 3 instead of restoring it.
    saved_ = dup(3);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    moveToBackChannel(fds[0]);
    writeEnd_ = fds[1];
  }
  // Descriptor 3 changes its meaning here, so a reader thread has to be stopped before the channel
  // goes out of scope.
  ~BackChannel() {
    if (writeEnd_ >= 0) close(writeEnd_);
    if (saved_ >= 0) {
      dup2(saved_, 3);
      close(saved_);
    } else {
      close(3);
    }
  }
  void closeWriteEnd() {
    close(writeEnd_);
    // Keeps the destructor from closing the number a second time, when it may belong to another
    // file.
    writeEnd_ = -1;
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(writeEnd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Polls until the reader has taken every byte written (bounded).
  bool waitUntilDrained() {
    // At most 500 looks 10 ms apart, about five seconds. An empty pipe shows that the bytes were
    // taken, not that they have been handled.
    for (int i = 0; i < 500; ++i) {
      int waiting = 0;
      ioctl(3, FIONREAD, &waiting);
      if (waiting == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int saved_ = -1;
  int writeEnd_ = -1;
};

// The expected WARNING lines carry only the first text of an alert: "Paper jam in tray 2" appears,
// "Open cover B" does not.
const NpaAlert kJam{1, {"Paper jam in tray 2", "Open cover B"}, "Jam", "Tray 2"};
const NpaAlert kToner{2, {"Replace the black toner"}, "Toner", ""};

// Starts `printer` on a port of its own and has the status thread ask that port.
bool startPrinter(NpaSimulator& printer, NpaSimOptions options) {
  options.port = kOwnNpaPort;
  if (!printer.start(options)) return false;
  // The port is asked for only after a successful start. It has to be set before the status thread
  // starts, so tests call startPrinter first.
  useNpaTestPort(printer.port());
  return true;
}

std::string noReplyLine(uint16_t port) {
  // The newline at the end keeps a port from matching as the beginning of a longer one, such as
  // 5000 in 50001.
  return "DEBUG: Printer alerts are unavailable for this job: no reply from 127.0.0.1:" +
         std::to_string(port) + "\n";
}

// Stopping must work with no thread running, and also when it is repeated.
TEST(StatusThreads, StopWithoutStartReturnsAtOnce) {
  StopUsbReadThread();
  StopNpaNetworkThread();
  StopNpaNetworkThread();
}

TEST(NetworkStatus, ErrorReplyGivesTheListFiveTimes) {
  NpaSimulator printer;
  NpaSimOptions options;
  options.replyDatagrams = {npaAlertReply(0x01, {kJam, kToner})};
  // Only one query is answered, so all ten lines come from one reply: two alerts, given five
  // times.
  options.answeredQueries = 1;
  ASSERT_TRUE(startPrinter(printer, options));
  StderrCapture capture;
  StartNpaNetworkThread("127.0.0.1");
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 10));
  StopNpaNetworkThread();
  printer.stop();

  // Read after the thread has stopped, so the exact count also rules out an eleventh line. The
  // alternation below shows that the whole list is repeated, not each alert five times in a row.
  const auto lines = warningLines(capture.text());
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i],
              i % 2 == 0 ? "WARNING: Paper jam in tray 2" : "WARNING: Replace the black toner");
  // The logged status is the number of bytes sent; the register datagram checked below is 26 bytes
  // long.
  EXPECT_NE(capture.text().find("Sent register command with return status 26"), std::string::npos);
  EXPECT_EQ(capture.text().find("alerts are unavailable"), std::string::npos) << "it answered";
  EXPECT_NE(capture.text().find("Sent unregister command with return status 26"),
            std::string::npos);

  const auto received = printer.received();
  // Register, at least one query and unregister; the accesses by index below rely on this.
  ASSERT_GE(received.size(), 3u);
  EXPECT_TRUE(isNpaRequest(received.front(), 7, 1)) << "register first";
  EXPECT_EQ(received.front().size(), 26u);
  EXPECT_TRUE(isNpaRequest(received[1], 3));
  EXPECT_EQ(received[1].size(), 24u);
  EXPECT_TRUE(isNpaRequest(received.back(), 7, 0)) << "unregister last";
  // Registration happens once for the whole run, however many queries follow.
  int registers = 0;
  for (const auto& d : received) registers += isNpaRequest(d, 7, 1);
  EXPECT_EQ(registers, 1);
}

TEST(NetworkStatus, ReplyOverTwoDatagramsAmongForeignOnes) {
  NpaSimulator printer;
  NpaSimOptions options;
  // Status 0x03 is reported like 0x01, while 0x02 and 0x00 give no line in the next test: the
  // lowest bit decides.
  options.replyDatagrams = npaSplitReply(0x03, {kJam, kToner}, 40, 1000);
  options.foreignReplyFirst = true;
  options.answeredQueries = 1;
  ASSERT_TRUE(startPrinter(printer, options));
  StderrCapture capture;
  StartNpaNetworkThread("127.0.0.1");
  // The joined reply has to give the same ten lines as one that arrives in a single datagram.
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 10));
  StopNpaNetworkThread();
  EXPECT_EQ(warningLines(capture.text()).size(), 10u);
}

// The alerts are the same ones that are reported under an error status, so it is the status, or
// the cut after 60 bytes, that keeps them silent.
TEST(NetworkStatus, RepliesWithoutErrorGiveNoLine) {
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"warning", npaAlertReply(0x02, {kJam, kToner})},
      {"other", npaAlertReply(0x00, {kJam})},
      {"malformed", npaAlertReply(0x01, {kJam}).substr(0, 60)},
  };
  for (const auto& c : cases) {
    // Each case has its own printer and capture, so neither queries nor lines carry over to the
    // next.
    NpaSimulator printer;
    NpaSimOptions options;
    options.replyDatagrams = {c.reply};
    options.answeredQueries = 1;
    ASSERT_TRUE(startPrinter(printer, options)) << c.what;
    StderrCapture capture;
    StartNpaNetworkThread("127.0.0.1");
    // The second query comes only after the first reply has been handled.
    EXPECT_TRUE(printer.waitFor([&] { return printer.queries() >= 2; }, 15s)) << c.what;
    StopNpaNetworkThread();
    EXPECT_EQ(warningLines(capture.text()).size(), 0u) << c.what;
  }
}

TEST(NetworkStatus, ErrorAlertWithoutDetailIsLeftOut) {
  NpaSimulator printer;
  NpaSimOptions options;
  // The first alert has no detail text. It is skipped without ending the list, so only the toner
  // alert remains, five times.
  options.replyDatagrams = {npaAlertReply(0x01, {{1, {}, "No detail", ""}, kToner})};
  options.answeredQueries = 1;
  ASSERT_TRUE(startPrinter(printer, options));
  StderrCapture capture;
  StartNpaNetworkThread("127.0.0.1");
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 5));
  // By the second query the first reply has been handled, so a line for the skipped alert would
  // already be in the capture.
  EXPECT_TRUE(printer.waitFor([&] { return printer.queries() >= 2; }, 15s));
  StopNpaNetworkThread();
  const auto lines = warningLines(capture.text());
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_EQ(line, "WARNING: Replace the black toner");
}

TEST(NetworkStatus, PrinterThatDoesNotAnswer) {
  {
    NpaSimulator printer;
    NpaSimOptions options;
    options.silent = true;
    ASSERT_TRUE(startPrinter(printer, options));
    const std::string kNoReply = noReplyLine(printer.port());
    StderrCapture capture;
    StartNpaNetworkThread("127.0.0.1");
    EXPECT_TRUE(printer.waitFor([&] { return printer.queries() >= 1; }, 10s));
    EXPECT_TRUE(capture.waitForCount(kNoReply, 1));
    // The thread goes on asking after the first query went unanswered, yet the message may appear
    // only once, which the count below checks.
    EXPECT_TRUE(printer.waitFor([&] { return printer.queries() >= 2; }, 15s));
    StopNpaNetworkThread();
    EXPECT_EQ(warningLines(capture.text()).size(), 0u);
    EXPECT_EQ(StderrCapture::occurrences(capture.text(), kNoReply), 1u) << capture.text();
  }
  {
    // Nobody on the port at all.
    const uint16_t port = unusedUdpPort();
    ASSERT_NE(port, 0);
    useNpaTestPort(port);
    StderrCapture capture;
    StartNpaNetworkThread("127.0.0.1");
    // A UDP send does not need a listener, so registering is still logged; only the missing reply
    // shows that nobody is there.
    EXPECT_TRUE(capture.waitForCount("Sent register command", 1));
    EXPECT_TRUE(capture.waitForCount(noReplyLine(port), 1));
    StopNpaNetworkThread();
  }
}

TEST(NetworkStatus, AddressesThatGiveNoConnection) {
  for (const char* address : {"1.2.3.4", "", "127.0.0.x", "300.1.1.1"}) {
    StderrCapture capture;
    StartNpaNetworkThread(address);
    // Gives the thread time to send something before it is stopped; without the pause the check
    // could pass too early.
    std::this_thread::sleep_for(50ms);
    StopNpaNetworkThread();
    EXPECT_EQ(capture.text().find("Sent register"), std::string::npos) << address;
  }
  // For a null address the test asks only that start and stop both return.
  StartNpaNetworkThread(nullptr);
  StopNpaNetworkThread();
}

TEST(NetworkStatus, AddressWithPortAfterIt) {
  NpaSimulator printer;
  NpaSimOptions options;
  options.replyDatagrams = {npaAlertReply(0x01, {kJam})};
  options.answeredQueries = 1;
  ASSERT_TRUE(startPrinter(printer, options));
  StderrCapture capture;
  // The 631 is not used for the queries: they still go to the port that startPrinter has set.
  StartNpaNetworkThread("127.0.0.1:631");
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 5));
  StopNpaNetworkThread();
}

TEST(NetworkStatus, HostNameIsLookedUpInItsOwnThread) {
  NpaSimulator printer;
  NpaSimOptions options;
  options.replyDatagrams = {npaAlertReply(0x01, {kJam})};
  options.answeredQueries = 1;
  ASSERT_TRUE(startPrinter(printer, options));
  StderrCapture capture;
  StartNpaNetworkThread("localhost:631");
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 5));
  StopNpaNetworkThread();
  // The message names the host without its port, together with the address the lookup gave.
  EXPECT_NE(capture.text().find("DEBUG: Printer alerts: asking localhost at 127.0.0.1"),
            std::string::npos)
      << capture.text();
}

TEST(NetworkStatus, ConnectionHelpers) {
  // Starts at a value that is not -1, to show that a failed call overwrites the handle.
  int handle = 7;
  EXPECT_EQ(InitializeNpaNetworkConnection("not an address", &handle), -1);
  EXPECT_EQ(handle, -1);
  ASSERT_EQ(InitializeNpaNetworkConnection("127.0.0.1", &handle), 0);
  EXPECT_GE(handle, 0);
  const uint8_t byte = 1;
  EXPECT_EQ(SendNpaNetworkCommand(handle, nullptr, 4), -1);
  EXPECT_EQ(SendNpaNetworkCommand(handle, &byte, 0), -1);
  // A buffer of 539 bytes is refused as too small, whatever the connection holds.
  uint8_t small[539];
  EXPECT_EQ(ReadNpaNetworkResponse(handle, small, sizeof(small)), -1);
  EXPECT_EQ(ReadNpaNetworkResponse(handle, nullptr, 1024), -1);
  CloseNpaNetworkConnection(&handle);
  EXPECT_EQ(handle, -1);
  // The handle is already -1 here; closing again has to be accepted.
  CloseNpaNetworkConnection(&handle);
}

TEST(UsbStatus, ErrorReplyGivesOneLineForTheFirstAlert) {
  BackChannel channel;
  StderrCapture capture;
  // Started only once the pipe is on descriptor 3, since that is where the reader looks.
  StartUsbReadThread();
  channel.write(npaAlertReply(0x01, {kJam, kToner}));
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 1));
  EXPECT_TRUE(channel.waitUntilDrained());
  StopUsbReadThread();
  const std::string text = capture.text();
  // Unlike the network thread, the USB reader reports the first alert alone, and once instead of
  // five times.
  EXPECT_EQ(warningLines(text), std::vector<std::string>{"WARNING: Paper jam in tray 2"});
  EXPECT_NE(text.find("\nInside GetExtAlerts in hdc\n\nWARNING: Paper jam in tray 2\n"),
            std::string::npos);
}

TEST(UsbStatus, ReplyReassembledOverTwoReads) {
  const auto packets = npaSplitReply(0x01, {kJam, kToner}, 30, 1000);
  ASSERT_EQ(packets.size(), 2u);
  BackChannel channel;
  StderrCapture capture;
  StartUsbReadThread();
  channel.write(packets[0]);
  // The first part must be gone before the second is written, or one read could return both and
  // nothing would need joining.
  ASSERT_TRUE(channel.waitUntilDrained());
  channel.write(packets[1]);
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 1));
  StopUsbReadThread();
  EXPECT_EQ(warningLines(capture.text()), std::vector<std::string>{"WARNING: Paper jam in tray 2"});
}

TEST(UsbStatus, RepliesThatGiveNoLine) {
  // In the second case a usable toner alert follows the one without detail. It gives no line
  // either, because the reader looks no further than the first alert.
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"warning", npaAlertReply(0x02, {kJam})},
      {"error without detail", npaAlertReply(0x01, {{1, {}, "x", ""}, kToner})},
      {"cut short", npaAlertReply(0x01, {kJam}).substr(0, 50)},
      {"not a reply", std::string(64, '\xA5')},
  };
  for (const auto& c : cases) {
    BackChannel channel;
    StderrCapture capture;
    StartUsbReadThread();
    channel.write(c.reply);
    EXPECT_TRUE(channel.waitUntilDrained()) << c.what;
    // The reader handles what it read before it looks at its run flag again.
    StopUsbReadThread();
    EXPECT_EQ(warningLines(capture.text()).size(), 0u) << c.what;
  }
}

// The printer's texts become the queue's and the job's state messages: control characters are
// removed and bytes that are not UTF-8 replaced, as in the job's PJL values.
TEST(UsbStatus, PrinterTextsAreCleanedBeforeTheyReachTheSpooler) {
  BackChannel channel;
  StderrCapture capture;
  StartUsbReadThread();
  // The newline, the carriage return and 0x7F are dropped. 0xE4 before "r" and the 0xC3 at the end
  // are incomplete sequences and become "?", while the pair 0xC3 0xA9 is valid and stays.
  channel.write(npaAlertReply(
      0x01, {{1, {"Jam\nPPD: *Evil: True\r\x7F in B\xE4r \xC3\xA9tage \xC3"}, "", ""}}));
  EXPECT_TRUE(capture.waitForCount("WARNING: ", 1));
  StopUsbReadThread();
  // A newline that got through would let the printer's text begin a line of its own.
  EXPECT_EQ(capture.text().find("\nPPD:"), std::string::npos);
  EXPECT_EQ(warningLines(capture.text()),
            std::vector<std::string>{"WARNING: JamPPD: *Evil: True in B?r \xC3\xA9tage ?"});
}

// The threads of this process, by id.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  // Linux keeps one directory here for each thread, named by its id.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// True while thread `id` of this process is in a sleep call.
bool isSleeping(const std::string& id) {
  std::ifstream call("/proc/self/task/" + id + "/syscall");
  long number = -1;
  // For a thread that is running, the file holds a word instead of a number. The read then fails
  // and leaves a value that matches neither sleep call.
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// A back channel whose write end is closed answers every look at once, with nothing: the reader
// reports nothing, pauses between its looks instead of spinning on the channel or waiting in the
// library's read, and stops when asked.
TEST(UsbStatus, ClosedBackChannel) {
  BackChannel channel;
  channel.closeWriteEnd();
  StderrCapture capture;
  // Taken before the start, so the one id that is new afterwards is the reader's.
  const std::set<std::string> before = threadIds();
  StartUsbReadThread();
  std::string reader;
  for (const std::string& id : threadIds())
    if (!before.count(id)) reader = id;
  ASSERT_FALSE(reader.empty());
  const auto waitFor = [](const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return ready();
  };
  EXPECT_TRUE(waitFor([&] { return isSleeping(reader); })) << "the reader never pauses";
  // Stopping runs in a thread of its own so that the wait for it can have a limit.
  std::future<void> stopped = std::async(std::launch::async, StopUsbReadThread);
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "the reader does not stop";
  // The capture has to be completely empty, without even a DEBUG line.
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
