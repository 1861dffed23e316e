// SPDX-License-Identifier: Apache-2.0
// The printer connection, as the spooler's DEVICE_URI names it.
#pragma once

#include <string>

struct Connection {
  const char* type;     // "USB", "NETWORK" or "BONJOUR"
  bool hasAddress;      // the URI names the printer's host
  std::string address;  // that host: a dotted IPv4 address, a host name or an IPv6 address
};

// Classifies a DEVICE_URI (null when unset) by its scheme, as libcups separates the URI: usb is
// "USB"; socket is "NETWORK"; ipp, ipps, lpd, http and https are "BONJOUR" with the host as the
// address; anything else, and a URI that cannot be read, is "BONJOUR" without one.
Connection classifyDeviceUri(const char* uri);

// 1 when `address` looks like a dotted IPv4 address (no letters, exactly three full stops),
// else -1; a wrong count of full stops writes "\nreturned with error".
int ValidateChannel(const char* address);
