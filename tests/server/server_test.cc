// The server (listeners and routing) and the resolver beside it (zone handlers on the
// server's multiplexer, the DNS settings, the metrics and the query logger).
#include "server/server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "metrics/registry.h"
#include "server/request.h"
#include "server/serve.h"
#include "test_util.h"

namespace server {
namespace {

TEST(CanonicalZoneName, AppendsDotAndLowerCases) {
  EXPECT_EQ(CanonicalZoneName("example.com"), "example.com.");
  EXPECT_EQ(CanonicalZoneName("example.com."), "example.com.");
  EXPECT_EQ(CanonicalZoneName(""), ".");
  EXPECT_EQ(CanonicalZoneName("Example.COM"), "example.com.");
}

// The rcode the server answers `qname` with, through the listener's path.
int Serve(Server& srv, std::string_view qname) {
  auto wire = testing::Query(qname);
  Request req;
  base::Arena arena;
  testing::RecordingWriter w;
  w.remote = testing::Addr("udp", "192.0.2.1", 4242);
  ServeMessage(dns::Bytes(wire), w.remote, req, arena, w, srv);
  return w.replies.empty() ? -1 : w.replies[0].header.rcode;
}

// The resolver registers its zones on the server's multiplexer, under any form of the
// name, and withdraws them there; the server routes to them and refuses the rest.
TEST(Resolver, AddAndRemoveOnTheServersMultiplexer) {
  monitor::ServerInfo info;
  auto srv = NewServer();
  auto resolver = NewResolver(appconfig::AppConfig{}, info, srv->mux());
  const std::shared_ptr<zones::Zone> zone = zones::NewZone("example.com");
  zone->AddSOA();
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeRefused);
  resolver->Add("example.com", zone, nullptr);
  // The zone has no such label: the resolver's answer, not the server's refusal.
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeNXDomain);
  resolver->Remove("example.com.");
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeRefused);
  resolver->Add("Example.COM.", zone, nullptr);
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeNXDomain);
  resolver->Remove("EXAMPLE.com");
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeRefused);
}

TEST(Resolver, SettingsComeFromTheConfiguration) {
  monitor::ServerInfo info;
  ServeMux mux;
  appconfig::AppConfig cfg;
  cfg.DNS.PublicDebugQueries = true;
  cfg.DNS.ECSScope = appconfig::kECSScopeNetwork;
  auto resolver = NewResolver(cfg, info, mux);
  EXPECT_TRUE(resolver->PublicDebugQueries);
  EXPECT_FALSE(resolver->DetailedMetrics);
  EXPECT_EQ(resolver->ECSScope, ServeContext::ScopeRule::kNetwork);
  EXPECT_EQ(NewResolver(appconfig::AppConfig{}, info, mux)->ECSScope,
            ServeContext::ScopeRule::kLegacy);
}

TEST(Resolver, InstanceMetrics) {
  monitor::ServerInfo info;
  info.ID = "pop1";
  info.IP = "192.0.2.1";
  info.Groups = {"groupA", "groupB"};
  info.Started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  ServeMux mux;
  auto resolver = NewResolver(appconfig::AppConfig{}, info, mux);
  std::string text = metrics::RenderText();
  EXPECT_NE(text.find("# HELP waypost_instance_info Waypost instance information"),
            std::string::npos);
  EXPECT_NE(text.find("waypost_instance_info{Group=\"groupA\",ID=\"pop1\",IP=\"192.0.2.1\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP waypost_start_time_seconds Unix time process started"),
            std::string::npos);
  EXPECT_NE(text.find("waypost_start_time_seconds 1.5"), std::string::npos) << text;
  EXPECT_NE(text.find("waypost_build_info{"), std::string::npos) << text;
}

TEST(Resolver, QueryCounterIsCachedPerThreadAndShared) {
  monitor::ServerInfo info;
  ServeMux mux;
  auto resolver = NewResolver(appconfig::AppConfig{}, info, mux);
  auto& a = resolver->metrics().Query("example.com", "A", "_", "NOERROR");
  auto& b = resolver->metrics().Query("example.com", "A", "_", "NOERROR");
  EXPECT_EQ(&a, &b);
  prometheus::Counter* from_other_thread = nullptr;
  std::thread([&] {
    from_other_thread = &resolver->metrics().Query("example.com", "A", "_", "NOERROR");
  }).join();
  EXPECT_EQ(from_other_thread, &a);
  // Label values are kept apart even when their concatenations agree.
  auto& c = resolver->metrics().Query("example.co", "mA", "_", "NOERROR");
  EXPECT_NE(&c, &a);
  double before = a.Value();
  a.Increment();
  EXPECT_EQ(a.Value(), before + 1);
  std::string text = metrics::RenderText();
  EXPECT_NE(text.find("# HELP dns_queries_total Number of served queries"), std::string::npos);
  EXPECT_NE(text.find("dns_queries_total{qname=\"_\",qtype=\"A\",rcode=\"NOERROR\",zone="
                      "\"example.com\"}"),
            std::string::npos)
      << text;
}

// The dns_queries_total series of `zone`: (qtype, qname, rcode) per series.
std::set<std::tuple<std::string, std::string, std::string>> QuerySeries(serverMetrics& m,
                                                                        const std::string& zone) {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& family : m.Queries.Collect()) {
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : metric.label) labels[l.name] = l.value;
      if (labels["zone"] == zone) out.emplace(labels["qtype"], labels["qname"], labels["rcode"]);
    }
  }
  return out;
}

TEST(Resolver, QueryCounterLabelsAreBounded) {
  monitor::ServerInfo info;
  ServeMux mux;
  auto resolver = NewResolver(appconfig::AppConfig{}, info, mux);
  serverMetrics& m = resolver->metrics();

  struct Case {
    std::string_view given;
    std::string_view counted;
  };
  const Case types[] = {{"A", "A"},         {"AAAA", "AAAA"}, {"ANY", "ANY"},
                        {"SOA", "SOA"},     {"SRV", "SRV"},   {"SPF", "SPF"},
                        {"NAPTR", "other"}, {"MF", "other"},  {"TYPE42015", "other"},
                        {"a", "other"},     {"", "other"},    {"A ", "other"}};
  for (const auto& c : types) EXPECT_EQ(CountedType(c.given), c.counted) << c.given;
  const Case rcodes[] = {{"NOERROR", "NOERROR"}, {"NXDOMAIN", "NXDOMAIN"}, {"REFUSED", "REFUSED"},
                         {"RCODE12", "other"},   {"BADVERS", "other"},     {"noerror", "other"}};
  for (const auto& c : rcodes) EXPECT_EQ(CountedRcode(c.given), c.counted) << c.given;

  // Every type of the 16-bit space that has no counted mnemonic adds one series at most.
  for (int t = 256; t < 1256; ++t) {
    m.Query("bounded-types.test", "TYPE" + std::to_string(t), "_", "NOERROR").Increment();
  }
  m.Query("bounded-types.test", "A", "_", "NOERROR").Increment();
  const auto series = QuerySeries(m, "bounded-types.test");
  EXPECT_EQ(series.size(), 2u);
  EXPECT_EQ(m.Query("bounded-types.test", "TYPE9999", "_", "NOERROR").Value(), 1000);

  // Detailed names: the first kMaxDetailedNamesPerZone distinct ones per zone, then
  // "_other"; "_" and "_error" always, and a name admitted once stays admitted.
  for (size_t i = 0; i < kMaxDetailedNamesPerZone + 500; ++i) {
    m.Query("bounded-names.test", "A", "label" + std::to_string(i), "NOERROR").Increment();
  }
  m.Query("bounded-names.test", "A", "_error", "NXDOMAIN").Increment();
  m.Query("bounded-names.test", "A", "_", "NOERROR").Increment();
  const auto names = QuerySeries(m, "bounded-names.test");
  EXPECT_EQ(names.size(), kMaxDetailedNamesPerZone + 3);
  EXPECT_TRUE(names.count({"A", "_other", "NOERROR"}));
  EXPECT_TRUE(names.count({"A", "label0", "NOERROR"}));
  EXPECT_FALSE(names.count({"A", "label" + std::to_string(kMaxDetailedNamesPerZone), "NOERROR"}));
  EXPECT_EQ(&m.Query("bounded-names.test", "MX", "label0", "NOERROR"),
            &m.Query("bounded-names.test", "MX", "label0", "NOERROR"));
  EXPECT_EQ(m.Query("bounded-names.test", "A", "_other", "NOERROR").Value(), 500);
  // Another zone has room of its own.
  m.Query("bounded-names-2.test", "A", "www", "NOERROR").Increment();
  EXPECT_TRUE(QuerySeries(m, "bounded-names-2.test").count({"A", "www", "NOERROR"}));

  // A thread whose cache was emptied on the way finds the same counters again.
  prometheus::Counter* late = nullptr;
  std::thread([&] {
    for (size_t i = 0; i < kMaxCachedCountersPerThread + 10; ++i) {
      m.Query("bounded-names.test", "TXT", "label" + std::to_string(i % 900), "NOERROR");
      m.Query("bounded-names.test", "SRV", "label" + std::to_string(i % 900), "NOERROR");
    }
    late = &m.Query("bounded-names.test", "A", "label1", "NOERROR");
  }).join();
  EXPECT_EQ(late, &m.Query("bounded-names.test", "A", "label1", "NOERROR"));
}

TEST(Server, ShutdownWithoutListenersAndListenerAfterShutdown) {
  auto srv = NewServer();
  srv->Shutdown();
  // A listener that starts after Shutdown stops at once instead of serving.
  EXPECT_FALSE(srv->ListenAndServe(std::stop_token{}, "127.0.0.1:0"));
}

struct FailingLogger : querylog::QueryLogger {
  base::Error Write(const querylog::EntryView&) override { return {}; }
  base::Error Close() override { return base::Error::New("disk full"); }
};

TEST(Resolver, CloseReturnsTheQueryLoggerCloseError) {
  monitor::ServerInfo info;
  ServeMux mux;
  auto resolver = NewResolver(appconfig::AppConfig{}, info, mux);
  EXPECT_FALSE(resolver->Close());  // no logger
  resolver->SetQueryLogger(std::make_shared<FailingLogger>());
  auto err = resolver->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(err.Joined().size(), 1u);
}

TEST(Server, ListenAndServeReportsBindErrors) {
  auto srv = NewServer();
  auto err = srv->ListenAndServe(std::stop_token{}, "192.0.2.254:53");  // not ours
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bind"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace server
