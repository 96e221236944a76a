// Test helper for the dnspython cross-checks: reads a message as hex on stdin and
//   text                  prints ToText, or "error: ..." and exits 2;
//   repack LIMIT [RCODE]  unpacks, optionally sets the rcode, packs with LIMIT, prints hex;
// or builds a query for "example.com" A with a client-subnet option:
//   ecs FAMILY SOURCE SCOPE ADDRESS_HEX   prints the packed query as hex.
#include <array>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "dns/message.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int PrintPacked(const dns::Message& m, size_t limit) {
  std::array<uint8_t, dns::kMaxTcpMessage> out;
  auto n = dns::Pack(m, out, limit);
  if (!n.ok()) {
    std::printf("error: %s\n", n.error().Message().c_str());
    return 2;
  }
  for (size_t i = 0; i < *n; ++i) std::printf("%02x", out[i]);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ecs" && argc == 6) {
    auto name = dns::NameFromText("example.com");
    dns::Message m;
    m.header.id = 1;
    m.header.rd = true;
    m.question.push_back({*name, dns::kTypeA, dns::kClassIN});
    m.edns.udp_size = 1232;
    dns::EdnsOption o;
    o.code = dns::kOptionClientSubnet;
    o.subnet.family = static_cast<uint16_t>(std::stoi(argv[2]));
    o.subnet.source_prefix = static_cast<uint8_t>(std::stoi(argv[3]));
    o.subnet.scope_prefix = static_cast<uint8_t>(std::stoi(argv[4]));
    auto addr = FromHex(argv[5]);
    for (size_t i = 0; i < addr.size() && i < 16; ++i) o.subnet.address[i] = addr[i];
    m.options.push_back(o);
    return PrintPacked(m, dns::kMaxTcpMessage);
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto wire = FromHex(input);
  dns::Message m;
  if (auto err = dns::Unpack(wire, m)) {
    std::printf("error: %s\n", err.Message().c_str());
    return 2;
  }
  if (mode == "text") {
    std::fputs(dns::ToText(m).c_str(), stdout);
    return 0;
  }
  if (mode == "repack" && argc >= 3) {
    if (argc >= 4) m.header.rcode = static_cast<uint16_t>(std::stoi(argv[3]));
    return PrintPacked(m, std::stoul(argv[2]));
  }
  std::fprintf(stderr, "usage: dns_wire_tool text|repack LIMIT [RCODE]|ecs F S SC HEX\n");
  return 1;
}
