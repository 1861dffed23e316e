// SPDX-License-Identifier: Apache-2.0
// The number of pages a PDF document says it has, read with QPDF.
#pragma once

#include <string>

// The document's page count; 0 when the file cannot be read as a PDF document, with QPDF's
// reason in `failure` when it is given.
int countPdfPages(const char* documentPath, std::string* failure = nullptr);
