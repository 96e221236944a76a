#include "server/tcp_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace server {

namespace {
// A buffer that has emptied keeps up to this much memory for the next query and reply;
// more is given back, so that idle connections hold little.
constexpr size_t kKeptBufferBytes = 4096;

// Grows `buf` to hold `need` bytes: doubling as a vector would, but never past `bound`.
void Reserve(std::vector<uint8_t>& buf, size_t need, size_t bound) {
  if (buf.capacity() >= need) return;
  buf.reserve(std::min(std::max(need, 2 * buf.capacity()), bound));
}
}  // namespace

TcpSource TcpSourceOf(const sockaddr* sa) {
  TcpSource s;
  auto load = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  constexpr uint64_t kMapped = 0xFFFF00000000ULL;  // ::ffff:a.b.c.d
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    s.lo = kMapped | load(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    if (load(b, 8) == 0 && load(b + 8, 4) == 0xFFFF) {
      s.lo = kMapped | load(b + 12, 4);
    } else {
      s.hi = load(b, 8);  // the /64
    }
  }
  return s;
}

TcpSource TcpNetworkOf(const TcpSource& source) {
  constexpr uint64_t kMapped = 0xFFFF00000000ULL;
  if (source.hi == 0 && (source.lo & ~uint64_t{0xFFFFFFFF}) == kMapped) {
    return {0, source.lo & ~uint64_t{0xFF}};  // the /24
  }
  return {source.hi & ~uint64_t{0xFF}, 0};  // the /56 of the /64
}

void TcpConn::release(std::vector<uint8_t>& buf) {
  if (buf.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(buf);
}

bool TcpConn::Read(uint8_t* chunk, size_t chunk_size) {
  if (!WantsInput()) return true;
  const size_t room = std::min(chunk_size, kMaxTcpInputBuffer - in.size());
  const ssize_t n = ::read(fd, chunk, room);
  if (n > 0) {
    Reserve(in, in.size() + static_cast<size_t>(n), kMaxTcpInputBuffer);
    in.insert(in.end(), chunk, chunk + n);
    return true;
  }
  if (n == 0) {
    read_closed = true;  // the client is done sending; finish its replies
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void TcpConn::reserveReply() {
  if (out_off > 0) {  // what was written goes first
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_off));
    out_off = 0;
  }
  // The whole reply fits without the vector growing on its own (which could overshoot the
  // bound); the loop in Serve has checked that size + kMaxTcpFrame is within it.
  if (out.capacity() - out.size() < kMaxTcpFrame) {
    out.reserve(
        std::min(kMaxTcpPendingOutput, std::max(out.size() + kMaxTcpFrame, 2 * out.capacity())));
  }
}

bool TcpConn::Flush() {
  while (pending() > 0) {
    const ssize_t n = ::send(fd, out.data() + out_off, pending(), MSG_NOSIGNAL);
    if (n > 0) {
      out_off += static_cast<size_t>(n);
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (pending() == 0) {
    out.clear();
    out_off = 0;
    release(out);
  }
  return true;
}

}  // namespace server
