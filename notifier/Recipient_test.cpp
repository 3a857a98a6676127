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
  };
  for (const Case& c : cases) {
    RecipientAddress address = parseRecipientAddress(c.uri);
    EXPECT_EQ(address.host, c.host) << c.uri;
    EXPECT_EQ(address.port, c.port) << c.uri;
  }
}

TEST(ParseRecipientTest, SetsServerSettings) {
  parseRecipient("quorvane://print.example:8631/");
  EXPECT_EQ(serverHost, "print.example");
  EXPECT_EQ(serverPort, 8631);
}

}  // namespace
}  // namespace quorvane::notifier
