#!/usr/bin/python3
"""The CPU time (the checker and every process it starts) and wall time of
the checker's verdict on install scripts whose lines a shell reads
otherwise than written, by the checker of a tools folder (a worktree's
modulekit/tools): "export", two scripts of 100 CRLF export lines; a
number, one script of that many lines ": N\\r".

    /usr/bin/python3 bench/script_questions_bench.py TOOLS export|10000|100000

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""
import os, resource, sys, tempfile, time
tools, kind = sys.argv[1], sys.argv[2]
sys.path.insert(0, tools)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "pkgbuilder"))
import interpreter_questions, library_rules, script_rules
servers = library_rules.server_libraries()
folder = tempfile.mkdtemp()
if kind == "export":
    scripts = {f"s{i}": b"#!/bin/sh\n" + b"".join(b"export FAN_%d_%d=value%d\r\n" % (i, n, n) for n in range(100)) for i in range(2)}
else:
    count = int(kind)
    scripts = {"s0": b"#!/bin/sh\n" + b"".join(b": %d\r\n" % n for n in range(count))}
for name, data in scripts.items():
    open(os.path.join(folder, name), "wb").write(data)
find = lambda n: n if os.path.isfile(os.path.join(folder, n)) else None
head = lambda m, size=script_rules.KERNEL_READ: open(os.path.join(folder, m), "rb").read(size)
b_me, b_kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.time()
verdicts = []
for name in scripts:
    judge = script_rules._Judge(find, head, servers)
    verdicts.append(((judge.problem(name) or "valid")[:80], len(judge.notes)))
# the check's room ends (and is reaped, so that its CPU counts) as the
# checker's exit ends it
for room in getattr(interpreter_questions, "_rooms", []):
    room.close()
wall = time.time() - start
me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = lambda r: r.ru_utime + r.ru_stime
print(f"{tools:40} {kind:7} wall {wall:6.2f}s  cpu {cpu(me) - cpu(b_me) + cpu(kids) - cpu(b_kids):6.2f}s  {verdicts[0]}")
