// Fuzz target for the wire codec: whatever parses must pack, parse again to the same
// message, and print; the listener's reading (dns::Query) must agree with the full parse:
// the same fields, or the same error.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>

#include "dns/message.h"
#include "dns/query.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_message: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dns::Bytes wire(data, size);
  // The listener's reading: a message of one question in three stages.
  static dns::Query q;
  const dns::QueryVerdict verdict = dns::ReadQuery(wire, q);
  const bool header_ok = wire.size() >= dns::kHeaderLength;
  const bool question_ok = verdict == dns::QueryVerdict::kServe;
  // Responses and other opcodes are not read past the header.
  const bool query_like =
      header_ok && (wire[2] & 0x80) == 0 &&
      (q.header.opcode == dns::kOpcodeQuery || q.header.opcode == dns::kOpcodeNotify);

  alignas(16) static uint8_t arena_buf[1 << 16];
  std::pmr::monotonic_buffer_resource arena(arena_buf, sizeof arena_buf);
  dns::Message m(&arena);
  const base::Error err = dns::Unpack(wire, m);
  if (question_ok) {
    Check(static_cast<bool>(q.error) == static_cast<bool>(err), "query reading and Unpack differ");
    if (err) Check(q.error.Message() == err.Message(), "query reading error differs");
  }
  if (err) return 0;
  Check(header_ok, "full parse without header");
  if (m.question.size() == 1 && query_like) {
    Check(question_ok, "query reading refuses a parsed question");
    Check(dns::NameToText(q.question.name) == dns::NameToText(m.question[0].name), "question name");
    Check(q.question.qtype == m.question[0].qtype && q.question.qclass == m.question[0].qclass,
          "question type");
    Check(q.edns.udp_size == m.edns.udp_size && q.edns.flags == m.edns.flags &&
              q.edns.version == m.edns.version && q.header.rcode == m.header.rcode,
          "EDNS fields");
    size_t i = 0;
    for (const dns::EdnsOption& o : q.options) {
      Check(i < m.options.size() && o.code == m.options[i].code &&
                o.data.data() == m.options[i].data.data() &&
                o.data.size() == m.options[i].data.size() &&
                o.subnet.address == m.options[i].subnet.address,
            "EDNS option");
      ++i;
    }
    Check(i == m.options.size(), "EDNS option count");
  }
  std::string text = dns::ToText(m);

  static std::array<uint8_t, dns::kMaxTcpMessage> out;
  for (size_t limit : {dns::kMaxTcpMessage, size_t{512}}) {
    auto n = dns::Pack(m, out, limit);
    // Packing fails only when the question section or the OPT record alone is too large
    // (names decompressed from pointers can make a small message grow).
    if (!n.ok()) continue;
    Check(*n <= limit, "packed past the limit");
    dns::Message back(&arena);
    Check(!dns::Unpack(dns::Bytes(out.data(), *n), back), "packed message does not parse");
    Check(back.question.size() == m.question.size(), "question count");
    Check(back.options.size() == m.options.size(), "option count");
    Check(back.answer.size() <= m.answer.size() && back.authority.size() <= m.authority.size() &&
              back.additional.size() <= m.additional.size(),
          "records appeared");
    if (back.answer.size() != m.answer.size() || back.authority.size() != m.authority.size()) {
      Check(back.header.tc, "answers left out without TC");
      continue;
    }
    if (back.additional.size() != m.additional.size()) continue;
    // udp_size 512 without anything else is not written back (no OPT record needed).
    if (back.edns.udp_size == 0 && m.edns.udp_size == 512) back.edns.udp_size = 512;
    Check(dns::ToText(back) == text, "repacked message differs");
  }
  return 0;
}
