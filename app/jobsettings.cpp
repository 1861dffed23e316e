// SPDX-License-Identifier: Apache-2.0
#include "app/jobsettings.h"

#include <pappl/pappl.h>

#include "app/filterprocess.h"
#include "app/requestlimit.h"

namespace {

// As the spooler's MaxRequestSize would be set for a printer of documents: larger than any
// document a person prints, and small enough that a few at once cannot fill a spool.
constexpr const char* kDefaultMaxDocumentSize = "1g";

}  // namespace

bool applyJobSettings(int count, cups_option_t* options, std::string* error) {
  if (!setFilterUser(cupsGetOption("filter-user", count, options), error)) return false;
  const char* size = cupsGetOption("max-document-size", count, options);
  uint64_t bytes = 0;
  if (!parseSize(size ? size : kDefaultMaxDocumentSize, &bytes)) {
    *error = std::string("Bad max-document-size \"") + size + "\".";
    return false;
  }
  const char* spool = cupsGetOption("spool-directory", count, options);
  setDocumentSizeLimit(bytes, spool ? spool : papplGetTempDir());
  return true;
}
