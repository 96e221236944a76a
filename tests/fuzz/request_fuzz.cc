// The checks a listener runs before any handler, the multiplexer and the reply path:
// any bytes must end in a drop or one packed reply that carries the request's ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>

#include "dns/message.h"
#include "server/mux.h"
#include "server/request.h"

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

// Answers NOERROR with the echoed question, as the zone handlers start.
struct EchoHandler : server::Handler {
  void ServeDNS(server::ResponseWriter& w, const server::Request& req) override {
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
