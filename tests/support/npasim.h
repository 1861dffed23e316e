// SPDX-License-Identifier: Apache-2.0
// A printer's NPA status port for tests: a UDP responder on 127.0.0.1 port 9300, in a thread of
// the test process. It acknowledges every request datagram, answers alert queries with the
// reply datagrams it was given (request identifier echoed at bytes 8 to 11, NPA packets from
// byte 12) and records every datagram it receives.
//
// Only one process at a time can own the port, so the simulator (and NpaPortLock) first takes
// an exclusive lock file; tests in parallel processes then take turns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Holds the right to use UDP port 9300 on 127.0.0.1 among the tests of this machine.
class NpaPortLock {
 public:
  // Waits up to `timeout` for the lock; locked() tells whether it was obtained.
  explicit NpaPortLock(std::chrono::seconds timeout = std::chrono::seconds(120));
  ~NpaPortLock();
  NpaPortLock(const NpaPortLock&) = delete;
  NpaPortLock& operator=(const NpaPortLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct NpaSimOptions {
  // NPA bytes of each reply datagram sent after the acknowledgement of a query.
  std::vector<std::string> replyDatagrams;
  // Queries answered with the reply; later ones get no answer at all. -1: every query.
  int answeredQueries = -1;
  // Sends each reply once more first with another request identifier (to be ignored).
  bool foreignReplyFirst = false;
  // Never answers anything (a printer that does not talk NPA).
  bool silent = false;
};

class NpaSimulator {
 public:
  NpaSimulator() = default;
  ~NpaSimulator() { stop(); }
  NpaSimulator(const NpaSimulator&) = delete;
  NpaSimulator& operator=(const NpaSimulator&) = delete;

  // Takes the port lock, binds 127.0.0.1:9300 and starts answering; false when that fails.
  bool start(const NpaSimOptions& options);
  // Shorthand: answer every query with one datagram holding `reply`.
  bool start(const std::string& reply);
  // Stops answering and frees the port; the records stay readable.
  void stop();

  // Datagrams received so far (at most kMaxRecords are kept), in arrival order.
  std::vector<std::string> received() const;
  int receivedCount() const { return receivedCount_.load(std::memory_order_acquire); }
  // Queries received and queries answered with the reply so far.
  int queries() const { return queries_.load(std::memory_order_acquire); }
  int repliesSent() const { return repliesSent_.load(std::memory_order_acquire); }
  // Polls until `ready` holds or `timeout` passes; returns `ready()`.
  template <typename Ready>
  bool waitFor(Ready ready, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
  }

  static constexpr int kMaxRecords = 256;

 private:
  void serve();

  NpaSimOptions options_;
  std::unique_ptr<NpaPortLock> lock_;
  int socket_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string records_[kMaxRecords];
  std::atomic<int> receivedCount_{0};
  std::atomic<int> queries_{0};
  std::atomic<int> repliesSent_{0};
};

// True when the datagram is an NPA request of the given kind (7 register/unregister, 3 query)
// and, for kind 7, the given selector (1 register, 0 unregister).
bool isNpaRequest(const std::string& datagram, int kind, int selector = -1);
