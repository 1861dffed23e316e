// SPDX-License-Identifier: Apache-2.0
// What the thread sanitizer is not to report, built into the programs of the TSan build.
//
// libqpdf is not built with the sanitizer, so it cannot see the guard of the library's own
// function-local statics (its crypto provider, made at the first written file): the first range
// file written by one thread and the next by another look like a race on the provider's members.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libqpdf.so\n";
}
