#!/usr/bin/env python3
"""The benchmarks' smoke run: every benchmark once, briefly, so that one that no longer runs to
its end (an abort, a crash, a sanitizer finding, an error it reports) fails the test command. Its
figures are not looked at.

    smoke_run.py discover PROGRAM OUTPUT TIMEOUT
        asks the Google Benchmark PROGRAM for its benchmarks (--benchmark_list_tests) and writes
        OUTPUT, a CTest script with one test per benchmark (all its argument sets), labelled
        `bench`, each running this script's `run`
    smoke_run.py run PROGRAM NAME
        runs the benchmark NAME of PROGRAM once with its workloads shrunk (KV_BENCH_SMOKE=1) and
        the least time per run; fails when the program fails, reports no run of NAME, or reports
        an error for any of them
"""

import json
import os
import re
import subprocess
import sys


def bracket(text):
    """A CMake bracket argument holding the text as it is."""
    level = 0
    while "]" + "=" * level + "]" in text + "]":
        level += 1
    eq = "=" * level
    return "[%s[%s]%s]" % (eq, text, eq)


def smoke_env():
    env = dict(os.environ)
    env["KV_BENCH_SMOKE"] = "1"
    return env


def discover(program, output, timeout):
    listed = subprocess.run([program, "--benchmark_list_tests=true"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=600, env=smoke_env())
    if listed.returncode != 0:
        sys.exit("listing the benchmarks of %s failed (%d): %s" % (program, listed.returncode,
                                                                  listed.stderr[-2000:]))
    names = []
    for line in listed.stdout.splitlines():
        name = line.strip().split("/", 1)[0]
        if name and name not in names:
            names.append(name)
    if not names:
        sys.exit("%s lists no benchmark" % program)
    lines = []
    for name in names:
        test = "bench.%s.%s" % (os.path.basename(program), name)
        lines.append("add_test(%s %s %s run %s %s)" % (
            bracket(test), bracket(sys.executable), bracket(os.path.abspath(__file__)),
            bracket(program), bracket(name)))
        lines.append("set_tests_properties(%s PROPERTIES TIMEOUT %s LABELS bench)" % (
            bracket(test), timeout))
    tmp = output + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, output)


def run(program, name):
    command = [program, "--benchmark_filter=^%s(/|$)" % re.escape(name),
               "--benchmark_min_time=0.001", "--benchmark_format=json"]
    print(" ".join(command), flush=True)
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, env=smoke_env())
    if done.returncode != 0:
        sys.stdout.write(done.stdout[-4000:])
        sys.exit("%s did not run to its end: exit status %d" % (name, done.returncode))
    try:
        report = json.loads(done.stdout)
    except ValueError:
        sys.stdout.write(done.stdout[-4000:])
        sys.exit("%s wrote no report" % name)
    runs = [b for b in report.get("benchmarks", []) if b.get("name", "").split("/", 1)[0] == name]
    if not runs:
        sys.exit("%s reported no run" % name)
    failed = False
    for b in runs:
        if b.get("error_occurred"):
            failed = True
            print("%s failed: %s" % (b["name"], b.get("error_message", "")))
        else:
            print("%s ran (%s iterations)" % (b["name"], b.get("iterations")))
    if failed:
        sys.exit(1)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "discover":
        discover(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
