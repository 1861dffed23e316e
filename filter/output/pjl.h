// SPDX-License-Identifier: Apache-2.0
// The PJL job header and trailer, and the opening and closing of the PCL XL stream.
#pragma once

#include <cstddef>
#include <string>

#include "settings/jobsettings.h"

// The end of every job stream: the PJL end of job between two Universal Exit Language commands.
inline constexpr char kPjlTrailer[] = "\x1b%-12345X@PJL EOJ\n@PJL LPORTROTATE\n\x1b%-12345X";

// The longest PJL line, its line feed included: the line buffer holds 2048 bytes.
inline constexpr size_t kPjlLineMax = 2047;

// Removes every character below 0x20 and every double quote, so that a value from the job
// cannot end its PJL line or its quoted string; replaces each byte that is not part of a valid
// UTF-8 character with "?", and cuts the result to at most `maxBytes` without splitting a
// character.
std::string pjlValue(const char* text, size_t maxBytes = kPjlLineMax);

// Writes the PJL job header lines, up to "@PJL ENTER LANGUAGE=PCLXL".
void writePjlJobHeader(const JobSetting& settings, const char* title, const char* user,
                       bool bannerPage);
// Writes the PCL XL stream header, BeginSession, OpenDataSource and the vendor comment.
void openXLStream(uint32_t resolution);
// Writes CloseDataSource and EndSession.
void closeXLStream();
// Writes the PJL trailer, kPjlTrailer.
void writePjlTrailer();
