// SPDX-License-Identifier: Apache-2.0
#include "tests/support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/filterrun.h"

FdCapture::FdCapture(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/qpcapture.XXXXXX";
  const int file = mkstemp(tmpl);
  if (file < 0) throw std::runtime_error("mkstemp");
  path_ = tmpl;
  // Flushes text buffered earlier to the original target, so it doesn't land in the capture.
  fflush(nullptr);
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

FdCapture::~FdCapture() {
  finish();
}

std::string FdCapture::finish() {
  // Only the first call returns the text; the destructor's later call does nothing.
  if (finished_) return {};
  finished_ = true;
  // Must precede the dup2, while buffered output still goes to the file.
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  std::string text = readFile(path_);
  unlink(path_.c_str());
  return text;
}
