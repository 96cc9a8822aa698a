#!/usr/bin/env python3
"""Runs two commands in turn, ROUNDS times each, and prints the medians of
their CPU time (user + system of the process and its children, from
wait4) and wall time, with the ratio of the second to the first.

On a machine shared with other work the load drifts during a benchmark;
hyperfine runs all runs of one command before the other, so the drift
lands on one side. Alternating the two keeps it on both.

Usage: alternate.py ROUNDS NAME1 REMOVE1 CMD1 NAME2 REMOVE2 CMD2
REMOVE is a file deleted before each run (the output), CMD the command
line (split like a shell would, no shell features).
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run(remove, cmd):
    try:
        os.remove(remove)
    except FileNotFoundError:
        pass
    start = time.perf_counter()
    p = subprocess.Popen(shlex.split(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("alternate.py: %s failed" % cmd)
    return (usage.ru_utime + usage.ru_stime) * 1000, wall * 1000


def main():
    rounds = int(sys.argv[1])
    a = sys.argv[2:5]
    b = sys.argv[5:8]
    cpu = {a[0]: [], b[0]: []}
    wall = {a[0]: [], b[0]: []}
    for _ in range(rounds):
        for name, remove, cmd in (a, b):
            c, w = run(remove, cmd)
            cpu[name].append(c)
            wall[name].append(w)
    for name in (a[0], b[0]):
        print("  %-12s CPU %7.1f ms   wall %7.1f ms   (medians of %d, alternating)" % (
            name, statistics.median(cpu[name]), statistics.median(wall[name]), rounds))
    print("  ratio        CPU %7.2f x    wall %7.2f x" % (
        statistics.median(cpu[b[0]]) / statistics.median(cpu[a[0]]),
        statistics.median(wall[b[0]]) / statistics.median(wall[a[0]])))


if __name__ == "__main__":
    main()
