// SPDX-License-Identifier: Apache-2.0
#include "hdc/wait.h"

#include <algorithm>
#include <thread>

void qpSleep(std::chrono::microseconds duration) {
  std::this_thread::sleep_for(duration);
}

// The first pause of a wait; each further pause doubles, up to the caller's interval. Most waits
// of the pipeline end within a fraction of a millisecond, and a full interval each time would
// hold a whole band up.
constexpr std::chrono::microseconds kFirstPause{50};

bool waitUntil(const std::function<bool()>& ready, const std::function<bool()>& keepGoing,
               std::chrono::microseconds interval) {
  std::chrono::microseconds pause = std::min(kFirstPause, interval);
  while (!ready()) {
    if (keepGoing && !keepGoing()) return false;
    qpSleep(pause);
    pause = std::min(pause * 2, interval);
  }
  return true;
}

bool pauseWhile(std::chrono::microseconds duration, const std::function<bool()>& keepGoing,
                std::chrono::microseconds interval) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (!keepGoing()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    qpSleep(std::min(interval, std::max(left, std::chrono::microseconds{0})));
  }
  return keepGoing();
}
