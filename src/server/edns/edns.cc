#include "server/edns/edns.h"

namespace edns {

bool IsSupportedOption(uint16_t code) {
  return code == dns::kOptionNSID || code == dns::kOptionClientSubnet || code == dns::kOptionCookie;
}

void NewReplyInto(const dns::Message& request, dns::Message& reply) {
  reply.header = dns::Header{};
  reply.edns = dns::Edns{};
  reply.question.assign(request.question.begin(), request.question.end());
  reply.answer.clear();
  reply.authority.clear();
  reply.additional.clear();
  reply.options.clear();
  reply.raw = {};

  reply.header.id = request.header.id;
  reply.header.opcode = request.header.opcode;
  reply.header.qr = true;
  if (request.header.opcode == dns::kOpcodeQuery) {
    reply.header.rd = request.header.rd;
    reply.header.cd = request.header.cd;
    reply.edns.set_do(request.edns.do_bit());
  }
}

dns::Message NewReply(const dns::Message& request) {
  dns::Message reply(request.resource());
  NewReplyInto(request, reply);
  return reply;
}

const base::Error& ErrBadVers() {
  static const base::Error err = base::Error::Sentinel("EDNS0 BADVERS");
  return err;
}

base::Error Version(const dns::Message& request, dns::Message& reply) {
  if (request.edns.udp_size == 0 || request.edns.version == 0) return {};
  NewReplyInto(request, reply);
  reply.question.clear();
  // Only the rcode travels; the packer adds the OPT record that carries its upper bits.
  reply.edns.flags = 0;
  reply.header.rcode = dns::kRcodeBadVers;
  return ErrBadVers();
}

OptionRefs SetSizeAndDo(const dns::Message& request, dns::Message& reply) {
  OptionRefs refs(request.resource());
  if (request.edns.udp_size == 0) return refs;
  reply.edns.version = 0;
  reply.edns.udp_size = request.edns.udp_size;
  reply.edns.flags = 0;
  reply.edns.set_do(request.edns.do_bit());
  refs.reserve(3);
  for (const auto& opt : request.options) {
    if (!IsSupportedOption(opt.code)) continue;
    refs.push_back(reply.options.size());
    reply.options.push_back(opt);
  }
  return refs;
}

std::pmr::vector<dns::EdnsOption> SupportedOptions(const std::pmr::vector<dns::EdnsOption>& opts) {
  std::pmr::vector<dns::EdnsOption> out(opts.get_allocator());
  out.reserve(3);
  for (const auto& opt : opts) {
    if (IsSupportedOption(opt.code)) out.push_back(opt);
  }
  return out;
}

}  // namespace edns
