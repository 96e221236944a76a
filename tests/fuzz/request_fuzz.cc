// The checks a listener runs before any handler, the multiplexer and the reply path:
// any bytes must end in a drop or one reply that carries the request's ID. The handler
// also compares the listener's reading of the request with a full parse, and the
// answer encoder's bytes for answers of every size with what the packer gives the same
// answer as a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <vector>

#include "dns/message.h"
#include "server/answer.h"
#include "server/edns/edns.h"
#include "server/encode.h"
#include "server/mux.h"
#include "server/request.h"

namespace {

class KeepingWriter : public server::ResponseWriter {
 public:
  std::span<uint8_t> Buffer() override { return {buf_, limit}; }
  base::Error Commit(size_t n) override {
    written = n;
    return {};
  }
  size_t limit = dns::kMinUdpSize;
  size_t written = 0;
  uint8_t buf_[dns::kMaxTcpMessage];
  server::NetAddr remote;  // empty: the echo handler does not look
};

// The listener's reading of the request must be a full parse's: the same error, or the
// same fields.
void CheckReading(const dns::Query& q, std::pmr::memory_resource* arena) {
  dns::Message full(arena);
  const base::Error want = dns::Unpack(q.raw, full);
  if (static_cast<bool>(q.error) != static_cast<bool>(want)) std::abort();
  if (want) {
    if (q.error.Message() != want.Message()) std::abort();
    return;
  }
  if (full.question.size() != 1 || !std::ranges::equal(full.question[0].name, q.question.name) ||
      full.edns.udp_size != q.edns.udp_size || full.edns.flags != q.edns.flags ||
      full.header.rcode != q.header.rcode) {
    std::abort();
  }
  size_t i = 0;
  for (const dns::EdnsOption& o : q.options) {
    if (i >= full.options.size() || full.options[i].code != o.code ||
        full.options[i].data.data() != o.data.data()) {
      std::abort();
    }
    ++i;
  }
  if (i != full.options.size()) std::abort();
}

// Answers of up to 40 records (some cut to the client's size), a SOA-like record with an
// owner of its own, the EDNS echo: the encoder must write what the packer writes.
void CheckEncoder(const dns::Query& q, std::pmr::memory_resource* arena) {
  static const uint8_t kA[] = {192, 0, 2, 1};
  static zones::Record a_record;
  a_record.type = dns::kTypeA;
  a_record.ttl = 60;
  a_record.rdata = dns::Bytes(kA);
  std::vector<const zones::Record*> records(q.header.id % 40, &a_record);
  server::Answer a(q);
  edns::SetSizeAndDo(q, a.reply);
  a.reply.nsid = "fuzz";
  a.reply.subnet_scope = q.header.id % 3 == 0 ? -1 : 24;
  a.reply.aa = true;
  a.records = records;
  if (q.header.id % 5 == 0) {
    // The question name's last labels as the owner: compressed against the question.
    const dns::WireName name = q.question.name;
    const size_t skip = name.empty() || name[0] == 0 ? 0 : 1u + name[0];
    a.authority = dns::RR{name.subspan(std::min(skip, name.size() - 1)), dns::kTypeSOA,
                          dns::kClassIN, 60, dns::Bytes(kA)};
  }
  const size_t limit = std::max<size_t>(q.edns.udp_size, dns::kMinUdpSize);
  static uint8_t encoded[dns::kMaxTcpMessage], packed[dns::kMaxTcpMessage];
  const server::Encoded n = server::Encode(a, q, std::span<uint8_t>(encoded, limit));
  dns::Message msg(arena);
  server::AnswerMessage(a, q, msg);
  const auto m = dns::Pack(msg, std::span<uint8_t>(packed, sizeof packed), limit);
  if ((n.error == nullptr) != m.ok()) std::abort();
  if (m.ok() && (n.size != *m || n.size > limit || std::memcmp(encoded, packed, n.size) != 0)) {
    std::abort();
  }
}

// Answers NOERROR with the echoed question, as the zone handlers start, after the
// checks above.
struct EchoHandler : server::Handler {
  void ServeDNS(server::ResponseWriter& w, const server::Request& req) override {
    CheckReading(req.query, req.arena);
    CheckEncoder(req.query, req.arena);
    server::Answer a(req.query);
    (void)server::WriteAnswer(w, a, req.query);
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
  auto w = std::make_unique<KeepingWriter>();
  server::ServeMessage(dns::Bytes(data, size), w->remote, *req, *arena, *w, Mux());
  if (w->written == 0) return 0;
  // Every reply echoes the ID and has QR set.
  if (w->written < dns::kHeaderLength || std::memcmp(w->buf_, data, 2) != 0 ||
      (w->buf_[2] & 0x80) == 0) {
    std::abort();
  }
  return 0;
}
