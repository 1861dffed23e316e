// SPDX-License-Identifier: Apache-2.0
// Printer alerts reported by a printing job: over the USB back channel and over NPA datagrams to a
// network printer, with a simulated printer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/npareply.h"
#include "tests/support/npasim.h"
#include "tests/support/streambytes.h"

namespace {

using namespace std::chrono_literals;

const NpaAlert kJam{1, {"Paper jam in tray 2", "Open cover B"}, "Jam", "Tray 2"};
const NpaAlert kToner{2, {"Replace the black toner"}, "Toner", ""};

std::vector<std::string> warningLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = text.find("WARNING: "); at != std::string::npos;
       at = text.find("WARNING: ", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  return lines;
}

std::vector<std::string> stateLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = text.find("STATE: "); at != std::string::npos; at = text.find("STATE: ", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  return lines;
}

// A job of `pages` slow pages from the test converter, so that the status thread has time to talk.
// With a `statusPort` the tests' build of the filter asks the printer on it.
FilterCall slowJob(const TempDir& dir, const std::string& uri, int pages, int delayMs,
                   uint16_t statusPort = 0) {
  FilterCall call;
  call.args = jobArgs();
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)},
              {"DEVICE_URI", uri},
              {"FAKE_PAGES", std::to_string(pages)},
              {"FAKE_PAGE_DELAY_MS", std::to_string(delayMs)}};
  call.input = "%PDF-1.4\n";
  if (statusPort != 0) askStatusAt(call, statusPort);
  return call;
}

TEST(NetworkAlerts, ErrorReplyIsReportedAndThePrinterRegisteredAndReleased) {
  NpaSimulator printer;
  NpaSimOptions options;
  options.replyDatagrams = {npaAlertReply(0x01, {kJam, kToner})};
  options.port = kOwnNpaPort;
  ASSERT_TRUE(printer.start(options));
  TempDir dir;
  const FilterRun run = runFilter(slowJob(dir, "socket://127.0.0.1:9100", 3, 1500, printer.port()));
  printer.stop();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(endsWithJobTrailer(run.out));

  // Each reply gives the list five times; a slow machine may fit more than one pass in the job.
  const auto lines = warningLines(run.err);
  ASSERT_GE(lines.size(), 10u) << run.err;
  EXPECT_EQ(lines.size() % 10, 0u) << run.err;
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(lines[i],
              i % 2 == 0 ? "WARNING: Paper jam in tray 2" : "WARNING: Replace the black toner");
  // The conditions start once and end with the job, whatever number of replies came.
  EXPECT_EQ(stateLines(run.err),
            (std::vector<std::string>{"STATE: +media-jam", "STATE: +toner-empty",
                                      "STATE: -media-jam", "STATE: -toner-empty"}))
      << run.err;

  const auto received = printer.received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_TRUE(isNpaRequest(received.front(), 7, 1)) << "first datagram: register";
  EXPECT_TRUE(isNpaRequest(received[1], 3)) << "then the alert query";
  EXPECT_TRUE(isNpaRequest(received.back(), 7, 0)) << "last datagram: unregister";
  EXPECT_NE(run.err.find("Sent register command with return status 26"), std::string::npos);
  EXPECT_NE(run.err.find("Sent unregister command with return status 26"), std::string::npos);
}

TEST(NetworkAlerts, WarningReplyGivesNoLine) {
  NpaSimulator printer;
  ASSERT_TRUE(printer.start(npaAlertReply(0x02, {kJam}), kOwnNpaPort));
  TempDir dir;
  const FilterRun run = runFilter(slowJob(dir, "socket://127.0.0.1:9100", 2, 1500, printer.port()));
  ASSERT_GE(printer.repliesSent(), 1);
  printer.stop();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(warningLines(run.err).empty()) << run.err;
  EXPECT_TRUE(stateLines(run.err).empty()) << run.err;
}

// Without anybody on the status port the job prints as usual; the status thread's receive
// time-outs and pauses end with the job instead of holding it up.
TEST(NetworkAlerts, SilentPrinterDoesNotHoldUpTheJob) {
  const uint16_t nobodyListens = unusedUdpPort();
  ASSERT_NE(nobodyListens, 0);
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const FilterRun run = runFilter(slowJob(dir, "socket://127.0.0.1:9100", 2, 300, nobodyListens));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(endsWithJobTrailer(run.out));
  EXPECT_NE(run.err.find("PAGE: 2 1"), std::string::npos);
  EXPECT_LT(elapsed, 20s) << "the job hung on its status thread";
}

// The usual queue names its printer by host name: the status thread asks at its address.
TEST(NetworkAlerts, PrinterNamedByHostNameIsAskedAtItsAddress) {
  NpaSimulator printer;
  ASSERT_TRUE(printer.start(npaAlertReply(0x01, {kJam}), kOwnNpaPort));
  TempDir dir;
  const FilterRun run = runFilter(slowJob(dir, "socket://localhost:9100", 3, 1000, printer.port()));
  printer.stop();
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = warningLines(run.err);
  ASSERT_GE(lines.size(), 5u) << run.err;
  EXPECT_EQ(lines.front(), "WARNING: Paper jam in tray 2");
  EXPECT_NE(run.err.find("DEBUG: Printer alerts: asking localhost at 127.0.0.1 on UDP port " +
                         std::to_string(printer.port()) + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Printer alerts are off"), std::string::npos) << run.err;
}

// Where no address can be had the job prints on time and says once why there are no alerts.
TEST(NetworkAlerts, WithoutAnAddressTheJobSaysOnceWhyAlertsAreOff) {
  const struct {
    const char* uri;
    const char* why;
  } cases[] = {
      {"socket://printer.invalid:9100",
       "DEBUG: Printer alerts are off: printer.invalid has no IPv4 address ("},
      {"dnssd://KAVRO%20Contone._pdl-datastream._tcp.local/",
       "DEBUG: Printer alerts are off: dnssd:// names no printer address to ask on UDP port "
       "9300\n"},
      {"ipp://10.0.0:631/ipp/print",
       "\nDEBUG: Printer alerts are off: 10.0.0 is not an IPv4 address\n"},
      {"socket://[::1]:9100",
       "DEBUG: Printer alerts are off: ::1 is an IPv6 address; alerts need IPv4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const FilterRun run = runFilter(slowJob(dir, c.uri, 2, 300));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(endsWithJobTrailer(run.out));
    EXPECT_LT(elapsed, 20s);
    const size_t at = run.err.find(c.why);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Printer alerts are off", at + std::strlen(c.why)), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Sent register command"), std::string::npos) << run.err;
  }
}

// A USB back channel on descriptor 3 as the spooler provides it, fed by a writer thread.
class BackChannelFeed {
 public:
  BackChannelFeed() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~BackChannelFeed() {
    if (writer_.joinable()) writer_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int readEnd() const { return fds_[0]; }
  // Writes the pieces one after another, `pause` apart, starting after `delay`.
  void feed(std::vector<std::string> pieces, std::chrono::milliseconds delay,
            std::chrono::milliseconds pause) {
    writer_ = std::thread([this, pieces, delay, pause] {
      std::this_thread::sleep_for(delay);
      for (const auto& p : pieces) {
        if (write(fds_[1], p.data(), p.size()) != static_cast<ssize_t>(p.size())) return;
        std::this_thread::sleep_for(pause);
      }
    });
  }

 private:
  int fds_[2];
  std::thread writer_;
};

TEST(UsbAlerts, ErrorReplyGivesOneLineForTheFirstAlert) {
  BackChannelFeed channel;
  channel.feed({npaAlertReply(0x03, {kJam, kToner})}, 0ms, 0ms);
  TempDir dir;
  FilterCall call = slowJob(dir, "usb://Kavro/Contone?serial=1", 2, 1000);
  call.backChannelFd = channel.readEnd();
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(warningLines(run.err), std::vector<std::string>{"WARNING: Paper jam in tray 2"});
  EXPECT_EQ(stateLines(run.err),
            (std::vector<std::string>{"STATE: +media-jam", "STATE: +toner-empty",
                                      "STATE: -media-jam", "STATE: -toner-empty"}));
  EXPECT_TRUE(endsWithJobTrailer(run.out));
}

TEST(UsbAlerts, ReplySplitOverTwoReadsIsReassembled) {
  const auto packets = npaSplitReply(0x01, {kJam, kToner}, 30, 1000);
  ASSERT_EQ(packets.size(), 2u);
  BackChannelFeed channel;
  channel.feed(packets, 1200ms, 1500ms);
  TempDir dir;
  FilterCall call = slowJob(dir, "usb://Kavro/Contone?serial=1", 3, 1500);
  call.backChannelFd = channel.readEnd();
  const FilterRun run = runFilter(call);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(warningLines(run.err), std::vector<std::string>{"WARNING: Paper jam in tray 2"});
}

}  // namespace
