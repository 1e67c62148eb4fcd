#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "config/config.h"

namespace tarnwick::config {
namespace {

TEST(ParseIPTest, Literals) {
  const struct {
    std::string text;
    std::string want;  // canonical text; empty: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:1::", "0:0:1::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"256.0.0.1", ""},
      {"010.0.0.1", ""},  // leading zeros read as octal elsewhere
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.-4", ""},
      {"1.2.3.4%eth0", ""},  // zones only for IPv6
      {"fe80::1%", ""},
      {"fe80::1%eth0/64", ""},
      {"fe80::1%eth 0", ""},
      {"[::1]", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"12345::", ""},
      {std::string("::1\0x", 5), ""},
      {"example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value()) << Quote(c.text) << " gave " << ip->String();
    } else {
      ASSERT_TRUE(ip.has_value()) << Quote(c.text);
      EXPECT_EQ(ip->String(), c.want) << Quote(c.text);
    }
  }
}

TEST(ParseIPTest, MappedAndZones) {
  auto mapped = ParseIP("::ffff:192.168.1.2");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is6());
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_EQ(mapped->Unmap(), *ParseIP("192.168.1.2"));
  EXPECT_NE(*mapped, *ParseIP("192.168.1.2"));  // compared by value, family included

  auto zoned = ParseIP("fe80::1%eth0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->Zone(), "eth0");
  EXPECT_EQ(zoned->Unmap(), *zoned);
  EXPECT_EQ(zoned->WithoutZone(), *ParseIP("fe80::1"));
}

TEST(ParseNetworkTest, Table) {
  const struct {
    std::string text;
    std::string want;  // network text; "empty" for the empty network
  } cases[] = {
      {"  10.0.0.1\t", "10.0.0.1/32"},       {"::ffff:10.0.0.1", "10.0.0.1/32"},
      {"fe80::1%eth0", "fe80::1/128"},       {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"}, {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},        {"2001:db8:abcd:12::1/33", "2001:db8:8000::/33"},
      {"::ffff:10.1.2.3/8", "10.0.0.0/8"},  // the written length is kept
      {"::ffff:10.1.2.3/104", "empty"},     // longer than 32 bits after the conversion
  };
  for (const auto& c : cases) {
    auto n = ParseNetwork(c.text);
    ASSERT_TRUE(n.has_value()) << Quote(c.text) << ": " << n.error().message();
    EXPECT_EQ(n->IsEmpty() ? "empty" : n->String(), c.want) << Quote(c.text);
  }
}

TEST(ParseNetworkTest, Refused) {
  const std::string cases[] = {"example",   " example ",      "10.0.0.0/33",  "::/129",
                               "10.0.0.0/", "10.0.0.0/+8",    "10.0.0.0/08",  "10.0.0.0/-1",
                               "/8",        "fe80::%eth0/64", "10.0.0.0/8/8", ""};
  for (const auto& text : cases) {
    auto n = ParseNetwork(text);
    ASSERT_FALSE(n.has_value()) << Quote(text);
    EXPECT_EQ(n.error().message(),
              Quote(TrimSpace(text)) + " is not an IP address or a network like 192.168.1.0/24");
  }
  EXPECT_EQ(ParseNetwork(" example ").error().message(),
            "\"example\" is not an IP address or a network like 192.168.1.0/24");
}

TEST(NetworkTest, Contains) {
  const struct {
    std::string network;
    std::string addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // callers unmap first
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no network
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"::ffff:10.1.2.3/104", "10.1.2.3", false},  // the empty network
  };
  for (const auto& c : cases) {
    auto n = ParseNetwork(c.network);
    auto a = ParseIP(c.addr);
    ASSERT_TRUE(n && a) << c.network << " " << c.addr;
    EXPECT_EQ(n->Contains(*a), c.want) << c.network << " contains " << c.addr;
  }
  EXPECT_FALSE(Network().Contains(*ParseIP("1.2.3.4")));
}

}  // namespace
}  // namespace tarnwick::config
