// Helpers for the server tests: request bytes and a response writer that keeps what
// is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"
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
  uint16_t flags = static_cast<uint16_t>((o.qr ? 0x8000 : 0) | (o.opcode & 0xF) << 11 |
                                         (o.aa ? 0x0400 : 0) | (o.rd ? 0x0100 : 0) |
                                         (o.ad ? 0x0020 : 0) | (o.cd ? 0x0010 : 0));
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
    std::vector<uint8_t> opt = {0,    0, 41, static_cast<uint8_t>(o.udp_size >> 8),
                                static_cast<uint8_t>(o.udp_size), 0, 0,
                                static_cast<uint8_t>(o.do_bit ? 0x80 : 0), 0, 0, 0};
    m.insert(m.end(), opt.begin(), opt.end());
  }
  return m;
}

// Keeps a copy of the header, EDNS fields and question names of each reply.
class RecordingWriter : public ResponseWriter {
 public:
  struct Reply {
    dns::Header header;
    dns::Edns edns;
    std::vector<std::vector<uint8_t>> question_names;
    std::vector<uint16_t> question_types;
  };

  const NetAddr& LocalAddr() const override { return local_; }
  const NetAddr& RemoteAddr() const override { return remote_; }
  base::Error WriteMsg(const dns::Message& msg) override {
    Reply r{msg.header, msg.edns, {}, {}};
    for (const auto& q : msg.question) {
      r.question_names.emplace_back(q.name.begin(), q.name.end());
      r.question_types.push_back(q.qtype);
    }
    replies.push_back(std::move(r));
    return {};
  }

  std::vector<Reply> replies;

 private:
  NetAddr local_, remote_;
};

}  // namespace server::testing
