// What a DNS handler sees of one query: the request as the listener parsed it and the
// response writer that sends the reply back on the socket the query came from.
//
// Threading: a listener worker calls a Handler for one query at a time, and many
// workers call the same Handler at once, so ServeDNS must be safe for concurrent use.
// A Request and its ResponseWriter live only for the call.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "base/error.h"
#include "dns/message.h"
#include "server/net_addr.h"

namespace server {

// A request whose header and first question were parsed by the listener. The rest of
// the message stays in `raw`; query resolution parses it in full (dns::Unpack).
struct Request {
  dns::Header header;
  dns::Counts counts;
  // The single question; its name (letter case as received) points into name_buf.
  dns::Question question;
  // The question name lower-cased, pointing into lower_buf.
  dns::WireName lower_name;
  // The EDNS fields of the request's OPT record, found by a light walk of the record
  // sections: udp_size 0 when there is none (a message whose later sections do not
  // parse counts as having none), else the advertised size raised to at least 512.
  dns::Edns edns;
  // The whole message as received.
  dns::Bytes raw;
  // Scratch memory for this query only (a dns::Message built on it costs no heap
  // allocation); it is reset when the handler returns.
  std::pmr::memory_resource* arena = nullptr;

  // Room for the longest name and the 8-byte chunk the copy may write past its end.
  static constexpr size_t kNameBufBytes = dns::kMaxNameLength + 8;
  std::array<uint8_t, kNameBufBytes> name_buf{};
  std::array<uint8_t, kNameBufBytes> lower_buf{};
};

// The writing end of one query.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The listener's address; Network() is "udp" or "tcp".
  virtual const NetAddr& LocalAddr() const = 0;
  // The client's address and port.
  virtual const NetAddr& RemoteAddr() const = 0;
  // Packs and sends the reply: one datagram on UDP (cut to whole records with TC set
  // when larger than the client can take), length-prefixed on TCP.
  virtual base::Error WriteMsg(const dns::Message& msg) = 0;

  // For a caller that writes the reply's wire bytes itself: where to write them, as
  // many bytes as the client takes (its UDP payload size, at least 512; 65535 on TCP).
  // Empty when the writer takes only messages.
  virtual std::span<uint8_t> WireBuffer() { return {}; }
  // Sends the first `n` bytes of WireBuffer() as the reply. The caller has written a
  // whole message that fits; nothing is checked or cut here.
  virtual base::Error WriteWire(size_t n) {
    (void)n;
    return base::Error::New("dns: this writer takes messages only");
  }
};

// Answers queries. Held by shared_ptr in the request multiplexer, so a registered
// handler lives as long as any query that routed to it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeDNS(ResponseWriter& w, const Request& req) = 0;
};

// A reply skeleton for `req`: ID, opcode, RD, CD, DO and question echoed (RD, CD and DO
// only for opcode QUERY), QR set, every other flag clear, the given rcode. The
// question entry refers to req's storage.
void MakeReply(const Request& req, uint16_t rcode, dns::Message& reply);

}  // namespace server
