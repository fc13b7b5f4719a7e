#!/usr/bin/env python3
"""Builds of velquoran-cli compared on the reply-size curve, in one interleaved run.

  python3 bench/compare_builds.py [--rounds N] [--pin CPUS] [--sizes KB,...] [--corpora list,escaped]
      SERVER FLOOR NAME=CLI [NAME=CLI ...]

Each binary is copied first, all together, so that every contender runs from a file written in
one go. For each corpus and size one bench server serves the reply; in every round the floor
client and each build run, in an order shuffled anew, a few times each into a pipe that is
drained; a round gives each build's median time, and its ratios to the floor client and to the
first build. The table shows the median of the per-round ratios and their spread (lowest and
highest). With --pin the clients run on those CPUs (taskset), the server elsewhere.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS_BY_KB = [(64, 30), (1024, 20), (4096, 10), (16384, 6), (1 << 30, 3)]
CLEAN_ENV = {"PATH": "/usr/bin:/bin"}


def runs_for(kb):
    return next(runs for limit, runs in RUNS_BY_KB if kb <= limit)


def timed_run(command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, env=CLEAN_ENV)
    while child.stdout.read(1 << 20):
        pass
    status = child.wait(timeout=120)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{command[0]} exited with {status}")
    return elapsed


def start_server(server, kb, corpus, pin):
    options = ["--lifetime", "1200", "--list-kb", str(kb)]
    if corpus != "list":
        options += ["--shape", corpus]
    prefix = ["taskset", "-c", pin] if pin else []
    child = subprocess.Popen(prefix + [server] + options, stdout=subprocess.PIPE, env=CLEAN_ENV)
    port = child.stdout.readline().decode().strip()
    if not port:
        sys.exit("bench server did not report its port")
    return child, port


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--pin", default="")
    parser.add_argument("--sizes", default="10,100,1024,4096,16384,65536")
    parser.add_argument("--corpora", default="list,escaped")
    parser.add_argument("--seed", type=int, default=27)
    parser.add_argument("server")
    parser.add_argument("floor")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    random.seed(args.seed)

    copies = tempfile.mkdtemp(prefix="velquoran-compare.")
    try:
        floor = shutil.copy(args.floor, os.path.join(copies, "floor"))
        builds = []
        for named_build in args.builds:
            name, path = named_build.split("=", 1)
            builds.append((name, shutil.copy(path, os.path.join(copies, "cli-" + name))))
        client_pin = ["taskset", "-c", args.pin] if args.pin else []
        server_pin = ""
        if args.pin:
            pinned = {int(c) for c in args.pin.split(",")}
            server_pin = str(next(c for c in range(os.cpu_count()) if c not in pinned))
        names = [name for name, _ in builds]
        print(f"rounds {args.rounds}, clients pinned to {args.pin or 'none'}; "
              f"cell: median of per-round ratios (lowest–highest)")
        header = "| corpus | reply | " + " | ".join(f"{n} / floor" for n in names)
        header += "".join(f" | {n} / {names[0]}" for n in names[1:]) + " | floor ms |"
        print(header)
        print("|" + "---|" * (header.count("|") - 1))
        for corpus in args.corpora.split(","):
            for kb in (int(k) for k in args.sizes.split(",")):
                server, port = start_server(args.server, kb, corpus, server_pin)
                try:
                    contenders = [("floor", client_pin + [floor, port, "/api/v1/env/list", "{}"])]
                    contenders += [(n, client_pin + [p, "env-list", "-p", port]) for n, p in builds]
                    for _, command in contenders:
                        timed_run(command)  # the server's reply and the caches, once
                    ratios = {n: [] for n in names}
                    against_first = {n: [] for n in names[1:]}
                    floor_times = []
                    for _ in range(args.rounds):
                        order = contenders[:]
                        random.shuffle(order)
                        medians = {}
                        for name, command in order:
                            medians[name] = statistics.median(
                                timed_run(command) for _ in range(runs_for(kb)))
                        floor_times.append(medians["floor"])
                        for n in names:
                            ratios[n].append(medians[n] / medians["floor"])
                        for n in names[1:]:
                            against_first[n].append(medians[n] / medians[names[0]])
                finally:
                    server.terminate()
                    server.wait()
                size = f"{kb} KB" if kb < 1024 else f"{kb / 1024:.3g} MB"
                row = f"| {corpus} | {size} | " + " | ".join(spread(ratios[n]) for n in names)
                row += "".join(f" | {spread(against_first[n])}" for n in names[1:])
                row += f" | {statistics.median(floor_times) * 1000:.2f} |"
                print(row, flush=True)
    finally:
        shutil.rmtree(copies)


if __name__ == "__main__":
    main()
