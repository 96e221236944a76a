// Test helper for the encoder's dnspython cross-check. Each line of stdin is one case:
// options, then the request as hex. The request is read as the listener does
// (dns::ReadQuery), answered as the options say, and the reply the encoder writes is
// printed as one line of hex. The same answer is also packed as a dns::Message, and the
// case fails when the bytes differ. One process answers every case of a run.
//
//   encode_tool < cases     (a line: [options] REQUEST_HEX)
//     --limit N            the client's limit (the writer's buffer size), default 65535
//     --skeleton KIND      answer (default: reply skeleton, BADVERS check, EDNS echo,
//                          AA), refused, servfail (server::ErrorReply), header (FORMERR
//                          with the header only)
//     --nsid TEXT          the instance identifier carried by NSID options
//     --scope N            the scope of carried client-subnet options (default: as sent)
//     --rcode N            the reply's rcode (after the skeleton)
//     --record TYPE TTL HEX   an answer record owned by the question (repeatable)
//     --extra NAME TYPE TTL HEX   a record with its own owner in the answer section
//     --authority NAME TYPE TTL HEX   the authority record
// A line of output per case: the reply's hex, "error: ..." (the request is not served or
// the encoder refuses), or "mismatch" (the packer wrote other bytes). Exit status 1 for
// a line that does not read as a case.
#include <array>
#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/message.h"
#include "dns/query.h"
#include "server/answer.h"
#include "server/edns/edns.h"
#include "server/encode.h"
#include "server/resolve.h"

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

std::string Fail(const std::string& why) { return "error: " + why; }

// The reply to one case, as the line to print; `bad` set when the case does not read.
std::string answerCase(const std::vector<std::string>& argv, bool& bad) {
  const int argc = static_cast<int>(argv.size()) - 1;  // the last word is the request
  size_t limit = dns::kMaxTcpMessage;
  std::string skeleton = "answer", nsid;
  int scope = -1, rcode = -1;
  std::deque<std::vector<uint8_t>> storage;  // names and RDATA the records point at
  std::deque<zones::Record> records;
  std::vector<const zones::Record*> answer;
  struct Owned {
    bool set = false;
    dns::RR rr;
  } extra, authority;
  auto owned = [&](int i, Owned& out) {
    auto name = dns::NameFromText(argv[static_cast<size_t>(i)]);
    if (!name.ok()) return false;
    storage.push_back(*name);
    const dns::WireName owner(storage.back());
    storage.push_back(FromHex(argv[i + 3]));
    out = Owned{
        true, dns::RR{owner, static_cast<uint16_t>(std::stoi(argv[i + 1])), dns::kClassIN,
                      static_cast<uint32_t>(std::stoul(argv[i + 2])), dns::Bytes(storage.back())}};
    return true;
  };
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const int left = argc - i - 1;
    if (arg == "--limit" && left >= 1) {
      limit = std::stoul(argv[++i]);
    } else if (arg == "--skeleton" && left >= 1) {
      skeleton = argv[++i];
    } else if (arg == "--nsid" && left >= 1) {
      nsid = argv[++i];
    } else if (arg == "--scope" && left >= 1) {
      scope = std::stoi(argv[++i]);
    } else if (arg == "--rcode" && left >= 1) {
      rcode = std::stoi(argv[++i]);
    } else if (arg == "--record" && left >= 3) {
      storage.push_back(FromHex(argv[i + 3]));
      zones::Record& r = records.emplace_back();
      r.type = static_cast<uint16_t>(std::stoi(argv[i + 1]));
      r.ttl = static_cast<uint32_t>(std::stoul(argv[i + 2]));
      r.rdata = dns::Bytes(storage.back());
      answer.push_back(&r);
      i += 3;
    } else if ((arg == "--extra" || arg == "--authority") && left >= 4) {
      if (!owned(i + 1, arg == "--extra" ? extra : authority)) return Fail("bad owner name");
      i += 4;
    } else {
      std::fprintf(stderr, "encode_tool: bad argument %s\n", arg.c_str());
      bad = true;
      return {};
    }
  }
  const std::vector<uint8_t> wire = FromHex(argv.back());
  static dns::Query q;
  if (dns::ReadQuery(dns::Bytes(wire), q) != dns::QueryVerdict::kServe) {
    return Fail("request not served");
  }
  server::Answer a(q);
  if (skeleton == "answer") {
    if (edns::Version(q, a.reply)) {
      a.outcome = server::Outcome::kBadVers;
    } else {
      edns::SetSizeAndDo(q, a.reply);
      a.reply.nsid = nsid;
      a.reply.subnet_scope = scope;
      a.reply.aa = true;
      a.records = answer;
      if (extra.set) a.extra = extra.rr;
      if (authority.set) a.authority = authority.rr;
    }
  } else if (skeleton == "refused") {
    server::ErrorReply(q, dns::kRcodeRefused, nsid, a);
  } else if (skeleton == "servfail") {
    server::ErrorReply(q, dns::kRcodeServFail, nsid, a);
  } else if (skeleton == "header") {
    a.reply.question = false;
    a.reply.flags = 0;
    a.reply.rcode = dns::kRcodeFormErr;
  } else {
    return Fail("unknown skeleton " + skeleton);
  }
  if (rcode >= 0) a.reply.rcode = static_cast<uint16_t>(rcode);

  static std::array<uint8_t, dns::kMaxTcpMessage> encoded, packed;
  const server::Encoded e = server::Encode(a, q, std::span<uint8_t>(encoded.data(), limit));
  dns::Message msg;
  server::AnswerMessage(a, q, msg);
  const auto p = dns::Pack(msg, packed, limit);
  if ((e.error == nullptr) != p.ok() ||
      (p.ok() &&
       (e.size != *p || !std::equal(encoded.begin(), encoded.begin() + e.size, packed.begin())))) {
    return "mismatch";
  }
  if (e.error != nullptr) return Fail(e.error);
  std::string out;
  char hex[3];
  for (size_t i = 0; i < e.size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", encoded[i]);
    out += hex;
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    if (argv.empty()) return 1;
    bool bad = false;
    const std::string out = answerCase(argv, bad);
    if (bad) return 1;
    std::printf("%s\n", out.c_str());
  }
  return 0;
}
