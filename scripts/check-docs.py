#!/usr/bin/env python3
"""Checks what the documents say about the tree and can be checked mechanically.

- Every path named in backticks in docs/architecture.md and README.md that
  starts with a folder of the tree exists (a trailing .* or * is a glob).
- Every file name named in backticks there (Name.cpp, Name.h, Name.*) exists
  somewhere in the tree.
- Every folder in the first column of README.md's layout table exists.
- Every benchmark program the build makes (add_executable under bench/) is
  named in docs/benchmarks.md or README.md.

Prints each finding and exits 1 when there is one.
"""
import glob
import os
import re
import subprocess
import sys

os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
tracked = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
names = {os.path.basename(p) for p in tracked} | {os.path.basename(p) for p in glob.glob("**/*", recursive=True)}
rooms = {p.split("/")[0] for p in tracked if "/" in p}
findings = []


def exists(path):
    path = path.rstrip("/")
    if any(c in path for c in "*?["):
        return bool(glob.glob(path))
    return os.path.exists(path)


def check_document(doc):
    text = open(doc, encoding="utf-8").read()
    for lineno, line in enumerate(text.splitlines(), 1):
        for token in re.findall(r"`([^`\s]+)`", line):
            token = token.rstrip(".,;:")
            if "/" in token and token.split("/")[0] in rooms and re.fullmatch(r"[\w./*-]+", token):
                if not exists(token):
                    findings.append(f"{doc}:{lineno}: `{token}` does not exist")
            elif re.fullmatch(r"[A-Za-z]\w*\.(cpp|h|\*)", token):
                stem = token[: -len(token.split(".")[-1])]
                if token.endswith(".*"):
                    ok = any(n.startswith(stem) and n[len(stem):] in ("cpp", "h") for n in names)
                else:
                    ok = token in names
                if not ok:
                    findings.append(f"{doc}:{lineno}: `{token}` is no file of the tree")


for doc in ("docs/architecture.md", "README.md"):
    check_document(doc)

readme = open("README.md", encoding="utf-8").read()
layout = re.search(r"^## Layout\n(.*?)^## ", readme, re.S | re.M)
if not layout:
    findings.append("README.md: no section \"Layout\"")
else:
    for folder in re.findall(r"^\| `([^`]+)` \|", layout.group(1), re.M):
        if not os.path.isdir(folder):
            findings.append(f"README.md layout table: `{folder}` is no folder")
    rows = set(re.findall(r"^\| `([^`]+?)/?` \|", layout.group(1), re.M))
    for room in sorted(r for r in rooms if os.path.isdir(r) and not r.startswith(".")):
        if room not in rows:
            findings.append(f"README.md layout table: the folder `{room}/` has no row")

benchmarks_doc = open("docs/benchmarks.md", encoding="utf-8").read() + readme
for cmake in glob.glob("bench/**/CMakeLists.txt", recursive=True):
    for program in re.findall(r"add_executable\((\w+)", open(cmake).read()):
        if not re.search(rf"\b{program}\b", benchmarks_doc):
            findings.append(f"{cmake}: benchmark program `{program}` is not named in docs/benchmarks.md or README.md")

for f in findings:
    print(f)
if findings:
    sys.exit(1)
print("check-docs: the documents name only what exists, and every benchmark program")
