// SPDX-License-Identifier: Apache-2.0
// A measurement, not a test: how far the progress a spooler's clients see runs ahead of a slow
// printer, and how much still reaches the printer after a cancel. A private cupsd prints a
// 5-page colour job through its socket backend to a printer of this program that reads
// 200 kB/s; the page messages and job-media-progress come from the spooler's log (to the
// second), the bytes the printer has read from the printer's side, and the pages' ends from
// the inspector. A second job is cancelled once the printer has read its first page.
//   slowprinter-measure WORKDIR
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/spooler/privatespooler.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr size_t kBytesPerSecond = 200 * 1000;
constexpr size_t kChunk = 4000;  // read every 20 ms

// The printer: takes one connection after another and reads each at kBytesPerSecond, noting
// when every chunk arrived.
class SlowPrinter {
 public:
  bool start() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    // Out of the way of the low descriptors the harness's children come and go on.
    const int high = fcntl(listener_, F_DUPFD_CLOEXEC, 512);
    close(listener_);
    listener_ = high;
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
    return true;
  }
  int port() const { return port_; }
  size_t bytes() const { return bytes_.load(std::memory_order_acquire); }
  int closed() const { return closed_.load(std::memory_order_acquire); }
  // When the connection had read `offset` bytes of its stream.
  double timeAt(size_t offset) const {
    std::lock_guard lock(mutex_);
    for (const auto& [bytes, when] : timeline_)
      if (bytes >= offset) return when;
    return -1;
  }
  std::string stream() const {
    std::lock_guard lock(mutex_);
    return stream_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    stream_.clear();
    timeline_.clear();
    bytes_.store(0, std::memory_order_release);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0 && errno == EINTR) continue;  // a child of the spooler harness ended
      if (fd < 0) {
        perror("slow printer: accept");
        return;
      }
      char buffer[kChunk];
      auto next = std::chrono::steady_clock::now();
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        {
          std::lock_guard lock(mutex_);
          stream_.append(buffer, got);
          timeline_.emplace_back(stream_.size(), now());
          bytes_.store(stream_.size(), std::memory_order_release);
        }
        next += std::chrono::microseconds(1000000 * got / kBytesPerSecond);
        std::this_thread::sleep_until(next);
      }
      close(fd);
      closed_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  static double now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string stream_;
  std::vector<std::pair<size_t, double>> timeline_;
  std::atomic<size_t> bytes_{0};
  std::atomic<int> closed_{0};
};

// The time of a log line "X [19/Dec/2026:10:51:02 +0000] ...", in seconds since the epoch.
double logTime(const std::string& line) {
  const size_t at = line.find('[');
  tm t{};
  if (at == std::string::npos || !strptime(line.c_str() + at + 1, "%d/%b/%Y:%H:%M:%S", &t))
    return -1;
  return static_cast<double>(timegm(&t));
}

// The end offsets of the stream's pages, from the inspector's "Page N at byte X, Y bytes".
std::vector<size_t> pageEnds(const std::string& stream) {
  FilterCall call;
  call.program = QP_INSPECT_PATH;
  call.args = {"-"};
  call.input = stream;
  const FilterRun run = runFilter(call);
  std::vector<size_t> ends;
  for (size_t at = run.out.find("\nPage "); at != std::string::npos;
       at = run.out.find("\nPage ", at + 1)) {
    int page = 0;
    size_t start = 0, size = 0;
    if (sscanf(run.out.c_str() + at + 1, "Page %d at byte %zu, %zu bytes", &page, &start, &size) ==
        3)
      ends.push_back(start + size);
  }
  return ends;
}

template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return ready();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: slowprinter-measure WORKDIR\n");
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SlowPrinter printer;
  PrivateSpooler spooler(std::string(argv[1]) + "/cupsd");
  if (!printer.start() || !spooler.start()) {
    fprintf(stderr, "cannot start: %s\n", spooler.error().c_str());
    return 1;
  }
  const std::string uri = "socket://127.0.0.2:" + std::to_string(printer.port());
  if (!spooler.addQueue("slow", uri, "quillpress/kavro-contone-color.ppd")) {
    fprintf(stderr, "%s\n", spooler.error().c_str());
    return 1;
  }
  const std::string document = kFixtures + "letter-5pages.pdf";

  // A whole job: when each page message and progress value came, and when the printer had
  // read each page.
  const int job = spooler.submit("slow", document, {"-o", "Resolution=600dpi"});
  if (job <= 0 || spooler.waitForJob(job, 600s) != JobState::Completed ||
      !waitFor([&] { return printer.closed() == 1; }, 60s)) {
    fprintf(stderr, "the job did not complete\n%s", spooler.errorLog().c_str());
    return 1;
  }
  const std::vector<size_t> ends = pageEnds(printer.stream());
  const double start = printer.timeAt(1);
  printf("Job of %zu bytes, %zu pages, read at %zu B/s from %.0f\n", printer.stream().size(),
         ends.size(), kBytesPerSecond, start);
  for (size_t page = 0; page < ends.size(); ++page)
    printf("  the printer had page %zu at %+.1f s\n", page + 1, printer.timeAt(ends[page]) - start);
  for (const std::string& line : spooler.jobLogLines(job)) {
    const std::string message = "Set job-printer-state-message to \"Printing page ";
    if (const size_t at = line.find(message); at != std::string::npos)
      printf("  \"Printing page %s at %+.0f s\n",
             line.substr(at + message.size(),
                         line.find('"', at + message.size()) - at - message.size())
                 .c_str(),
             logTime(line) - start);
    if (const size_t at = line.find("job-media-progress="); at != std::string::npos)
      printf("  job-media-progress=%d at %+.0f s\n", atoi(line.c_str() + at + 19),
             logTime(line) - start);
  }

  // A cancel once the printer has read the first page.
  printer.reset();
  const int cancelled = spooler.submit("slow", document, {"-o", "Resolution=600dpi"});
  if (cancelled <= 0 || !waitFor([&] { return printer.bytes() >= ends[0]; }, 600s)) {
    fprintf(stderr, "the second job did not reach its second page\n");
    return 1;
  }
  const size_t atCancel = printer.bytes();
  const auto cancelTime = std::chrono::steady_clock::now();
  spooler.client("cancel", {std::to_string(cancelled)});
  if (!waitFor([&] { return printer.closed() == 2; }, 600s)) {
    fprintf(stderr, "the cancelled job's connection did not end\n");
    return 1;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelTime).count();
  const std::string stream = printer.stream();
  size_t pagesBefore = 0, pagesAfter = 0;
  for (size_t end : pageEnds(stream)) (end <= atCancel ? pagesBefore : pagesAfter)++;
  printf(
      "Cancel at byte %zu (%zu pages read): %zu bytes and %zu more whole pages reached the "
      "printer in the %.1f s after it\n",
      atCancel, pagesBefore, stream.size() - atCancel, pagesAfter, took);
  spooler.stop();
  return 0;
}
