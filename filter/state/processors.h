// SPDX-License-Identifier: Apache-2.0
// What the machine gives a job to run on: the processors this process may use, and the counts of
// threads or processes the QUILLPRESS_* settings ask for.
#pragma once

// A count a setting may ask for at most.
inline constexpr int kMaxSettingCount = 64;

// The processors this process may run on.
int usableProcessors();

// The text of a count setting as a number from 1 to kMaxSettingCount; 0 (choose) when it is
// null or not such a number.
int countSetting(const char* text);
