// SPDX-License-Identifier: Apache-2.0
// The environment the converter runs in: the filter's own, with glibc's allocator told to keep a
// page's large buffers for the next page. By default the converter returns them to the system
// after every page and faults them in again, which costs it more time in the kernel than in
// rendering.
#pragma once

#include <string>
#include <vector>

// The allocator settings the converter runs with, in GLIBC_TUNABLES form.
inline constexpr char kConverterTunables[] =
    "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295";

// Set to "off" (or "0"), the converter runs with the filter's environment unchanged.
inline constexpr char kConverterTuningVariable[] = "QUILLPRESS_CONVERTER_TUNING";

// The GLIBC_TUNABLES value `given` (null when unset) followed by each setting of `ours` whose name
// `given` does not set already: an administrator's own value wins.
std::string mergeTunables(const char* given, const char* ours);

// The converter's environment, as NAME=value entries: `environment` (null-terminated, like
// environ) with GLIBC_TUNABLES merged with kConverterTunables, unless the tuning is turned off.
std::vector<std::string> converterEnvironment(char* const* environment);
