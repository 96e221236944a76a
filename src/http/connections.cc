/*
 * Moves each connection through reading, working and writing on one epoll thread. A complete
 * request head is copied into a job queue, a worker runs the processor on it, and the result comes
 * back through a second queue and an eventfd that wakes the loop. Only those two queues and the
 * stop flag are shared under the mutex; the connection table and its waiting list belong to the
 * loop thread and need no lock. Connections are named by keys, not pointers, wherever they may be
 * gone by the time they are looked up.
 */
#include "http/connections.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Keys tell epoll events apart: 0 and 1 are the two eventfds, 2 and up are listeners by index, and
// connections start at 2^32. The second listener therefore has key 3, and key - kFirstListenKey
// gives back index 1.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kDoneKey = 1;
constexpr uint64_t kFirstListenKey = 2;
constexpr uint64_t kFirstConnKey = uint64_t{1} << 32;
constexpr int kMaxEvents = 64;
// The longest wait between two looks at the time-outs: a quarter of a second keeps them
// within that of their figures.
constexpr int kSweepMillis = 250;
// Bytes read per readiness event.
constexpr size_t kReadChunk = 4096;

// Content-Length counts the body with both of its line ends: 28 characters of text plus 4 bytes
// make 32. It must change with the text.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
    "431 request header too large\r\n\r\n";

// Searches the whole buffer each time, so a terminator split over two reads ("\r\n\r" and then
// "\n") is still found.
bool HeadComplete(std::string_view received) {
  return received.find("\r\n\r\n") != std::string_view::npos;
}

// Leaves `ip` and `port` as they were when the conversion fails. The numeric flags keep
// getnameinfo from asking a name server, which would hold up the loop thread.
void NumericAddress(const sockaddr_storage& ss, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

enum class connState { kReading, kWorking, kWriting };

// One client connection, touched by the loop thread only. It is on the waiting list exactly while
// it is in kReading, and `events` mirrors what epoll was last told for its descriptor.
struct conn {
  int fd = -1;
  uint64_t key = 0;
  connState state = connState::kReading;
  std::string in;   // received and not yet used
  std::string out;  // the response, written up to out_off
  size_t out_off = 0;
  Clock::time_point since;       // reading: ready for a request; writing: last progress
  Clock::time_point first_byte;  // reading: the first byte of the request head
  bool close_after = false;
  int requests = 0;
  uint32_t events = 0;
  Peer peer;
  // The list of connections waiting for a request, longest waiting first.
  conn* prev = nullptr;
  conn* next = nullptr;
  bool listed = false;
};

// Holds copies, so a worker never refers to a connection that the loop may close meanwhile.
struct job {
  uint64_t key;
  std::string received;
  Peer peer;
  bool last;
};

struct result {
  uint64_t key;
  Exchange exchange;
};

class connectionLoop {
 public:
  connectionLoop(std::span<const int> listen_fds, const RequestProcessor& process)
      : listen_fds_(listen_fds.begin(), listen_fds.end()),
        process_(process),
        limit_(HTTPConnectionLimit()) {}

  ~connectionLoop() {
    {
      // The flag is set under the mutex so that a worker cannot check it, miss the change and then
      // sleep through the notification. Jobs still queued are dropped, while a request already
      // running is finished before its thread joins.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    std::vector<uint64_t> keys;
    for (auto& [key, c] : conns_) keys.push_back(key);
    // The keys are gathered first because close() erases from the map being walked.
    for (uint64_t key : keys) close(key);
    for (int fd : listen_fds_) ::close(fd);
    for (int fd : {epfd_, wake_fd_, done_fd_})
      if (fd >= 0) ::close(fd);
  }

  base::Error Serve(std::stop_token stop) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    done_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wake_fd_ < 0 || done_fd_ < 0) {
      return base::Errorf("http server: {}", base::ErrnoText(errno));
    }
    watch(wake_fd_, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    watch(done_fd_, kDoneKey, EPOLLIN, EPOLL_CTL_ADD);
    watchListeners(EPOLL_CTL_ADD);
    for (int i = 0; i < kHTTPWorkers; ++i) workers_.emplace_back([this] { work(); });
    // Runs in whichever thread requests the stop, or at once if that has already happened. The
    // write ends epoll_wait early. The callback is a local of Serve, so it is gone before the
    // destructor closes wake_fd_.
    std::stop_callback wake(stop, [this] {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    });

    epoll_event events[kMaxEvents];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMillis);
    while (!stop.stop_requested()) {
      const int n = ::epoll_wait(epfd_, events, kMaxEvents, kSweepMillis);
      if (n < 0 && errno != EINTR) return base::Errorf("http server: {}", base::ErrnoText(errno));
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kWakeKey) continue;  // the loop condition ends it
        if (key == kDoneKey) {
          finishRequests();
        } else if (key < kFirstConnKey) {
          acceptAll(static_cast<size_t>(key - kFirstListenKey));
        } else {
          onEvent(key, events[i].events);
        }
      }
      // Checked after every round and not only when the wait runs out, so steady traffic cannot
      // put off the time-outs.
      const auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + std::chrono::milliseconds(kSweepMillis);
      }
    }
    return {};
  }

 private:
  void watch(int fd, uint64_t key, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(epfd_, op, fd, &ev);
  }

  void watchListeners(int op) {
    for (size_t i = 0; i < listen_fds_.size(); ++i)
      watch(listen_fds_[i], kFirstListenKey + i, EPOLLIN, op);
  }

  // Skips the system call when the wanted set is already registered. This relies on every change
  // of a connection's events going through here after acceptAll sets the first value.
  void setEvents(conn& c, uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    watch(c.fd, c.key, events, EPOLL_CTL_MOD);
  }

  // The waiting list: connections in kReading, by the time they began to wait.
  void list(conn& c) {
    c.prev = tail_;
    c.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &c;
    tail_ = &c;
    c.listed = true;
  }
  void unlist(conn& c) {
    if (!c.listed) return;
    (c.prev != nullptr ? c.prev->next : head_) = c.next;
    (c.next != nullptr ? c.next->prev : tail_) = c.prev;
    c.prev = c.next = nullptr;
    c.listed = false;
  }

  // Destroys the connection, so a reference to it is dead afterwards. It is unlinked first because
  // the waiting list holds plain pointers. An unknown key is ignored.
  void close(uint64_t key) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    unlist(*it->second);
    ::close(it->second->fd);
    conns_.erase(it);
  }

  // Accepts until the queue is empty (EAGAIN ends in the plain return) or descriptors run out. A
  // connection the client already aborted is passed over.
  void acceptAll(size_t listener) {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(listen_fds_[listener], reinterpret_cast<sockaddr*>(&ss), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting until the next sweep rather than spin.
          for (int lfd : listen_fds_) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, lfd, nullptr);
          accept_paused_ = true;
        }
        return;
      }
      if (!makeRoom()) {
        ::close(fd);
        continue;
      }
      auto c = std::make_unique<conn>();
      c->fd = fd;
      // Keys count up and are never reused, unlike descriptors. An event or a worker's result for
      // a closed connection thus finds nothing, even when a new connection has been given the same
      // descriptor number.
      c->key = next_key_++;
      c->since = Clock::now();
      c->events = EPOLLIN;
      NumericAddress(ss, len, c->peer.remote_ip, c->peer.remote_port);
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
        NumericAddress(local, local_len, c->peer.local_ip, c->peer.local_port);
      watch(fd, c->key, EPOLLIN, EPOLL_CTL_ADD);
      // New connections join at the tail with the latest time, which keeps the list in waiting
      // order without sorting.
      list(*c);
      conns_.emplace(c->key, std::move(c));
    }
  }

  // Room for one more connection: true when under the limit, or when a connection could
  // be closed for it (the one waiting longest for a request, else the writer stalled
  // longest). A connection whose request is in a worker is never chosen.
  bool makeRoom() {
    if (conns_.size() < static_cast<size_t>(limit_)) return true;
    if (head_ != nullptr) {
      close(head_->key);
      return true;
    }
    conn* stalled = nullptr;
    for (auto& [key, c] : conns_) {
      if (c->state == connState::kWriting && (stalled == nullptr || c->since < stalled->since))
        stalled = c.get();
    }
    if (stalled == nullptr) return false;
    close(stalled->key);
    return true;
  }

  void onEvent(uint64_t key, uint32_t events) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;  // closed earlier in this round
    conn& c = *it->second;
    switch (c.state) {
      case connState::kReading:
        // Reading, responding and writing may each end in close(), so `c` is not used after any of
        // these calls.
        if (!read(c)) return close(key);
        if (HeadComplete(c.in)) return dispatch(c);
        if (c.in.size() >= kMaxHTTPRequestHead) {
          c.in.clear();
          return respond(c, std::string(kHeadTooLarge), /*close=*/true);
        }
        return;
      case connState::kWorking:
        // The worker uses a copy of the request; a connection that failed meanwhile goes.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) close(key);
        return;
      case connState::kWriting:
        return write(c);
    }
  }

  // Reads what the socket has, up to the head limit. False when the client closed or the
  // connection failed.
  bool read(conn& c) {
    char buf[kReadChunk];
    // With 16,000 bytes buffered of the 16,384 allowed, at most 384 more are read. Room is never 0
    // here, since a full buffer without a complete head has already been answered with 431; a
    // zero-length recv would look like a closed client.
    const size_t room = std::min(sizeof buf, kMaxHTTPRequestHead - c.in.size());
    const ssize_t n = ::recv(c.fd, buf, room, 0);
    if (n > 0) {
      // Set by the first byte only, so a client that sends its head in small pieces does not gain
      // time with each one.
      if (c.in.empty()) c.first_byte = Clock::now();
      c.in.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }

  // Hands over the whole buffer, including any pipelined bytes behind the first head. With events
  // set to 0 nothing is added to `in` until the result arrives, so the consumed count still fits
  // its start.
  void dispatch(conn& c) {
    unlist(c);
    c.state = connState::kWorking;
    setEvents(c, 0);
    ++c.requests;
    const bool last = c.requests >= kMaxHTTPRequestsPerConnection;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job{c.key, c.in, c.peer, last});
    }
    cv_.notify_one();
  }

  // The processor runs outside the lock, so workers can run side by side and the loop can queue
  // more work. The result is queued before the eventfd is written, so a wake-up always finds it.
  void work() {
    for (;;) {
      job j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Exchange ex = process_(j.received, j.peer, j.last);
      {
        std::lock_guard lock(mu_);
        done_.push_back(result{j.key, std::move(ex)});
      }
      const uint64_t one = 1;
      (void)!::write(done_fd_, &one, sizeof one);
    }
  }

  void finishRequests() {
    uint64_t count;
    (void)!::read(done_fd_, &count, sizeof count);
    std::deque<result> done;
    {
      std::lock_guard lock(mu_);
      done.swap(done_);
    }
    for (result& r : done) {
      auto it = conns_.find(r.key);
      if (it == conns_.end()) continue;  // closed while its request was in a worker
      conn& c = *it->second;
      // A request the library could not take leaves nothing to go on with.
      const size_t used = std::min(r.exchange.consumed, c.in.size());
      // What remains is the start of the next pipelined request. If nothing was consumed, the same
      // head would be dispatched again without end, so the connection closes instead.
      c.in.erase(0, used);
      respond(c, std::move(r.exchange.response), r.exchange.close || used == 0);
    }
  }

  // Tries to send at once and waits for EPOLLOUT only if the socket is full. `c` may be destroyed
  // on return.
  void respond(conn& c, std::string response, bool close_after) {
    unlist(c);
    c.state = connState::kWriting;
    c.out = std::move(response);
    c.out_off = 0;
    c.close_after = c.close_after || close_after;
    c.since = Clock::now();
    write(c);
  }

  // Sends as much as the socket takes and resumes at out_off on the next EPOLLOUT. Each bit of
  // progress renews `since`, so the write time-out measures a stall and not the length of the
  // whole response.
  void write(conn& c) {
    while (c.out_off < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        c.since = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        setEvents(c, EPOLLOUT);
        return;
      }
      return close(c.key);
    }
    if (c.close_after) return close(c.key);
    // Ready for the next request, which may be here already (pipelined).
    std::string().swap(c.out);
    c.out_off = 0;
    c.state = connState::kReading;
    // first_byte is set too because `in` may already hold part of the next head, and read() sets
    // it only for an empty buffer.
    c.since = c.first_byte = Clock::now();
    list(c);
    setEvents(c, EPOLLIN);
    // These bytes have already left the socket, so epoll would not report them; a complete head
    // must be dispatched here.
    if (HeadComplete(c.in)) dispatch(c);
  }

  // An empty buffer is judged by the idle time-out and a partial head by the header time-out from
  // its first byte: a head begun at 0 s goes at the first sweep past 3 s, even if bytes came at 1
  // s and 2 s. Connections in kWorking have no time-out here.
  void sweep(Clock::time_point now) {
    std::vector<uint64_t> expired;
    for (auto& [key, c] : conns_) {
      const bool over = (c->state == connState::kReading &&
                         (c->in.empty() ? now - c->since > kHTTPIdleTimeout
                                        : now - c->first_byte > kHTTPHeaderTimeout)) ||
                        (c->state == connState::kWriting && now - c->since > kHTTPWriteTimeout);
      if (over) expired.push_back(key);
    }
    for (uint64_t key : expired) close(key);
    if (accept_paused_) {
      accept_paused_ = false;
      watchListeners(EPOLL_CTL_ADD);
    }
  }

  const std::vector<int> listen_fds_;
  const RequestProcessor& process_;
  const int limit_;
  int epfd_ = -1, wake_fd_ = -1, done_fd_ = -1;
  std::unordered_map<uint64_t, std::unique_ptr<conn>> conns_;
  conn* head_ = nullptr;  // waiting longest for a request
  conn* tail_ = nullptr;
  uint64_t next_key_ = kFirstConnKey;
  bool accept_paused_ = false;
  std::vector<std::thread> workers_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;    // guarded by mu_
  std::deque<job> jobs_;     // guarded by mu_
  std::deque<result> done_;  // guarded by mu_
};

}  // namespace

// With a descriptor limit of 1024 the result is 1024 / 8 = 128; a limit of 16 gives 2, raised to
// 4, and 65536 gives 8192, cut to 256. An unreadable or infinite limit gives the full 256.
int HTTPConnectionLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kMaxHTTPConnections;
  }
  const rlim_t share = rl.rlim_cur / static_cast<rlim_t>(kHTTPDescriptorShare);
  return static_cast<int>(std::clamp<rlim_t>(share, 4, kMaxHTTPConnections));
}

base::Error ServeConnections(std::span<const int> listen_fds, std::stop_token stop,
                             const RequestProcessor& process) {
  // The loop's destructor joins the workers and closes every socket, the listeners included, on
  // the error path as well.
  connectionLoop loop(listen_fds, process);
  return loop.Serve(std::move(stop));
}

}  // namespace http
