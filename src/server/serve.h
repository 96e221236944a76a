// Query resolution: one query answered from one zone.
//
// Server::Add registers, per zone, a zoneHandler that holds the zone object; the
// multiplexer routes a query to it and it runs serve with that very object, so a query
// keeps the zone it started with while the directory manager swaps in a newer one.
//
// serve parses the whole request, works out the client address (the peer, or an
// acceptable client-subnet address), asks the zone's targeting for the client's
// targets, builds the reply skeleton and its EDNS echo, finds the label variants and
// picks the records, and writes an authoritative answer (records, NOERROR with the SOA
// for a name without data of the type, NXDOMAIN with the SOA). It feeds the zone's
// statistics rings, dns_queries_total, the verbose log and, when one is attached, the
// query log.
//
// Two ways to the same bytes: with no query logger and the verbose log off, the usual
// request (DirectRequest) is read without building a dns::Message, and an answer that
// fits the client's size is written straight into the writer's buffer from the zone's
// record bytes. Everything else (other requests, NODATA, NXDOMAIN, diagnostic names,
// answers to cut, writers without a buffer, a logger or the verbose log attached) goes
// through dns::Message and the packer.
//
// Cost per query: the request, the reply and the lookup results live on the worker's
// arena; the label, the peer address text and the target list in fixed buffers; the
// answer records are views of the zone's bytes with the question name as owner. With no
// query logger and the verbose log off, a query allocates nothing on the heap, takes no
// lock that all workers share and makes no system call but the socket's write.
//
// Threading: many workers run serve at once; it reads the zone without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dns/message.h"
#include "server/handler.h"
#include "zones/zone.h"

namespace server {

class Server;

// Answers one query for `zone`. `req` is the request as the listener parsed it (header,
// question, raw bytes, the worker's arena).
void serve(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone);
// The same for a registered zone: `zone_serial` (never 0, never reused) names the
// registration, so that each worker can keep the query counters of the zone at hand.
void serve(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone,
           uint64_t zone_serial);

// The handler Server::Add registers for a zone.
class zoneHandler final : public Handler {
 public:
  zoneHandler(Server& srv, std::shared_ptr<const zones::Zone> zone);
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    serve(srv_, w, req, *zone_, serial_);
  }
  const std::shared_ptr<const zones::Zone>& zone() const { return zone_; }

 private:
  Server& srv_;
  std::shared_ptr<const zones::Zone> zone_;
  const uint64_t serial_;
};

// The whole request as dns::Unpack parses it (the same message, or the same error),
// taking the listener's parse of the header and question where it stands for them, so
// that only the records after the question are read again. A request without raw bytes
// (made in memory) gives its header, question and EDNS fields.
base::Error unpackRequest(const Request& req, dns::Message& out);

// The usual request, read without building a dns::Message: one question written without
// compression, opcode QUERY, no answer or authority records, and no additional record
// but an OPT record of version 0 whose owner is written as the root label, with at most
// kMaxOptions options. Query resolution answers such a request straight into the
// writer's buffer when it can.
struct DirectRequest {
  static constexpr size_t kMaxOptions = 4;
  dns::Edns edns;  // udp_size 0: no OPT record
  std::array<dns::EdnsOption, kMaxOptions> options;
  size_t option_count = 0;

  std::span<const dns::EdnsOption> Options() const { return {options.data(), option_count}; }
};
// Reads `req` into `out` when it has that shape and passes Unpack's checks (a full parse
// then gives the same EDNS fields and options); false otherwise, `out` unspecified.
bool ReadDirectRequest(const Request& req, DirectRequest& out);

// The query's label relative to a zone of `zone_label_count` labels, from the question
// name in wire form (lower case): the leading labels joined with ".", empty for the
// apex. Written into `buf` (room for a whole name); returns the view of it.
std::string_view questionLabel(dns::WireName lower_name, size_t zone_label_count,
                               char (&buf)[dns::kMaxNameLength]);

// What the query log records of an answer record: the address of A and AAAA, the
// target of CNAME, NS and SRV, the exchange of MX, the strings of TXT joined by blanks;
// empty for other types.
std::string answerDataText(const dns::RR& rr);
void appendAnswerDataText(std::string& out, const dns::RR& rr);

}  // namespace server
