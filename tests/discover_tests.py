#!/usr/bin/env python3
"""Registers every GoogleTest case of a test program with CTest, labelled by where it lives.

    discover_tests.py PROGRAM TESTS_DIR BUILD_DIR OUTPUT TIMEOUT THREAD_SUITES

Asks the program for its tests (--gtest_list_tests with JSON output, which names each test's
source file) and writes OUTPUT, a CTest script with one test per case. Each test is labelled
with its folder below TESTS_DIR (`bulk`, `transport`, ...), and also `threads` when its file or
folder is one of THREAD_SUITES (a ;-separated list of `folder` or `folder/File_test` entries),
so that `ctest -L threads` runs the tests that exercise threads. A source path that the compiler
saw relative (a compiler cache may rewrite them) is taken from BUILD_DIR, where the compiles run.
A test in a file outside TESTS_DIR gets the label `other`.
"""

import json
import os
import subprocess
import sys
import tempfile


def bracket(text):
    """A CMake bracket argument holding the text as it is."""
    level = 0
    while "]" + "=" * level + "]" in text + "]":
        level += 1
    eq = "=" * level
    return "[%s[%s]%s]" % (eq, text, eq)


def list_tests(program):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tests.json")
        done = subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=600)
        if done.returncode != 0 or not os.path.exists(path):
            sys.exit("listing the tests of %s failed (%d): %s" % (program, done.returncode,
                                                                 done.stderr[-2000:]))
        with open(path, encoding="utf-8") as f:
            return json.load(f)


def labels_of(source, tests_dir, build_dir, thread_suites):
    rel = os.path.relpath(os.path.realpath(os.path.join(build_dir, source)),
                          os.path.realpath(tests_dir))
    if rel.startswith(".."):
        return ["other"]
    parts = rel.split(os.sep)
    folder = parts[0] if len(parts) > 1 else "other"
    stem = os.path.splitext("/".join(parts))[0]
    labels = [folder]
    if folder in thread_suites or stem in thread_suites:
        labels.append("threads")
    return labels


def main():
    program, tests_dir, build_dir, output, timeout, suites = sys.argv[1:7]
    thread_suites = {s for s in suites.split(";") if s}
    listing = list_tests(program)
    lines = []
    for suite in listing.get("testsuites", []):
        for case in suite.get("testsuite", []):
            name = "%s.%s" % (suite["name"], case["name"])
            labels = labels_of(case.get("file", ""), tests_dir, build_dir, thread_suites)
            lines.append("add_test(%s %s %s --gtest_also_run_disabled_tests)" % (
                bracket(name), bracket(program), bracket("--gtest_filter=" + name)))
            props = ["TIMEOUT", timeout, "LABELS", bracket(";".join(labels)),
                     "SKIP_REGULAR_EXPRESSION", bracket(r"\[  SKIPPED \]")]
            if "DISABLED_" in name:
                props += ["DISABLED", "TRUE"]
            lines.append("set_tests_properties(%s PROPERTIES %s)" % (bracket(name), " ".join(props)))
    tmp = output + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
