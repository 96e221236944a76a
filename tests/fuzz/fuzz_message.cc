// Fuzz target for the wire codec: whatever parses must pack, parse again to the same
// message, and print; the listener's question parser must agree with the full parser.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>

#include "dns/message.h"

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
  // The listener path: header and question only.
  dns::Header h;
  dns::Counts counts;
  dns::Question q;
  std::array<uint8_t, dns::kMaxNameLength> name_buf;
  bool header_ok = !dns::UnpackHeader(wire, h, counts);
  bool question_ok = header_ok && !dns::UnpackQuestion(wire, q, name_buf);

  alignas(16) static uint8_t arena_buf[1 << 16];
  std::pmr::monotonic_buffer_resource arena(arena_buf, sizeof arena_buf);
  dns::Message m(&arena);
  if (dns::Unpack(wire, m)) return 0;
  Check(header_ok, "full parse without header");
  if (!m.question.empty()) {
    Check(question_ok, "question parser refuses a parsed question");
    Check(dns::NameToText(q.name) == dns::NameToText(m.question[0].name), "question name");
    Check(q.qtype == m.question[0].qtype && q.qclass == m.question[0].qclass, "question type");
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
