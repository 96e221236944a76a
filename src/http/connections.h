// The HTTP interface's connections: our own accept loop in front of cpp-httplib.
//
// cpp-httplib 0.11 (Debian 12) hands every accepted connection to a fixed pool of
// threads through a queue without bound, and a connection holds its thread (and its
// descriptor) for as long as its client keeps it open: a few hundred idle connections
// leave no thread for a fresh request, and a flood of them takes every descriptor of the
// process. The library has no cap on connections, no way to close the idle ones first
// and no hook that sees the socket before a thread takes it. So this loop owns the
// listening sockets and every connection: one thread with epoll accepts, reads each
// request head into memory, and writes each response; the library only parses a
// complete request and writes its response into memory (Server::process_request over an
// in-memory stream), on a few worker threads that never wait for a client.
//
// Limits, each for one kind of client:
//   connections    at most HTTPConnectionLimit() open; when full, a new connection takes
//                  the place of the one that has waited longest for a request, then of
//                  the writer that has stalled longest, and is closed itself only when
//                  every connection has a request in a worker.
//   accept queue   the listen backlog, kHTTPListenBacklog; the loop accepts at once, so
//                  it fills only while the loop is held up.
//   idle           a connection without any byte of a request for kHTTPIdleTimeout.
//   request head   complete within kHTTPHeaderTimeout of its first byte, at most
//                  kMaxHTTPRequestHead bytes (431 past that).
//   writing        no progress for kHTTPWriteTimeout.
//
// Threading: ServeConnections runs in the calling thread and starts kHTTPWorkers worker
// threads, which call `process`; it returns after a stop request, with every connection
// closed and every worker joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// Connections open at once, at most: scraping /metrics needs a handful; this leaves
// plenty for dashboards and scripts.
inline constexpr int kMaxHTTPConnections = 256;
// And at most this fraction of the process's descriptor limit (RLIMIT_NOFILE), so that
// DNS over TCP and file reading keep the rest whatever the limit is.
inline constexpr int kHTTPDescriptorShare = 8;
// Connections the kernel may hold for the accept loop: as many as the table, so that a
// burst is not dropped while the loop catches up (a dropped handshake costs its client a
// retry a second later). Queued connections hold no descriptor of the process.
inline constexpr int kHTTPListenBacklog = 256;
// A connection that sends no byte of a request for this long (after it opened or after
// its last response) is closed.
inline constexpr std::chrono::seconds kHTTPIdleTimeout{5};
// A request head must be complete this long after its first byte.
inline constexpr std::chrono::seconds kHTTPHeaderTimeout{3};
// A response that makes no progress for this long is given up with its connection.
inline constexpr std::chrono::seconds kHTTPWriteTimeout{10};
// Request line and header fields together; a longer head gets 431.
inline constexpr size_t kMaxHTTPRequestHead = 16 * 1024;
// Threads that run requests: rendering /metrics takes milliseconds, and no worker ever
// waits for a client.
inline constexpr int kHTTPWorkers = 2;
// Requests per connection; the last response says "Connection: close".
inline constexpr int kMaxHTTPRequestsPerConnection = 100;

// The two ends of a connection, as numeric text.
struct Peer {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};

// What a worker made of one request.
struct Exchange {
  std::string response;  // the bytes to write
  size_t consumed = 0;   // request bytes used (a pipelined request may follow)
  bool close = false;    // close the connection once the response is written
};

// Turns the request head at the start of `received` into a response; `last` asks for the
// connection to close after it. Called on worker threads, several at once.
using RequestProcessor =
    std::function<Exchange(std::string_view received, const Peer& peer, bool last)>;

// The connection limit of this process: kMaxHTTPConnections, or less under a low
// descriptor limit (at least 4).
int HTTPConnectionLimit();

// Serves the connections of the listening sockets `listen_fds` (non-blocking; they are
// closed at the end) until `stop` is requested. Returns an error only when the loop
// cannot be set up.
base::Error ServeConnections(std::span<const int> listen_fds, std::stop_token stop,
                             const RequestProcessor& process);

}  // namespace http
