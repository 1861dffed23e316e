// SPDX-License-Identifier: Apache-2.0
#include "filter/state/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter/job/networkalerts.h"
#include "tests/support/capture.h"

namespace {

struct UriCase {
  const char* uri;  // null: DEVICE_URI unset
  const char* type;
  const char* address;   // empty: none
  const char* noAlerts;  // why there are no printer alerts; empty when they are asked for
};

// The URI is read as a URI: the connection type from its scheme, the printer from its host,
// whatever its port, path or query say.
TEST(Connection, DeviceUrisGiveTheTypeTheHostAndTheAlerts) {
  const UriCase cases[] = {
      // On USB the alerts come over the back channel instead.
      {"usb://Kavro/Contone?serial=1", "USB", "", "usb:// names no printer address"},
      {"socket://10.0.0.5:9100", "NETWORK", "10.0.0.5", ""},
      {"socket://127.0.0.9/?contimeout=30", "NETWORK", "127.0.0.9", ""},
      {"socket://10.0.0.1:9100/?x=usb://", "NETWORK", "10.0.0.1", ""},
      {"SOCKET://10.0.0.5", "NETWORK", "10.0.0.5", ""},
      {"socket://kavro.example.lan:9100", "NETWORK", "kavro.example.lan", ""},
      {"ipp://10.0.0.5:631/ipp/print", "BONJOUR", "10.0.0.5", ""},
      {"ipps://10.0.0.5/ipp/print", "BONJOUR", "10.0.0.5", ""},
      {"http://10.0.0.5:631/ipp", "BONJOUR", "10.0.0.5", ""},
      {"https://printhost/ipp", "BONJOUR", "printhost", ""},
      {"lpd://printhost/queue", "BONJOUR", "printhost", ""},
      {"lpd://user@10.0.0.7/queue", "BONJOUR", "10.0.0.7", ""},
      {"socket://[::1]:9100", "NETWORK", "::1", "::1 is an IPv6 address; alerts need IPv4"},
      {"ipp://[fe80::1%25eth0]/ipp", "BONJOUR", "fe80::1%eth0",
       "fe80::1%eth0 is an IPv6 address; alerts need IPv4"},
      {"socket://999.1.1.1", "NETWORK", "999.1.1.1", "999.1.1.1 is not an IPv4 address"},
      {"dnssd://Kavro%20Contone._ipp._tcp.local/", "BONJOUR", "",
       "dnssd:// names no printer address to ask on UDP port 9300"},
      {"file:///dev/null", "BONJOUR", "", "file:// names no printer address"},
      {"not a uri", "BONJOUR", "", "an unknown kind of URI names no printer address"},
      {nullptr, "BONJOUR", "", "no device URI names no printer address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri ? c.uri : "(unset)");
    const Connection conn = classifyDeviceUri(c.uri);
    EXPECT_STREQ(conn.type, c.type);
    EXPECT_EQ(conn.hasAddress, *c.address != '\0');
    EXPECT_EQ(conn.address, c.address);
    const std::string why = whyNoNetworkAlerts(conn, c.uri);
    EXPECT_EQ(why.substr(0, std::strlen(c.noAlerts)), c.noAlerts) << why;
    EXPECT_EQ(why.empty(), *c.noAlerts == '\0') << why;
  }
}

struct ChannelCase {
  const char* address;
  int result;
  bool message;  // "\nreturned with error" written
};

TEST(Connection, ValidatesDottedAddresses) {
  const ChannelCase cases[] = {
      {"10.0.0.5", 1, false},        {"10.0.0", -1, true},     {"1.2.3.4.5", -1, true},
      {"10.0.0.5:631", 1, false},    {"printhost", -1, false}, {"10.0.0.x", -1, false},
      {"999.999.999.999", 1, false}, {"", -1, true},
  };
  for (const auto& c : cases) {
    FdCapture err;
    EXPECT_EQ(ValidateChannel(c.address), c.result) << c.address;
    EXPECT_EQ(err.finish() == "\nreturned with error", c.message) << c.address;
  }
}

}  // namespace
