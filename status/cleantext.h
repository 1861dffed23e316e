// SPDX-License-Identifier: Apache-2.0
// Texts from outside the filter (the job's values, the printer's alert texts) made fit for one
// line of the job stream or of the spooler's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Removes every byte for which `drop` is true, replaces each byte that is not part of a valid
// UTF-8 character with "?", and cuts the result to at most `maxBytes` without splitting a
// character.
std::string cleanText(const char* text, size_t maxBytes, bool (*drop)(unsigned char byte));

// A text from outside (the printer's, the job's) for a message line: control characters removed,
// invalid UTF-8 replaced.
std::string messageText(const char* text);
