#include "server/server.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "server/request.h"
#include "test_util.h"

namespace server {
namespace {

TEST(GetQuestionName, LabelRelativeToZone) {
  struct Case {
    size_t zone_labels;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {2, "WWW.Example.com.", "www"},
      {2, "example.com.", ""},
      {2, "a.b.example.com", "a.b"},
      {2, "A.B.Example.Com", "a.b"},
      {0, ".", ""},
      {0, "www.example.com.", "www.example.com"},
      {1, "_status.tarvosk.", "_status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getQuestionName(c.zone_labels, c.name), c.want) << c.name;
  }
}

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
