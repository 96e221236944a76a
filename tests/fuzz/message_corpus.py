#!/usr/bin/python3
"""Writes the seed corpus of fuzz_message (tests/fuzz/corpus/message) with dnspython.

Run from the repository root: /usr/bin/python3 tests/fuzz/message_corpus.py
"""
import os

import dns.edns
import dns.flags
import dns.message
import dns.rcode
import dns.rrset

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "message")


def seeds():
    yield "query-plain", dns.message.make_query("www.example.com.", "A").to_wire()
    yield "query-root", dns.message.make_query(".", "NS").to_wire()
    q = dns.message.make_query(
        "WWW.Example.COM.", "AAAA", use_edns=0, payload=4096, want_dnssec=True,
        options=[dns.edns.ECSOption("192.0.2.0", 24), dns.edns.GenericOption(3, b""),
                 dns.edns.GenericOption(10, bytes(range(8))),
                 dns.edns.ECSOption("2001:db8::", 48, 0), dns.edns.GenericOption(65001, b"x")])
    yield "query-edns-options", q.to_wire()
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    for typ, texts in (("A", ["192.0.2.1", "192.0.2.2"]), ("AAAA", ["2001:db8::1"]),
                       ("CNAME", ["t.example.com."]), ("MX", ["10 mail.example.com."]),
                       ("TXT", ['"a" "b c"']), ("SPF", ['"v=spf1 -all"']),
                       ("SRV", ["1 2 3 srv.example.com."]), ("PTR", ["p.example.com."]),
                       ("MF", ["\\# 3 016100"]),
                       ("TYPE65280", ["\\# 2 abcd"])):
        r.answer.append(dns.rrset.from_text("WWW.Example.COM.", 300, "IN", typ, *texts))
    r.authority.append(dns.rrset.from_text("example.com.", 3600, "IN", "NS", "ns1.example.com."))
    r.authority.append(dns.rrset.from_text(
        "example.com.", 3600, "IN", "SOA", "ns1.example.com. h.example.com. 1 2 3 4 5"))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 3600, "IN", "A", "192.0.2.53"))
    wire = r.to_wire(max_size=65535)
    yield "response-all-kinds", wire
    yield "response-cut", wire[: len(wire) // 2]
    b = dns.message.make_query("example.com.", "A", use_edns=1)
    b = dns.message.make_response(b)
    b.use_edns(0, 0, 512)
    b.set_rcode(dns.rcode.BADVERS)
    yield "response-badvers", b.to_wire()
    # Hand-made edge cases: a pointer loop, a pointer to the question, two OPT records.
    hdr = bytes.fromhex("0001 0000 0001 0000 0000 0000".replace(" ", ""))
    yield "edge-pointer-loop", hdr + bytes.fromhex("c00c00010001")
    yield "edge-answer-pointer", bytes.fromhex(
        "000184000001000100000000" "076578616d706c6503636f6d0000010001"
        "c00c000100010000012c0004c0000201")
    yield "edge-two-opt", bytes.fromhex(
        "000100000001000000000002" "0000010001" "0000291000000000000000" "0000291000000000000000")


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
