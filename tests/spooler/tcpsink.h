// SPDX-License-Identifier: Apache-2.0
// A network printer's data port for tests: a TCP listener on a loopback address (127.0.0.1 unless
// told otherwise) at a free port that takes connections one after another and keeps everything
// each of them sends until it closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class TcpSink {
 public:
  TcpSink() = default;
  ~TcpSink() { stop(); }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  // Binds `address` (dotted, on the loopback network) at `port` (0: a port the system picks)
  // and starts accepting; false when that fails.
  bool start(const char* address = "127.0.0.1", int port = 0);
  // Stops accepting and closes the listener; the streams stay readable.
  void stop();
  int port() const { return port_; }

  // Polls until `count` connections have been read to their end, or `timeout` passes.
  bool waitForStreams(size_t count, std::chrono::seconds timeout) const;
  // The streams of the connections read to their end, in order (read after waitForStreams).
  std::vector<std::string> streams() const;

  // A printer that stops taking data: once a connection has sent `bytes`, the sink reads no
  // further until released, so that the sender waits as on a busy printer.
  void holdAfter(size_t bytes) { holdAfter_.store(bytes, std::memory_order_release); }
  void release() { holdAfter_.store(SIZE_MAX, std::memory_order_release); }
  // True once the sink holds a connection that has sent the bytes it was told to hold after.
  bool holding() const { return holding_.load(std::memory_order_acquire); }

 private:
  void serve();

  static constexpr int kMaxStreams = 32;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string streams_[kMaxStreams];
  std::atomic<int> complete_{0};
  std::atomic<size_t> holdAfter_{SIZE_MAX};
  std::atomic<bool> holding_{false};
};
