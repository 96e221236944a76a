// The checks a listener runs before any handler, the multiplexer and the reply path:
// any bytes must end in a drop or one packed reply that carries the request's ID. The
// handler also compares query resolution's readings of the request (the reuse of the
// listener's parse, and the short way of the usual request) with a full parse, and the
// packer's short way for answers owned by the question with its general way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>

#include "dns/message.h"
#include "server/mux.h"
#include "server/request.h"
#include "server/serve.h"

namespace {

class PackingWriter : public server::ResponseWriter {
 public:
  const server::NetAddr& LocalAddr() const override { return addr_; }
  const server::NetAddr& RemoteAddr() const override { return addr_; }
  base::Error WriteMsg(const dns::Message& msg) override {
    auto n = dns::Pack(msg, std::span<uint8_t>(buf_, sizeof(buf_)), dns::kMinUdpSize);
    if (!n.ok()) return n.error();
    written = *n;
    return {};
  }
  size_t written = 0;
  uint8_t buf_[dns::kMaxTcpMessage];

 private:
  server::NetAddr addr_;
};

// Query resolution's reading of the request must be a full parse's: the same error or
// the same message.
void CheckUnpackRequest(const server::Request& req) {
  dns::Message got(req.arena), full(req.arena);
  const base::Error err = server::unpackRequest(req, got);
  const base::Error want = dns::Unpack(req.raw, full);
  if (static_cast<bool>(err) != static_cast<bool>(want)) std::abort();
  if (want) {
    if (err.Message() != want.Message()) std::abort();
    return;
  }
  if (dns::ToText(got) != dns::ToText(full) || got.header.rcode != full.header.rcode ||
      got.edns.udp_size != full.edns.udp_size || got.edns.flags != full.edns.flags ||
      got.options.size() != full.options.size()) {
    std::abort();
  }
}

// A request read the short way must parse in full, to the same EDNS fields and options.
void CheckDirectRequest(const server::Request& req) {
  server::DirectRequest d;
  if (!server::ReadDirectRequest(req, d)) return;
  dns::Message full(req.arena);
  if (dns::Unpack(req.raw, full) || full.edns.udp_size != d.edns.udp_size ||
      full.edns.version != d.edns.version || full.edns.flags != d.edns.flags ||
      full.options.size() != d.option_count || full.header.opcode != dns::kOpcodeQuery ||
      !full.answer.empty() || !full.authority.empty() || !full.additional.empty()) {
    std::abort();
  }
  for (size_t i = 0; i < d.option_count; ++i) {
    const dns::EdnsOption& a = full.options[i];
    const dns::EdnsOption& b = d.options[i];
    if (a.code != b.code || a.data.data() != b.data.data() || a.data.size() != b.data.size() ||
        a.subnet.family != b.subnet.family || a.subnet.source_prefix != b.subnet.source_prefix ||
        a.subnet.scope_prefix != b.subnet.scope_prefix || a.subnet.address != b.subnet.address) {
      std::abort();
    }
  }
}

// Answers owned by the question name take the packer's short way; the same answers
// owned by a copy of the name take the general one. The bytes must be the same.
void CheckPackShortWay(const server::Request& req) {
  dns::Message simple(req.arena), general(req.arena);
  server::MakeReply(req, dns::kRcodeNoError, simple);
  server::MakeReply(req, dns::kRcodeNoError, general);
  const dns::WireName qname = simple.question.front().name;
  uint8_t* copy = general.Allocate(qname.size());
  std::memcpy(copy, qname.data(), qname.size());
  static const uint8_t kA[] = {192, 0, 2, 1};
  const size_t answers = req.header.id % 40;  // some replies get truncated
  for (size_t i = 0; i < answers; ++i) {
    simple.answer.push_back({qname, dns::kTypeA, dns::kClassIN, 60, dns::Bytes(kA)});
    general.answer.push_back(
        {dns::WireName(copy, qname.size()), dns::kTypeA, dns::kClassIN, 60, dns::Bytes(kA)});
  }
  simple.edns.udp_size = general.edns.udp_size = req.edns.udp_size;
  static uint8_t a[dns::kMaxTcpMessage], b[dns::kMaxTcpMessage];
  const size_t limit = std::max<size_t>(req.edns.udp_size, dns::kMinUdpSize);
  auto na = dns::Pack(simple, std::span<uint8_t>(a, sizeof a), limit);
  auto nb = dns::Pack(general, std::span<uint8_t>(b, sizeof b), limit);
  if (na.ok() != nb.ok()) std::abort();
  if (na.ok() && (*na != *nb || std::memcmp(a, b, *na) != 0)) std::abort();
}

// Answers NOERROR with the echoed question, as the zone handlers start, after the
// checks above.
struct EchoHandler : server::Handler {
  void ServeDNS(server::ResponseWriter& w, const server::Request& req) override {
    CheckUnpackRequest(req);
    CheckDirectRequest(req);
    CheckPackShortWay(req);
    dns::Message reply(req.arena);
    server::MakeReply(req, dns::kRcodeNoError, reply);
    (void)w.WriteMsg(reply);
  }
};

server::ServeMux& Mux() {
  static server::ServeMux* mux = [] {
    auto* m = new server::ServeMux();
    (void)m->Handle("example.com.", std::make_shared<EchoHandler>());
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* arena = new base::Arena(64 * 1024);
  auto req = std::make_unique<server::Request>();
  auto w = std::make_unique<PackingWriter>();
  server::ServeMessage(dns::Bytes(data, size), *req, *arena, *w, Mux());
  if (w->written == 0) return 0;
  // Every reply echoes the ID and has QR set.
  if (w->written < dns::kHeaderLength || std::memcmp(w->buf_, data, 2) != 0 ||
      (w->buf_[2] & 0x80) == 0) {
    std::abort();
  }
  return 0;
}
