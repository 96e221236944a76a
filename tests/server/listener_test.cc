// The listeners in process: reply size limits over UDP and TCP, the client's address as
// the handler sees it, and a clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/edns/edns.h"
#include "server/encode.h"
#include "server/request.h"
#include "server/server.h"
#include "test_util.h"

namespace server {
namespace {

constexpr std::array<uint8_t, 4> kAddr = {192, 0, 2, 1};

// Answers with `n` A records (16 bytes each with a compressed owner).
struct BigAnswer : Handler {
  explicit BigAnswer(int n) : records(static_cast<size_t>(n), &record) {
    record.type = dns::kTypeA;
    record.ttl = 300;
    record.rdata = dns::Bytes(kAddr.data(), kAddr.size());
  }
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    Answer a(req.query);
    a.reply.aa = true;
    a.records = records;
    if (auto err = WriteAnswer(w, a, req.query)) ADD_FAILURE() << err.Message();
  }
  zones::Record record;
  std::vector<const zones::Record*> records;
};

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// The port the socket `fd` is bound to.
uint16_t LocalPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// Sends `wire` over UDP; the reply, or empty after a time-out. `from_port`, when given,
// gets the port the query was sent from.
std::vector<uint8_t> AskUdp(uint16_t port, const std::vector<uint8_t>& wire, int timeout_ms,
                            uint16_t* from_port = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, timeout_ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to = Loopback(port);
  sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (from_port != nullptr) *from_port = LocalPort(fd);
  std::vector<uint8_t> buf(65535);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// The same over TCP (one connection per query).
std::vector<uint8_t> AskTcp(uint16_t port, const std::vector<uint8_t>& wire,
                            uint16_t* from_port = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return {};
  }
  if (from_port != nullptr) *from_port = LocalPort(fd);
  std::vector<uint8_t> framed = {static_cast<uint8_t>(wire.size() >> 8),
                                 static_cast<uint8_t>(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  (void)!write(fd, framed.data(), framed.size());
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  size_t want = 0;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    if (buf.size() >= 2) want = static_cast<size_t>(buf[0] << 8 | buf[1]) + 2;
    if (want != 0 && buf.size() >= want) break;
  }
  close(fd);
  if (buf.size() < 2) return {};
  return std::vector<uint8_t>(buf.begin() + 2, buf.end());
}

struct Reply {
  size_t size;
  bool tc;
  uint16_t answers;
};
Reply Summary(const std::vector<uint8_t>& wire) {
  if (wire.size() < 12) return {wire.size(), false, 0};
  return {wire.size(), (wire[2] & 0x02) != 0, static_cast<uint16_t>(wire[6] << 8 | wire[7])};
}

class ListenerTest : public ::testing::Test {
 protected:
  void Start(int records) {
    Start([records] { return std::make_shared<BigAnswer>(records); });
  }
  void Start(const std::function<std::shared_ptr<Handler>()>& make) {
    srv_ = NewServer();
    ASSERT_FALSE(srv_->mux().Handle("example.com.", make()));
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::string addr = "127.0.0.1:" + std::to_string(port_);
      thread_ = std::thread([this, addr] { result_ = srv_->ListenAndServe({}, addr); });
      for (int i = 0; i < 100; ++i) {
        if (!AskUdp(port_, testing::Query("probe.example.com"), 50).empty()) return;
      }
      srv_->Shutdown();
      thread_.join();
      srv_ = NewServer();
      ASSERT_FALSE(srv_->mux().Handle("example.com.", make()));
    }
    FAIL() << "listener did not start";
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    srv_->Shutdown();
    thread_.join();
    EXPECT_FALSE(result_) << result_.Message();
  }

  std::unique_ptr<Server> srv_;
  std::thread thread_;
  base::Error result_;
  uint16_t port_ = 0;
};

TEST_F(ListenerTest, UdpRepliesAreCutToWhatTheClientTakes) {
  Start(100);  // about 1.6 KB in full
  auto q = [](testing::QueryOptions o) { return testing::Query("www.example.com", o); };
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    size_t limit;
    bool truncated;
  };
  const Case cases[] = {
      {"no EDNS: 512", q({}), 512, true},
      {"EDNS below 512 counts as 512", q({.edns = true, .udp_size = 200}), 512, true},
      {"EDNS 1232", q({.edns = true, .udp_size = 1232}), 1232, true},
      {"EDNS 4096: whole", q({.edns = true, .udp_size = 4096}), 4096, false},
  };
  for (const auto& c : cases) {
    Reply r = Summary(AskUdp(port_, c.query, 2000));
    EXPECT_LE(r.size, c.limit) << c.what;
    EXPECT_EQ(r.tc, c.truncated) << c.what;
    if (c.truncated) {
      EXPECT_GT(r.answers, 0) << c.what;
      EXPECT_LT(r.answers, 100) << c.what;
      // Cut to whole records: one more would not have fitted.
      EXPECT_GT(r.size + 16, c.limit) << c.what;
    } else {
      EXPECT_EQ(r.answers, 100) << c.what;
    }
  }
}

// Keeps the bytes of the last request it was handed; answers with its size in the ID.
struct KeepRequest : Handler {
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    {
      std::lock_guard lock(mu);
      last.assign(req.query.raw.begin(), req.query.raw.end());
    }
    Answer a(req.query);
    a.reply.id = static_cast<uint16_t>(req.query.raw.size());
    if (auto err = WriteAnswer(w, a, req.query)) ADD_FAILURE() << err.Message();
  }
  std::mutex mu;
  std::vector<uint8_t> last;
};

TEST_F(ListenerTest, UdpQueriesUpTo8192BytesArriveWhole) {
  auto keep = std::make_shared<KeepRequest>();
  Start([keep] { return keep; });
  for (size_t size : {33u, 511u, 512u, 513u, 1500u, 8191u, 8192u, 8193u, 20000u}) {
    // The question, then bytes that tell their position (ignored as trailing data).
    std::vector<uint8_t> wire = testing::Query("www.example.com");
    const size_t question_end = wire.size();
    for (size_t i = question_end; i < size; ++i) wire.push_back(static_cast<uint8_t>(i * 7));
    {
      std::lock_guard lock(keep->mu);
      keep->last.clear();
    }
    const std::vector<uint8_t> reply = AskUdp(port_, wire, size > 8192 ? 300 : 2000);
    if (size > 8192) {
      EXPECT_TRUE(reply.empty()) << size << " bytes: longer than any query, dropped";
      continue;
    }
    ASSERT_GE(reply.size(), 12u) << size;
    EXPECT_EQ(reply[0] << 8 | reply[1], static_cast<int>(size & 0xFFFF)) << size;
    std::lock_guard lock(keep->mu);
    EXPECT_EQ(keep->last, wire) << size;
  }
}

// Answers with the client's port in the ID and keeps the client's address as text.
struct EchoPeer : Handler {
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::string(req.remote->Network()) + " " + req.remote->String());
    }
    Answer a(req.query);
    a.reply.id = req.remote->Port();
    if (auto err = WriteAnswer(w, a, req.query)) ADD_FAILURE() << err.Message();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Each query reaches the handler with its own client's address and the listener's
// network, over UDP (queries of several clients in one batch too) and TCP.
TEST_F(ListenerTest, TheHandlerSeesEachQuerysClient) {
  auto echo = std::make_shared<EchoPeer>();
  Start([echo] { return echo; });
  const std::vector<uint8_t> query = testing::Query("www.example.com");
  {
    std::lock_guard lock(echo->mu);
    echo->seen.clear();
  }
  // Several clients at once, so that the worker reads their datagrams in one batch.
  constexpr int kClients = 8;
  std::array<uint16_t, kClients> ports{};
  std::array<std::vector<uint8_t>, kClients> replies;
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { replies[i] = AskUdp(port_, query, 2000, &ports[i]); });
    }
    for (auto& t : clients) t.join();
  }
  std::vector<std::string> want;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_GE(replies[i].size(), 12u) << i;
    EXPECT_EQ(replies[i][0] << 8 | replies[i][1], ports[i]) << i;
    want.push_back("udp 127.0.0.1:" + std::to_string(ports[i]));
  }
  uint16_t tcp_port = 0;
  const std::vector<uint8_t> tcp = AskTcp(port_, query, &tcp_port);
  ASSERT_GE(tcp.size(), 12u);
  EXPECT_EQ(tcp[0] << 8 | tcp[1], tcp_port);
  want.push_back("tcp 127.0.0.1:" + std::to_string(tcp_port));

  std::lock_guard lock(echo->mu);
  std::vector<std::string> seen = echo->seen;
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

// Answers at once until armed; then the next query holds its worker until released.
struct Stall : Handler {
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    std::unique_lock lock(mu);
    if (armed) {
      armed = false;
      held = true;
      cv.wait(lock, [this] { return released; });
    }
    lock.unlock();
    Answer a(req.query);
    if (auto err = WriteAnswer(w, a, req.query)) ADD_FAILURE() << err.Message();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, held = false, released = false;
};

// Every serving loop beats while it turns, idle ones too; a worker held inside a query
// stops beating and is named by Stalled, and beats again once it is let go. (The limit is
// two seconds here rather than /live's five, so that the test does not wait long.)
TEST_F(ListenerTest, AHeldWorkerStopsBeating) {
  auto stall = std::make_shared<Stall>();
  Start([stall] { return stall; });
  const fleet::Heartbeats& beats = srv_->heartbeats();
  EXPECT_GE(beats.Count(), 2u);  // the UDP workers and the TCP thread
  constexpr std::chrono::milliseconds kLimit{2000};
  const auto stalled = [&] { return beats.Stalled(fleet::CoarseMillis(), kLimit); };
  const auto poll = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };
  // Idle for longer than the limit: nobody stalls.
  std::this_thread::sleep_for(kLimit + std::chrono::milliseconds(300));
  EXPECT_TRUE(stalled().empty()) << stalled().front();
  {
    std::lock_guard lock(stall->mu);
    stall->armed = true;
  }
  std::thread client([this] { (void)AskUdp(port_, testing::Query("www.example.com"), 5000); });
  EXPECT_TRUE(poll([&] {
    const auto s = stalled();
    return s.size() == 1 &&
           s[0].rfind("udp 127.0.0.1:" + std::to_string(port_) + " worker ", 0) == 0;
  })) << (stalled().empty() ? std::string("none stalled") : stalled().front());
  {
    std::lock_guard lock(stall->mu);
    EXPECT_TRUE(stall->held);
    stall->released = true;
  }
  stall->cv.notify_all();
  client.join();
  EXPECT_TRUE(poll([&] { return stalled().empty(); }));
}

TEST_F(ListenerTest, TcpRepliesGoWhole) {
  Start(2000);  // about 32 KB
  Reply r = Summary(AskTcp(port_, testing::Query("www.example.com")));
  EXPECT_FALSE(r.tc);
  EXPECT_EQ(r.answers, 2000);
  EXPECT_GT(r.size, 30000u);
}

}  // namespace
}  // namespace server
