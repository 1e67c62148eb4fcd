#!/usr/bin/env python3
"""Runs a server as a child subreaper, so that its CPU time can be counted whole.

sshd's and vsftpd's session processes do not all wait for their children: some end as orphans,
whose CPU time would then go to init instead of to the server's listener. Run under this, every
process of the server's tree is reaped here, so the CPU of the whole server is this process's
children's time (fields 16 and 17 of /proc/PID/stat) plus the live listener's own and children's
(fields 14 to 17). SIGTERM and SIGINT are passed on to the server.

  subreaper.py COMMAND ARGS...   runs the server
  subreaper.py --cpu PID         prints the CPU seconds of the server run under PID so far
"""
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def ticks(pid, first, last):
    """The sum of fields first..last (1-based, as in proc(5)) of /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # fields from the 3rd on
    return sum(int(v) for v in fields[first - 3:last - 2])


if sys.argv[1:2] == ["--cpu"]:
    me = int(sys.argv[2])
    total = ticks(me, 16, 17)
    with open(f"/proc/{me}/task/{me}/children") as f:
        for kid in f.read().split():
            try:
                total += ticks(kid, 14, 17)
            except FileNotFoundError:  # ended just now: counted on the next call
                pass
    print(f"{total / os.sysconf('SC_CLK_TCK'):.2f}")
    sys.exit(0)
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit(f"subreaper: prctl: {os.strerror(ctypes.get_errno())}")
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda s, _: os.kill(child, s))
code = 0
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:  # the server and every orphan of it are gone
        break
    if pid == child:
        code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
