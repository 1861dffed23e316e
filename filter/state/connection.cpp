// SPDX-License-Identifier: Apache-2.0
#include "filter/state/connection.h"

#include <cups/http.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

namespace {

// URI schemes are case-insensitive, so "USB" matches "usb".
bool schemeIs(const char* scheme, const char* name) {
  return strcasecmp(scheme, name) == 0;
}

// Schemes whose host is the printer itself, which can be asked for its alerts.
bool namesPrinterHost(const char* scheme) {
  for (const char* name : {"ipp", "ipps", "lpd", "http", "https"})
    if (schemeIs(scheme, name)) return true;
  return false;
}

}  // namespace

Connection classifyDeviceUri(const char* uri) {
  if (!uri) return {"BONJOUR", false, {}};
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  // Results below HTTP_URI_STATUS_OK are errors; the warnings above it, such as a missing
  // resource, still leave parts to classify.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return {"BONJOUR", false, {}};
  if (schemeIs(scheme, "usb")) return {"USB", false, {}};
  // With an empty host the type stays "NETWORK", but hasAddress is false.
  if (schemeIs(scheme, "socket")) return {"NETWORK", host[0] != '\0', host};
  if (namesPrinterHost(scheme)) return {"BONJOUR", host[0] != '\0', host};
  return {"BONJOUR", false, {}};
}

int ValidateChannel(const char* address) {
  int stops = 0;
  for (const char* c = address; *c; c++) {
    // A letter rejects a host name at once, without the message; the cast keeps isalpha defined
    // for bytes above 127.
    if (std::isalpha(static_cast<unsigned char>(*c))) return -1;
    if (*c == '.') stops++;
  }
  if (stops == 3) return 1;
  fputs("\nreturned with error", stderr);
  return -1;
}
