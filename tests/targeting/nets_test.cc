#include "targeting/nets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "targeting/targeting.h"

namespace targeting {
namespace {

NetsMap MustParse(std::string_view text) {
  auto m = NetsMap::Parse(text, "nets.txt");
  EXPECT_TRUE(m.ok()) << m.error().Message();
  if (!m.ok()) return NetsMap();
  return std::move(m).value();
}

std::string ErrorOf(std::string_view text, int64_t max_entries = kDefaultMaxNetsEntries) {
  auto m = NetsMap::Parse(text, "nets.txt", max_entries);
  return m.ok() ? "" : m.error().Message();
}

TEST(NetsTest, LookupAndScope) {
  const std::string issue = "203.0.113.0/24 fra\n203.0.0.0/16 ams\n";
  const std::string nested =
      "10.0.0.0/8 a\n10.1.0.0/16 b\n10.1.2.0/24 c\n10.1.2.128/25 d\n10.1.2.129/32 e\n";
  const std::string adjacent = "192.0.2.0/25 x\n192.0.2.128/25 y\n";
  const std::string edges =
      "0.0.0.0/0 all\n255.255.255.255/32 top\n0.0.0.0/32 bottom\n"
      "::/0 six\n2001:db8:1::/48 fra\n2001:db8:1::1/128 host\n"
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128 last\n";
  const struct {
    const std::string& file;
    std::string_view client;
    std::string_view name;  // "" no entry
    int prefix;
    int scope;
  } cases[] = {
      // The issue's rows.
      {issue, "203.0.113.5", "fra", 24, 24},
      {issue, "203.0.7.1", "ams", 16, 18},  // 203.0.113.0/24 inside the /16 is fra's
      {issue, "203.0.255.1", "ams", 16, 17},
      {issue, "203.0.128.0", "ams", 16, 17},
      {issue, "203.0.112.255", "ams", 16, 24},
      {issue, "203.0.114.0", "ams", 16, 23},
      // No entry: the widest entry-free network around the client.
      {issue, "81.2.69.142", "", -1, 1},
      {issue, "203.1.0.1", "", -1, 16},
      {issue, "202.255.255.255", "", -1, 8},
      // Nested prefixes, each lengthened past the one inside it.
      {nested, "10.200.0.1", "a", 8, 9},
      {nested, "10.1.200.1", "b", 16, 17},
      {nested, "10.1.3.1", "b", 16, 24},
      {nested, "10.1.2.1", "c", 24, 25},
      {nested, "10.1.2.130", "d", 25, 31},
      {nested, "10.1.2.128", "d", 25, 32},
      {nested, "10.1.2.129", "e", 32, 32},
      {nested, "10.1.2.255", "d", 25, 26},
      {nested, "11.0.0.0", "", -1, 8},
      // Adjacent prefixes of different names: each keeps its own.
      {adjacent, "192.0.2.1", "x", 25, 25},
      {adjacent, "192.0.2.200", "y", 25, 25},
      {adjacent, "192.0.3.0", "", -1, 24},
      // /0 and /32 and /128 at both ends of the address space.
      {edges, "128.0.0.1", "all", 0, 2},  // its /1 holds 255.255.255.255
      {edges, "255.255.255.255", "top", 32, 32},
      {edges, "255.255.255.254", "all", 0, 32},
      {edges, "0.0.0.0", "bottom", 32, 32},
      {edges, "0.0.0.1", "all", 0, 32},
      {edges, "2001:db8:1::5", "fra", 48, 126},
      {edges, "2001:db8:1:1::", "fra", 48, 64},
      {edges, "2001:db8:1::1", "host", 128, 128},
      {edges, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "last", 128, 128},
      {edges, "8000::1", "six", 0, 2},
      // IPv4-mapped addresses are looked up as IPv4, their bits counted from 96; the
      // IPv6 entries around ::ffff:0:0/96 leave it out.
      {edges, "::ffff:128.0.0.1", "all", 96, 98},
      {issue, "::ffff:203.0.113.5", "fra", 120, 120},
      {issue, "::ffff:81.2.69.142", "", -1, 97},
      {edges, "::1", "six", 0, 81},
      {edges, "::1:0:0:0", "six", 0, 80},
      // An empty IPv6 side: the widest network not reaching the mapped range.
      {issue, "2001:db8::1", "", -1, 3},
      {issue, "::1", "", -1, 81},
  };
  std::map<const std::string*, NetsMap> maps;
  for (const auto& c : cases) {
    auto it = maps.find(&c.file);
    if (it == maps.end()) it = maps.emplace(&c.file, MustParse(c.file)).first;
    const NetsMap& m = it->second;
    const NetMatch got = m.Lookup(geo::ParseIP(c.client));
    EXPECT_EQ(got.name, c.name) << c.client << " in\n" << c.file;
    EXPECT_EQ(got.prefix, c.prefix) << c.client << " in\n" << c.file;
    EXPECT_EQ(got.scope, c.scope) << c.client << " in\n" << c.file;
  }
}

TEST(NetsTest, EmptyMap) {
  const NetsMap empty;
  EXPECT_EQ(empty.Entries(), 0u);
  for (std::string_view ip : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    const NetMatch m = empty.Lookup(geo::ParseIP(ip));
    EXPECT_TRUE(m.name.empty()) << ip;
    // An IPv6 scope stops short of the mapped range (::ffff:0:0/96): 2000::/3.
    const int want = std::string_view(ip).starts_with("::ffff") ? 96 : ip[0] == '2' ? 3 : 0;
    EXPECT_EQ(m.scope, want) << ip;
  }
  EXPECT_TRUE(empty.Lookup(geo::IP{}).name.empty());
  // Comments and blank lines only.
  const NetsMap m = MustParse("# measured 2026-12-18\n\n   \t\n# end\n");
  EXPECT_EQ(m.Entries(), 0u);
}

TEST(NetsTest, FileForms) {
  const NetsMap m = MustParse(
      "  203.0.113.0/24\tfra   # Frankfurt wins here\r\n"
      "192.0.2.7 host\n"       // an address alone: its full length
      "2001:DB8::/32 six\n"    // upper-case hex reads like lower
      "198.51.100.0/24 fra");  // no final line break
  EXPECT_EQ(m.Entries(), 4u);
  EXPECT_EQ(m.EntriesV4(), 3u);
  EXPECT_EQ(m.EntriesV6(), 1u);
  EXPECT_EQ(m.Names(), (std::vector<std::string>{"fra", "host", "six"}));
  EXPECT_EQ(m.Lookup(geo::ParseIP("203.0.113.9")).name, "fra");
  EXPECT_EQ(m.Lookup(geo::ParseIP("192.0.2.7")).prefix, 32);
  EXPECT_EQ(m.Lookup(geo::ParseIP("2001:db8:ffff::1")).name, "six");
  EXPECT_EQ(m.Lookup(geo::ParseIP("198.51.100.1")).name, "fra");
  EXPECT_GT(m.MemoryBytes(), 0u);
}

TEST(NetsTest, Errors) {
  const struct {
    std::string text;
    std::string_view want;
  } cases[] = {
      {"192.0.2.0/24 de\n", "nets.txt:1: name 'de' is a country code"},
      {"# x\n192.0.2.0/24 europe\n", "nets.txt:2: name 'europe' is a continent"},
      {"192.0.2.0/24 us-west", "nets.txt:1: name 'us-west' is a region group"},
      {"192.0.2.0/24 us-ca", "nets.txt:1: name 'us-ca' is a region"},
      {"192.0.2.0/24 gb-eng", "nets.txt:1: name 'gb-eng' is a region"},
      {"192.0.2.0/24 as64496", "nets.txt:1: name 'as64496' is an autonomous system"},
      {"192.0.2.0/24 as", "nets.txt:1: name 'as' is a country code"},
      {"192.0.2.0/24 Fra", "nets.txt:1: name 'Fra' is not 1 to 63 of a-z, 0-9 and '-'"},
      {"192.0.2.0/24 " + std::string(64, 'a'), "is not 1 to 63 of a-z, 0-9 and '-'"},
      {"192.0.2.0/24 fra_1", "is not 1 to 63"},
      {"203.0.113.5/24 fra",
       "nets.txt:1: '203.0.113.5/24' has host bits set (the network is "
       "203.0.113.0/24)"},
      {"2001:db8::1/32 fra", "has host bits set (the network is 2001:db8::/32)"},
      {"192.0.2.0/33 fra", "nets.txt:1: '192.0.2.0/33' has no prefix length of 0 to 32"},
      {"2001:db8::/129 fra", "has no prefix length of 0 to 128"},
      {"192.0.2.0/024 fra", "has no prefix length"},
      {"192.0.2.0/ fra", "has no prefix length"},
      {"192.0.2.0/-1 fra", "has no prefix length"},
      {"192.0.2/24 fra", "nets.txt:1: '192.0.2' is not an IP address"},
      {"fe80::1%eth0/128 fra", "is not an IP address"},
      {"::ffff:192.0.2.0/120 fra", "is an IPv4-mapped network: write it as IPv4"},
      {"192.0.2.0/24", "nets.txt:1: want a network and a name, found 1 field"},
      {"192.0.2.0/24 fra ams", "want a network and a name, found 3 fields"},
      {"10.0.0.0/8 a\n10.0.0.0/8 b\n", "nets.txt:2: 10.0.0.0/8 is listed again (first on line 1)"},
      {"2001:db8::/32 a\n\n2001:db8::/32 a\n",
       "nets.txt:3: 2001:db8::/32 is listed again (first on line 1)"},
      // Every bad line is reported, in order.
      {"192.0.2.0/24 de\nok\n10.0.0.0/8 fra\n",
       "nets.txt:1: name 'de' is a country code\nnets.txt:2: want a network and a name, found 1 "
       "field"},
  };
  for (const auto& c : cases) {
    const std::string got = ErrorOf(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << "\ngot: " << got;
  }
  // A file of many bad lines reports the first ones and counts the rest.
  std::string bad;
  for (int i = 0; i < 50; ++i) bad += "x\n";
  const std::string got = ErrorOf(bad);
  EXPECT_NE(got.find("nets.txt:20:"), std::string::npos);
  EXPECT_EQ(got.find("nets.txt:21:"), std::string::npos);
  EXPECT_NE(got.find("and 30 more errors"), std::string::npos) << got;
}

TEST(NetsTest, MaxEntries) {
  const std::string three = "10.0.0.0/8 a\n10.1.0.0/16 b\n2001:db8::/32 c\n";
  EXPECT_EQ(ErrorOf(three, 3), "");
  EXPECT_EQ(ErrorOf(three, 2), "nets.txt:3: more than 2 entries ([Targeting] MaxEntries)");
  EXPECT_EQ(ErrorOf("# only comments\n\n", 0), "");
}

TEST(NetsTest, NameRules) {
  for (std::string_view ok : {"fra", "a", "pop-1", "0", "xx", "asx1", "europe1", "us-zz"}) {
    EXPECT_EQ(NetNameProblem(ok), "") << ok;
  }
  EXPECT_FALSE(IsNetName(""));
  EXPECT_FALSE(IsNetName("a.b"));
  EXPECT_TRUE(IsNetName(std::string(63, 'z')));
}

// The entry and scope of every address of a 16-bit block, against a plain longest-prefix
// match over the entries: random nested and adjacent prefixes inside one /16 (IPv4) and
// one /112 (IPv6).
TEST(NetsTest, AgreesWithPlainMatch) {
  struct Net {
    uint32_t start;  // offset in the block
    int bits;        // prefix length inside the block, 0 to 16
  };
  std::mt19937 rng(7);
  for (const bool v6 : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<Net> nets;
      std::string text;
      const int count = 5 + round * 20;
      for (int i = 0; i < count; ++i) {
        const int bits = static_cast<int>(rng() % 17);
        const uint32_t mask = bits == 0 ? 0 : (0xFFFFu << (16 - bits)) & 0xFFFFu;
        const uint32_t start = static_cast<uint32_t>(rng()) & mask;
        bool dup = false;
        for (const Net& n : nets) dup = dup || (n.start == start && n.bits == bits);
        if (dup) continue;
        nets.push_back({start, bits});
        char line[96];
        if (v6) {
          std::snprintf(line, sizeof line, "2001:db8::%x/%d n%zu\n", start, 112 + bits,
                        nets.size() - 1);
        } else {
          std::snprintf(line, sizeof line, "10.20.%u.%u/%d n%zu\n", start >> 8, start & 0xFF,
                        16 + bits, nets.size() - 1);
        }
        text += line;
      }
      const NetsMap m = MustParse(text);
      // The entry of each offset, by plain longest match (-1: none): the entries painted
      // from the shortest prefix to the longest.
      std::vector<int> entry(1 << 16, -1);
      std::vector<size_t> order(nets.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t x, size_t y) { return nets[x].bits < nets[y].bits; });
      for (const size_t i : order) {
        const uint32_t size = 1u << (16 - nets[i].bits);
        std::fill(entry.begin() + nets[i].start, entry.begin() + nets[i].start + size,
                  static_cast<int>(i));
      }
      const int base_bits = v6 ? 112 : 16;
      for (int sample = 0; sample < 150; ++sample) {
        const uint32_t a = static_cast<uint32_t>(rng()) & 0xFFFF;
        char addr[64];
        if (v6) {
          std::snprintf(addr, sizeof addr, "2001:db8::%x", a);
        } else {
          std::snprintf(addr, sizeof addr, "10.20.%u.%u", a >> 8, a & 0xFF);
        }
        const NetMatch got = m.Lookup(geo::ParseIP(addr));
        const int e = entry[a];
        ASSERT_EQ(got.name, e < 0 ? "" : "n" + std::to_string(e)) << addr << "\n" << text;
        // The shortest prefix (at least the block's) whose addresses all share the entry.
        int want = base_bits + 16;
        for (int bits = 16; bits >= 0; --bits) {
          const uint32_t size = 1u << (16 - bits);
          const uint32_t first = a & ~(size - 1);
          bool same = true;
          for (uint32_t x = first; x < first + size && same; ++x) same = entry[x] == e;
          if (!same) break;
          want = base_bits + bits;
        }
        EXPECT_EQ(got.scope, want) << addr << "\n" << text;
      }
    }
  }
}

TEST(NetsTest, ReadFileAndReload) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nets_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "nets.txt").string();
  const auto write = [&](const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
  };

  Nets nets(path, 10);
  // No file yet: an error, counted once, and the empty map serves.
  EXPECT_TRUE(nets.Check());
  EXPECT_FALSE(nets.Check());
  EXPECT_EQ(nets.Status().load_errors, 1u);
  EXPECT_FALSE(nets.Status().loaded);
  EXPECT_TRUE(nets.Current()->Lookup(geo::ParseIP("203.0.113.5")).name.empty());

  write("203.0.113.0/24 fra\n");
  EXPECT_FALSE(nets.Check());
  EXPECT_EQ(nets.Current()->Lookup(geo::ParseIP("203.0.113.5")).name, "fra");
  NetsStatus s = nets.Status();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.last_error, "");

  // A broken file keeps the map in force; it is read (and counted) once.
  write("203.0.113.0/24 ams\n203.0.113.7/24 x\n");
  const base::Error err = nets.Check();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("nets.txt:2: '203.0.113.7/24' has host bits set"), std::string::npos)
      << err.Message();
  EXPECT_FALSE(nets.Check());
  EXPECT_EQ(nets.Current()->Lookup(geo::ParseIP("203.0.113.5")).name, "fra");
  s = nets.Status();
  EXPECT_EQ(s.load_errors, 2u);
  EXPECT_NE(s.last_error.find("host bits"), std::string::npos);

  // More entries than the limit: refused whole.
  std::string many;
  for (int i = 0; i < 11; ++i) many += "10." + std::to_string(i) + ".0.0/16 n\n";
  write(many);
  EXPECT_TRUE(nets.Check());
  EXPECT_EQ(nets.Current()->Lookup(geo::ParseIP("203.0.113.5")).name, "fra");

  write("203.0.113.0/24 ams\n");
  EXPECT_FALSE(nets.Check());
  EXPECT_EQ(nets.Current()->Lookup(geo::ParseIP("203.0.113.5")).name, "ams");
  EXPECT_EQ(nets.Status().load_errors, 3u);

  // A line too long to be an entry, and a directory in the file's place.
  write("203.0.113.0/24 fra #" + std::string(kMaxNetsLineBytes, 'x') + "\n10.0.0.0/8 a\n");
  const base::Error long_line = nets.Check();
  ASSERT_TRUE(long_line);
  EXPECT_NE(long_line.Message().find(":1: line longer than"), std::string::npos)
      << long_line.Message();
  EXPECT_TRUE(NetsMap::ReadFile(dir.string()).error());
  std::filesystem::remove_all(dir);
}

TEST(NetsTest, NetTarget) {
  const NetsMap m = MustParse("203.0.113.0/24 fra\n203.0.0.0/16 ams\n");
  TargetList l = GetTargets(kTargetIP | kTargetNet | kTargetGlobal, geo::ParseIP("203.0.113.5"),
                            false, nullptr, &m);
  EXPECT_EQ(l.Join(" "), "[203.0.113.5] [203.0.113.0] fra @");
  EXPECT_EQ(l.net, "fra");
  EXPECT_EQ(l.net_scope, 24);
  // No entry: no target, the entry-free scope.
  l = GetTargets(kTargetNet | kTargetGlobal, geo::ParseIP("81.2.69.142"), false, nullptr, &m);
  EXPECT_EQ(l.Join(" "), "@");
  EXPECT_EQ(l.net, "");
  EXPECT_EQ(l.net_scope, 1);
  // Without the word, or without a map, the map is not asked.
  l = GetTargets(kTargetGlobal, geo::ParseIP("203.0.113.5"), false, nullptr, &m);
  EXPECT_EQ(l.Join(" "), "@");
  EXPECT_EQ(l.net_scope, 0);
  l = GetTargets(kTargetNet | kTargetGlobal, geo::ParseIP("203.0.113.5"), false, nullptr);
  EXPECT_EQ(l.Join(" "), "@");
  // The explanation's note: the entry's network and name, or the entry-free network.
  std::vector<Lookup> lookups;
  GetTargets(kTargetNet, geo::ParseIP("203.0.7.1"), false, nullptr, l, &lookups, &m);
  GetTargets(kTargetNet, geo::ParseIP("::ffff:81.2.69.142"), false, nullptr, l, &lookups, &m);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].database, "nets");
  EXPECT_EQ(lookups[0].network, "203.0.0.0/16");
  EXPECT_EQ(lookups[0].result, "ams");
  EXPECT_EQ(lookups[1].network, "0.0.0.0/1");
  EXPECT_EQ(lookups[1].result, "not found");
  // A copy keeps its own view of the name.
  TargetList copy;
  {
    const TargetList tmp = GetTargets(kTargetNet, geo::ParseIP("203.0.113.5"), false, nullptr, &m);
    copy = tmp;
  }
  EXPECT_EQ(copy.net, "fra");
  EXPECT_EQ(copy.net_scope, 24);
}

}  // namespace
}  // namespace targeting
