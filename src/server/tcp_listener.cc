// The TCP listener: one thread, non-blocking sockets and epoll, per-connection buffers
// (tcp_conn.h).
//
// The connection table (tcp_table.h): at most kMaxTcpConnections per listener,
// kMaxTcpConnectionsPerNetwork per network and kMaxTcpConnectionsPerSource per source,
// and the listeners of the process together at most 1/kTcpDescriptorShare of its
// descriptor limit. A new connection that finds its source, its network or the table
// full takes the place of a connection there that is idle or holds a stale incomplete
// message, or is closed at once. Past kTcpPressureConnections the time-out of idle
// connections and incomplete messages shortens to kTcpIdleTimeoutUnderPressure
// (RFC 7766 section 6.2.3).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "querylog/worker_buffers.h"
#include "server/listener.h"
#include "server/listener_internal.h"
#include "server/request.h"
#include "server/tcp_conn.h"
#include "server/tcp_table.h"
#include "server/worker.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;
using Conn = TcpConn;

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr int kMaxEvents = 64;
// Bytes read from one connection per readiness event, so that a busy connection
// takes its turn with the others.
constexpr size_t kReadChunk = 64 * 1024;
// The longest wait between two looks at the connections' time-outs.
constexpr int kSweepMillis = 1000;

// DNS-over-TCP connections open in the process, over all listeners.
std::atomic<int> g_open_connections{0};

// The connections all listeners together may hold: a share of the descriptor limit, so
// that UDP sockets, the HTTP interface, zone, health and GeoIP files and the logs keep
// the rest.
int ConnectionBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return INT_MAX;
  return static_cast<int>(
      std::min<rlim_t>(rl.rlim_cur / static_cast<rlim_t>(kTcpDescriptorShare), INT_MAX));
}

class TcpWriter final : public ResponseWriter {
 public:
  explicit TcpWriter(uint8_t* pack_buf) : pack_buf_(pack_buf) {}
  void Reset(Conn* c) { conn_ = c; }

  std::span<uint8_t> Buffer() override { return {pack_buf_, dns::kMaxTcpMessage}; }
  base::Error Commit(size_t n) override {
    auto len = static_cast<uint16_t>(n);
    conn_->out.push_back(static_cast<uint8_t>(len >> 8));
    conn_->out.push_back(static_cast<uint8_t>(len & 0xFF));
    conn_->out.insert(conn_->out.end(), pack_buf_, pack_buf_ + len);
    return {};
  }

 private:
  uint8_t* pack_buf_;
  Conn* conn_ = nullptr;
};

class TcpListener final : public Listener {
 public:
  TcpListener(std::string address, Handler& handler, fleet::Heartbeats* beats)
      : address_(std::move(address)), handler_(handler), beats_(beats) {}

  const std::string& Address() const override { return address_; }
  std::string_view Network() const override { return "tcp"; }

  base::Error ListenAndServe() override {
    auto la = ResolveListenAddr(address_);
    if (!la.ok()) return la.error();
    auto lfd = BindSocket(*la, SOCK_STREAM | SOCK_NONBLOCK, /*reuseport=*/false);
    if (!lfd.ok()) return lfd.error();
    listen_fd_ = *lfd;
    budget_ = ConnectionBudget();
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wake_fd_ < 0) {
      auto err = base::Errorf("listen tcp {}: {}", address_, std::strerror(errno));
      CloseAll();
      return err;
    }
    Watch(listen_fd_, kListenKey, EPOLLIN);
    Watch(wake_fd_, kWakeKey, EPOLLIN);
    {
      std::lock_guard lock(mu_);
      if (stop_) {
        CloseAll();
        state_ = State::kDone;
        cv_.notify_all();
        return {};
      }
      state_ = State::kServing;
    }
    Loop();
    std::lock_guard lock(mu_);
    CloseAll();
    state_ = State::kDone;
    cv_.notify_all();
    return {};
  }

  base::Error Shutdown(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    stop_ = true;
    if (state_ == State::kIdle) return {};
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof(one));
    }
    if (!cv_.wait_for(lock, timeout, [&] { return state_ == State::kDone; })) {
      return base::Errorf("dns: tcp listener {} did not stop in time", address_);
    }
    return {};
  }

 private:
  enum class State { kIdle, kServing, kDone };

  void Watch(int fd, uint64_t key, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Loop() {
    fleet::HeartbeatScope heartbeat(beats_, "tcp " + address_);
    WorkerScratch scratch;
    std::unique_ptr<uint8_t[]> pack_buf(new uint8_t[dns::kMaxTcpMessage]);
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
    TcpWriter writer(pack_buf.get());
    auto serve = [&](Conn& c) {
      writer.Reset(&c);
      c.Serve([&](dns::Bytes msg) {
        ServeMessage(msg, c.remote, *scratch.request, scratch.arena, writer, handler_);
      });
    };
    epoll_event events[kMaxEvents];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMillis);
    for (;;) {
      // Once per round of events, and at least every kSweepMillis while none come.
      heartbeat.Beat();
      int n = epoll_wait(epfd_, events, kMaxEvents, kSweepMillis);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
          querylog::EndBatch();  // what this round served so far
          return;
        }
        if (key == kListenKey) {
          AcceptAll();
          continue;
        }
        auto it = conns_.find(key);
        if (it == conns_.end()) continue;  // closed earlier in this round
        Conn& c = *it->second;
        bool ok = true;
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
          ok = c.Read(chunk.get(), kReadChunk);
        }
        if (ok) {
          serve(c);
          ok = c.Flush();
        }
        if (ok && c.pending() == 0 && !c.in.empty()) {
          serve(c);
          ok = c.Flush();
        }
        if (!ok || (c.read_closed && c.pending() == 0)) {
          CloseConn(key);
        } else {
          UpdateEvents(c);
          table_.Update(c, Clock::now());
        }
      }
      // The round's query log entries go to the log's writer in one piece.
      querylog::EndBatch();
      // At least once a kSweepMillis: what this thread keeps for earlier queries and has
      // been replaced is let go of, also when no query comes.
      handler_.Refresh();
      auto now = Clock::now();
      if (now >= next_sweep) {
        Sweep(now);
        next_sweep = now + std::chrono::milliseconds(kSweepMillis);
      }
    }
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof(ss);
      int fd =
          accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting until the next sweep rather than spin.
          epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          accept_paused_ = true;
        }
        return;
      }
      const TcpSource source = TcpSourceOf(reinterpret_cast<const sockaddr*>(&ss));
      const auto now = Clock::now();
      const bool over_budget = g_open_connections.load(std::memory_order_relaxed) >= budget_;
      const TcpTable::Admission admission = table_.Admit(source, over_budget, now);
      if (!admission.admit) {
        close(fd);
        continue;
      }
      if (admission.evict != nullptr) CloseConn(admission.evict->key);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->key = next_key_++;
      c->remote = NetAddr("tcp", reinterpret_cast<sockaddr*>(&ss), sl);
      c->source = source;
      c->last_progress = now;
      c->events = EPOLLIN;
      Watch(fd, c->key, EPOLLIN);
      g_open_connections.fetch_add(1, std::memory_order_relaxed);
      table_.Add(*c, now);
      conns_.emplace(c->key, std::move(c));
    }
  }

  void UpdateEvents(Conn& c) {
    uint32_t want = 0;
    if (c.WantsInput()) want |= EPOLLIN;
    if (c.pending() > 0) want |= EPOLLOUT;
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.key;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  void CloseConn(uint64_t key) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    table_.Remove(c);
    g_open_connections.fetch_sub(1, std::memory_order_relaxed);
    close(c.fd);  // also leaves the epoll set
    conns_.erase(it);
  }

  void Sweep(Clock::time_point now) {
    const bool pressure = table_.size() >= kTcpPressureConnections ||
                          g_open_connections.load(std::memory_order_relaxed) >= budget_ / 4 * 3;
    std::vector<uint64_t> expired;
    for (auto& [key, c] : conns_) {
      if (TcpTable::Expired(*c, now, pressure)) expired.push_back(key);
    }
    for (uint64_t key : expired) CloseConn(key);
    if (accept_paused_) {
      accept_paused_ = false;
      Watch(listen_fd_, kListenKey, EPOLLIN);
    }
  }

  void CloseAll() {
    std::vector<uint64_t> keys;
    for (auto& [key, c] : conns_) keys.push_back(key);
    for (uint64_t key : keys) CloseConn(key);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epfd_ >= 0) close(epfd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    listen_fd_ = epfd_ = wake_fd_ = -1;
  }

  const std::string address_;
  Handler& handler_;
  fleet::Heartbeats* const beats_;
  int listen_fd_ = -1, epfd_ = -1, wake_fd_ = -1;
  int budget_ = INT_MAX;  // connections of all listeners together (ConnectionBudget)
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  TcpTable table_;  // what each listener, network and source holds; which to close
  uint64_t next_key_ = 2;
  bool accept_paused_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  State state_ = State::kIdle;
};

}  // namespace

std::unique_ptr<Listener> NewTcpListener(std::string address, Handler& handler,
                                         fleet::Heartbeats* beats) {
  return std::make_unique<TcpListener>(std::move(address), handler, beats);
}

}  // namespace server
