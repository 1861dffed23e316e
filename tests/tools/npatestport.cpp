// SPDX-License-Identifier: Apache-2.0
// npaStatusPort() for tests, linked in place of hdc/npaport.cpp: the port a test chose, so that
// each test talks to a responder of its own and tests run side by side.
#include "tests/tools/npatestport.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "hdc/hdcstatus.h"

namespace {

std::atomic<uint16_t> chosenPort{0};

// The port the environment names; 0 when it names none.
uint16_t environmentPort() {
  const char* text = std::getenv(kNpaTestPortVariable);
  if (!text) return 0;
  unsigned port = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, port);
  if (error != std::errc() || stop != end || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

void useNpaTestPort(uint16_t port) {
  chosenPort.store(port, std::memory_order_release);
}

uint16_t npaStatusPort() {
  if (const uint16_t port = chosenPort.load(std::memory_order_acquire)) return port;
  if (const uint16_t port = environmentPort()) return port;
  return NPA_STATUS_PORT;
}
