// Server addresses as typed or saved: what reaches the engine, and what is
// refused with a text for the user instead of a connection somewhere else.
#include <gtest/gtest.h>

#include "plugin/address.h"

namespace
{
// Runs the address parser, the formatter and the separate host and port check over fixed inputs.
// The first test sends each row through the parser and, for accepted rows, back through the
// formatter. The second calls the check directly with host and port already split. In refused rows
// the expected host and port are fillers and are not compared.
struct AddressCase
{
  const char* text;
  bool ok;
  const char* host;
  int port;
};

TEST(ServerAddressTest, AcceptsHostAndPortFormsAndRefusesTheRest)
{
  // 255 characters is the longest host accepted and 256 the first refused. The limit counts the
  // host alone, so longHost with its port passes at 260 characters. The table keeps only pointers
  // into these strings, so they must outlive it.
  const std::string longHost(255, 'a');
  const std::string tooLong(256, 'a');
  const std::string longWithPort = longHost + ":2050";
  const AddressCase cases[] = {
    {"ninbot.com", true, "ninbot.com", 2049},
    {"ninbot.com:2050", true, "ninbot.com", 2050},
    {"127.0.0.1:1", true, "127.0.0.1", 1},
    {"127.0.0.1:65535", true, "127.0.0.1", 65535},
    {"  host.example:2049 \t", true, "host.example", 2049},
    {"host:02049", true, "host", 2049},
    {longHost.c_str(), true, longHost.c_str(), 2049},
    {longWithPort.c_str(), true, longHost.c_str(), 2050},
    {"host:20x9", false, "", 0}, // never port 20
    {"host:2049x", false, "", 0},
    {"host:", false, "", 0},
    {"host:0", false, "", 0},
    {"host:65536", false, "", 0},
    {"host:99999999999999999999", false, "", 0},
    {"host:-1", false, "", 0},
    {"host: 2049", false, "", 0},
    {"host:2049:1", false, "", 0},
    {"", false, "", 0},
    {"   ", false, "", 0},
    {":2049", false, "", 0},
    {"my host:2049", false, "", 0},
    {"host\x01:2049", false, "", 0},
    {"h\xc3\xa9te", false, "", 0},
    {tooLong.c_str(), false, "", 0},
  };
  for (const auto& c : cases)
  {
    sorvane::ServerAddress a;
    // Both outputs start with marker values: a refused parse must leave the host untouched, and an
    // accepted one must clear the old error.
    a.host = "unchanged";
    std::string error = "stale";
    const bool ok = sorvane::parseServerAddress(c.text, a, error);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (c.ok)
    {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
      EXPECT_TRUE(error.empty()) << c.text;
      // The port is written out even when the input had none: "ninbot.com" comes back as
      // "ninbot.com:2049", and "host:02049" loses its zero.
      EXPECT_EQ(sorvane::formatServerAddress(a), std::string(c.host) + ":" + std::to_string(c.port));
    }
    else
    {
      EXPECT_FALSE(error.empty()) << c.text;
      EXPECT_EQ(a.host, "unchanged") << c.text;
    }
  }
}

TEST(ServerAddressTest, VisitHostAndPortFollowTheSameRules)
{
  std::string error;
  EXPECT_TRUE(sorvane::checkServerHostPort("127.0.0.1", 2049, error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(sorvane::checkServerHostPort("", 2049, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(sorvane::checkServerHostPort("host:1", 2049, error));
  EXPECT_FALSE(sorvane::checkServerHostPort("host", 0, error));
  EXPECT_FALSE(sorvane::checkServerHostPort("host", 65536, error));
  EXPECT_FALSE(sorvane::checkServerHostPort("a b", 2049, error));
}
} // namespace
