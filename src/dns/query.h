// A request as the server reads it: one pass over the received bytes that leaves the
// header, the question (as received and lower-cased) and the EDNS fields and options in
// fixed storage, with every record after the question checked as Unpack checks it.
//
// ReadQuery runs the listener's cheap checks between its stages (a response is dropped
// after the header, a message with no question is refused before any name is read). It
// accepts and refuses what Unpack accepts and refuses: a message whose question reads
// but whose later records do not keeps the error in `Query::error` (so that the answer
// can be FORMERR with the question echoed).
//
// Cost: nothing allocates unless the message is malformed (the error text). The
// question name is copied and lower-cased eight bytes at a time.
//
// Threading: a Query is one worker's scratch, filled and read by that worker only.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "dns/message.h"

namespace dns {

struct Query {
  Header header;
  Counts counts;
  // The single question; its name (letter case as received, decompressed) points into
  // name_buf.
  Question question;
  // The question name lower-cased (ASCII), pointing into lower_buf.
  WireName lower_name;
  // The OPT record's EDNS fields: udp_size 0 when there is none, else the advertised
  // size raised to at least 512.
  Edns edns;
  // The OPT record's options, in order; the first kReadOptions of them read once into
  // read_options, so that walking the list again costs little.
  OptionList options;
  // What the reading saw of `options`, so that no one walks them again for it: the
  // client-subnet options (and where the last of them is), the NSID options, and the bytes
  // the client-subnet and COOKIE options take with their codes and lengths (what a reply
  // that echoes them needs room for). Zero when there are no options.
  struct OptionFacts {
    uint16_t subnets = 0;
    // The last client-subnet option's index in read_options; -1 when there is none or it
    // comes after the options kept there.
    int last_subnet = -1;
    uint16_t nsids = 0;
    size_t subnet_and_cookie_bytes = 0;
  };
  OptionFacts option_facts;
  // The last client-subnet option, when the options kept in read_options hold it.
  const EdnsOption* LastSubnet() const {
    return option_facts.last_subnet < 0 ? nullptr : &read_options[option_facts.last_subnet];
  }
  // Why the message does not parse in full, as Unpack says it; none when it does. When
  // set, `edns` is what a lenient walk finds (the first OPT record of the additional
  // section written with a one-byte root owner), so that an error reply can echo DO, and
  // `options` is empty.
  base::Error error;
  // The whole message as received.
  Bytes raw;

  // A request carries a client subnet, a cookie, an NSID request, perhaps padding.
  static constexpr size_t kReadOptions = 4;
  std::array<EdnsOption, kReadOptions> read_options{};

  // Room for the longest name and the 8-byte word the copy may write past its end.
  static constexpr size_t kNameBufBytes = kMaxNameLength + 8;
  std::array<uint8_t, kNameBufBytes> name_buf{};
  std::array<uint8_t, kNameBufBytes> lower_buf{};

  // Where each label of the question name starts in it (the offset of its length byte)
  // and how many there are, the root not counted (a name of 255 bytes has at most 127;
  // the reading may note one more before it finds the name too long).
  std::array<uint8_t, kMaxNameLength / 2 + 1> label_starts;
  uint8_t label_count = 0;

  // Where the records after the question start, and whether the question name was
  // written with compression.
  size_t question_end = 0;
  bool question_compressed = false;
};

// What the listener does with a message, decided by the cheap checks first: length, QR
// bit, opcode, question count, question.
enum class QueryVerdict {
  kServe,    // hand to the handler (whose answer may still be FORMERR: Query::error)
  kDrop,     // no reply (shorter than a header, or QR set)
  kFormErr,  // question count not 1, or the question does not read
  kNotImp,   // opcode other than QUERY and NOTIFY
};

// Reads `wire` into `q` as far as the checks let it, in one pass: the header, then (for
// a query or a notify with one question) the question, then the records after it.
// Only the fields the checks reached are set: `raw`, `header` and `counts` always (for
// a message of a header's length), the question for kServe and beyond the question
// stage; `edns`, `options` and `error` are reset whatever the verdict. For kNotImp and
// kFormErr `edns` is what a lenient walk past the questions finds (as for a message
// whose records do not parse), so that the error reply can carry an OPT record.
//
// The question name reads by the listener's rule: compression pointers point before
// the pointer itself, at most 64 of them, at most 255 bytes; a name that Unpack reads
// by its stricter rule only gets `error` set, as any later record that does not parse.
QueryVerdict ReadQuery(Bytes wire, Query& q);

}  // namespace dns
