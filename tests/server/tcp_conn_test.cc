// The TCP connection's buffers against clients that send and do not read, and the source
// a connection counts against.
#include "server/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace server {
namespace {

sockaddr_storage Addr(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
  }
  return ss;
}

TcpSource SourceOf(const std::string& text) {
  const sockaddr_storage ss = Addr(text);
  return TcpSourceOf(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(TcpSourceTest, AddressesAndNetworks) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},                  // each IPv4 address
      {"192.0.2.1", "::ffff:192.0.2.1", true},            // v4-mapped is the address
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},    //
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},      // the next /64
      {"::ffff:192.0.2.1", "::192.0.2.1", false},         // not mapped
      {"0.0.0.0", "::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceOf(c.a) == SourceOf(c.b), c.same) << c.a << " " << c.b;
  }
}

class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
    conn_.fd = sv_[0];
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
  }

  // The client side writes framed queries of 30 bytes, as many as the socket takes, up to
  // limit_ in all.
  void ClientSends() {
    std::vector<uint8_t> frame(32, 0x5a);
    frame[0] = 0;
    frame[1] = 30;
    while (sent_ < limit_ &&
           write(sv_[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
      ++sent_;
    }
  }

  // One round of the listener's loop: read, serve with replies of the largest size, flush.
  bool Round() {
    uint8_t chunk[64 * 1024];
    if (!conn_.Read(chunk, sizeof chunk)) return false;
    conn_.Serve([&](dns::Bytes msg) {
      sizes_.push_back(msg.size());
      conn_.out.push_back(0xff);
      conn_.out.push_back(0xff);
      conn_.out.insert(conn_.out.end(), dns::kMaxTcpMessage, 0x11);
      ++served_;
    });
    return conn_.Flush();
  }

  int sv_[2] = {-1, -1};
  TcpConn conn_;
  // 300 fill the output with the largest replies several times over.
  size_t limit_ = 300;
  size_t sent_ = 0;
  size_t served_ = 0;
  std::vector<size_t> sizes_;  // of the messages served
};

TEST_F(TcpConnTest, AClientThatDoesNotReadIsHeldToTheBufferBound) {
  size_t stuck_at = 0;
  for (int round = 0; round < 200; ++round) {
    ClientSends();
    ASSERT_TRUE(Round());
    ASSERT_LE(conn_.BufferBytes(), kMaxTcpConnectionBuffers) << "round " << round;
    ASSERT_LE(conn_.in.size(), kMaxTcpInputBuffer);
    ASSERT_LE(conn_.pending(), kMaxTcpPendingOutput);
    if (round == 100) stuck_at = served_;
  }
  // Serving stopped with queries waiting: the output is full.
  EXPECT_EQ(served_, stuck_at);
  EXPECT_LT(served_, sent_);
  EXPECT_FALSE(conn_.in.empty());
  EXPECT_GT(conn_.pending() + kMaxTcpFrame, kMaxTcpPendingOutput);
  EXPECT_TRUE(conn_.Busy());

  // The client reads everything: serving goes on until every query is answered, and the
  // buffers are given back.
  std::vector<uint8_t> sink(1 << 20);
  size_t received = 0;
  for (int round = 0; round < 100000 && (served_ < sent_ || conn_.pending() > 0); ++round) {
    ssize_t n;
    while ((n = read(sv_[1], sink.data(), sink.size())) > 0) received += static_cast<size_t>(n);
    ASSERT_TRUE(Round());
    ASSERT_LE(conn_.BufferBytes(), kMaxTcpConnectionBuffers);
  }
  ssize_t n;
  while ((n = read(sv_[1], sink.data(), sink.size())) > 0) received += static_cast<size_t>(n);
  EXPECT_EQ(served_, sent_);
  EXPECT_EQ(std::count(sizes_.begin(), sizes_.end(), 30u), static_cast<std::ptrdiff_t>(sent_));
  EXPECT_EQ(received, sent_ * kMaxTcpFrame);
  EXPECT_FALSE(conn_.Busy());
  EXPECT_LE(conn_.BufferBytes(), 8u * 1024);
}

TEST_F(TcpConnTest, QueriesPastTheInputBoundStayWithTheClient) {
  limit_ = 4000;  // 128,000 bytes of queries, twice the input bound
  for (int round = 0; round < 50; ++round) {
    ClientSends();
    ASSERT_TRUE(Round());
    ASSERT_LE(conn_.BufferBytes(), kMaxTcpConnectionBuffers) << "round " << round;
  }
  EXPECT_EQ(conn_.in.size(), kMaxTcpInputBuffer);
  EXPECT_FALSE(conn_.WantsInput());
  EXPECT_LT(served_ + conn_.in.size() / 32, sent_);
}

TEST_F(TcpConnTest, HalfAMessageFromAClosedClientIsDropped) {
  const uint8_t bytes[] = {0, 3, 'a', 'b', 'c', 0, 9, 'x'};  // one message, then part of one
  ASSERT_EQ(write(sv_[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  shutdown(sv_[1], SHUT_WR);
  ASSERT_TRUE(Round());  // reads the bytes
  ASSERT_TRUE(Round());  // reads the end of the stream
  EXPECT_TRUE(conn_.read_closed);
  EXPECT_EQ(sizes_, std::vector<size_t>{3});
  EXPECT_TRUE(conn_.in.empty());
}

}  // namespace
}  // namespace server
