#!/usr/bin/python3
"""Writes a zone file with N labels of mixed record types (deterministic).

usage: zone_load_gen.py OUT.json [N]
"""
import json
import random
import sys


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rnd = random.Random(20240601)
    data = {"": {"ns": ["ns1.example.net.", "ns2.example.net."],
                 "mx": [{"mx": "mx1.example.net.", "preference": 10}],
                 "txt": ["v=spf1 -all"]}}
    suffixes = ["", ".europe", ".north-america", ".us-west", ".de", ".as64496"]
    for i in range(n):
        name = "host%d%s" % (i, rnd.choice(suffixes))
        kind = rnd.random()
        label = {}
        if kind < 0.55:
            count = rnd.randint(1, 4)
            recs = []
            for _ in range(count):
                addr = "192.%d.%d.%d" % (rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(1, 254))
                recs.append([addr, rnd.randint(1, 100)] if rnd.random() < 0.5 else [addr])
            label["a"] = recs
        elif kind < 0.70:
            label["aaaa"] = [["2001:db8:%x::%x" % (rnd.randint(0, 0xffff), rnd.randint(1, 0xffff))]
                             for _ in range(rnd.randint(1, 2))]
            label["a"] = [{"ip": "198.51.100.%d" % rnd.randint(1, 254), "weight": 2}]
        elif kind < 0.80:
            label["cname"] = "target%d.example.org." % rnd.randint(0, 1000)
        elif kind < 0.86:
            label["mx"] = [{"mx": "mx%d.example.net" % k, "preference": 10 * k} for k in range(1, 3)]
        elif kind < 0.92:
            label["txt"] = ["token-%032x" % rnd.getrandbits(128)]
        elif kind < 0.96:
            label["srv"] = [{"target": "sip%d" % rnd.randint(0, 99), "port": 5060, "priority": 10,
                             "srv_weight": 5}]
        else:
            label["alias"] = "host%d" % rnd.randint(0, max(0, i - 1))
        if rnd.random() < 0.1:
            label["ttl"] = 300
        data[name] = label
    with open(out, "w") as f:
        json.dump({"ttl": 600, "serial": 1, "data": data}, f, indent=1)


if __name__ == "__main__":
    main()
