// SPDX-License-Identifier: Apache-2.0
// Preloaded into the filter by tests to make allocations of chosen sizes fail, as they would on
// a machine short of memory: malloc of QP_FAIL_MALLOC_MIN to QP_FAIL_MALLOC_MAX bytes (both
// included) returns null with ENOMEM. Everything else goes to the C library's allocator.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);

namespace {

size_t bound(const char* name, size_t fallback) {
  const char* text = getenv(name);
  return text && *text ? strtoull(text, nullptr, 10) : fallback;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  static const size_t low = bound("QP_FAIL_MALLOC_MIN", SIZE_MAX);
  static const size_t high = bound("QP_FAIL_MALLOC_MAX", SIZE_MAX);
  if (size >= low && size <= high) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
