// Helpers for the server tests: request bytes and a response writer that keeps what
// is written.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/message.h"
#include "querylog/entry.h"
#include "server/handler.h"

namespace server::testing {

struct QueryOptions {
  uint16_t id = 0x1234;
  uint8_t opcode = 0;
  bool qr = false, rd = false, cd = false, ad = false, aa = false;
  uint16_t qdcount = 1;
  uint16_t qtype = dns::kTypeA;
  uint16_t qclass = dns::kClassIN;
  bool edns = false;
  bool do_bit = false;
  uint16_t udp_size = 1232;
};

// Wire form of "www.example.com." style names.
inline std::vector<uint8_t> WireName(std::string_view text) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
               text.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

inline std::vector<uint8_t> Query(std::string_view name, const QueryOptions& o = {}) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(o.id >> 8), static_cast<uint8_t>(o.id), 0, 0};
  uint16_t flags =
      static_cast<uint16_t>((o.qr ? 0x8000 : 0) | (o.opcode & 0xF) << 11 | (o.aa ? 0x0400 : 0) |
                            (o.rd ? 0x0100 : 0) | (o.ad ? 0x0020 : 0) | (o.cd ? 0x0010 : 0));
  m[2] = static_cast<uint8_t>(flags >> 8);
  m[3] = static_cast<uint8_t>(flags);
  uint16_t ar = o.edns ? 1 : 0;
  for (uint16_t v : {o.qdcount, uint16_t{0}, uint16_t{0}, ar}) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
  }
  for (uint16_t q = 0; q < o.qdcount; ++q) {
    auto n = WireName(name);
    m.insert(m.end(), n.begin(), n.end());
    for (uint16_t v : {o.qtype, o.qclass}) {
      m.push_back(static_cast<uint8_t>(v >> 8));
      m.push_back(static_cast<uint8_t>(v));
    }
  }
  if (o.edns) {
    std::vector<uint8_t> opt = {0,
                                0,
                                41,
                                static_cast<uint8_t>(o.udp_size >> 8),
                                static_cast<uint8_t>(o.udp_size),
                                0,
                                0,
                                static_cast<uint8_t>(o.do_bit ? 0x80 : 0),
                                0,
                                0,
                                0};
    m.insert(m.end(), opt.begin(), opt.end());
  }
  return m;
}

// Keeps the header, EDNS fields and question names of each reply, as a full parse of
// its bytes gives them.
class RecordingWriter : public ResponseWriter {
 public:
  struct Reply {
    dns::Header header;
    dns::Edns edns;
    std::vector<std::vector<uint8_t>> question_names;
    std::vector<uint16_t> question_types;
  };

  std::span<uint8_t> Buffer() override { return {buf_.data(), buf_.size()}; }
  base::Error Commit(size_t n) override {
    dns::Message msg;
    if (auto err = dns::Unpack(dns::Bytes(buf_.data(), n), msg)) {
      ADD_FAILURE() << "reply does not parse: " << err.Message();
      return err;
    }
    Reply r{msg.header, msg.edns, {}, {}};
    for (const auto& q : msg.question) {
      r.question_names.emplace_back(q.name.begin(), q.name.end());
      r.question_types.push_back(q.qtype);
    }
    replies.push_back(std::move(r));
    return {};
  }

  std::vector<Reply> replies;
  // Where the queries come from: an empty address (the handlers these tests route to
  // do not look at it).
  NetAddr remote;

 private:
  std::array<uint8_t, dns::kMaxTcpMessage> buf_{};
};

// A socket address of `network` ("udp" or "tcp") for an IPv4 or IPv6 literal.
inline NetAddr Addr(std::string_view network, const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (std::string_view(ip).find(':') == std::string_view::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sin6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  return NetAddr(network, reinterpret_cast<sockaddr*>(&ss), len);
}

// A query in wire form with EDNS options (code, payload); with options or `edns` it
// carries an OPT record.
inline std::vector<uint8_t> QueryWithOptions(
    std::string_view name, uint16_t qtype,
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& options = {}, bool edns = false) {
  QueryOptions o;
  o.qtype = qtype;
  o.edns = edns || !options.empty();
  auto wire = Query(name, o);
  if (options.empty()) return wire;
  std::vector<uint8_t> rdata;
  for (const auto& [code, payload] : options) {
    rdata.push_back(static_cast<uint8_t>(code >> 8));
    rdata.push_back(static_cast<uint8_t>(code));
    rdata.push_back(static_cast<uint8_t>(payload.size() >> 8));
    rdata.push_back(static_cast<uint8_t>(payload.size()));
    rdata.insert(rdata.end(), payload.begin(), payload.end());
  }
  wire[wire.size() - 2] = static_cast<uint8_t>(rdata.size() >> 8);
  wire[wire.size() - 1] = static_cast<uint8_t>(rdata.size());
  wire.insert(wire.end(), rdata.begin(), rdata.end());
  return wire;
}

// Keeps the bytes of the last reply in a fixed buffer (no allocation while writing) and
// parses them on request. `limit` is the size the client takes; `fail_writes` makes that
// many commits fail. `remote` is the client the queries written through it come from
// (its network "udp" or "tcp" is the listener's).
class BufferWriter final : public ResponseWriter {
 public:
  explicit BufferWriter(NetAddr remote) : remote_(remote) {}
  const NetAddr& remote() const { return remote_; }
  std::span<uint8_t> Buffer() override { return {buf_.data(), limit}; }
  base::Error Commit(size_t n) override {
    ++writes;
    len_ = n;
    if (fail_writes > 0) {
      --fail_writes;
      return base::Error::New("write udp: connection refused");
    }
    return {};
  }

  // The last reply's bytes.
  std::vector<uint8_t> Wire() const {
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>(len_));
  }

  // The last reply, parsed; valid until the next call.
  const dns::Message& Reply() {
    last_.assign(buf_.begin(), buf_.begin() + static_cast<long>(len_));
    reply_ = std::make_unique<dns::Message>();
    EXPECT_FALSE(dns::Unpack(last_, *reply_));
    return *reply_;
  }

  int writes = 0;
  int fail_writes = 0;
  size_t limit = dns::kMaxTcpMessage;

 private:
  NetAddr remote_;
  std::array<uint8_t, dns::kMaxTcpMessage> buf_{};
  size_t len_ = 0;
  std::vector<uint8_t> last_;
  std::unique_ptr<dns::Message> reply_;
};

// Keeps every query log entry written.
class MemoryLogger final : public querylog::QueryLogger {
 public:
  base::Error Write(const querylog::EntryView& e) override {
    std::lock_guard lock(mu);
    entries.push_back(querylog::ToEntry(e));
    return {};
  }
  base::Error Close() override { return {}; }
  std::mutex mu;
  std::vector<querylog::Entry> entries;
};

}  // namespace server::testing
