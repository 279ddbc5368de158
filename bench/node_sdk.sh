#!/bin/sh
# listen and the official Node Stream SDK (npm dingtalk-stream) side by side against the stand-in,
# interleaved (SDK, listen, SDK, …) at 500 and 2,000 messages a second: acknowledgement p50 and p99,
# CPU per 10,000 messages, missing ones, and listen's figures over the SDK's.
#
#   bench/node_sdk.sh [BUILD_DIR] [ROUNDS] [SECONDS]   (default: build 2 8; run as root, with
#                                          corvel-dingtalk and listen_bench built, node and npm
#                                          installed)
#
# The SDK's gateway and token addresses are fixed (https://api.dingtalk.com, oapi.dingtalk.com), so
# both clients run in a network namespace of their own whose hosts file (/etc/netns/NAME/hosts, which
# `ip netns exec` mounts over /etc/hosts) sends those names to the namespace's loopback, where the
# stand-in serves TLS on port 443 with a fresh test CA (NODE_EXTRA_CA_CERTS for node,
# CORVEL_DINGTALK_CA_FILE for listen). Nothing leaves the namespace. The SDK is installed from the
# npm registry into BUILD_DIR/node-sdk with `npm ci`, which checks every package against the hashes
# of bench/node-sdk/package-lock.json.
set -eu

build=${1:-build}
rounds=${2:-2}
seconds=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
sdk=$(cd "$build" && pwd)/node-sdk

if [ "$(id -u)" != 0 ]; then
  echo "node_sdk.sh: needs root for its network namespace; skipped" >&2
  exit 0
fi

mkdir -p "$sdk"
cp "$here/node-sdk/package.json" "$here/node-sdk/package-lock.json" "$here/node-sdk/client.mjs" "$sdk/"
# Installed again only when the lock file changed since the last installation.
if ! cmp -s "$sdk/package-lock.json" "$sdk/installed.lock" 2>/dev/null; then
  (cd "$sdk" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$sdk/package-lock.json" "$sdk/installed.lock"
fi

namespace=corvel-bench-$$
work=$(mktemp -d)
cleanup() {
  ip netns del "$namespace" 2>/dev/null || true
  rm -rf "/etc/netns/$namespace" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
ip netns add "$namespace"
mkdir -p "/etc/netns/$namespace"
echo "127.0.0.1 localhost api.dingtalk.com oapi.dingtalk.com" > "/etc/netns/$namespace/hosts"
ip -n "$namespace" link set lo up

# p50 and p99 in ms, CPU per 10,000 in s, and missing, from listen_bench's report
figures_of() {
  sed -n 's/^ack latency over the newest [0-9]*: p50 \([0-9]*\) us, p99 \([0-9]*\) us$/\1 \2/p' "$1"
  sed -n 's/.* (\([0-9.]*\) s per 10,000 messages while pushed).*/\1/p' "$1"
  sed -n 's/.*pushed but missing \([0-9]*\)$/\1/p' "$1"
}

echo "| rate | round | listen p50 / p99 | SDK p50 / p99 | listen CPU per 10,000 | SDK CPU per 10,000 | listen / SDK: p50, p99, CPU | missing (listen, SDK) |"
echo "|---|---|---:|---:|---:|---:|---:|---|"
for rate in 500 2000; do
  round=1
  while [ "$round" -le "$rounds" ]; do
    count=$((rate * seconds))
    ip netns exec "$namespace" "$bin/listen_bench" --count "$count" --rate "$rate" --tls-port 443 \
      --node-sdk "$sdk" > "$work/sdk.out" 2>/dev/null
    ip netns exec "$namespace" "$bin/listen_bench" --count "$count" --rate "$rate" --tls-port 443 \
      > "$work/listen.out"
    # shellcheck disable=SC2046
    set -- $(figures_of "$work/listen.out") $(figures_of "$work/sdk.out")
    awk -v rate="$rate" -v r="$round" -v lp50="$1" -v lp99="$2" -v lcpu="$3" -v lmiss="$4" \
      -v sp50="$5" -v sp99="$6" -v scpu="$7" -v smiss="$8" 'BEGIN {
        printf "| %d/s | %d | %.2f / %.2f ms | %.2f / %.2f ms | %.2f s | %.2f s | %.2f, %.2f, %.2f | %d, %d |\n",
          rate, r, lp50 / 1000, lp99 / 1000, sp50 / 1000, sp99 / 1000, lcpu, scpu,
          lp50 / sp50, lp99 / sp99, lcpu / scpu, lmiss, smiss }'
    round=$((round + 1))
  done
done
