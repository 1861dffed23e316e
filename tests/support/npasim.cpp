// SPDX-License-Identifier: Apache-2.0
#include "tests/support/npasim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/tools/npatestport.h"

// Holds the right to use the printers' status port on 127.0.0.1 among the tests of this machine.
class NpaPortLock {
 public:
  // Waits up to `timeout` for the lock; locked() tells whether it was obtained.
  explicit NpaPortLock(std::chrono::seconds timeout = std::chrono::seconds(120));
  ~NpaPortLock();
  NpaPortLock(const NpaPortLock&) = delete;
  NpaPortLock& operator=(const NpaPortLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  // Stays -1 until flock has succeeded, so an open lock file alone does not count as locked.
  int fd_ = -1;
};

namespace {

constexpr const char* kLockPath = "/tmp/quillpress-npa-udp-9300.lock";
constexpr size_t kNpatHeader = 8;

// A UDP socket bound to 127.0.0.1:`port` (0: a port the system picks), or -1.
int boundLoopbackSocket(uint16_t port) {
  // Close-on-exec keeps a program started by the test from inheriting the socket and holding the
  // port after stop().
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port a bound socket has; 0 when it cannot be read.
uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The 12-byte reply header: the request's NPAT header with its identifier echoed at 8 to 11.
std::string replyHeader(const std::string& request, bool foreign) {
  // Needs a request of at least 8 bytes, which serve() checks first. The identifier is written
  // twice, at bytes 4 to 7 and 8 to 11.
  std::string id = request.substr(4, 4);
  // XOR with a nonzero value changes the byte whatever it was, so the foreign identifier cannot
  // equal the real one.
  if (foreign) id[3] = static_cast<char>(id[3] ^ 0x5A);
  return request.substr(0, 4) + id + id;
}

}  // namespace

NpaPortLock::NpaPortLock(std::chrono::seconds timeout) {
  const int fd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // flock has no timeout of its own, so the lock is tried every 20 ms. The first try comes before
  // the time check, so a timeout of 0 still gets one.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= end) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
}

NpaPortLock::~NpaPortLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool isNpaRequest(const std::string& datagram, int kind, int selector) {
  // Byte 10 of the packet is the last one read below, so the datagram needs 8 + 11 = 19 bytes.
  if (datagram.size() < kNpatHeader + 11) return false;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(datagram[kNpatHeader + at]); };
  if (byte(0) != 0xA5 || byte(5) != 0x73 || byte(6) != kind) return false;
  return selector < 0 || byte(10) == selector;
}

uint16_t unusedUdpPort() {
  const int fd = boundLoopbackSocket(0);
  if (fd < 0) return 0;
  const uint16_t port = boundPort(fd);
  // The port is free again from here on, so another process may still take it before the caller
  // uses it.
  close(fd);
  return port;
}

void askStatusAt(FilterCall& call, uint16_t port) {
  // A program already set, such as a wrapper, is kept and gets the port through the environment.
  if (call.program.empty()) call.program = QP_TEST_FILTER_PATH;
  call.env[kNpaTestPortVariable] = std::to_string(port);
}

NpaSimulator::NpaSimulator() = default;

NpaSimulator::~NpaSimulator() {
  stop();
}

bool NpaSimulator::start(const std::string& reply, uint16_t port) {
  NpaSimOptions options;
  options.replyDatagrams = {reply};
  options.port = port;
  return start(options);
}

bool NpaSimulator::start(const NpaSimOptions& options) {
  // Ends an earlier run first: its thread reads options_ and writes the records, which must not
  // happen while they are set up again.
  stop();
  options_ = options;
  if (options.port == NPA_STATUS_PORT) {
    // Taken before binding, so that tests wait for their turn instead of failing on a port in use.
    lock_ = std::make_unique<NpaPortLock>();
    if (!lock_->locked()) {
      stop();
      return false;
    }
  }
  socket_ = boundLoopbackSocket(options.port);
  // 0 stands for both a failed bind and an unreadable port, so one check covers the two.
  port_ = socket_ >= 0 ? boundPort(socket_) : 0;
  if (port_ == 0) {
    stop();
    return false;
  }
  // Reset before the thread starts, so it counts from 0. Old record strings remain, but received()
  // does not return them while the count is 0.
  receivedCount_.store(0, std::memory_order_release);
  queries_.store(0, std::memory_order_release);
  repliesSent_.store(0, std::memory_order_release);
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void NpaSimulator::stop() {
  stopping_.store(true, std::memory_order_release);
  // The thread has to end before the socket it uses is closed, which its 20 ms poll limit keeps
  // short. The lock goes last, so the next holder finds the port free. Calling this again does no
  // harm.
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  lock_.reset();
}

std::vector<std::string> NpaSimulator::received() const {
  // The count runs on past the records kept: after 300 datagrams it is 300, and the first 256 are
  // returned.
  const int count = std::min(receivedCount(), kMaxRecords);
  return std::vector<std::string>(records_, records_ + count);
}

void NpaSimulator::serve() {
  char buffer[2048];
  while (!stopping_.load(std::memory_order_acquire)) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    const ssize_t got = recvfrom(socket_, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (got < 0) continue;
    const std::string request(buffer, static_cast<size_t>(got));
    const int index = receivedCount_.load(std::memory_order_relaxed);
    if (index < kMaxRecords) records_[index] = request;
    // Published after the record is stored; a reader that loads the count with acquire sees the
    // complete strings below it.
    receivedCount_.store(index + 1, std::memory_order_release);
    const bool query = isNpaRequest(request, 3);
    if (query) queries_.fetch_add(1, std::memory_order_acq_rel);
    if (options_.silent || request.size() < kNpatHeader) continue;
    // Answer to the sender's own address and port.
    const auto send = [&](const std::string& datagram) {
      sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             peerLength);
    };
    // queries() already includes this one: with answeredQueries 2, the third query makes it 3 and
    // gets neither acknowledgement nor reply. Other requests are still acknowledged.
    if (query && options_.answeredQueries >= 0 && queries() > options_.answeredQueries) continue;
    send(replyHeader(request, false));
    if (!query) continue;
    for (const auto& reply : options_.replyDatagrams) {
      if (options_.foreignReplyFirst) send(replyHeader(request, true) + reply);
      send(replyHeader(request, false) + reply);
    }
    // Counts once per query, after its last datagram, however many datagrams the reply has.
    repliesSent_.fetch_add(1, std::memory_order_acq_rel);
  }
}
