/*
 * Sorts a device URI into a connection type, cutting the printer address out of it where the
 * scheme carries one, and separately tests whether an address has the outer form of dotted IPv4.
 */
#include "filter/job/connection.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The text after the first "//", up to the first `stop` character or the end.
std::string addressAfterSlashes(const char* uri, char stop) {
  // The URI must contain "//", which the callers' scheme tests ensure; strstr would otherwise give
  // null.
  const char* start = std::strstr(uri, "//") + 2;
  const char* end = std::strchr(start, stop);
  return end ? std::string(start, end) : std::string(start);
}

}  // namespace

Connection classifyDeviceUri(const char* uri) {
  if (!uri) return {"BONJOUR", false, {}};
  if (std::strstr(uri, "usb://")) return {"USB", false, {}};
  if (std::strstr(uri, "socket://")) return {"NETWORK", true, addressAfterSlashes(uri, ':')};
  if (std::strstr(uri, "lpd://") || std::strstr(uri, "ipp://"))
    return {"BONJOUR", true, addressAfterSlashes(uri, '/')};
  return {"BONJOUR", false, {}};
}

int ValidateChannel(const char* address) {
  int stops = 0;
  for (const char* c = address; *c; c++) {
    // A letter ends the test without the message below, so a host name is turned down silently.
    if (std::isalpha(static_cast<unsigned char>(*c))) return -1;
    if (*c == '.') stops++;
  }
  if (stops == 3) return 1;
  fputs("\nreturned with error", stderr);
  return -1;
}
