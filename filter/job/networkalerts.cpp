// SPDX-License-Identifier: Apache-2.0
#include "filter/job/networkalerts.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hdc/hdcstatus.h"
#include "status/cleantext.h"

namespace {

// The URI's scheme, which says what kind of connection it is without repeating what else the
// URI holds (it can carry a user name or a password).
std::string schemeOf(const char* deviceUri) {
  if (!deviceUri || !*deviceUri) return "no device URI";
  const char* end = std::strstr(deviceUri, "://");
  return end ? std::string(deviceUri, end) + "://" : std::string("an unknown kind of URI");
}

// A dotted IPv4 address as the status thread can use it: three full stops, four numbers.
bool isDottedIpv4(const char* address) {
  in_addr parsed{};
  return ValidateChannel(address) > 0 && inet_pton(AF_INET, address, &parsed) == 1;
}

}  // namespace

std::string whyNoNetworkAlerts(const Connection& connection, const char* deviceUri) {
  const std::string& address = connection.address;
  if (!connection.hasAddress || address.empty())
    return schemeOf(deviceUri) + " names no printer address to ask on UDP port " +
           std::to_string(NPA_STATUS_PORT);
  const std::string shown = messageText(address.c_str());
  if (address.find(':') != std::string::npos)
    return shown + " is an IPv6 address; alerts need IPv4";
  if (isPrinterHostName(address.c_str()) || isDottedIpv4(address.c_str())) return "";
  return shown + " is not an IPv4 address";
}

void startNetworkAlerts(const Connection& connection, const char* deviceUri) {
  const std::string why = whyNoNetworkAlerts(connection, deviceUri);
  if (why.empty()) {
    StartNpaNetworkThread(connection.address.c_str());
  } else {
    std::fprintf(stderr, "DEBUG: Printer alerts are off: %s\n", why.c_str());
  }
}
