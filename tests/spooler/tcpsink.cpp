// SPDX-License-Identifier: Apache-2.0
#include "tests/spooler/tcpsink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Waits up to 100 ms for `fd` to be readable, so the serving thread notices a stop soon.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // A hang-up or socket error also makes poll return above zero, so the caller goes on to read and
  // finds the end.
  return poll(&entry, 1, 100) > 0;
}

}  // namespace

bool TcpSink::start(const char* dotted, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, dotted, &address.sin_addr) != 1) return false;
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return false;
  socklen_t length = sizeof address;
  // With port 0 the system picks the port at bind; getsockname then writes it back into `address`,
  // where port_ is taken from.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// Joins before closing, so serve() never polls a closed descriptor. A repeated call, such as the
// destructor's, finds nothing left to do.
void TcpSink::stop() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void TcpSink::serve() {
  while (!stopping_.load(std::memory_order_acquire) &&
         complete_.load(std::memory_order_acquire) < kMaxStreams) {
    if (!readable(listener_)) continue;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    // complete_ doubles as the index of the stream being filled; the loop condition keeps it below
    // kMaxStreams.
    std::string& stream = streams_[complete_.load(std::memory_order_acquire)];
    char chunk[65536];
    bool ended = false;
    while (!ended && !stopping_.load(std::memory_order_acquire)) {
      // Checked before each read, not within it, so a stream can pass the limit by part of a
      // chunk: with 100000, a stream at 65536 bytes may still grow to 131072 before it holds.
      const bool hold = stream.size() >= holdAfter_.load(std::memory_order_acquire);
      holding_.store(hold, std::memory_order_release);
      if (hold) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!readable(connection)) continue;
      const ssize_t got = read(connection, chunk, sizeof chunk);
      if (got > 0) {
        stream.append(chunk, static_cast<size_t>(got));
      } else {
        ended = true;
      }
    }
    close(connection);
    // Counting the stream only now publishes its finished text to streams(), which copies just the
    // slots below complete_. A connection cut off by stop() isn't counted.
    if (ended) complete_.fetch_add(1, std::memory_order_acq_rel);
  }
}

bool TcpSink::waitForStreams(size_t count, std::chrono::seconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (static_cast<size_t>(complete_.load(std::memory_order_acquire)) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> TcpSink::streams() const {
  const int complete = complete_.load(std::memory_order_acquire);
  return std::vector<std::string>(streams_, streams_ + complete);
}
