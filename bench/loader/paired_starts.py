#!/usr/bin/env python3
"""Times two start commands alternately, so that a busy moment of a shared
machine falls on both of a pair rather than on one command's whole series.

  paired_starts.py RUNS NAME_A READY_A NAME_B READY_B -- CMD_A -- CMD_B [-- AFTER_A -- AFTER_B]

Each run removes the command's ready file, starts the command and measures
until it exits and until its ready file exists (the check program has run);
AFTER (untimed, optional) runs after each run of its command, for instance to
stop a service again. The order within a pair alternates; a warm-up of a tenth
of RUNS pairs comes first. Prints, for both measures, the median times and the
median of the pairs' ratios A/B. Exits 1 when a command fails or its ready
file does not appear within ten seconds.
"""
import os
import statistics
import subprocess
import sys
import time


def split_commands(words):
    groups, current = [], []
    for word in words:
        if word == "--":
            groups.append(current)
            current = []
        else:
            current.append(word)
    groups.append(current)
    return [g for g in groups if g]


def one_run(command, ready, after):
    try:
        os.unlink(ready)
    except FileNotFoundError:
        pass
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exited = readied = None
    while exited is None or readied is None:
        if readied is None and os.path.exists(ready):
            readied = time.perf_counter() - start
        if exited is None and process.poll() is not None:
            exited = time.perf_counter() - start
            if process.returncode != 0:
                sys.exit(f"{command[0]} exited {process.returncode}")
        if time.perf_counter() - start > 10:
            sys.exit(f"{' '.join(command)}: no ready file {ready} within ten seconds")
        time.sleep(0.0001)
    if after:
        subprocess.run(after, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return exited, readied


def main():
    runs = int(sys.argv[1])
    name_a, ready_a, name_b, ready_b = sys.argv[2:6]
    groups = split_commands(sys.argv[7:])
    command_a, command_b = groups[0], groups[1]
    after_a = groups[2] if len(groups) > 2 else None
    after_b = groups[3] if len(groups) > 3 else None
    a, b = [], []
    for i in range(runs // 10 + runs):
        if i % 2 == 0:
            one_a = one_run(command_a, ready_a, after_a)
            one_b = one_run(command_b, ready_b, after_b)
        else:
            one_b = one_run(command_b, ready_b, after_b)
            one_a = one_run(command_a, ready_a, after_a)
        if i >= runs // 10:
            a.append(one_a)
            b.append(one_b)
    for index, measure in ((0, "until the command exits"), (1, "until the check program runs")):
        times_a = [t[index] * 1e3 for t in a]
        times_b = [t[index] * 1e3 for t in b]
        ratio = statistics.median(x / y for x, y in zip(times_a, times_b))
        print(f"{measure}: {name_a} {statistics.median(times_a):.3f} ms, "
              f"{name_b} {statistics.median(times_b):.3f} ms, median ratio {ratio:.3f}")


if __name__ == "__main__":
    main()
