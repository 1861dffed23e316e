// SPDX-License-Identifier: Apache-2.0
// The NPA status port of the tests' own build of the filter and of the test programs that run the
// status thread themselves: a test's responder port in place of the printers' UDP port 9300.
#pragma once

#include <cstdint>

// The environment variable that gives the tests' build of the filter its port.
inline constexpr const char* kNpaTestPortVariable = "QUILLPRESS_TEST_NPA_PORT";

// Makes this process's status thread ask `port` (0: the port of the environment variable, or
// 9300 without it) from its next connection on.
void useNpaTestPort(uint16_t port);
