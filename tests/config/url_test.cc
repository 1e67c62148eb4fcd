#include "config/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace tarnwick::config {
namespace {

TEST(ParseURLTest, Parts) {
  const struct {
    std::string text;
    std::string scheme, host, port;
  } cases[] = {
      {"https://hooks.example.com/x?a=1&b=<2>#frag", "https", "hooks.example.com", ""},
      {"HTTP://Example.COM:8080", "http", "Example.COM", "8080"},
      {"http://user:pa%20ss@host:1/", "http", "host", "1"},
      {"http://[::1]:9000/p", "http", "::1", "9000"},
      {"http://[fe80::1%25eth0]/", "http", "fe80::1%eth0", ""},
      {"http://host:/", "http", "host", ""},
      {"https://", "https", "", ""},
      {"https://:443/x", "https", "", "443"},
      {"https:///path", "https", "", ""},
      {"http:opaque", "http", "", ""},
      {"ftp://files.example/", "ftp", "files.example", ""},
      {"example.com/hook", "", "", ""},
      {"//host/x", "", "host", ""},
      {"http://bücher.example/", "http", "bücher.example", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << Quote(c.text) << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Port, c.port) << c.text;
  }
}

TEST(ParseURLTest, Refused) {
  const std::string cases[] = {
      "http://a b/",
      "http://host\n.example/",
      "http://host/\x7f",
      "://host",
      ":",
      "1http://x",
      "http://host:port/",
      "http://host:0/",
      "http://host:65536/",
      "http://host:123456/",
      "http://[::1/",
      "http://[::1]x/",
      "http://[1.2.3.4]/",
      "http://[fe80::1%eth0]/",
      "http://ho%zzst/",
      "http://host/%",
      "http://host/a#%4",
      "http://ho{st}/",
      "http://u\\v@host/",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseURL(text).has_value()) << Quote(text);
  }
}

}  // namespace
}  // namespace tarnwick::config
