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

namespace {

constexpr const char* kLockPath = "/tmp/quillpress-npa-udp-9300.lock";
constexpr uint16_t kPort = 9300;
constexpr size_t kNpatHeader = 8;

// The 12-byte reply header: the request's NPAT header with its identifier echoed at 8 to 11.
std::string replyHeader(const std::string& request, bool foreign) {
  std::string id = request.substr(4, 4);
  if (foreign) id[3] = static_cast<char>(id[3] ^ 0x5A);
  return request.substr(0, 4) + id + id;
}

}  // namespace

NpaPortLock::NpaPortLock(std::chrono::seconds timeout) {
  const int fd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const auto end = std::chrono::steady_clock::now() + timeout;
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
  if (datagram.size() < kNpatHeader + 11) return false;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(datagram[kNpatHeader + at]); };
  if (byte(0) != 0xA5 || byte(5) != 0x73 || byte(6) != kind) return false;
  return selector < 0 || byte(10) == selector;
}

bool NpaSimulator::start(const std::string& reply) {
  NpaSimOptions options;
  options.replyDatagrams = {reply};
  return start(options);
}

bool NpaSimulator::start(const NpaSimOptions& options) {
  stop();
  options_ = options;
  lock_ = std::make_unique<NpaPortLock>();
  if (!lock_->locked()) {
    stop();
    return false;
  }
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    stop();
    return false;
  }
  receivedCount_.store(0, std::memory_order_release);
  queries_.store(0, std::memory_order_release);
  repliesSent_.store(0, std::memory_order_release);
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void NpaSimulator::stop() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  lock_.reset();
}

std::vector<std::string> NpaSimulator::received() const {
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
    receivedCount_.store(index + 1, std::memory_order_release);
    const bool query = isNpaRequest(request, 3);
    if (query) queries_.fetch_add(1, std::memory_order_acq_rel);
    if (options_.silent || request.size() < kNpatHeader) continue;
    // Answer to the sender's own address and port.
    const auto send = [&](const std::string& datagram) {
      sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             peerLength);
    };
    if (query && options_.answeredQueries >= 0 && queries() > options_.answeredQueries) continue;
    send(replyHeader(request, false));
    if (!query) continue;
    for (const auto& reply : options_.replyDatagrams) {
      if (options_.foreignReplyFirst) send(replyHeader(request, true) + reply);
      send(replyHeader(request, false) + reply);
    }
    repliesSent_.fetch_add(1, std::memory_order_acq_rel);
  }
}
