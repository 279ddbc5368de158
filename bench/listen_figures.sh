# Sourced by the benches that run listen_bench: its report's figures, one per function.
#   ack_p50_ms FILE, ack_p99_ms FILE, cpu_per_10k FILE, missing_of FILE, acked_rate_of FILE,
#   idle_kib_of FILE
ack_p50_ms() { sed -n 's/^ack latency over the newest [0-9]*: p50 \([0-9]*\) us, p99 [0-9]* us$/\1/p' "$1" | awk '{ printf "%.2f", $1 / 1000 }'; }
ack_p99_ms() { sed -n 's/^ack latency over the newest [0-9]*: p50 [0-9]* us, p99 \([0-9]*\) us$/\1/p' "$1" | awk '{ printf "%.2f", $1 / 1000 }'; }
cpu_per_10k() { sed -n 's/.* (\([0-9.]*\) s per 10,000 messages while pushed).*/\1/p' "$1" | awk '{ printf "%.2f", $1 }'; }
missing_of() { sed -n 's/.*pushed but missing \([0-9]*\)$/\1/p' "$1"; }
acked_rate_of() { sed -n 's/^all acknowledged within .* (\([0-9]*\) msg\/s)$/\1/p' "$1"; }
idle_kib_of() { sed -n 's/.*RSS idle \([0-9]*\) KiB.*/\1/p' "$1"; }
