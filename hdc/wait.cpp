#include "hdc/wait.h"

#include <thread>

void qpSleep(std::chrono::microseconds duration) {
  std::this_thread::sleep_for(duration);
}

bool waitUntil(const std::function<bool()>& ready, const std::function<bool()>& keepGoing,
               std::chrono::microseconds interval) {
  while (!ready()) {
    if (keepGoing && !keepGoing()) return false;
    qpSleep(interval);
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
