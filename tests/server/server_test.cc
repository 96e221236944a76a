#include "server/server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "metrics/registry.h"
#include "server/request.h"
#include "test_util.h"

namespace server {
namespace {

TEST(CanonicalZoneName, AppendsDotAndLowerCases) {
  EXPECT_EQ(CanonicalZoneName("example.com"), "example.com.");
  EXPECT_EQ(CanonicalZoneName("example.com."), "example.com.");
  EXPECT_EQ(CanonicalZoneName(""), ".");
  EXPECT_EQ(CanonicalZoneName("Example.COM"), "example.com.");
}

struct CountingHandler : Handler {
  void ServeDNS(ResponseWriter&, const Request&) override { ++calls; }
  int calls = 0;
};

int Serve(Server& srv, std::string_view qname) {
  auto wire = testing::Query(qname);
  Request req;
  base::Arena arena;
  testing::RecordingWriter w;
  ServeMessage(dns::Bytes(wire), req, arena, w, srv);
  return w.replies.empty() ? -1 : w.replies[0].header.rcode;
}

TEST(Server, AddAndRemoveWithOrWithoutTheFinalDot) {
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  auto h = std::make_shared<CountingHandler>();
  ASSERT_FALSE(srv->AddHandler("example.com", h));
  EXPECT_EQ(Serve(*srv, "www.example.com"), -1);  // the handler answered (nothing)
  EXPECT_EQ(h->calls, 1);
  srv->Remove("example.com.");
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeRefused);
  ASSERT_FALSE(srv->AddHandler("example.com.", h));
  EXPECT_EQ(Serve(*srv, "www.example.com"), -1);
  srv->Remove("example.com");
  EXPECT_EQ(Serve(*srv, "www.example.com"), dns::kRcodeRefused);
  EXPECT_EQ(h->calls, 2);
}

TEST(Server, FlagsComeFromTheConfiguration) {
  monitor::ServerInfo info;
  appconfig::AppConfig cfg;
  cfg.DNS.PublicDebugQueries = true;
  auto srv = NewServer(cfg, info);
  EXPECT_TRUE(srv->PublicDebugQueries);
  EXPECT_FALSE(srv->DetailedMetrics);
}

TEST(Server, InstanceMetrics) {
  monitor::ServerInfo info;
  info.ID = "pop1";
  info.IP = "192.0.2.1";
  info.Groups = {"groupA", "groupB"};
  info.Started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  auto srv = NewServer(appconfig::AppConfig{}, info);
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

TEST(Server, QueryCounterIsCachedPerThreadAndShared) {
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  auto& a = srv->metrics().Query("example.com", "A", "_", "NOERROR");
  auto& b = srv->metrics().Query("example.com", "A", "_", "NOERROR");
  EXPECT_EQ(&a, &b);
  prometheus::Counter* from_other_thread = nullptr;
  std::thread([&] {
    from_other_thread = &srv->metrics().Query("example.com", "A", "_", "NOERROR");
  }).join();
  EXPECT_EQ(from_other_thread, &a);
  // Label values are kept apart even when their concatenations agree.
  auto& c = srv->metrics().Query("example.co", "mA", "_", "NOERROR");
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

TEST(Server, QueryCounterLabelsAreBounded) {
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  serverMetrics& m = srv->metrics();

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
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  EXPECT_FALSE(srv->Shutdown());
  // A listener that starts after Shutdown stops at once instead of serving.
  EXPECT_FALSE(srv->ListenAndServe(std::stop_token{}, "127.0.0.1:0"));
}

struct FailingLogger : querylog::QueryLogger {
  base::Error Write(const querylog::Entry&) override { return {}; }
  base::Error Close() override { return base::Error::New("disk full"); }
};

TEST(Server, ShutdownReturnsTheQueryLoggerCloseError) {
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  srv->SetQueryLogger(std::make_shared<FailingLogger>());
  auto err = srv->Shutdown();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(err.Joined().size(), 1u);
}

TEST(Server, ListenAndServeReportsBindErrors) {
  monitor::ServerInfo info;
  auto srv = NewServer(appconfig::AppConfig{}, info);
  auto err = srv->ListenAndServe(std::stop_token{}, "192.0.2.254:53");  // not ours
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bind"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace server
