// SPDX-License-Identifier: Apache-2.0
// The one way the program waits: poll a condition, sleeping between looks.
#pragma once

#include <chrono>
#include <functional>

// The pause between two looks at a buffer or a completion flag.
inline constexpr std::chrono::microseconds kPollInterval{20000};

// Sleeps for `duration`.
void qpSleep(std::chrono::microseconds duration);

// Polls `ready` until it returns true, sleeping between looks: briefly at first, then longer, up
// to `interval`; returns true then. Returns false as soon as `keepGoing` (when given) returns
// false before `ready` does.
bool waitUntil(const std::function<bool()>& ready, const std::function<bool()>& keepGoing = {},
               std::chrono::microseconds interval = kPollInterval);

// Sleeps for `duration` in steps of `interval`, ending early once `keepGoing` returns false.
// Returns false when it ended early.
bool pauseWhile(std::chrono::microseconds duration, const std::function<bool()>& keepGoing,
                std::chrono::microseconds interval = kPollInterval);
