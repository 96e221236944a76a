#include "querylog/json_line.h"

#include <gtest/gtest.h>

#include "base/json_string.h"
#include "querylog/entry.h"

namespace querylog {
namespace {

Entry BaseEntry() {
  Entry e;
  e.Time = 1797267930123456789;
  e.Origin = "example.com";
  e.Name = "www.example.com.";
  e.Qtype = 1;
  e.RemoteAddr = "192.0.2.1";
  e.ClientAddr = "192.0.2.1/32";
  e.Version = "3.4.2";
  return e;
}

std::string Encode(const Entry& e) {
  std::string out;
  AppendJSON(out, e);
  return out;
}

TEST(JSONLine, NoAnswersListsNeverFilled) {
  Entry e = BaseEntry();
  e.Rcode = 3;
  EXPECT_EQ(Encode(e),
            R"({"Time":1797267930123456789,"Origin":"example.com","Name":"www.example.com.",)"
            R"("Qtype":1,"Rcode":3,"Answers":0,"Targets":null,"AnswerData":null,"LabelName":"",)"
            R"("RemoteAddr":"192.0.2.1","ClientAddr":"192.0.2.1/32","HasECS":false,)"
            R"("IsTCP":false,"Version":"3.4.2","Server":"","Country":"","Continent":"",)"
            R"("Region":"","ASN":0,"Net":"","EcsScope":-1,"Matched":"","HealthDropped":0,)"
            R"("Degraded":false,"RateLimited":"","TimeMicros":0,"SampleRate":1})");
  e.Targets.emplace();
  e.AnswerData.emplace();
  EXPECT_NE(Encode(e).find(R"("Targets":[],"AnswerData":[],)"), std::string::npos);
}

// The decision fields come after the older keys, in their fixed order.
TEST(JSONLine, AnswersECSHostnameAndDecision) {
  Entry e = BaseEntry();
  e.Hostname = "ns1";
  e.Server = "pop1";
  e.Country = "gb";
  e.Continent = "europe";
  e.Region = "gb-eng";
  e.ASN = 4294967295;
  e.Net = "fra";
  e.EcsScope = 24;
  e.Matched = "europe";
  e.HealthDropped = 3;
  e.Degraded = true;
  e.RateLimited = "slip";
  e.TimeMicros = 1797267930123456;
  e.SampleRate = 1000000000;
  e.Qtype = 28;
  e.AnswerCount = 2;
  e.Targets = std::vector<std::string>{"europe", "@"};
  e.AnswerData = std::vector<std::string>{"2001:db8::1", "2001:db8::2"};
  e.LabelName = "www";
  e.ClientAddr = "198.51.100.0/24";
  e.HasECS = true;
  e.IsTCP = true;
  EXPECT_EQ(Encode(e),
            R"({"Time":1797267930123456789,"Hostname":"ns1","Origin":"example.com",)"
            R"("Name":"www.example.com.","Qtype":28,"Rcode":0,"Answers":2,)"
            R"("Targets":["europe","@"],"AnswerData":["2001:db8::1","2001:db8::2"],)"
            R"("LabelName":"www","RemoteAddr":"192.0.2.1","ClientAddr":"198.51.100.0/24",)"
            R"("HasECS":true,"IsTCP":true,"Version":"3.4.2","Server":"pop1","Country":"gb",)"
            R"("Continent":"europe","Region":"gb-eng","ASN":4294967295,"Net":"fra","EcsScope":24,)"
            R"("Matched":"europe","HealthDropped":3,"Degraded":true,"RateLimited":"slip",)"
            R"("TimeMicros":1797267930123456,"SampleRate":1000000000})");
}

// The host name and zone, and the version and instance, are kept escaped per thread
// from line to line: every change shows in the next line, a change in place (the same
// storage holding another text) too.
TEST(JSONLine, ConstantPartsFollowEveryChange) {
  const Entry base = BaseEntry();
  const std::string first = Encode(base);
  struct Case {
    std::string Entry::*field;
    std::string value;
    std::string want;
  } cases[] = {
      {&Entry::Origin, "example.net", R"(,"Origin":"example.net","Name":)"},
      {&Entry::Origin, "", R"(,"Origin":"","Name":)"},
      {&Entry::Hostname, "ns<2>", R"(,"Hostname":"ns\u003c2\u003e","Origin":"example.com",)"},
      {&Entry::Version, "3.4.3", R"(,"Version":"3.4.3","Server":"","Country":)"},
      {&Entry::Server, "pop\"2", R"(,"Version":"3.4.2","Server":"pop\"2","Country":)"},
  };
  for (const Case& c : cases) {
    Entry e = base;
    e.*c.field = c.value;
    EXPECT_NE(Encode(e).find(c.want), std::string::npos) << c.value << "\n" << Encode(e);
    EXPECT_EQ(Encode(base), first);
  }
  Entry e = base;
  const EntryViewOf view(e);
  std::string out;
  AppendJSON(out, view.view());
  e.Origin[0] = 'E';  // the view still points at the same bytes
  e.Version[0] = '4';
  out.clear();
  AppendJSON(out, view.view());
  EXPECT_NE(out.find(R"("Origin":"Example.com")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Version":"4.4.2")"), std::string::npos) << out;
}

TEST(JSONLine, NameWithAmpersand) {
  Entry e = BaseEntry();
  e.Name = "a&b.example.com.";
  EXPECT_NE(Encode(e).find(R"("Name":"a\u0026b.example.com.")"), std::string::npos);
}

TEST(JSONLine, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},  // truncated sequence
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // each bad byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    base::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << c.in.size();
  }
}

// Long strings go eight bytes at a time while every byte passes unchanged: each escape
// (and a multi-byte or broken sequence) is found at every offset of a word, whatever
// bytes share the word with it, and bytes next to 0x20 and 0x80 are not taken for them.
TEST(JSONLine, StringEscapesAtEveryOffset) {
  struct Special {
    std::string in, want;
  } specials[] = {
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {" !\x7f~", " !\x7f~"},
  };
  for (const Special& sp : specials) {
    for (size_t before = 0; before < 18; ++before) {
      const std::string pre(before, 'a'), post(19 - before, 'z');
      std::string out;
      base::AppendJSONString(out, pre + sp.in + post);
      EXPECT_EQ(out, "\"" + pre + sp.want + post + "\"") << sp.want << " after " << before;
    }
  }
}

}  // namespace
}  // namespace querylog
