// The TCP listener: one thread, non-blocking sockets and epoll, per-connection buffers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/listener.h"
#include "server/listener_internal.h"
#include "server/request.h"
#include "server/worker.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr int kMaxEvents = 64;
// Bytes read from one connection per readiness event, so that a busy connection
// takes its turn with the others.
constexpr size_t kReadChunk = 64 * 1024;
// The longest wait between two looks at the connections' time-outs.
constexpr int kSweepMillis = 1000;

struct Conn {
  int fd = -1;
  uint64_t key = 0;
  NetAddr remote;
  std::vector<uint8_t> in;   // bytes received and not yet served
  std::vector<uint8_t> out;  // replies not yet written
  size_t out_off = 0;
  Clock::time_point last_progress;
  bool read_closed = false;
  uint32_t events = 0;  // what epoll watches now

  size_t pending() const { return out.size() - out_off; }
};

class TcpWriter final : public ResponseWriter {
 public:
  TcpWriter(const NetAddr& local, uint8_t* pack_buf) : local_(local), pack_buf_(pack_buf) {}
  void Reset(Conn* c) { conn_ = c; }

  const NetAddr& LocalAddr() const override { return local_; }
  const NetAddr& RemoteAddr() const override { return conn_->remote; }

  base::Error WriteMsg(const dns::Message& msg) override {
    auto n =
        dns::Pack(msg, std::span<uint8_t>(pack_buf_, dns::kMaxTcpMessage), dns::kMaxTcpMessage);
    if (!n.ok()) return n.error();
    return WriteWire(*n);
  }

  std::span<uint8_t> WireBuffer() override { return {pack_buf_, dns::kMaxTcpMessage}; }
  base::Error WriteWire(size_t n) override {
    auto len = static_cast<uint16_t>(n);
    conn_->out.push_back(static_cast<uint8_t>(len >> 8));
    conn_->out.push_back(static_cast<uint8_t>(len & 0xFF));
    conn_->out.insert(conn_->out.end(), pack_buf_, pack_buf_ + len);
    return {};
  }

 private:
  const NetAddr& local_;
  uint8_t* pack_buf_;
  Conn* conn_ = nullptr;
};

class TcpListener final : public Listener {
 public:
  TcpListener(std::string address, Handler& handler)
      : address_(std::move(address)), handler_(handler) {}

  const std::string& Address() const override { return address_; }
  std::string_view Network() const override { return "tcp"; }

  base::Error ListenAndServe() override {
    auto la = ResolveListenAddr(address_);
    if (!la.ok()) return la.error();
    auto lfd = BindSocket(*la, SOCK_STREAM | SOCK_NONBLOCK, /*reuseport=*/false);
    if (!lfd.ok()) return lfd.error();
    listen_fd_ = *lfd;
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl);
    local_ = NetAddr("tcp", reinterpret_cast<sockaddr*>(&ss), sl);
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
    WorkerScratch scratch;
    std::unique_ptr<uint8_t[]> pack_buf(new uint8_t[dns::kMaxTcpMessage]);
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
    TcpWriter writer(local_, pack_buf.get());
    epoll_event events[kMaxEvents];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMillis);
    for (;;) {
      int n = epoll_wait(epfd_, events, kMaxEvents, kSweepMillis);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey) return;
        if (key == kListenKey) {
          AcceptAll();
          continue;
        }
        auto it = conns_.find(key);
        if (it == conns_.end()) continue;  // closed earlier in this round
        Conn& c = *it->second;
        bool ok = true;
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
          ok = Read(c, chunk.get());
        }
        if (ok) ok = Serve(c, scratch, writer);
        if (ok) ok = Flush(c);
        if (ok && c.pending() == 0 && !c.in.empty()) ok = Serve(c, scratch, writer) && Flush(c);
        if (!ok || (c.read_closed && c.pending() == 0)) {
          CloseConn(key);
        } else {
          UpdateEvents(c);
        }
      }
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
      if (conns_.size() >= static_cast<size_t>(kMaxTcpConnections)) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->key = next_key_++;
      c->remote = NetAddr("tcp", reinterpret_cast<sockaddr*>(&ss), sl);
      c->last_progress = Clock::now();
      c->events = EPOLLIN;
      Watch(fd, c->key, EPOLLIN);
      conns_.emplace(c->key, std::move(c));
    }
  }

  // Reads what the socket has (one chunk at most). False when the connection failed.
  bool Read(Conn& c, uint8_t* chunk) {
    if (c.read_closed) return true;
    ssize_t n = read(c.fd, chunk, kReadChunk);
    if (n > 0) {
      c.in.insert(c.in.end(), chunk, chunk + n);
      return true;
    }
    if (n == 0) {
      c.read_closed = true;  // the client is done sending; finish its replies
      return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Serves every complete message in the input buffer, in order, while the replies
  // waiting to be written stay below the limit.
  bool Serve(Conn& c, WorkerScratch& scratch, TcpWriter& writer) {
    size_t pos = 0;
    writer.Reset(&c);
    while (c.in.size() - pos >= 2 && c.pending() < kMaxTcpPendingOutput) {
      size_t len = static_cast<size_t>(c.in[pos] << 8 | c.in[pos + 1]);
      if (c.in.size() - pos - 2 < len) break;
      ServeMessage(dns::Bytes(c.in.data() + pos + 2, len), *scratch.request, scratch.arena, writer,
                   handler_);
      pos += 2 + len;
      c.last_progress = Clock::now();
    }
    if (pos > 0) c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    // A client that closed its side with half a message left will never complete it.
    if (c.read_closed && !c.in.empty() && c.pending() < kMaxTcpPendingOutput) c.in.clear();
    return true;
  }

  // Writes what the socket takes. False when the connection failed.
  bool Flush(Conn& c) {
    while (c.pending() > 0) {
      ssize_t n = send(c.fd, c.out.data() + c.out_off, c.pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        c.last_progress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (c.pending() == 0) {
      c.out.clear();
      c.out_off = 0;
    } else if (c.out_off > kMaxTcpPendingOutput) {
      c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_off));
      c.out_off = 0;
    }
    return true;
  }

  void UpdateEvents(Conn& c) {
    uint32_t want = 0;
    if (!c.read_closed && c.pending() < kMaxTcpPendingOutput) want |= EPOLLIN;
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
    close(it->second->fd);  // also leaves the epoll set
    conns_.erase(it);
  }

  void Sweep(Clock::time_point now) {
    std::vector<uint64_t> expired;
    for (auto& [key, c] : conns_) {
      if (now - c->last_progress > kTcpIdleTimeout) expired.push_back(key);
    }
    for (uint64_t key : expired) CloseConn(key);
    if (accept_paused_) {
      accept_paused_ = false;
      Watch(listen_fd_, kListenKey, EPOLLIN);
    }
  }

  void CloseAll() {
    for (auto& [key, c] : conns_) close(c->fd);
    conns_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epfd_ >= 0) close(epfd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    listen_fd_ = epfd_ = wake_fd_ = -1;
  }

  const std::string address_;
  Handler& handler_;
  NetAddr local_;
  int listen_fd_ = -1, epfd_ = -1, wake_fd_ = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_key_ = 2;
  bool accept_paused_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  State state_ = State::kIdle;
};

}  // namespace

std::unique_ptr<Listener> NewTcpListener(std::string address, Handler& handler) {
  return std::make_unique<TcpListener>(std::move(address), handler);
}

}  // namespace server
