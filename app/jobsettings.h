// SPDX-License-Identifier: Apache-2.0
// The server's settings for its jobs: filter-user, the user a server running as root runs the
// filters and their converters as ("lp" by default, as the spooler's User), and
// max-document-size, the largest document a client may send (bytes, or with k, m or g; 0 for
// no limit but the spool's room; 1g by default).
#pragma once

#include <cups/cups.h>

#include <string>

// Applies the settings among `options`; false, with `error`, for a bad one.
bool applyJobSettings(int count, cups_option_t* options, std::string* error);
