// One DNS-over-TCP connection of the TCP listener: its socket, its two buffers and the
// rules that bound them. Internal to the listener (tcp_listener.cc); a header of its own
// so that the buffer bounds can be tested without the event loop.
//
// Memory: a connection holds at most kMaxTcpConnectionBuffers of buffers, whatever its
// client does: kMaxTcpInputBuffer of queries read and not yet served (a whole message of
// the largest size fits) and kMaxTcpPendingOutput of replies the client has not read. A
// query is served only when a reply of the largest size still fits, and the input is not
// read further while it is full, so a client that sends and never reads is left with
// full buffers and a closed window, and is closed after the idle time-out. A connection
// with nothing in progress keeps at most a few kilobytes.
//
// Threading: owned by the listener's thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dns/message.h"
#include "server/listener.h"
#include "server/net_addr.h"

namespace server {

// The largest framed message: the two length bytes and 65535 bytes of message.
inline constexpr size_t kMaxTcpFrame = 2 + dns::kMaxTcpMessage;
static_assert(kMaxTcpInputBuffer >= kMaxTcpFrame, "a whole message must fit the input");
static_assert(kMaxTcpPendingOutput >= 2 * kMaxTcpFrame, "room for a reply while one waits");

// The source a connection counts against for kMaxTcpConnectionsPerSource: an IPv4
// address (also when v4-mapped), or the /64 network of an IPv6 address, which one host
// or one customer usually holds whole.
struct TcpSource {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const TcpSource&) const = default;
};
struct TcpSourceHash {
  size_t operator()(const TcpSource& s) const {
    return static_cast<size_t>((s.hi * 0x9E3779B97F4A7C15ULL) ^ s.lo);
  }
};
TcpSource TcpSourceOf(const sockaddr* sa);
// The network a source counts against for kMaxTcpConnectionsPerNetwork: the /24 of an
// IPv4 address, the /56 of an IPv6 one.
TcpSource TcpNetworkOf(const TcpSource& source);

// Where a connection stands in the connection table (tcp_table.h), from its buffers.
enum class TcpStanding : uint8_t {
  kBusy,     // a reply waiting to be written: the client is owed it
  kIdle,     // nothing in progress
  kPartial,  // part of a message received, no reply waiting
};

struct TcpConn;
struct TcpGroup;

// What the connection table keeps in each connection: its standing, and its place in the
// table's lists at each of the table's levels (the listener, the network, the source).
inline constexpr int kTcpTableLevels = 3;
struct TcpTableEntry {
  TcpStanding standing = TcpStanding::kBusy;
  // When the connection took its standing; for kPartial, when the message still incomplete
  // began (after the last one served).
  std::chrono::steady_clock::time_point since;
  // The connection's last_progress when the table last placed it.
  std::chrono::steady_clock::time_point progress_seen;
  TcpGroup* groups[kTcpTableLevels] = {};
  TcpConn* prev[kTcpTableLevels] = {};
  TcpConn* next[kTcpTableLevels] = {};
};

struct TcpConn {
  using Clock = std::chrono::steady_clock;

  int fd = -1;
  uint64_t key = 0;
  NetAddr remote;
  TcpSource source;
  std::vector<uint8_t> in;   // bytes received and not yet served
  std::vector<uint8_t> out;  // replies not yet written, from out_off on
  size_t out_off = 0;
  Clock::time_point last_progress;
  bool read_closed = false;
  uint32_t events = 0;  // what epoll watches now

  TcpTableEntry table;  // the connection table's (tcp_table.h)

  size_t pending() const { return out.size() - out_off; }
  // A query is in progress: part of a message received, or a reply not yet written.
  bool Busy() const { return !in.empty() || pending() > 0; }
  TcpStanding Standing() const {
    if (pending() > 0) return TcpStanding::kBusy;
    return in.empty() ? TcpStanding::kIdle : TcpStanding::kPartial;
  }
  // The memory the buffers hold.
  size_t BufferBytes() const { return in.capacity() + out.capacity(); }
  // There is room to read more queries.
  bool WantsInput() const { return !read_closed && in.size() < kMaxTcpInputBuffer; }

  // Reads what the socket has, at most one chunk and never past the input bound. False
  // when the connection failed.
  bool Read(uint8_t* chunk, size_t chunk_size);

  // Hands every complete message in the input to `serve(dns::Bytes)`, in order, while a
  // reply of the largest size still fits the output; `serve` appends at most one framed
  // reply to `out`. Input left over from a client that closed its side and cannot
  // complete a message is dropped.
  template <typename F>
  void Serve(F&& serve);

  // Writes what the socket takes. False when the connection failed.
  bool Flush();

 private:
  // Makes room in `out` for one more framed reply (needs pending() + kMaxTcpFrame <=
  // kMaxTcpPendingOutput), without growing past the bound.
  void reserveReply();
  // Gives a buffer's memory back when it has emptied after holding much.
  static void release(std::vector<uint8_t>& buf);
};

template <typename F>
void TcpConn::Serve(F&& serve) {
  size_t pos = 0;
  auto complete = [&] {
    if (in.size() - pos < 2) return false;
    const size_t len = static_cast<size_t>(in[pos] << 8 | in[pos + 1]);
    return in.size() - pos - 2 >= len;
  };
  while (complete() && pending() + kMaxTcpFrame <= kMaxTcpPendingOutput) {
    const size_t len = static_cast<size_t>(in[pos] << 8 | in[pos + 1]);
    reserveReply();
    serve(dns::Bytes(in.data() + pos + 2, len));
    pos += 2 + len;
    last_progress = Clock::now();
  }
  const bool stalled = complete();  // stopped for want of output room
  if (pos > 0) in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
  // A client that closed its side with half a message left will never complete it.
  if (read_closed && !stalled) in.clear();
  if (in.empty()) release(in);
}

}  // namespace server
