#include "filter/job/networkalerts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hdc/hdcstatus.h"

namespace {

// The URI's scheme, which says what kind of connection it is without repeating what else the
// URI holds (it can carry a user name or a password).
std::string schemeOf(const char* deviceUri) {
  if (!deviceUri || !*deviceUri) return "no device URI";
  const char* end = std::strstr(deviceUri, "://");
  return end ? std::string(deviceUri, end) + "://" : std::string("an unknown kind of URI");
}

}  // namespace

void startNetworkAlerts(const Connection& connection, const char* deviceUri) {
  const std::string& address = connection.address;
  if (!connection.hasAddress || address.empty()) {
    std::fprintf(stderr,
                 "DEBUG: Printer alerts are off: %s names no printer address to ask on UDP "
                 "port %u\n",
                 schemeOf(deviceUri).c_str(), NPA_STATUS_PORT);
  } else if (isPrinterHostName(address.c_str()) || ValidateChannel(address.c_str()) > 0) {
    StartNpaNetworkThread(address.c_str());
  } else {
    std::fprintf(stderr, "DEBUG: Printer alerts are off: %s is not an IPv4 address\n",
                 address.c_str());
  }
}
