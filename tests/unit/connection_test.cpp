#include "filter/job/connection.h"

#include <gtest/gtest.h>

#include "tests/support/capture.h"

namespace {

struct UriCase {
  const char* uri;  // null: DEVICE_URI unset
  const char* type;
  bool hasAddress;
  const char* address;
  int validation;  // ValidateChannel on the address, when there is one
};

TEST(Connection, ClassifiesDeviceUris) {
  const UriCase cases[] = {
      {"usb://Kavro/Contone?serial=1", "USB", false, "", 0},
      {"socket://10.0.0.5:9100", "NETWORK", true, "10.0.0.5", 1},
      {"socket://10.0.0.5", "NETWORK", true, "10.0.0.5", 1},
      {"ipp://10.0.0.5:631/ipp/print", "BONJOUR", true, "10.0.0.5:631", 1},
      {"lpd://printhost/queue", "BONJOUR", true, "printhost", -1},
      {"dnssd://Kavro%20Contone._ipp._tcp.local/", "BONJOUR", false, "", 0},
      {"file:///dev/null", "BONJOUR", false, "", 0},
      {nullptr, "BONJOUR", false, "", 0},
  };
  for (const auto& c : cases) {
    const char* label = c.uri ? c.uri : "(unset)";
    const Connection conn = classifyDeviceUri(c.uri);
    EXPECT_STREQ(conn.type, c.type) << label;
    EXPECT_EQ(conn.hasAddress, c.hasAddress) << label;
    EXPECT_EQ(conn.address, c.address) << label;
    if (c.hasAddress) {
      EXPECT_EQ(ValidateChannel(conn.address.c_str()), c.validation) << label;
    }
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
