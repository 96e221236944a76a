/*
 * Tests the HTTP interface at two depths: the parsers and HTTPServer::Handle are called as plain
 * functions, then later tests run a server on a jthread and talk to it over loopback sockets. The
 * fixture holds the server information and the configuration snapshot that servers are built with,
 * and SetCredentials republishes the snapshot so that a server already built must follow the
 * change. Socket tests that serve requests listen on port 0 and wait until Port() is non-zero
 * before they connect. Exchange reads until the server closes, so it suits requests that end their
 * connection.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/config.h"
#include "http/connections.h"
#include "metrics/registry.h"

namespace http {
namespace {

// Compares names exactly, case included, and returns the first match. An absent header and an
// empty one both give "", so only a comparison with a non-empty value proves that the header was
// sent.
std::string Header(const Reply& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

// The table covers decoding and splitting; the checks after it cover the comparison with
// configured credentials.
TEST(BasicAuthTest, Parse) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  // The split is at the first colon, so a:b:c gives user "a" and password "b:c". The text
  // admin:secret is 12 bytes, which makes exactly 16 base64 characters without padding; the same
  // text with one "=" added must therefore be refused.
  const std::vector<Case> cases = {
      {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},  // admin:secret
      {"basic YWRtaW46c2VjcmV0", true, "admin", "secret"},  // scheme in any case
      {"Basic YWRtaW46", true, "admin", ""},                // admin:
      {"Basic OnB3", true, "", "pw"},                       // :pw
      {"Basic YTpiOmM=", true, "a", "b:c"},                 // a:b:c
      {"Basic YWRtaW4=", false, "", ""},                    // no colon
      {"Basic YWRtaW46c2VjcmV0=", false, "", ""},           // bad padding
      {"Basic YWRtaW4*c2VjcmV0", false, "", ""},            // not base64
      {"Bearer YWRtaW46c2VjcmV0", false, "", ""},
      {"BasicYWRtaW46c2VjcmV0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto creds = ParseBasicAuth(c.header);
    // ASSERT rather than EXPECT: a row that parses when it should not ends the test here, before
    // its empty expectations are compared.
    ASSERT_EQ(creds.has_value(), c.ok) << c.header;
    if (creds) {
      EXPECT_EQ(creds->user, c.user) << c.header;
      EXPECT_EQ(creds->password, c.password) << c.header;
    }
  }
  EXPECT_TRUE(CheckBasicAuth("Basic YWRtaW46c2VjcmV0", "admin", "secret"));
  EXPECT_FALSE(CheckBasicAuth("Basic YWRtaW46c2VjcmV0", "Admin", "secret"));  // case counts
  EXPECT_FALSE(CheckBasicAuth("Basic YWRtaW46c2VjcmV0", "admin", "secret2"));
  // A prefix of the real password must fail, so the comparison has to cover the whole length of
  // both strings.
  EXPECT_FALSE(CheckBasicAuth("Basic YWRtaW46c2VjcmV0", "admin", "secre"));
  // A missing header is not the same as an empty password: the expected password is empty here,
  // yet nothing names the user.
  EXPECT_FALSE(CheckBasicAuth("", "admin", ""));
  EXPECT_TRUE(CheckBasicAuth("Basic YWRtaW46", "admin", ""));
}

// An empty host and port 0 are both valid and are used by the socket tests below. An IPv6 host
// needs brackets, which are stripped from the result.
TEST(ListenAddressTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // Without brackets "::1:8053" is refused, since the last group could belong to the address or be
  // the port. 65536 is one past the largest 16-bit port, and a service name such as "http" is not
  // looked up.
  const std::vector<Case> cases = {
      {":8053", true, "", 8053},         {"127.0.0.1:8053", true, "127.0.0.1", 8053},
      {"[::1]:8053", true, "::1", 8053}, {"localhost:0", true, "localhost", 0},
      {"127.0.0.1", false, "", 0},       {"::1:8053", false, "", 0},
      {"[::1]", false, "", 0},           {"[::1]8053", false, "", 0},
      {"127.0.0.1:http", false, "", 0},  {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const auto& c : cases) {
    auto la = ParseListenAddress(c.text);
    ASSERT_EQ(la.ok(), c.ok) << c.text;
    if (la.ok()) {
      EXPECT_EQ(la->host, c.host) << c.text;
      EXPECT_EQ(la->port, c.port) << c.text;
    }
  }
}

TEST(ExplainQueryTest, Parse) {
  struct Case {
    std::string target;
    bool ok;
    std::string name, type, client, resolver, seed;
  };
  // Values are decoded: %2F becomes a slash, "+" a space and %0A a real newline. Empty pairs
  // between ampersands are skipped, and a name without "=" counts as an empty value. Unknown
  // names, repeated names and names in another case are errors, not ignored.
  const std::vector<Case> cases = {
      {"/explain", true, "", "", "", "", ""},
      {"/explain?name=www.example.com&type=AAAA&client=214.78.120.5%2F22&resolver=::1&seed=7", true,
       "www.example.com", "AAAA", "214.78.120.5/22", "::1", "7"},
      {"/explain?&name=a+b&&client=", true, "a b", "", "", "", ""},
      {"/explain?name", true, "", "", "", "", ""},
      {"/explain?name=%3Cb%3E%0A", true, "<b>\n", "", "", "", ""},
      {"/explain?other=1", false, "", "", "", "", ""},
      {"/explain?name=a&name=b", false, "", "", "", "", ""},
      {"/explain?Name=a", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the target to any failure reported in this iteration, so the expectations below need no
    // message of their own.
    SCOPED_TRACE(c.target);
    auto q = ParseExplainQuery(c.target);
    ASSERT_EQ(q.ok(), c.ok);
    if (!q.ok()) {
      EXPECT_EQ(q.error().Message().find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(q->name, c.name);
    EXPECT_EQ(q->type, c.type);
    EXPECT_EQ(q->client, c.client);
    EXPECT_EQ(q->resolver, c.resolver);
    EXPECT_EQ(q->seed, c.seed);
  }
}

// googletest builds a new fixture object for each test, so credentials published in one test do
// not reach the next. Until SetCredentials is called, requests are expected to pass without
// credentials.
class HTTPTest : public testing::Test {
 protected:
  // A fixed version lets the tests compare the whole /version body exactly.
  void SetUp() override { info_.Version = "v9.9.9/abcdef0 (gcc 12.2.0)"; }

  // Publishes a configuration with these credentials in the snapshot the interfaces
  // are handed.
  void SetCredentials(const std::string& user, const std::string& password) {
    // Builds a fresh configuration and publishes it as a const object, so an earlier snapshot is
    // replaced and not edited. That matters where a server thread is running while the test
    // changes the credentials.
    appconfig::AppConfig cfg;
    cfg.HTTP.User = user;
    cfg.HTTP.Password = password;
    config_.Publish(std::make_shared<const appconfig::AppConfig>(cfg));
  }

  // Members of the fixture outlive the servers and threads, which are locals of the test bodies.
  monitor::ServerInfo info_;
  base::Snapshot<appconfig::AppConfig> config_;
};

// The second argument of Handle is the value of the Authorization header; empty stands for none.
TEST_F(HTTPTest, Routes) {
  HTTPServer s(nullptr, info_, config_);
  Reply r = s.Handle("/version", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Waypost v9.9.9/abcdef0 (gcc 12.2.0)\n");
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain");

  // Near misses of real routes. A query string turns /version into a 404, whereas /metrics and
  // /status are served with one in the tests further down.
  for (const char* target : {"/version?x=1", "/metrics/", "/", "/Version", "/version/"}) {
    r = s.Handle(target, "");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  }

  // The gauge goes into metrics::Registry() after the server was built, and the server was never
  // handed that registry. Finding the sample in the body shows that the page is rendered from it
  // at request time.
  metrics::BuildGaugeFamily(metrics::Registry(), "http_test_gauge", "a test gauge").Add({}).Set(3);
  r = s.Handle("/metrics", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("http_test_gauge 3"), std::string::npos) << r.body;
}

TEST_F(HTTPTest, AuthenticationFromConfiguration) {
  HTTPServer s(nullptr, info_, config_);
  // Credentials are set after construction, so the server has to consult the snapshot on each
  // request. A user name with an empty password is enough to switch authentication on.
  SetCredentials("admin", "");
  // The unknown path /other also gets 401 and not 404: the credentials are checked before the
  // route, so the reply does not tell which paths exist.
  for (const char* target : {"/version", "/metrics", "/other"}) {
    Reply r = s.Handle(target, "");
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(Header(r, "WWW-Authenticate"), "Basic realm=\"Waypost Status\"");
    EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  }
  // A user with an empty password.
  EXPECT_EQ(s.Handle("/version", "Basic YWRtaW46").status, 200);
  // A changed password counts from the next request on.
  SetCredentials("admin", "secret");
  // The header that was accepted a moment ago now fails on the same server object.
  EXPECT_EQ(s.Handle("/version", "Basic YWRtaW46").status, 401);
  EXPECT_EQ(s.Handle("/version", "Basic YWRtaW46c2VjcmV0").status, 200);
  // With both user and password empty, authentication is off again.
  SetCredentials("", "");
  EXPECT_EQ(s.Handle("/version", "").status, 200);
}

// The probes of routing tools answer without the credentials: 200 and one word, or 503
// with one reason a line; every other path keeps asking for them.
TEST_F(HTTPTest, ProbesNeedNoCredentials) {
  // Sources holds raw pointers to these two, so they are declared before the servers and are
  // destroyed after them.
  fleet::Drain drain;
  fleet::Heartbeats beats;
  status::Sources sources;
  sources.drain = &drain;
  sources.heartbeats = &beats;
  HTTPServer s(sources, info_, config_);
  // Set after s was built, and s is still expected to answer "ready" below: a server keeps the
  // flag it was constructed with, while the drain and heartbeats behind the pointers stay shared
  // by both servers.
  sources.ready_needs_health = true;
  HTTPServer needs_health(sources, info_, config_);
  SetCredentials("admin", "secret");

  Reply r = s.Handle("/ready", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
  // No health source was set in sources, so the server that insists on health is not ready even
  // before the drain starts.
  EXPECT_EQ(needs_health.Handle("/ready", "").body, "no health files\n");
  // One call changes both servers, since both point to the same drain. The second then has two
  // reasons to report, the drain first.
  drain.StartShutdown();
  r = s.Handle("/ready", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "draining\n");
  r = needs_health.Handle("/ready", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "draining\nno health files\n");

  // Registers a loop with a fresh beat that stays until the end of the test. It must not show up
  // in the 503 body later, which lists only the stalled loop.
  fleet::HeartbeatScope loop(&beats, "udp 127.0.0.1:53 worker 0");
  r = s.Handle("/live", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "live\n");
  fleet::Heartbeat* stuck = beats.Register("tcp 127.0.0.1:53");
  // Moving the beat 6,000 ms into the past makes the loop look stalled without any waiting.
  stuck->at_ms.store(fleet::CoarseMillis() - 6000);
  r = s.Handle("/live", "");
  EXPECT_EQ(r.status, 503);
  // rfind with position 0 is a starts-with test. The duration that follows varies from run to run,
  // so it is not compared.
  EXPECT_EQ(r.body.rfind("tcp 127.0.0.1:53 stalled for ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("udp"), std::string::npos) << r.body;
  // Register gave out a bare pointer, so the test gives it back itself; the scope object above
  // does this on its own.
  beats.Unregister(stuck);

  // The exemption holds for the exact probe paths only. These variants get 401, which also shows
  // that they are not treated as unknown pages before the credentials are checked.
  for (const char* path : {"/ready/", "/Ready", "/lives", "/status.json"}) {
    EXPECT_EQ(s.Handle(path, "").status, 401) << path;
  }
}

// /explain hands the decoded parameters to the explainer: its JSON is the page, its error
// (or a parameter the page does not know) a 400 of one line; the credentials come first,
// and without an explainer there is no such page.
TEST_F(HTTPTest, ExplainPage) {
  HTTPServer s(nullptr, info_, config_);
  EXPECT_EQ(s.Handle("/explain?name=www", "").status, 404);
  // Records each query that reaches the explainer, so the size tells which requests were stopped
  // earlier.
  std::vector<ExplainQuery> asked;
  s.SetExplainer([&asked](const ExplainQuery& q) -> base::Result<std::string> {
    asked.push_back(q);
    if (q.type == "BOGUS") return base::Errorf("bad type \"BOGUS\": not a record type");
    return std::string("{\"rcode\": \"NOERROR\"}\n");
  });
  Reply r = s.Handle("/explain?name=www.example.com&client=192.0.2.1%2F24", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"rcode\": \"NOERROR\"}\n");
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  // Must stop the test on failure, because asked[0] is read next.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "www.example.com");
  EXPECT_EQ(asked[0].client, "192.0.2.1/24");

  for (const char* target : {"/explain?name=www&type=BOGUS", "/explain?nom=www"}) {
    r = s.Handle(target, "");
    EXPECT_EQ(r.status, 400) << target;
    // Exactly one newline, and the next check puts it at the end. The explainer's own error text
    // has none, so the page adds it.
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
  }
  EXPECT_EQ(asked.size(), 2u);  // the unknown parameter never reaches the explainer

  SetCredentials("admin", "secret");
  EXPECT_EQ(s.Handle("/explain?name=www", "").status, 401);
  EXPECT_EQ(s.Handle("/explain?name=www", "Basic YWRtaW46c2VjcmV0").status, 200);
  // Three calls in all: the first lookup, the BOGUS type and this authorised one. The 401 request
  // never got as far as the explainer.
  EXPECT_EQ(asked.size(), 3u);
}

// The status page and its JSON: by path (a query string is no other page), with headers
// that keep the page from running or loading anything, and behind the credentials.
TEST_F(HTTPTest, StatusPages) {
  // The ID holds characters that HTML must escape, so the same value is expected escaped in the
  // page and unchanged in the JSON.
  info_.ID = "edge-<1>";
  HTTPServer s(nullptr, info_, config_);
  Reply r = s.Handle("/status?refresh=1", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(r, "Content-Security-Policy"), status::ContentSecurityPolicy());
  // The line above compares the header with the function that supplies the policy and would pass
  // for any text, so the start of the policy is pinned here.
  EXPECT_EQ(Header(r, "Content-Security-Policy").rfind("default-src 'none'; ", 0), 0u);
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("edge-&lt;1&gt;"), std::string::npos);

  r = s.Handle("/status.json", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body.rfind("{\"id\":\"edge-<1>\",", 0), 0u) << r.body;

  for (const char* path : {"/status/", "/Status", "/status.JSON"})
    EXPECT_EQ(s.Handle(path, "").status, 404) << path;

  SetCredentials("admin", "secret");
  for (const char* path : {"/status", "/status.json"}) {
    EXPECT_EQ(s.Handle(path, "").status, 401) << path;
    EXPECT_EQ(s.Handle(path, "Basic YWRtaW46c2VjcmV0").status, 200) << path;
  }
}

// One rule for every route: the target's path exactly as received. A percent-encoded
// form of a route, or of part of it, is no route (404), whatever it decodes to.
TEST_F(HTTPTest, EveryRouteMatchesOnlyItsPlainPath) {
  // No credentials are published in this test, so a 404 cannot be hidden behind a 401.
  HTTPServer s(nullptr, info_, config_);
  // Without an explainer even the plain /explain would be 404 and its encoded forms would prove
  // nothing.
  s.SetExplainer(
      [](const ExplainQuery&) -> base::Result<std::string> { return std::string("{}"); });
  struct Case {
    std::string target;
    int status;
  };
  // %6d and %6D are both "m", so a server that decoded the path would serve /metrics for the first
  // encoded rows. The doubled slash and the "/./" rows show that paths are not normalised either.
  for (const Case& c : std::vector<Case>{
           {"/metrics", 200},
           {"/metrics?x=1", 200},
           {"/%6detrics", 404},
           {"/%6Detrics", 404},
           {"/metric%73", 404},
           {"/%2fmetrics", 404},
           {"/status", 200},
           {"/%73tatus", 404},
           {"/status%2ejson", 404},
           {"/status.json", 200},
           {"/status.%6ason", 404},
           {"/explain?name=www.example.com", 200},
           {"/%65xplain?name=www.example.com", 404},
           {"/explai%6e?name=www.example.com", 404},
           {"/version", 200},
           {"/%76ersion", 404},
           {"/versio%6e", 404},
           {"/%72eady", 404},
           {"/liv%65", 404},
           {"//metrics", 404},
           {"/./metrics", 404},
       }) {
    EXPECT_EQ(s.Handle(c.target, "").status, c.status) << c.target;
  }
}

// A raw HTTP/1.1 exchange, so that the request target is sent exactly as written.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // Failure comes back as text, which ServesOverTCPAndStops uses to show that nobody listens on
    // the port any more.
    return "connect failed";
  }
  size_t off = 0;
  while (off < request.size()) {
    // The server may close before the whole request is sent. Without MSG_NOSIGNAL that would raise
    // SIGPIPE and end the test process.
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // Gives up sending but goes on to read, as a reply may already have arrived.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  // Ends when the server closes the connection or on an error. There is no time-out here, so a
  // request that keeps its connection alive would block until the server drops it.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The extra text is placed right before the blank line that ends the head, so it must consist of
// whole header lines, each with its own CRLF.
std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return Exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra + "\r\n");
}

// Polls 1,000 times at 10 ms, about 10 seconds, then tries one last time. It returns as soon as
// the condition holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(HTTPTest, ServesOverTCPAndStops) {
  auto s = NewHTTPServer(nullptr, info_, config_);
  // Written by the server thread and read only after join(). It is declared before the thread so
  // that it still exists when the jthread destructor requests a stop and joins, even if an ASSERT
  // leaves the test early.
  base::Error run_err;
  std::jthread t([&](std::stop_token st) { run_err = s->Run(st, "127.0.0.1:0"); });
  // Port 0 lets the system pick a free port; the real number is known only once the server is
  // listening.
  ASSERT_TRUE(Eventually([&] { return s->Port() != 0; }));
  const int port = s->Port();

  std::string resp = Get(port, "/version");
  EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK") << resp;
  EXPECT_NE(resp.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << resp;
  // Skips the four bytes of the blank line, leaving the body.
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "Waypost v9.9.9/abcdef0 (gcc 12.2.0)\n");

  resp = Get(port, "/version?x=1");
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 404") << resp;
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "404 page not found\n");
  EXPECT_EQ(Get(port, "/metrics/").substr(0, 12), "HTTP/1.1 404");
  // The method plays no part.
  resp = Exchange(port, "DELETE /version HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 200") << resp;

  resp = Get(port, "/metrics");
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 200") << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);

  // Published from the test thread while the server runs; the next request must already be
  // challenged.
  SetCredentials("admin", "secret");
  resp = Get(port, "/metrics");
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 401") << resp;
  EXPECT_NE(resp.find("\r\nWWW-Authenticate: Basic realm=\"Waypost Status\"\r\n"),
            std::string::npos)
      << resp;
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "Unauthorized\n");
  resp = Get(port, "/version", "Authorization: Basic YWRtaW46c2VjcmV0\r\n");
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 200") << resp;

  // A second server on the same address fails at once with the listen error.
  HTTPServer second(nullptr, info_, config_);
  // Nobody requests a stop on this source, so Run can return only because the listen fails. Had it
  // succeeded, this call would block the test.
  std::stop_source never;
  base::Error err = second.Run(never.get_token(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  t.request_stop();
  t.join();
  // Being stopped is a normal end and not an error.
  EXPECT_TRUE(run_err.ok()) << run_err.Message();
  EXPECT_EQ(Get(port, "/version"), "connect failed");
}

// The status codes of the responses in `text`, in order.
std::vector<int> Statuses(const std::string& text) {
  std::vector<int> out;
  for (size_t pos = text.find("HTTP/1."); pos != std::string::npos;
       pos = text.find("HTTP/1.", pos + 1)) {
    // Counts a match only at the start of the text or of a line. A lone newline is enough, because
    // a body such as "404 page not found\n" can be followed directly by the next status line. In
    // "HTTP/1.1 200" the code starts at offset 9.
    if (pos == 0 || text.compare(pos - 2, 2, "\r\n") == 0 || text.compare(pos - 1, 1, "\n") == 0)
      out.push_back(std::stoi(text.substr(pos + 9, 3)));
  }
  return out;
}

TEST_F(HTTPTest, RequestsOnOneConnection) {
  auto s = NewHTTPServer(nullptr, info_, config_);
  std::jthread t([&](std::stop_token st) { (void)s->Run(st, "127.0.0.1:0"); });
  ASSERT_TRUE(Eventually([&] { return s->Port() != 0; }));
  // The body is itself a complete request whose answer would be 404. If the server took it for a
  // pipelined request, the statuses would be 200 and 404 in place of a single 200.
  const std::string pipelined_body = "GET /metrics/ HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;        // every case ends with the server closing the connection
    std::vector<int> statuses;  // of the responses, in order
  };
  const std::vector<Case> cases = {
      {"pipelined",
       "GET /version HTTP/1.1\r\nHost: t\r\n\r\nGET /nosuch HTTP/1.1\r\nHost: t\r\n"
       "Connection: close\r\n\r\n",
       {200, 404}},
      // The body is not read as a request; the connection ends after the response.
      {"body",
       "POST /version HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(pipelined_body.size()) + "\r\n\r\n" + pipelined_body,
       {200}},
      {"head too large",
       "GET /version HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
       {431}},
      {"HTTP/1.0", "GET /version HTTP/1.0\r\n\r\n", {200}},
      {"not HTTP", "hello there\r\n\r\n", {400}},
  };
  for (const auto& c : cases) {
    const std::string resp = Exchange(s->Port(), c.request);
    EXPECT_EQ(Statuses(resp), c.statuses) << c.name << "\n" << resp;
  }
  // A kept-alive response names the idle time-out and the request count.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Without "Connection: close" the server keeps the connection open, so Exchange, which reads to
  // the end, would wait here. One send and one read are used instead.
  const std::string req = "GET /version HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("Keep-Alive: timeout=5, max=100\r\n"),
            std::string::npos);
  ::close(fd);
}

TEST_F(HTTPTest, ConnectionsPastTheLimitCloseTheOldestIdle) {
  auto s = NewHTTPServer(nullptr, info_, config_);
  std::jthread t([&](std::stop_token st) { (void)s->Run(st, "127.0.0.1:0"); });
  ASSERT_TRUE(Eventually([&] { return s->Port() != 0; }));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  // Goes 20 over the limit with connections that never send a byte.
  for (int i = 0; i < HTTPConnectionLimit() + 20; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    idle.push_back(fd);
  }
  // A fresh request is served; the first connections were closed to make room.
  EXPECT_EQ(Statuses(Get(s->Port(), "/version")), std::vector<int>{200});
  auto closed = [](int fd) {
    // With MSG_DONTWAIT, 0 means that the peer has closed. An open but silent connection gives -1,
    // so it counts as not closed.
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  // Limit plus 20 idle connections and the one from Get are 21 too many, so indexes 0 to 20 have
  // to go, oldest first. Closing happens on the server's side in its own time, hence the polling.
  EXPECT_TRUE(Eventually([&] { return closed(idle[0]) && closed(idle[20]); }));
  EXPECT_FALSE(closed(idle.back()));
  for (int fd : idle) ::close(fd);
}

TEST_F(HTTPTest, StopsWithIdleConnectionOpen) {
  auto s = NewHTTPServer(nullptr, info_, config_);
  std::jthread t([&](std::stop_token st) { (void)s->Run(st, "127.0.0.1:0"); });
  ASSERT_TRUE(Eventually([&] { return s->Port() != 0; }));
  // A keep-alive connection that stays idle.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string req = "GET /version HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[1024];
  // Waiting for the reply ensures that the request was served and the connection has gone idle
  // before the stop is requested.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  t.request_stop();
  t.join();  // returns although the connection is still open
  ::close(fd);
}

TEST_F(HTTPTest, ListensOnEveryAddress) {
  auto s = NewHTTPServer(nullptr, info_, config_);
  // The jthread destructor requests the stop at the end of the test, so the expectation inside the
  // thread is checked then.
  std::jthread t([&](std::stop_token st) { EXPECT_TRUE(s->Run(st, ":0").ok()); });
  ASSERT_TRUE(Eventually([&] { return s->Port() != 0; }));
  EXPECT_EQ(Get(s->Port(), "/version").substr(0, 12), "HTTP/1.1 200");  // IPv4 too
}

TEST_F(HTTPTest, BadAddress) {
  HTTPServer s(nullptr, info_, config_);
  std::stop_source never;
  // Runs on the test thread: the address has no port, so Run must return by itself, without a stop
  // request.
  base::Error err = s.Run(never.get_token(), "127.0.0.1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "listen tcp: address 127.0.0.1: missing port in address");
}

TEST_F(HTTPTest, StopBeforeServing) {
  HTTPServer s(nullptr, info_, config_);
  std::stop_source src;
  // The token is already stopped when Run begins. Run must notice that, return at once and report
  // success; otherwise this test would hang.
  src.request_stop();
  EXPECT_TRUE(s.Run(src.get_token(), "127.0.0.1:0").ok());
}

}  // namespace
}  // namespace http
