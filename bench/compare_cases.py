#!/usr/bin/env python3
"""Builds of velquoran_json_bench compared case by case, in one interleaved run.

  python3 bench/compare_cases.py [--rounds N] [--filter REGEX] [--min-time S] [--pin CPUS]
      NAME=BENCH [NAME=BENCH ...]

Every round runs each build once over the cases the filter picks, in an order shuffled anew;
for each case the table shows each build's median ns per byte (or time, for cases that count
no bytes) and the median of its per-round ratios to the first build, with their spread.
"""

import argparse
import json
import random
import statistics
import subprocess


def run_cases(bench, pattern, min_time, pin):
    prefix = ["taskset", "-c", pin] if pin else []
    out = subprocess.run(prefix + [bench, f"--benchmark_filter={pattern}",
                                   f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for case in json.loads(out)["benchmarks"]:
        figures[case["name"]] = case.get("ns_per_byte", case["real_time"])
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--filter", default="escaped")
    parser.add_argument("--min-time", default="0.2")
    parser.add_argument("--pin", default="")
    parser.add_argument("--seed", type=int, default=27)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    random.seed(args.seed)
    builds = [named_build.split("=", 1) for named_build in args.builds]
    names = [name for name, _ in builds]
    results = {name: [] for name in names}
    for _ in range(args.rounds):
        order = builds[:]
        random.shuffle(order)
        for name, bench in order:
            results[name].append(run_cases(bench, args.filter, args.min_time, args.pin))
    cases = [case for case in results[names[0]][0] if all(case in r[0] for r in results.values())]
    header = "| case | " + " | ".join(names) + "".join(f" | {n} / {names[0]}" for n in names[1:])
    print(f"rounds {args.rounds}, pinned to {args.pin or 'none'}; ns per byte where counted, "
          "else ns; ratios: median of per-round ratios (lowest–highest)")
    print(header + " |")
    print("|" + "---|" * (header.count("|")))
    for case in cases:
        row = f"| {case} | "
        row += " | ".join(f"{statistics.median(r[case] for r in results[n]):.3f}" for n in names)
        for n in names[1:]:
            ratios = [mine[case] / first[case] for mine, first in zip(results[n], results[names[0]])]
            row += f" | {statistics.median(ratios):.3f} ({min(ratios):.3f}–{max(ratios):.3f})"
        print(row + " |", flush=True)


if __name__ == "__main__":
    main()
