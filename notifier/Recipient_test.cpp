#include "Recipient.h"

#include <gtest/gtest.h>

#include "Settings.h"

namespace quorvane::notifier {
namespace {

TEST(ParseRecipientTest, HostAndPortTable) {
  struct Case {
    const char* uri;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"quorvane://srv:8631/", "srv", 8631},
      {"quorvane:srv:8631", "srv", 8631},
      {"quorvane://srv", "srv", 0},
      {"quorvane:", "", 0},
      {"quorvane", "", 0},
      {"quorvane://srv/x:1", "srv/x", 1},  // '/' after the host's first character is host
      {"quorvane://:80", ":80", 0},        // the first character always starts the host
      {"quorvane://h:70000", "h", 4464},   // kept to 16 bits
      {"quorvane://h:8a1", "h", 8},        // atoi stops at the first non-digit
      {"quorvane://h: 42/rest:9", "h", 42},
      {"quorvane://h:-1", "h", 65535},
      {"quorvane://h:99999999999999999999", "h", 65535},  // saturates like atoi, no UB
      {"quorvane://127.0.0.1:40000", "127.0.0.1", 40000},
      {"quorvanex://h:1", "h", 1},
      {"quorvane://h:", "h", 0},
      // An IPv6 address in brackets, as URIs write one.
      {"quorvane://[2001:db8::1]:8631", "2001:db8::1", 8631},
      {"quorvanes://[::1]:8633/", "::1", 8633},
      {"quorvane://[::1]", "::1", 0},
      {"quorvane://[::1]/x:1", "::1", 0},
      {"quorvane://[::1", "[::1", 0},                          // no closing bracket: no address
      {"quorvane://[fe80::1%25eth0]:80", "fe80::1%eth0", 80},  // a zone, as URIs write it
  };
  for (const Case& c : cases) {
    RecipientAddress address = parseRecipientAddress(c.uri);
    EXPECT_EQ(address.host, c.host) << c.uri;
    EXPECT_EQ(address.port, c.port) << c.uri;
  }
}

TEST(ParseRecipientTest, TheSchemeQuorvanesAloneMeansTls) {
  EXPECT_TRUE(parseRecipientAddress("quorvanes://h:1").tls);
  EXPECT_TRUE(parseRecipientAddress("quorvanes:h:1").tls);
  EXPECT_FALSE(parseRecipientAddress("quorvane://h:1").tls);
  EXPECT_FALSE(parseRecipientAddress("quorvanex://h:1").tls);
  EXPECT_FALSE(parseRecipientAddress("quorvanesx://h:1").tls);
}

TEST(ParseRecipientTest, HostAndPortBracketsAnIPv6AddressOnly) {
  EXPECT_EQ(hostAndPort("print.example", 8631), "print.example:8631");
  EXPECT_EQ(hostAndPort("192.0.2.7", 1), "192.0.2.7:1");
  EXPECT_EQ(hostAndPort("2001:db8::1", 8631), "[2001:db8::1]:8631");
  EXPECT_EQ(hostAndPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  // What the notifier reads from a malformed recipient stays as it was read.
  EXPECT_EQ(hostAndPort(":80", 0), ":80:0");
}

TEST(ParseRecipientTest, SetsServerSettings) {
  parseRecipient("quorvane://print.example:8631/");
  EXPECT_EQ(serverHost, "print.example");
  EXPECT_EQ(serverPort, 8631);
  EXPECT_FALSE(serverTls);
  parseRecipient("quorvanes://[::1]:8633");
  EXPECT_EQ(serverName(), "[::1]:8633");
  EXPECT_TRUE(serverTls);
}

}  // namespace
}  // namespace quorvane::notifier
