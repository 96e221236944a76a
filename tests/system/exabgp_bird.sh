#!/bin/bash
# The README's ExaBGP recipe end to end, by hand (root, Debian exabgp, bird2, curl, dig,
# bc; not run by CTest): waypost and ExaBGP's healthcheck (curl -fsS on /ready) in one
# network namespace, BIRD in another, peering over a veth pair. Checks that the service
# /32 is in BIRD while the node is ready, gone within 3 s of the drain file (while DNS
# still answers), and back once the file is removed. Every address is inside the two
# namespaces, which the script makes and removes.
#
#   sudo tests/system/exabgp_bird.sh build/waypost
set -u
BIN=$(realpath "${1:?usage: exabgp_bird.sh WAYPOST_BINARY}")
D=$(mktemp -d /tmp/waypost-bgp-XXXXXX)
NODE=wpnode$$; ROUTER=wprouter$$; LINK=wpf$$
cleanup() {
  [ -n "${WP:-}" ] && kill $WP 2>/dev/null
  [ -n "${EX:-}" ] && kill $EX 2>/dev/null
  [ -n "${BD:-}" ] && kill $BD 2>/dev/null
  sleep 1
  ip netns del $NODE 2>/dev/null; ip netns del $ROUTER 2>/dev/null; rm -rf "$D"
}
trap cleanup EXIT
ip netns add $NODE && ip netns add $ROUTER
ip link add ${LINK}a netns $NODE type veth peer name ${LINK}b netns $ROUTER
ip -n $NODE addr add 10.99.0.1/30 dev ${LINK}a; ip -n $NODE link set ${LINK}a up; ip -n $NODE link set lo up
ip -n $ROUTER addr add 10.99.0.2/30 dev ${LINK}b; ip -n $ROUTER link set ${LINK}b up; ip -n $ROUTER link set lo up

mkdir -p $D/dns; rm -f $D/drain
printf '[Fleet]\n\tDrainFile = %s/drain\n' $D > $D/dns/waypost.conf
echo '{"serial":1,"ttl":60,"targeting":"@","data":{"":{"ns":["ns1.example.com."]},"www":{"a":[["192.0.2.1"]]}}}' > $D/dns/example.com.json
ip netns exec $NODE $BIN -config $D/dns -interface 127.0.0.1 -port 5300 -http 127.0.0.1:8053 > $D/waypost.log 2>&1 &
WP=$!

cat > $D/bird.conf <<EOB
router id 10.99.0.2;
protocol device {}
protocol bgp node {
  local 10.99.0.2 as 65000;
  neighbor 10.99.0.1 as 65001;
  ipv4 { import all; export none; };
}
EOB
ip netns exec $ROUTER bird -f -c $D/bird.conf -s $D/bird.ctl > $D/bird.log 2>&1 &
BD=$!

cat > $D/exabgp.conf <<EOE
process watch-waypost {
  run /usr/bin/python3 -m exabgp healthcheck --cmd "curl -fsS http://127.0.0.1:8053/ready" --interval 1 --fast-interval 1 --rise 2 --fall 1 --withdraw-on-down --ip 192.0.2.53/32 --no-ip-setup --no-syslog;
  encoder text;
}
neighbor 10.99.0.2 {
  router-id 10.99.0.1;
  local-address 10.99.0.1;
  local-as 65001;
  peer-as 65000;
  api { processes [ watch-waypost ]; }
}
EOE
exabgp_daemon_user=root exabgp_log_destination=stdout ip netns exec $NODE /usr/bin/python3 -m exabgp $D/exabgp.conf > $D/exabgp.log 2>&1 &
EX=$!

route() { birdc -s $D/bird.ctl show route 192.0.2.53/32 2>/dev/null | grep -c "192.0.2.53/32"; }
wait_route() {  # want count, timeout seconds
  local want=$1 t=$2 start=$(date +%s.%N)
  while :; do
    [ "$(route)" = "$want" ] && { echo "$(echo "$(date +%s.%N) - $start" | bc)"; return 0; }
    [ "$(echo "$(date +%s.%N) - $start > $t" | bc)" = 1 ] && return 1
    sleep 0.1
  done
}
if t=$(wait_route 1 60); then echo "announced while ready (after ${t}s from start)"; else echo "FAIL: never announced"; tail $D/exabgp.log; exit 1; fi
birdc -s $D/bird.ctl show route 192.0.2.53/32
touch $D/drain
if t=$(wait_route 0 3); then echo "withdrawn ${t}s after the drain file"; else echo "FAIL: not withdrawn within 3s"; exit 1; fi
ip netns exec $NODE dig +short @127.0.0.1 -p 5300 www.example.com 2>/dev/null || true
rm $D/drain
if t=$(wait_route 1 10); then echo "announced again ${t}s after the drain file went"; else echo "FAIL: not announced again"; exit 1; fi
echo PASS
