// SPDX-License-Identifier: Apache-2.0
// A printer's NPA status port for tests: a UDP responder on 127.0.0.1, in a thread of the test
// process. It acknowledges every request datagram, answers alert queries with the reply
// datagrams it was given (request identifier echoed at bytes 8 to 11, NPA packets from byte 12)
// and records every datagram it receives.
//
// A test's own responder answers on a port the system picks, which the tests' build of the
// filter is pointed at (askStatusAt), so tests in parallel processes each have their own. The
// filter that the spooler or the printer application run asks the printers' port 9300: a
// responder there first takes an exclusive lock file, and such tests of this machine take turns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hdc/hdcstatus.h"
#include "tests/support/filterrun.h"

class NpaPortLock;

// The port of NpaSimOptions for a responder on a port of its own.
inline constexpr uint16_t kOwnNpaPort = 0;

struct NpaSimOptions {
  // NPA bytes of each reply datagram sent after the acknowledgement of a query.
  std::vector<std::string> replyDatagrams;
  // Queries answered with the reply; later ones get no answer at all. -1: every query.
  int answeredQueries = -1;
  // Sends each reply once more first with another request identifier (to be ignored).
  bool foreignReplyFirst = false;
  // Never answers anything (a printer that does not talk NPA).
  bool silent = false;
  // The port to answer on: kOwnNpaPort, or the printers' status port.
  uint16_t port = NPA_STATUS_PORT;
};

class NpaSimulator {
 public:
  NpaSimulator();
  ~NpaSimulator();
  NpaSimulator(const NpaSimulator&) = delete;
  NpaSimulator& operator=(const NpaSimulator&) = delete;

  // Binds 127.0.0.1 on the port of `options` (taking the lock for the printers' port) and starts
  // answering; false when that fails.
  bool start(const NpaSimOptions& options);
  // Shorthand: answer every query with one datagram holding `reply`, on the given port.
  bool start(const std::string& reply, uint16_t port = NPA_STATUS_PORT);
  // The port it answers on, once started.
  uint16_t port() const { return port_; }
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
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string records_[kMaxRecords];
  std::atomic<int> receivedCount_{0};
  std::atomic<int> queries_{0};
  std::atomic<int> repliesSent_{0};
};

// A port of 127.0.0.1 on which nothing receives UDP now (the system picks it).
uint16_t unusedUdpPort();

// Makes `call` run the tests' build of the filter, whose status thread asks `port` of the printer
// in place of 9300 (a call through a wrapper program keeps it; the wrapper is to start
// QP_TEST_FILTER_PATH).
void askStatusAt(FilterCall& call, uint16_t port);

// True when the datagram is an NPA request of the given kind (7 register/unregister, 3 query)
// and, for kind 7, the given selector (1 register, 0 unregister).
bool isNpaRequest(const std::string& datagram, int kind, int selector = -1);
