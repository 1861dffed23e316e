// SPDX-License-Identifier: Apache-2.0
// What the end-to-end tests (a private spooler, the printer application, the installed packages)
// share: the fixture documents, how long a job may take, the printer alert they simulate, and the
// end of the one server a test program starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/support/npareply.h"

inline const std::string kFixtures = std::string(QP_SOURCE_DIR) + "/tests/fixtures/";
inline constexpr std::chrono::seconds kJobTimeout{120};

// A paper jam as the printers report it, and the alert class of error alerts.
inline const NpaAlert kJam{1, {"Paper jam in tray 2", "Open cover B"}, "Jam", "Tray 2"};
inline constexpr uint8_t kErrorAlertClass = 0x01;

// Stops the test program's server (a failure when it had to be killed) and deletes it; its
// directories are removed when every test passed and kept for a look otherwise.
template <class Server>
void endServer(Server*& server, std::initializer_list<std::string> directories) {
  EXPECT_TRUE(server->stop()) << "the server had to be killed";
  delete server;
  server = nullptr;
  if (!testing::UnitTest::GetInstance()->Passed()) return;
  std::error_code ec;
  for (const std::string& directory : directories) std::filesystem::remove_all(directory, ec);
}
