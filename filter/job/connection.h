// The printer connection, as the spooler's DEVICE_URI names it.
#pragma once

#include <string>

struct Connection {
  const char* type;     // "USB", "NETWORK" or "BONJOUR"
  bool hasAddress;      // an address was found in the URI
  std::string address;  // the printer address for the network status thread
};

// Classifies a DEVICE_URI (null when unset) by substring tests, in order: usb://, socket://,
// lpd:// or ipp://, anything else.
Connection classifyDeviceUri(const char* uri);

// 1 when `address` looks like a dotted IPv4 address (no letters, exactly three full stops),
// else -1; a wrong count of full stops writes "\nreturned with error".
int ValidateChannel(const char* address);
