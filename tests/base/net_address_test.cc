/*
 * Tests the address parsing helpers: ParsePort, ParseAddressPrefix together with ParseIP and
 * AddressPrefix::Contains, HostKey and AllowedHostKey. HostKey turns a host name or bracketed IPv6
 * literal into one lower-case key, so that two namings of the same host compare equal.
 * AllowedHostKey also accepts a trailing port and trims white space before producing that key.
 * Each test is a table of input text against the expected value, or nullopt for refused input.
 */
#include "base/net_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindlow {
namespace {

TEST(NetAddressTest, PortsAreNumbersFrom1To65535) {
  // Only plain decimal digits count, and leading zeros are allowed ("08080" is 8080). Signs and
  // white space are refused, as are 0 and anything above 65535, even a number too wide for 64
  // bits.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"1", 1},          {"8080", 8080},      {"65535", 65535},      {"08080", 8080},
      {"0", std::nullopt}, {"65536", std::nullopt}, {"70000", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt},  {"abc", std::nullopt},   {"http", std::nullopt},  {"+80", std::nullopt},
      {"-1", std::nullopt}, {" 80", std::nullopt},  {"80 ", std::nullopt},   {"8o", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePort(text), want) << "'" << text << "'";
}

// bits is the prefix length, and a bare address gets the full 32 or 128. A length with leading
// zeros, an empty or non-numeric length, and a zone on a prefix are refused. So are dotted quads
// that have fewer parts or leading zeros.
TEST(NetAddressTest, AddressPrefixesAndSingleAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool v6 = false;
    int bits = 0;
  } cases[] = {
      {"10.0.0.0/8", true, false, 8},
      {"10.1.2.3/32", true, false, 32},
      {"0.0.0.0/0", true, false, 0},
      {"192.168.1.5", true, false, 32},
      {"2001:db8::/32", true, true, 32},
      {"::1", true, true, 128},
      {"fe80::1%eth0", true, true, 128},  // a single address's zone is dropped
      {"127.0.0.1/33", false},
      {"::/129", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"fe80::%eth0/64", false},
      {"localhost", false},
      {"10.0.0", false},
      {"010.0.0.1", false},
      {"*", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<AddressPrefix> p = ParseAddressPrefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p && c.ok) {
      EXPECT_EQ(p->v6, c.v6) << c.text;
      EXPECT_EQ(p->bits, c.bits) << c.text;
    }
  }
  // Contains takes the family flag and the 16-byte array that ParseIP fills.
  const AddressPrefix ten = *ParseAddressPrefix("10.0.0.0/8");
  std::array<uint8_t, 16> a{};
  bool v6 = false;
  ASSERT_TRUE(ParseIP("10.200.3.4", &v6, &a));
  EXPECT_TRUE(ten.Contains(v6, a));
  ASSERT_TRUE(ParseIP("11.0.0.1", &v6, &a));
  EXPECT_FALSE(ten.Contains(v6, a));
  ASSERT_TRUE(ParseIP("::ffff:10.0.0.1", &v6, &a));
  EXPECT_FALSE(ten.Contains(v6, a)) << "an IPv6 address never falls in an IPv4 prefix";
}

// Two namings of one host share a key; what no browser could send as a
// host has none.
TEST(NetAddressTest, HostKeys) {
  // Names are lower-cased and a trailing dot is dropped. IPv6 literals, bracketed or not, come
  // back compressed and in lower case, and an IPv4-mapped one becomes its dotted IPv4 key. A name
  // whose last label is all digits has a key only if it is a valid address. Brackets may hold only
  // an IPv6 literal with no zone.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"DB.Internal", "db.internal"},
      {"db.internal.", "db.internal"},
      {"db_1-a.internal", "db_1-a.internal"},
      {"localhost", "localhost"},
      {"10.0.0.5", "10.0.0.5"},
      {"[FD00:0:0::5]", "fd00::5"},
      {"fd00::5", "fd00::5"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {"999.1.1.1", std::nullopt},  // ends in a number: an address or nothing
      {"db.123", std::nullopt},
      {"*.internal", std::nullopt},
      {"db..internal", std::nullopt},
      {".internal", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a b", std::nullopt},
      {"b\xC3\xBC" "cher.example", std::nullopt},  // a browser sends the punycode form
      {"[10.0.0.5]", std::nullopt},
      {"[db.internal]", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HostKey(text), want) << "'" << text << "'";
}

TEST(NetAddressTest, AllowedHostEntries) {
  // Surrounding white space is trimmed and a valid port after the host is dropped. Schemes, paths,
  // user info, wildcards, empty or invalid ports, zones and unbalanced brackets are refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"db.internal", "db.internal"},
      {" DB.Internal ", "db.internal"},
      {"db.internal:8443", "db.internal"},
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:19190", "10.0.0.5"},
      {"fd00::5", "fd00::5"},
      {"[fd00::5]", "fd00::5"},
      {"[fd00::5]:19190", "fd00::5"},
      {"http://db.internal", std::nullopt},
      {"https://db.internal:443", std::nullopt},
      {"*.internal", std::nullopt},
      {"db.internal/", std::nullopt},
      {"db.internal/api", std::nullopt},
      {"user@db.internal", std::nullopt},
      {"db.internal:", std::nullopt},
      {"db.internal:http", std::nullopt},
      {"db.internal:0", std::nullopt},
      {"db.internal:70000", std::nullopt},
      {"fd00::5:19190:x", std::nullopt},
      {"[fd00::5]19190", std::nullopt},
      {"[fd00::5", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(AllowedHostKey(text), want) << "'" << text << "'";
}

}  // namespace
}  // namespace brindlow
