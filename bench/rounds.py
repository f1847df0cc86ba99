#!/usr/bin/env python3
"""Summary of a benchmark taken in rounds (the targets in turn, so that a slow stretch of a
shared machine hits every target alike), for bench_nonstream.sh and bench_stream.sh.

  rounds.py RUNS BASE TARGET REF[,REF...] [AB [SAME,...]]

RUNS holds lines "round N: NAME key=value ..." with at least rps, p50_ms and
cpu_us_per_request. Prints the medians per target, then TARGET's ratios to each REF
(requests/s, added p50 and CPU per request), from the medians and as the median of the
ratios taken within each round. The latency a target adds is its p50 less BASE's (the
upstream measured directly). AB, when given and present, is another build of TARGET
whose CPU per request is compared with TARGET's. Each SAME present (the same proxy scraped
meanwhile, another build under the same load) gets the same ratios to each REF, and the
median and range of its per-round ratios to TARGET.
"""

import re
import statistics
import sys


def main(path, base, target, refs, ab=None, same=()):
    runs = {}
    for line in open(path):
        m = re.match(r"round \d+: (\S+)\s+(.*)", line)
        if m:
            fields = dict(kv.split("=", 1) for kv in m.group(2).split())
            runs.setdefault(m.group(1), []).append({k: float(v) for k, v in fields.items()})
    med = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for name, rs in runs.items()}
    print("medians:")
    for name, m in med.items():
        print(f"{name:<9} rps={m['rps']:.0f} p50_ms={m['p50_ms']:.3f} p99_ms={m['p99_ms']:.3f} "
              f"cpu_us_per_request={m['cpu_us_per_request']:.1f}")

    def ratios(t, r, b):
        added = r["p50_ms"] - b["p50_ms"]
        return (t["rps"] / r["rps"],
                (t["p50_ms"] - b["p50_ms"]) / added if added > 0 else float("inf"),
                t["cpu_us_per_request"] / r["cpu_us_per_request"])

    # Within each round the targets ran seconds apart on the same machine state: the
    # machine's drift between rounds drops out of the per-round ratios.
    for name in [target] + [o for o in same if o in runs]:
        for ref in refs:
            tp, lat, cpu = ratios(med[name], med[ref], med[base])
            print(f"{name}/{ref}: throughput {tp:.2f}, added p50 {lat:.2f}, CPU per request {cpu:.2f}")
        for ref in refs:
            per_round = [ratios(t, r, b) for t, r, b in zip(runs[name], runs[ref], runs[base])]
            tp, lat, cpu = (statistics.median(col) for col in zip(*per_round))
            print(f"{name}/{ref}, median of per-round ratios: throughput {tp:.2f}, "
                  f"added p50 {lat:.2f}, CPU per request {cpu:.2f}")
    if ab and ab in runs:
        saved = [(c["cpu_us_per_request"] - t["cpu_us_per_request"]) / c["cpu_us_per_request"]
                 for t, c in zip(runs[target], runs[ab])]
        print(f"{target} against {ab}: CPU per request {med[target]['cpu_us_per_request']:.1f} "
              f"against {med[ab]['cpu_us_per_request']:.1f} us; saving per round, median "
              f"{statistics.median(saved):.1%}")
    for other in same:
        if other not in runs:
            continue
        parts = []
        for key, label in (("rps", "throughput"), ("p50_ms", "p50"), ("p99_ms", "p99"),
                           ("cpu_us_per_request", "CPU per request")):
            r = [o[key] / t[key] for t, o in zip(runs[target], runs[other])]
            parts.append(f"{label} {statistics.median(r):.3f} [{min(r):.3f}..{max(r):.3f}]")
        print(f"{other}/{target}, median [range] of per-round ratios: " + ", ".join(parts))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(","),
         sys.argv[5] if len(sys.argv) > 5 else None,
         sys.argv[6].split(",") if len(sys.argv) > 6 else ())
