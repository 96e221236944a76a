/*
 * Checks the parsing, printing, classing, masking and socket conversion of IP addresses, then the
 * fixed-capacity texts and the distance used with locations. Most tests walk a table of inputs and
 * expected results and name the failing input in the message. The tests share no state and can run
 * in any order. Nearly all the address tests build their values with ParseIP and several compare
 * through ToString, so a fault in either shows up in many places; the first test is the one to
 * read first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

#include "targeting/geo/ip.h"
#include "targeting/geo/location.h"

namespace geo {
namespace {

// A mapped address prints in dotted form however it was written: c000:201 is the bytes 192, 0, 2,
// 1. Without the ffff group, the same four bytes print in hex as ::c000:201.
TEST(IPTest, ParseAndFormat) {
  // text in, text out ("" = invalid), family
  const struct {
    std::string_view in, out;
    int bits;
  } cases[] = {
      {"192.0.2.55", "192.0.2.55", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 128},       // longest run, single 0 kept
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group: no "::"
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", 128},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::ffff:c000:201", "::ffff:192.0.2.1", 128},
      {"::192.0.2.1", "::c000:201", 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"", "", 0},
      {"192.0.2", "", 0},
      {"192.0.2.256", "", 0},
      {"192.0.2.01", "", 0},
      {"192.0.2.1 ", "", 0},
      {"fe80::1%eth0", "", 0},
      {"1:2:3:4:5:6:7:8:9", "", 0},
      {"12345::", "", 0},
      {"example.com", "", 0},
      {"::ffff:192.0.2.1.1", "", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255x", "", 0},
  };
  for (const auto& c : cases) {
    const IP ip = ParseIP(c.in);
    // The bit length gives the family as well: 32, 128, or 0 for an invalid address.
    EXPECT_EQ(ip.BitLen(), c.bits) << c.in;
    EXPECT_EQ(ToString(ip), c.out.empty() ? "invalid IP" : c.out) << c.in;
    if (ip.valid) {
      // The printed form has to parse back to an equal value, which also covers the cases where
      // the output is spelled differently from the input.
      EXPECT_EQ(ParseIP(ToString(ip)), ip) << c.in;
    }
  }
}

// ParseAddr takes what ParseIP takes and drops an IPv6 zone; its errors name the fault.
TEST(IPTest, ParseAddrErrorsAndZones) {
  const struct {
    std::string_view in, out_or_error;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"fe80::1%eth0", "fe80::1"},
      {"192.0.2", "IPv4 address too short"},
      {"192.0.2.1.1", "IPv4 address too long"},
      {"192.0.02.1", "leading zero in an IPv4 field"},
      {"192.0.2.256", "IPv4 field above 255"},
      {"192..2.1", "empty IPv4 field at \".2.1\""},
      {"192.0.2.1x", "unexpected character at \"x\""},
      {"fe80::1%", "empty IPv6 zone after \"%\""},
      {"%eth0", "no IPv6 address before the zone"},
      {"www", "not an IP address"},
      {"2001:db8::1::2", "not a valid IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto ip = ParseAddr(c.in);
    // One column serves both outcomes: the address when parsing succeeds, otherwise the message.
    EXPECT_EQ(ip.ok() ? ToString(*ip) : ip.error().Message(), c.out_or_error) << c.in;
    // ParseIP agrees wherever no zone is involved.
    if (c.in.find('%') == std::string_view::npos) {
      EXPECT_EQ(ParseIP(c.in).valid, ip.ok()) << c.in;
    }
  }
  // ParseIP rejects a zone that ParseAddr would drop, so the two cannot be swapped for scoped
  // addresses.
  EXPECT_FALSE(ParseIP("fe80::1%eth0").valid);
}

TEST(IPTest, FromBytes) {
  // Bytes are in network order, first octet first.
  const uint8_t v4[4] = {192, 0, 2, 1};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPFromBytes(v4), ParseIP("192.0.2.1"));
  EXPECT_EQ(IPFromBytes(v6), ParseIP("2001:db8::1"));
  // The length alone selects the family: 4 or 16 bytes. The other lengths tried, 5 and 0, give an
  // invalid address and no error.
  EXPECT_FALSE(IPFromBytes(std::span<const uint8_t>(v6, 5)).valid);
  EXPECT_FALSE(IPFromBytes({}).valid);
}

// One table for the three address classes; mapped IPv4 addresses count as their IPv4
// address.
TEST(IPTest, LoopbackGlobalAndPrivate) {
  const struct {
    std::string_view ip;
    bool loopback, global, is_private;
  } cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.255.3.9", true, false, false},
      {"::1", true, false, false},
      {"::ffff:127.0.0.2", true, false, false},
      {"198.51.100.7", false, true, false},
      {"::ffff:198.51.100.7", false, true, false},
      {"2001:db8::1", false, true, false},
      {"10.1.2.3", false, true, true},
      {"172.16.0.1", false, true, true},
      {"172.31.255.255", false, true, true},
      {"172.32.0.1", false, true, false},
      {"192.168.1.1", false, true, true},
      {"fc00::1", false, true, true},
      {"fd12::1", false, true, true},
      {"0.0.0.0", false, false, false},
      {"::", false, false, false},
      {"255.255.255.255", false, false, false},
      {"224.0.0.1", false, false, false},
      {"239.255.255.250", false, false, false},
      {"ff02::1", false, false, false},
      {"169.254.1.1", false, false, false},
      {"fe80::1", false, false, false},
      {"::2", false, true, false},
      {"::ffff:10.1.2.3", false, true, true},
      {"::ffff:169.254.1.1", false, false, false},
      {"::ffff:0.0.0.0", false, false, false},
  };
  for (const auto& c : cases) {
    const IP ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.valid) << c.ip;
    EXPECT_EQ(IsLoopback(ip), c.loopback) << c.ip;
    EXPECT_EQ(IsGlobalUnicast(ip), c.global) << c.ip;
    EXPECT_EQ(IsPrivate(ip), c.is_private) << c.ip;
  }
  // An invalid address belongs to no class, so a false answer does not prove that the address is
  // valid.
  EXPECT_FALSE(IsLoopback(IP{}));
  EXPECT_FALSE(IsGlobalUnicast(IP{}));
  EXPECT_FALSE(IsPrivate(IP{}));
}

TEST(IPTest, MappedAndMasked) {
  const IP mapped = ParseIP("::ffff:192.0.2.55");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(mapped.Unmap(), ParseIP("192.0.2.55"));
  // Equality tells the mapped form from the plain one; code that treats them as one client has to
  // call Unmap() first.
  EXPECT_FALSE(mapped == ParseIP("192.0.2.55"));
  EXPECT_FALSE(ParseIP("::192.0.2.55").Is4In6());
  EXPECT_FALSE(ParseIP("192.0.2.55").Is4In6());
  // Unmap() leaves an address that is not mapped as it is.
  EXPECT_EQ(ParseIP("2001:db8::1").Unmap(), ParseIP("2001:db8::1"));

  // Masking works on bits within a group: at /47 the third group 0001 loses its last bit and
  // becomes 0, and at /44 ffff keeps 12 bits and becomes fff0. A length past the address's own,
  // such as 99 for IPv4, keeps the whole address.
  const struct {
    std::string_view in;
    int bits;
    std::string_view out;
  } cases[] = {
      {"192.0.2.55", 24, "192.0.2.0"},       {"192.0.2.55", 20, "192.0.0.0"},
      {"192.0.2.55", 0, "0.0.0.0"},          {"192.0.2.55", 32, "192.0.2.55"},
      {"192.0.2.55", 99, "192.0.2.55"},      {"2001:db8:1:2::5", 48, "2001:db8:1::"},
      {"2001:db8:1:2::5", 47, "2001:db8::"}, {"2001:db8:ffff:2::5", 44, "2001:db8:fff0::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(ParseIP(c.in).Masked(c.bits)), c.out) << c.in << "/" << c.bits;
  }
  EXPECT_FALSE(IP{}.Masked(24).valid);
}

TEST(IPTest, Sockaddr) {
  // The mapped address has to come back as mapped, so the trip through a sockaddr must not turn it
  // into plain IPv4.
  for (std::string_view text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(ParseIP(text), 5353, &ss);
    ASSERT_GT(len, 0u) << text;
    uint16_t port = 0;
    const IP back = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len, &port);
    // Comparing the text also checks the family, as the mapped and plain forms print differently.
    EXPECT_EQ(ToString(back), text);
    // The port goes in and comes out in host byte order.
    EXPECT_EQ(port, 5353);
  }
  sockaddr_storage ss;
  // Length 0 is the sign that there was no address to write, so a caller has to check it before
  // using the buffer.
  EXPECT_EQ(ToSockaddr(IP{}, 53, &ss), 0u);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // A length too short for the family, another family, no address: invalid.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&sin), 4).valid);
  // The size is now large enough, so the family alone causes the refusal.
  sin.sin_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin).valid);
  EXPECT_FALSE(FromSockaddr(nullptr, 0).valid);
}

// A country result's texts are held in place: a text longer than the capacity is not
// kept cut short (a cut code would be another code), and copies are independent values.
TEST(LocationTest, ShortTextKeepsWholeTextsOnly) {
  // Exactly the capacity still fits; one character more leaves the text empty.
  const std::string longest(ShortText::kCapacity, 'x');
  const struct {
    std::string in, kept;
  } cases[] = {
      {"", ""},           {"gb", "gb"},        {"north-america", "north-america"},
      {longest, longest}, {longest + "y", ""},
  };
  for (const auto& c : cases) {
    const ShortText t(c.in);
    EXPECT_EQ(t, c.kept) << c.in;
    EXPECT_EQ(t.empty(), c.kept.empty()) << c.in;
  }
  CountryResult a{"gb", "europe", 20, 22};
  const CountryResult b = a;
  a.country = "fr";
  EXPECT_EQ(b.country, "gb");
  EXPECT_EQ(std::string_view(b.continent), "europe");
}

TEST(LocationTest, Distance) {
  const auto at = [](double lat, double lon) {
    Location l;
    l.Latitude = lat;
    l.Longitude = lon;
    return l;
  };
  // Distances are angles in degrees along a great circle, so 180 is the far side of the globe.
  // Longitudes 170 and -170 are 20 apart across the date line, not 340. For London and New York,
  // 5570 / 6371 is about 0.874 radians, or 50.09 degrees.
  const struct {
    Location a, b;
    double want;
  } cases[] = {
      {at(51.5, -0.1), at(51.5, -0.1), 0},
      {at(0, 0), at(0, 180), 180},
      {at(0, 0), at(0, -90), 90},
      {at(90, 0), at(-90, 0), 180},
      {at(0, 170), at(0, -170), 20},
      // London to New York, about 5570 km on a 6371 km sphere.
      {at(51.5074, -0.1278), at(40.7128, -74.0060), 50.0942},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.a.Distance(&c.b), c.want, 1e-3);
    // Measured both ways, since the distance must not depend on which end asks.
    EXPECT_NEAR(c.b.Distance(&c.a), c.want, 1e-3);
  }
  // With no other location the result is 360, the same as MaxDistance() and above the 180 that two
  // real points can reach, so an unknown place never looks nearer than a known one.
  EXPECT_EQ(at(1, 2).Distance(nullptr), 360);
  EXPECT_EQ(Location::MaxDistance(), 360);
}

}  // namespace
}  // namespace geo
