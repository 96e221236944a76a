// DNS listeners: one UDP and one TCP listener per listen address.
//
// UDP: one socket per worker thread, all bound to the address with SO_REUSEPORT so
// the kernel spreads datagrams over them; each worker receives and sends in batches
// (recvmmsg/sendmmsg) and owns its scratch memory (buffers, request, per-query arena).
// The number of workers is WorkerCount().
//
// TCP: one thread per address with non-blocking sockets and epoll. Messages are
// length-prefixed; a connection may carry many queries, answered in order
// (pipelining). Every connection has its own buffers, so a client that sends slowly
// or never reads holds up no one else. Limits: the time-outs, the connection table
// (per listener, per source, and a share of the process's descriptors) and the
// buffers of one connection below; tcp_listener.cc says how they act.
//
// Threading: ListenAndServe blocks in the calling thread until Shutdown (from any
// other thread) stops it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fleet/fleet.h"
#include "server/handler.h"

namespace server {

// A connection that completes no query and makes no progress writing for this long is
// closed; this covers idle clients, clients that trickle a message in slowly and
// clients that stop reading their replies.
inline constexpr std::chrono::seconds kTcpIdleTimeout{10};
// Connections open at once per TCP listener. When the table is full, a new connection
// takes the place of the one idle longest, else of the one whose incomplete message is
// oldest (begun kTcpPartialGrace ago or more); it is closed itself only when there is
// neither (tcp_table.h). Kept below the usual file-descriptor limit of 1024 with room for
// the other listeners' sockets and files.
inline constexpr int kMaxTcpConnections = 512;
// A message that is still incomplete this long after it began is no longer taken for
// work in progress when room is needed: a client sends a query whole, and a lost segment
// is sent again within a few hundred milliseconds, while a client that sends a byte and stops
// would otherwise hold its connection for the whole time-out.
inline constexpr std::chrono::milliseconds kTcpPartialGrace{500};
// Past this many connections a listener is under pressure: a connection with no query in
// progress, or whose incomplete message began that long ago, is closed after
// kTcpIdleTimeoutUnderPressure instead of kTcpIdleTimeout (RFC 7766 section 6.2.3 lets a
// busy server shorten its idle time-out).
inline constexpr int kTcpPressureConnections = kMaxTcpConnections * 3 / 4;
inline constexpr std::chrono::seconds kTcpIdleTimeoutUnderPressure{2};
// Connections open at once from one source (an IPv4 address, or an IPv6 /64): one client
// takes at most an eighth of the table, so a client holding connections open cannot
// keep others out. At the cap, a new connection from the source takes the place of that
// source's own connection idle longest (or whose incomplete message is oldest), as a
// full table does, and is closed only when there is none.
inline constexpr int kMaxTcpConnectionsPerSource = 64;
// Connections open at once from one network (an IPv4 /24, or an IPv6 /56), with the same
// rule at the cap: one network, whose addresses one party often holds all of, takes at
// most a quarter of the table.
inline constexpr int kMaxTcpConnectionsPerNetwork = kMaxTcpConnections / 4;
// All TCP listeners of the process together hold at most 1/kTcpDescriptorShare of the
// process's descriptor limit (RLIMIT_NOFILE), so that the UDP sockets, the HTTP
// interface and the zone, health, GeoIP and log files keep the rest.
inline constexpr int kTcpDescriptorShare = 2;
// The buffers of one connection, whatever its client does: kMaxTcpInputBuffer of queries
// read and not yet served (a whole message of the largest size with its length) and
// kMaxTcpPendingOutput of replies the client has not read. A query is served only while
// a reply of the largest size still fits, and past the input bound the connection is not
// read from until the client catches up.
inline constexpr size_t kMaxTcpConnectionBuffers = 256 * 1024;
inline constexpr size_t kMaxTcpInputBuffer = 2 + 65535;
inline constexpr size_t kMaxTcpPendingOutput = kMaxTcpConnectionBuffers - kMaxTcpInputBuffer;
// Datagrams received or sent per system call.
inline constexpr int kUdpBatch = 64;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual const std::string& Address() const = 0;
  virtual std::string_view Network() const = 0;
  // Binds and serves until Shutdown. Returns the error when the address cannot be
  // bound; none when the listener was shut down (also before it started).
  virtual base::Error ListenAndServe() = 0;
  // Stops serving and waits, at most `timeout`, until ListenAndServe has ended.
  virtual base::Error Shutdown(std::chrono::milliseconds timeout) = 0;
};

// A listener for `address` ("host:port" or "[host]:port") and `network` ("udp" or
// "tcp") that hands every query to `handler`, which must outlive it. Each of its serving
// loops beats a slot of `beats` (when given, it must outlive the listener) once per turn:
// a UDP worker per receive batch or receive time-out (200 ms while idle), the
// TCP thread per round of events or sweep.
std::unique_ptr<Listener> NewListener(std::string address, std::string_view network,
                                      Handler& handler, fleet::Heartbeats* beats = nullptr);

// The number of UDP workers per listen address: the CPUs this process may run on
// (sched_getaffinity), limited by SetMaxWorkers when set.
int WorkerCount();
// Limits the number of workers (the -cpus option); 0 or less means no limit.
void SetMaxWorkers(int n);

}  // namespace server
