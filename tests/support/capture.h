// SPDX-License-Identifier: Apache-2.0
// Captures what the code under test writes to a file descriptor (standard error by default).
#pragma once

#include <string>

class FdCapture {
 public:
  explicit FdCapture(int fd = 2);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Restores the descriptor and returns everything written to it meanwhile.
  std::string finish();

 private:
  int fd_;
  int saved_;
  std::string path_;
  bool finished_ = false;
};
