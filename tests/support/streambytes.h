// SPDX-License-Identifier: Apache-2.0
// Parts of the job stream that tests look for, as the filter writes them.
#pragma once

#include <string>

#include "filter/output/pjl.h"

// The PJL trailer that ends every job stream.
inline const std::string kJobTrailer = kPjlTrailer;

inline bool endsWithJobTrailer(const std::string& stream) {
  return stream.size() >= kJobTrailer.size() &&
         stream.compare(stream.size() - kJobTrailer.size(), kJobTrailer.size(), kJobTrailer) == 0;
}

// The job stream with the value of its one clock line, "@PJL SET FDATETIME=", replaced by 0.
std::string withFixedClock(const std::string& stream);
