// The UDP listener: one SO_REUSEPORT socket and one thread per worker, batched I/O.
#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "querylog/worker_buffers.h"
#include "server/listener.h"
#include "server/listener_internal.h"
#include "server/request.h"
#include "server/worker.h"

namespace server {

namespace {

// How often a worker waiting for datagrams looks at the stop flag, as a back-up to
// the wake-up that Shutdown gives through shutdown(2).
constexpr int kStopPollMillis = 200;
// A worker lets go of what it keeps for earlier queries (Handler::Refresh: its copy of a
// replaced zone table) whenever its wait for datagrams times out, so within
// kStopPollMillis when idle, and every this many batches while busy (queries that are
// routed refresh it anyway; a flood of ones that are not does not hold it long).
constexpr unsigned kRefreshBatches = 64;
// Room per received datagram: far more than any query needs; a larger datagram is
// dropped (MSG_TRUNC).
constexpr size_t kRecvSlotBytes = 8192;
// Each datagram is read into a short head slot and, past that, into its own overflow
// area. The heads lie back to back, so a batch of usual queries fills a few pages
// instead of one page per query; the rare longer datagram is joined in a scratch buffer.
constexpr size_t kRecvHeadBytes = 512;
constexpr size_t kRecvTailBytes = kRecvSlotBytes - kRecvHeadBytes;
// Room a reply may need: the largest DNS message, for clients that advertise 65535.
constexpr size_t kSendSlotBytes = dns::kMaxTcpMessage;
// Replies of one batch are packed back to back into this buffer, so a batch of small
// replies touches a few pages instead of one page per reply; the batch goes out early
// when less than kSendSlotBytes are left.
constexpr size_t kSendBufferBytes = 4 * kSendSlotBytes;
// Socket buffers: room for bursts while a worker is busy (the kernel caps them at
// net.core.rmem_max / wmem_max).
constexpr int kSocketBufferBytes = 8 << 20;

class UdpWriter final : public ResponseWriter {
 public:
  void Reset(const Request* req, uint8_t* out) {
    req_ = req;
    out_ = out;
    written_ = 0;
  }
  size_t written() const { return written_; }

  std::span<uint8_t> Buffer() override { return {out_, limit()}; }
  base::Error Commit(size_t n) override {
    if (written_ != 0) return base::Error::New("dns: reply already written");
    written_ = n;
    return {};
  }

 private:
  // The client takes 512 bytes without EDNS, else what it advertised (at least 512).
  size_t limit() const {
    size_t limit = dns::kMinUdpSize;
    if (req_ != nullptr && req_->query.edns.udp_size > limit) limit = req_->query.edns.udp_size;
    return std::min(limit, kSendSlotBytes);
  }

  const Request* req_ = nullptr;
  uint8_t* out_ = nullptr;
  size_t written_ = 0;
};

class UdpListener final : public Listener {
 public:
  UdpListener(std::string address, Handler& handler, fleet::Heartbeats* beats)
      : address_(std::move(address)), handler_(handler), beats_(beats) {}

  const std::string& Address() const override { return address_; }
  std::string_view Network() const override { return "udp"; }

  base::Error ListenAndServe() override {
    auto la = ResolveListenAddr(address_);
    if (!la.ok()) return la.error();
    // SO_REUSEPORT would let a second process of the same user share the port and
    // silently take part of the queries: first make sure nobody holds it.
    auto probe = BindSocket(*la, SOCK_DGRAM, /*reuseport=*/false);
    if (!probe.ok()) return probe.error();
    close(*probe);
    int workers = WorkerCount();
    std::vector<int> fds;
    for (int i = 0; i < workers; ++i) {
      auto fd = BindSocket(*la, SOCK_DGRAM, /*reuseport=*/true);
      if (!fd.ok()) {
        for (int f : fds) close(f);
        return fd.error();
      }
      fds.push_back(*fd);
    }
    // A receive time-out lets a worker notice the stop flag even without a wake-up.
    timeval tv{0, kStopPollMillis * 1000};
    for (int f : fds) {
      setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(f, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
      setsockopt(f, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    }
    {
      std::lock_guard lock(mu_);
      if (stop_.load()) {
        for (int f : fds) close(f);
        state_ = State::kDone;
        cv_.notify_all();
        return {};
      }
      fds_ = fds;
      state_ = State::kServing;
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < fds.size(); ++i) {
      threads.emplace_back([this, f = fds[i], i] { Work(f, i); });
    }
    Work(fds[0], 0);
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    for (int f : fds_) close(f);
    fds_.clear();
    state_ = State::kDone;
    cv_.notify_all();
    return {};
  }

  base::Error Shutdown(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    stop_.store(true);
    // Wakes workers blocked in recvmmsg.
    for (int f : fds_) ::shutdown(f, SHUT_RDWR);
    if (state_ == State::kIdle) return {};
    if (!cv_.wait_for(lock, timeout, [&] { return state_ == State::kDone; })) {
      return base::Errorf("dns: udp listener {} did not stop in time", address_);
    }
    return {};
  }

 private:
  enum class State { kIdle, kServing, kDone };

  void Work(int fd, size_t worker) {
    fleet::HeartbeatScope heartbeat(beats_, fmt::format("udp {} worker {}", address_, worker));
    WorkerScratch scratch;
    std::unique_ptr<uint8_t[]> heads(new uint8_t[kRecvHeadBytes * kUdpBatch]);
    std::unique_ptr<uint8_t[]> tails(new uint8_t[kRecvTailBytes * kUdpBatch]);
    std::unique_ptr<uint8_t[]> joined(new uint8_t[kRecvSlotBytes]);
    std::unique_ptr<uint8_t[]> out_buf(new uint8_t[kSendBufferBytes]);
    std::vector<mmsghdr> in(kUdpBatch), out(kUdpBatch);
    std::vector<iovec> in_iov(2 * kUdpBatch), out_iov(kUdpBatch);
    std::vector<sockaddr_storage> peers(kUdpBatch);
    for (int i = 0; i < kUdpBatch; ++i) {
      in_iov[2 * i] = {heads.get() + kRecvHeadBytes * i, kRecvHeadBytes};
      in_iov[2 * i + 1] = {tails.get() + kRecvTailBytes * i, kRecvTailBytes};
    }
    UdpWriter writer;
    NetAddr remote;
    unsigned batches = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      // Once per batch, and at least every kStopPollMillis while no datagram comes.
      heartbeat.Beat();
      for (int i = 0; i < kUdpBatch; ++i) {
        msghdr& h = in[i].msg_hdr;
        h.msg_name = &peers[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &in_iov[2 * i];
        h.msg_iovlen = 2;
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        h.msg_flags = 0;
      }
      int n = recvmmsg(fd, in.data(), kUdpBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) {  // time-out, interruption, or the wake-up of Shutdown
        handler_.Refresh();
        continue;
      }
      if (++batches % kRefreshBatches == 0) handler_.Refresh();
      int replies = 0;
      size_t used = 0;
      for (int i = 0; i < n; ++i) {
        const msghdr& h = in[i].msg_hdr;
        if ((h.msg_flags & MSG_TRUNC) != 0) continue;  // larger than any DNS message
        if (kSendBufferBytes - used < kSendSlotBytes) {
          SendAll(fd, out.data(), replies);
          replies = 0;
          used = 0;
        }
        uint8_t* reply = out_buf.get() + used;
        writer.Reset(scratch.request.get(), reply);
        // Only the address's own bytes are copied (Assign), not a whole sockaddr_storage.
        remote.Assign("udp", static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
        const uint8_t* msg = heads.get() + kRecvHeadBytes * i;
        const size_t len = in[i].msg_len;
        if (len > kRecvHeadBytes) {
          std::memcpy(joined.get(), msg, kRecvHeadBytes);
          std::memcpy(joined.get() + kRecvHeadBytes, tails.get() + kRecvTailBytes * i,
                      len - kRecvHeadBytes);
          msg = joined.get();
        }
        ServeMessage(dns::Bytes(msg, len), remote, *scratch.request, scratch.arena, writer,
                     handler_);
        if (writer.written() == 0) continue;
        out_iov[replies] = {reply, writer.written()};
        used += (writer.written() + 63) & ~size_t{63};  // next reply on a cache line
        msghdr& o = out[replies].msg_hdr;
        o = msghdr{};
        o.msg_name = h.msg_name;
        o.msg_namelen = h.msg_namelen;
        o.msg_iov = &out_iov[replies];
        o.msg_iovlen = 1;
        ++replies;
      }
      SendAll(fd, out.data(), replies);
      // The batch's query log entries go to the log's writer in one piece.
      querylog::EndBatch();
    }
  }

  // Sends every reply; one that the kernel refuses is dropped, like a lost datagram.
  static void SendAll(int fd, mmsghdr* msgs, int count) {
    int done = 0;
    while (done < count) {
      int n = sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), 0);
      if (n > 0) {
        done += n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ++done;
      }
    }
  }

  const std::string address_;
  Handler& handler_;
  fleet::Heartbeats* const beats_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kIdle;
  std::vector<int> fds_;
};

}  // namespace

std::unique_ptr<Listener> NewUdpListener(std::string address, Handler& handler,
                                         fleet::Heartbeats* beats) {
  return std::make_unique<UdpListener>(std::move(address), handler, beats);
}

namespace {
std::atomic<int> g_max_workers{0};
}

int WorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus < 1) cpus = 1;
  int limit = g_max_workers.load();
  if (limit > 0 && limit < cpus) cpus = limit;
  return cpus;
}

void SetMaxWorkers(int n) { g_max_workers.store(n); }

}  // namespace server
