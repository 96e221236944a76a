#include "zones/picker.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "health/health.h"
#include "health/statuses.h"
#include "zones/reader.h"

namespace zones {
namespace {

std::shared_ptr<Zone> Load(const std::string& json) {
  auto z = NewZone("example.com");
  zoneReader r(*z);
  r.parse(json);
  for (const auto& p : r.problems) EXPECT_FALSE(p.fatal) << p.err.Message();
  return z;
}

struct Lookup {
  std::pmr::vector<LabelMatch> matches;
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& m : matches) {
      out.push_back((m.Label ? m.Label->Label : std::string("<none>")) + "/" +
                    std::to_string(m.Type));
    }
    return out;
  }
};

Lookup Find(const Zone& z, std::string_view label, std::vector<std::string_view> targets,
            TypeList types) {
  Lookup l;
  FindLabels(z, label, targets, types, l.matches);
  return l;
}

using Names = std::vector<std::string>;

TEST(FindLabels, TargetOrderThenTypeOrder) {
  auto z = Load(R"({"data": {
      "web": {"a": [["192.0.2.1"]], "cname": "x"},
      "web.us": {"a": [["192.0.2.2"]]},
      "us": {"a": [["192.0.2.3"]]},
      "txtonly": {"txt": "hello"}}})");
  EXPECT_EQ(Find(*z, "web", {"us", "eu", "@"}, {kTypeAlias, 5, 1}).Names(),
            (Names{"web.us/1", "web/5", "web/1"}));
  // The apex with a target tries the target's own label; "@" the apex itself.
  EXPECT_EQ(Find(*z, "", {"us"}, {kTypeAlias, 5, 1}).Names(), (Names{"us/1"}));
  EXPECT_EQ(Find(*z, "", {"@"}, {kTypeAlias, 5, 1}).Names(), (Names{"/0"}));
  // A label that exists without the type: one match with type 0; a missing name: none.
  EXPECT_EQ(Find(*z, "txtonly", {"@"}, {kTypeAlias, 5, 1}).Names(), (Names{"txtonly/0"}));
  EXPECT_TRUE(Find(*z, "nosuch", {"us", "@"}, {kTypeAlias, 5, 1}).matches.empty());
  // ANY matches the exact label (not the variant) once per target whose candidate exists.
  EXPECT_EQ(Find(*z, "web", {"us", "eu", "@"}, {kTypeAlias, 5, 255}).Names(),
            (Names{"web/255", "web/5", "web/255"}));
}

TEST(FindLabels, AliasDropsNsAndSoaAndCyclesEnd) {
  auto z = Load(R"({"data": {
      "": {"ns": ["ns1.example.net."]},
      "www": {"alias": "", "ns": ["ns2.example.net."]},
      "mixed": {"alias": "Target"},
      "target": {"a": [["192.0.2.9"]]},
      "loop1": {"alias": "loop2"},
      "loop2": {"alias": "loop1"}}})");
  // The alias target (the apex) is asked without NS, and www's own NS is not matched.
  EXPECT_EQ(Find(*z, "www", {"@"}, {kTypeAlias, 5, 2}).Names(), (Names{"/0"}));
  // Alias targets are names: letter case does not matter.
  EXPECT_EQ(Find(*z, "mixed", {"@"}, {kTypeAlias, 5, 1}).Names(), (Names{"target/1"}));
  // A cycle ends; every level that found nothing reports the label it reached.
  const auto cyc = Find(*z, "loop1", {"@"}, {kTypeAlias, 5, 1});
  EXPECT_FALSE(cyc.matches.empty());
  for (const auto& m : cyc.matches) EXPECT_EQ(m.Type, 0);
}

std::vector<const Record*> Pick(const Zone& z, std::string_view label, uint16_t type, int max,
                                const geo::Location* loc = nullptr) {
  std::pmr::vector<const Record*> out;
  Picker(z, *z.FindLabel(label), type, max, loc, out);
  return {out.begin(), out.end()};
}

TEST(Picker, WeightedDrawNeverTakesWeightZeroWhileOthersWeigh) {
  auto z = Load(R"({"data": {"w": {"a": [["192.0.2.0", 0], ["192.0.2.1", 1], ["192.0.2.2", 2],
                                          ["192.0.2.3", 3], ["192.0.2.4", 4]]}}})");
  for (int i = 0; i < 300; ++i) {
    const auto two = Pick(*z, "w", dns::kTypeA, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
    for (const Record* r : two) EXPECT_NE(r->Weight, 0);
    const auto all = Pick(*z, "w", dns::kTypeA, 5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back()->Weight, 0);
  }
  EXPECT_TRUE(Pick(*z, "w", dns::kTypeA, 0).empty());
}

// Twenty records: more than the picker keeps on its stack.
TEST(Picker, LongListsDrawEveryRecordOnce) {
  std::string a;
  for (int i = 0; i < 20; ++i) {
    a.append(i ? "," : "").append("[\"192.0.2.").append(std::to_string(i));
    a.append("\", ").append(std::to_string(i % 4)).append("]");
  }
  auto z = Load(R"({"data": {"w": {"a": [)" + a + "]}}}");
  for (int i = 0; i < 50; ++i) {
    const auto all = Pick(*z, "w", dns::kTypeA, 20);
    ASSERT_EQ(all.size(), 20u);
    std::set<const Record*> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 20u);
    // The five weight-0 records come last, once every weighted one is drawn.
    for (size_t k = 15; k < 20; ++k) EXPECT_EQ(all[k]->Weight, 0);
    const auto three = Pick(*z, "w", dns::kTypeA, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const Record* r : three) EXPECT_NE(r->Weight, 0);
  }
}

TEST(Picker, WeightsShapeTheDistribution) {
  auto z = Load(R"({"data": {"w": {"a": [["192.0.2.1", 1], ["192.0.2.3", 3]]}}})");
  int heavy = 0;
  for (int i = 0; i < 4000; ++i) heavy += Pick(*z, "w", dns::kTypeA, 1)[0]->Weight == 3;
  EXPECT_GT(heavy, 2700);  // expect 3000
  EXPECT_LT(heavy, 3300);
}

TEST(Picker, UnweightedTypesComeWholeAndCnameAlone) {
  auto z = Load(R"({"max_hosts": 1, "data": {
      "m": {"mx": [{"mx": "a.example.net", "preference": 10}, {"mx": "b.example.net"}],
            "cname": [["x.example.net.", 1], ["y.example.net.", 1]]},
      "c": {"cname": [["one.example.net."], ["two.example.net."]]}}})");
  const auto mx = Pick(*z, "m", dns::kTypeMX, 1);
  ASSERT_EQ(mx.size(), 2u);
  EXPECT_EQ(mx[0]->Text, "a.example.net.");
  EXPECT_EQ(mx[1]->Text, "b.example.net.");
  EXPECT_EQ(Pick(*z, "c", dns::kTypeCNAME, 5).size(), 1u);
  // ANY collects every type of the label.
  EXPECT_EQ(Pick(*z, "m", dns::kTypeANY, 1).size(), 3u);
}

// ANY gives a label's types in wire-type order; an alias goes out as MF (4), so it comes
// after A and NS and before CNAME-or-later types, whatever number the label keeps it under.
TEST(Picker, AnyOrdersAliasAsMF) {
  auto z = Load(R"({"data": {
      "both": {"alias": "t", "a": [["192.0.2.1"]], "mx": [{"mx": "m.example.net"}],
               "txt": "x"},
      "late": {"alias": "t", "txt": "x"},
      "early": {"alias": "t", "a": [["192.0.2.1"]]},
      "t": {}}})");
  const std::map<std::string, std::vector<uint16_t>> cases = {
      {"both", {dns::kTypeA, dns::kTypeMF, dns::kTypeMX, dns::kTypeTXT}},
      {"late", {dns::kTypeMF, dns::kTypeTXT}},
      {"early", {dns::kTypeA, dns::kTypeMF}},
  };
  for (const auto& [name, want] : cases) {
    std::vector<uint16_t> got;
    for (const Record* r : Pick(*z, name, dns::kTypeANY, 5)) got.push_back(r->type);
    EXPECT_EQ(got, want) << name;
  }
}

TEST(Picker, ClosestPreselectsWithinFivePercent) {
  auto z = Load(R"({"data": {"c": {"closest": true, "max_hosts": 1,
      "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]}}})");
  Label* label = z->FindLabel("c");
  const double lon[] = {10, 10.4, 30};  // degrees east of the client, on the equator
  std::map<std::string, int> seen;
  std::map<std::string, double> by_addr;
  for (size_t i = 0; i < 3; ++i) {
    Record* r = (*label->Records.find(dns::kTypeA))[i];
    auto loc = std::make_unique<geo::Location>();
    loc->Longitude = lon[r->Text.back() - '1'];
    r->Loc = std::move(loc);
  }
  geo::Location client;
  for (int i = 0; i < 400; ++i) ++seen[Pick(*z, "c", dns::kTypeA, 1, &client)[0]->Text];
  EXPECT_EQ(seen.count("192.0.2.3"), 0u);
  EXPECT_GT(seen["192.0.2.1"], 100);
  EXPECT_GT(seen["192.0.2.2"], 100);
  // When everything is wanted anyway, closeness plays no part.
  EXPECT_EQ(Pick(*z, "c", dns::kTypeA, 3, &client).size(), 3u);
}

class FakeStatus : public health::Status {
 public:
  explicit FakeStatus(std::map<std::string, health::StatusType> m, bool stale = false)
      : m_(std::move(m)), stale_(stale) {}
  void Close() override {}
  health::ServiceStatus Find(std::string_view service) const override {
    auto it = m_.find(std::string(service));
    if (it == m_.end()) return {health::kStatusUnknown, true, stale_};
    return {it->second, false, stale_};
  }
  base::Error Reload() override { return {}; }

 private:
  std::map<std::string, health::StatusType> m_;
  bool stale_;
};

TEST(Picker, HealthFiltersTestedRecordsAndKeepsUntested) {
  health::StatusRegistry registry;
  registry.Add("pickertest", std::make_shared<FakeStatus>(std::map<std::string, health::StatusType>{
                                 {"192.0.2.1", health::kStatusHealthy},
                                 {"192.0.2.2", health::kStatusUnhealthy},
                                 {"mail.example.net.", health::kStatusHealthy}}));
  auto table = std::make_shared<health::StatusTable>(registry);
  auto z = Load(R"({"data": {"h": {"health": {"name": "pickertest"}, "max_hosts": 5,
      "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"], {"ip": "192.0.2.4", "health": ""}],
      "mx": [{"mx": "mail.example.net"}, {"mx": "down.example.net"}],
      "txt": "always"}}})");
  // Unbound, every tested record reads unknown: only the untested ones are answered.
  setupHealthTests(*z);
  EXPECT_TRUE(Pick(*z, "h", dns::kTypeA, 5).empty());
  EXPECT_EQ(Pick(*z, "h", dns::kTypeTXT, 5).size(), 1u);

  setupHealthTests(*z, table);
  const Label* h = z->FindLabel("h");
  const auto& a = *h->Records.find(dns::kTypeA);
  EXPECT_EQ(a[0]->Test, "pickertest/192.0.2.1");
  // The record's handle reads what the table published for its key.
  EXPECT_EQ(table->KeyOfForTest(a[0]->Health), "pickertest/192.0.2.1");
  EXPECT_EQ(table->Current().Get(a[0]->Health).status, health::kStatusHealthy);

  std::set<std::string> got;
  for (const Record* r : Pick(*z, "h", dns::kTypeA, 5)) got.insert(r->Text);
  // An empty "health" text is no key: the record gets the label's default key.
  EXPECT_TRUE(got.count("192.0.2.1"));
  EXPECT_FALSE(got.count("192.0.2.2"));
  EXPECT_FALSE(got.count("192.0.2.3"));  // unknown is not healthy
  const auto mx = Pick(*z, "h", dns::kTypeMX, 5);
  ASSERT_EQ(mx.size(), 1u);
  EXPECT_EQ(mx[0]->Text, "mail.example.net.");
  EXPECT_EQ(Pick(*z, "h", dns::kTypeTXT, 5).size(), 1u);  // other types are never tested

  // Unchecked (the all-down fail-safe), every record takes part.
  std::pmr::vector<const Record*> all;
  PickerUnfiltered(*z, *h, dns::kTypeA, 5, nullptr, all);
  EXPECT_EQ(all.size(), 4u);

  // The zone gives its handles back when it goes.
  EXPECT_EQ(table->KeyCountForTest(), 6u);  // four A keys and two MX keys
  z.reset();
  EXPECT_EQ(table->KeyCountForTest(), 0u);
}

// A tested label with more records than the picker keeps on its stack is filtered
// alike: only the healthy ones are drawn, and the others are counted as left out.
TEST(Picker, HealthFiltersLongLabels) {
  std::map<std::string, health::StatusType> statuses;
  std::string records;
  for (int i = 1; i <= 20; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    statuses[ip] = i % 2 == 0 ? health::kStatusHealthy : health::kStatusUnhealthy;
    records += (i > 1 ? ",[\"" : "[\"") + ip + "\", 1]";
  }
  health::StatusRegistry registry;
  registry.Add("long", std::make_shared<FakeStatus>(statuses));
  auto table = std::make_shared<health::StatusTable>(registry);
  auto z = Load(R"({"data": {"h": {"health": {"name": "long"}, "max_hosts": 20, "a": [)" + records +
                "]}}}");
  setupHealthTests(*z, table);
  std::pmr::vector<const Record*> out;
  EXPECT_EQ(Picker(*z, *z->FindLabel("h"), dns::kTypeA, 20, nullptr, out), 10);
  std::set<std::string> got;
  for (const Record* r : out) got.insert(r->Text);
  ASSERT_EQ(got.size(), 10u);
  for (const std::string& ip : got) EXPECT_EQ(statuses[ip], health::kStatusHealthy) << ip;
}

// The _health report: each tested record's data and state, sorted, once per target;
// untested records and labels without health tests give nothing; a stale file's
// services are stale whatever they said; an unbound zone knows nothing.
TEST(HealthReport, StatesOfTheLabelsTestedRecords) {
  health::StatusRegistry registry;
  registry.Add("edge", std::make_shared<FakeStatus>(std::map<std::string, health::StatusType>{
                           {"192.0.2.1", health::kStatusHealthy},
                           {"192.0.2.2", health::kStatusUnhealthy},
                           {"192.0.2.4", health::kStatusUnknown},
                           {"mail.example.net.", health::kStatusHealthy}}));
  registry.Add("old", std::make_shared<FakeStatus>(
                          std::map<std::string, health::StatusType>{{"192.0.2.9", 2}}, true));
  auto table = std::make_shared<health::StatusTable>(registry);
  auto z = Load(R"({"data": {
      "www.europe": {"health": {"type": "edge"},
                     "a": [["192.0.2.2"], ["192.0.2.1"], ["192.0.2.3"],
                           {"ip": "192.0.2.4", "health": "edge/192.0.2.4"}],
                     "aaaa": [["2001:db8::1"]], "mx": [{"mx": "mail.example.net"}],
                     "txt": "untested"},
      "stale": {"health": {"name": "old"}, "a": [["192.0.2.9"]]},
      "plain": {"a": [["192.0.2.5"]]}}}})");
  const std::string www =
      R"({"192.0.2.1":"healthy","192.0.2.2":"unhealthy","192.0.2.3":"unknown",)"
      R"("192.0.2.4":"unknown","2001:db8::1":"unknown","mail.example.net.":"healthy"})";
  setupHealthTests(*z);
  EXPECT_EQ(HealthReport(*z, "stale"), R"({"192.0.2.9":"unknown"})");  // unbound
  setupHealthTests(*z, table);
  const std::pair<const char*, std::string> cases[] = {
      {"www.europe", www}, {"stale", R"({"192.0.2.9":"stale"})"}, {"plain", "{}"}, {"nosuch", "{}"},
      {"", "{}"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(HealthReport(*z, label), want) << label;
}

}  // namespace
}  // namespace zones
