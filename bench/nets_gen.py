#!/usr/bin/env python3
"""nets_gen.py - writes a nets file of N prefixes for the benchmarks (bench/nets.sh,
bench/callgrind.sh geo-ecs-net): about 70% IPv4 /24s, 5% IPv4 /16 to /22 (most of them
holding some of the /24s, so lookups cross nested entries), 25% IPv6 /48s under 2000::/4,
named pop-0 to pop-39; 81.2.69.0/24 (the geo-ecs client subnet) is always one of them.
Deterministic for a given N and seed.

    python3 bench/nets_gen.py N OUT [SEED]
"""
import ipaddress
import random
import sys


def main():
    n = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    names = [f"pop-{i}" for i in range(40)]
    v4_24 = {(81 << 16) | (2 << 8) | 69}
    want24 = n * 70 // 100
    while len(v4_24) < want24:
        v4_24.add(rng.randrange(1 << 16, 224 << 16))  # 1.0.0.0/24 .. 223.255.255.0/24
    wide = set()
    want_wide = n * 5 // 100
    while len(wide) < want_wide:
        bits = rng.randrange(16, 23)
        net = rng.randrange(1 << 8, 224 << 8) << 8  # a /24 number's first address
        wide.add((net << 8 >> (32 - bits) << (32 - bits), bits))
    v6 = set()
    want6 = n - len(v4_24) - len(wide)
    while len(v6) < want6:
        v6.add(rng.randrange(0x2000 << 32, 0x3000 << 32))  # the first 48 bits
    with open(out, "w") as f:
        f.write(f"# {n} prefixes from bench/nets_gen.py\n")
        for p in v4_24:
            f.write(f"{ipaddress.IPv4Address(p << 8)}/24 {rng.choice(names)}\n")
        for addr, bits in wide:
            f.write(f"{ipaddress.IPv4Address(addr)}/{bits} {rng.choice(names)}\n")
        for p in v6:
            f.write(f"{ipaddress.IPv6Address(p << 80)}/48 {rng.choice(names)}\n")


if __name__ == "__main__":
    main()
