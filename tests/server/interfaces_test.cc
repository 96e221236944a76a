/*
 * Checks the start-up settings of the server: the addresses it listens on and its command-line
 * options. getInterfaces turns a comma-separated list and a default port into host:port strings,
 * and fills the ID and IP of a ServerInfo on the way. For options, RegisterOptions ties an Options
 * to a FlagSet, and Parse then writes the values into it. Parse judges flags one at a time, so
 * CheckCombinations comes after it and judges the filled Options as a whole.
 */
#include "app/interfaces.h"

#include <gtest/gtest.h>

#include "app/flags.h"
#include "app/options.h"

namespace app {
namespace {

TEST(GetInterfaces, Cases) {
  struct Case {
    const char* interface;
    const char* port;
    std::vector<std::string> want;
    const char* id;
    const char* ip;
  };
  const Case cases[] = {
      {"192.0.2.1,127.0.0.1",
       "5353",
       {"192.0.2.1:5353", "127.0.0.1:5353"},
       "192.0.2.1",
       "192.0.2.1"},
      {"127.0.0.1,127.0.0.1:53", "53", {"127.0.0.1:53"}, "", ""},
      {"::1", "53", {"[::1]:53"}, "::1", "::1"},
      {"[2001:db8::1]:5353", "53", {"[2001:db8::1]:5353"}, "2001:db8::1", "2001:db8::1"},
      {"[2001:db8::2]", "53", {"[2001:db8::2]:53"}, "2001:db8::2", "2001:db8::2"},
      {"2001:db8::3", "5300", {"[2001:db8::3]:5300"}, "2001:db8::3", "2001:db8::3"},
      {"", "5353", {":5353"}, "", ""},
      {"127.0.0.1:5300,192.0.2.7,192.0.2.8",
       "53",
       {"127.0.0.1:5300", "192.0.2.7:53", "192.0.2.8:53"},
       "192.0.2.7",
       "192.0.2.7"},
      {"192.0.2.9:", "5353", {"192.0.2.9:5353"}, "192.0.2.9", "192.0.2.9"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh info, because an ID that is already set is kept.
    monitor::ServerInfo info;
    auto got = getInterfaces(c.interface, c.port, info);
    ASSERT_TRUE(got.ok()) << c.interface << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.interface;
    EXPECT_EQ(info.ID, c.id) << c.interface;
    EXPECT_EQ(info.IP, c.ip) << c.interface;
  }
}

TEST(GetInterfaces, KeepsAnIdentifierAlreadySet) {
  monitor::ServerInfo info;
  // A preset ID stays, but the IP is still taken from the list.
  info.ID = "pop1";
  auto got = getInterfaces("192.0.2.1", "53", info);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(info.ID, "pop1");
  EXPECT_EQ(info.IP, "192.0.2.1");
}

TEST(GetInterfaces, MalformedElements) {
  // A good element comes first each time, which shows that one bad element fails the whole list
  // and that the message names only that element.
  for (const char* bad : {"[::1", "[::1]x", "a[b:1", "x]:53"}) {
    monitor::ServerInfo info;
    auto got = getInterfaces(std::string("127.0.0.1,") + bad, "53", info);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message().rfind(std::string("Could not parse ") + bad + ": ", 0), 0u)
        << got.error().Message();
  }
}

TEST(HostInterfaceAddresses, HasLoopback) {
  std::string all = HostInterfaceAddresses();
  EXPECT_NE(all.find("127.0.0.1"), std::string::npos) << all;
  EXPECT_EQ(all.find("fe80:"), std::string::npos) << all;  // link-local is left out
}

TEST(Options, DefaultsAndSyntax) {
  Options o;
  FlagSet f("waypost");
  RegisterOptions(f, o);
  bool help = false;
  // One or two dashes work alike, and a value follows as the next word or after "=". A boolean
  // takes a value only with "=", so --log does not swallow -cpus. "rest" is no flag and ends up in
  // Args().
  std::vector<std::string> args = {"-interface", "127.0.0.1", "-port=5353",         "--log",
                                   "-cpus",      "2",         "-checkconfig=false", "rest"};
  // Parse returns an error object that tests false on success.
  ASSERT_FALSE(f.Parse(args, help));
  EXPECT_EQ(o.interface, "127.0.0.1");
  EXPECT_EQ(o.port, "5353");
  EXPECT_TRUE(o.log);
  EXPECT_EQ(o.cpus, 2);
  EXPECT_FALSE(o.checkconfig);
  // Neither -config nor -http is given, so these two show the defaults.
  EXPECT_EQ(o.config, "./dns/");
  EXPECT_EQ(o.http, ":8053");
  EXPECT_EQ(f.Args(), std::vector<std::string>{"rest"});
}

TEST(Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-cpus", "two"}, "invalid value \"two\" for flag -cpus: parse error"},
      {{"-log=maybe"}, "invalid boolean value \"maybe\" for -log: parse error"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet f("waypost");
    RegisterOptions(f, o);
    bool help = false;
    auto err = f.Parse(c.args, help);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(Options, CoverageAndExplainCombinations) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"-checkconfig", "-coverage"}, ""},
      {{"-checkconfig", "-coverage", "-zone", "example.com", "-format", "json", "-strict"}, ""},
      {{"-checkconfig", "-coverage", "-format=text"}, ""},
      {{"-coverage"}, "-coverage needs -checkconfig"},
      {{"-checkconfig", "-zone", "example.com"}, "-zone needs -coverage"},
      {{"-checkconfig", "-strict"}, "-strict needs -coverage"},
      {{"-checkconfig", "-format", "json"}, "-format needs -coverage"},
      {{"-checkconfig", "-coverage", "-format", "yaml"},
       "invalid value \"yaml\" for flag -format: text or json"},
      {{"-explain", "-name", "www.example.com"}, ""},
      {{"-explain", "-name", "www", "-type", "AAAA", "-client", "192.0.2.1/24", "-resolver", "::1",
        "-seed", "7"},
       ""},
      {{"-explain"}, "-explain needs -name"},
      {{"-explain", "-checkconfig", "-name", "www"}, "-explain goes without -checkconfig"},
      {{"-name", "www"}, "-name, -type, -client, -resolver and -seed need -explain"},
      {{"-seed", "7"}, "-name, -type, -client, -resolver and -seed need -explain"},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet f("waypost");
    RegisterOptions(f, o);
    bool help = false;
    // Every row has to parse, even "-format yaml" and -coverage alone; refusing them is left to
    // CheckCombinations.
    ASSERT_FALSE(f.Parse(c.args, help)) << c.args.size();
    const base::Error err = CheckCombinations(o);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.args.back();
  }
}

TEST(Options, UsageListsEveryOptionWithDefaults) {
  Options o;
  FlagSet f("waypost");
  RegisterOptions(f, o);
  std::string u = f.Usage();
  // The default is printed after the text of -config, while the lines of -checkconfig and -cpus
  // must end right after theirs.
  EXPECT_NE(u.find("  -config string\n    \tdirectory of zone files (default \"./dns/\")\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -checkconfig\n    \tcheck configuration and exit\n"), std::string::npos);
  EXPECT_NE(u.find("  -cpus int\n    \tSet the maximum number of CPUs to use\n"),
            std::string::npos);
  // Options are listed in alphabetical order. The space after "-config" keeps the search from
  // matching a longer name such as -configfile.
  EXPECT_LT(u.find("-checkconfig"), u.find("-config "));
}

TEST(Options, ConfigFilePath) {
  Options o;
  o.config = "./dns/";
  // A relative file name is joined to the zone directory and the result is tidied, so the leading
  // "./" disappears.
  o.configfile = "waypost.conf";
  EXPECT_EQ(ConfigFilePath(o), "dns/waypost.conf");
  o.configfile = "other.conf";
  EXPECT_EQ(ConfigFilePath(o), "dns/other.conf");
  // An absolute file name is used as it is, and the directory plays no part.
  o.configfile = "/etc/waypost.conf";
  EXPECT_EQ(ConfigFilePath(o), "/etc/waypost.conf");
  // The doubled slash collapses, "zones/.." cancels out and the "./" of the file name goes, which
  // leaves /srv/dns/w.conf.
  o.config = "/srv//zones/../dns";
  o.configfile = "./w.conf";
  EXPECT_EQ(ConfigFilePath(o), "/srv/dns/w.conf");
}

}  // namespace
}  // namespace app
