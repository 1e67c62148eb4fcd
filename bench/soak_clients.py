#!/usr/bin/python3
"""The client side of bench/soak.sh: many concurrent SFTP, FTP and FTPS clients against one running
program, and the server's memory and descriptors watched through /proc while they work.

Run by soak.sh (which starts the program); not meant to be started by hand. Needs Debian's
python3 with python3-paramiko (the pyenv python first on PATH has no paramiko).

Controller mode (the default): starts the worker processes, samples the server every few seconds,
prints the start, middle and end figures and the errors, then measures idle sessions per protocol.
Worker mode (--worker N): runs its share of the clients until the deadline and prints one JSON line
with its counts.
"""
import argparse
import collections
import ftplib
import hashlib
import io
import json
import logging
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import traceback

import paramiko

# paramiko logs "Socket exception" from its reader thread when a test drops the connection on purpose.
logging.getLogger("paramiko").setLevel(logging.CRITICAL)

HOST = "127.0.0.1"
TIMEOUT = 60  # seconds for any one network step: a stalled server shows up as an error
BIG = "shared/big.bin"
SMALL = "shared/small.bin"


# ---------- the server's figures, from /proc ----------

def server_figures(pid):
    rss_kib = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_kib": rss_kib, "fds": fds, "threads": threads}


def show(label, fig):
    return (f"{label:<28} RSS {fig['rss_kib'] / 1024:8.1f} MiB   descriptors {fig['fds']:5d}"
            f"   threads {fig['threads']:4d}")


# ---------- one protocol's client operations ----------

class SftpClient:
    proto = "sftp"

    def __init__(self, port, user, password, source=None):
        sock = socket.create_connection((HOST, port), timeout=TIMEOUT,
                                        source_address=(source, 0) if source else None)
        self.sock = sock
        self.transport = paramiko.Transport(sock)
        self.transport.banner_timeout = TIMEOUT
        self.transport.auth_timeout = TIMEOUT
        try:
            self.transport.connect(username=user, password=password)
            self.sftp = paramiko.SFTPClient.from_transport(self.transport)
            self.sftp.get_channel().settimeout(TIMEOUT)
        except BaseException:
            self.transport.close()
            raise

    def upload(self, name, data):
        self.sftp.putfo(io.BytesIO(data), name, confirm=False)
        size = self.sftp.stat(name).st_size
        if size != len(data):
            raise RuntimeError(f"uploaded {len(data)} bytes, server has {size}")

    def download(self, name):
        buf = io.BytesIO()
        self.sftp.getfo(name, buf)
        return buf.getvalue()

    def listing(self, folder):
        return [a.filename for a in self.sftp.listdir_attr(folder)]

    def mkdir(self, name):
        try:
            self.sftp.mkdir(name)
        except IOError:
            pass  # there already, from an earlier session of this client

    def rename(self, a, b):
        self.sftp.posix_rename(a, b)

    def delete(self, name):
        self.sftp.remove(name)

    def quit(self):
        self.sftp.close()
        self.transport.close()

    def drop(self):
        # The TCP connection closed under the SSH session: no channel close, no disconnect.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        try:
            self.transport.close()
        except (OSError, EOFError, paramiko.SSHException):
            pass  # the socket under it is gone, as intended

    def drop_during_download(self, name):
        f = self.sftp.open(name, "rb")
        f.read(32768)
        self.drop()


class ReusingFtpTls(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session, as servers
    that ask for session reuse on data connections want."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class FtpClient:
    proto = "ftp"

    def __init__(self, port, user, password, source=None, tls=False):
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the program's own generated certificate
            self.ftp = ReusingFtpTls(context=ctx, timeout=TIMEOUT)
        else:
            self.ftp = ftplib.FTP(timeout=TIMEOUT)
        try:
            self.ftp.connect(HOST, port, timeout=TIMEOUT,
                             source_address=(source, 0) if source else None)
            self.ftp.login(user, password)
            if tls:
                self.ftp.prot_p()
        except BaseException:
            self.ftp.close()
            raise

    def upload(self, name, data):
        self.ftp.storbinary(f"STOR {name}", io.BytesIO(data))
        size = self.ftp.size(name)
        if size != len(data):
            raise RuntimeError(f"uploaded {len(data)} bytes, server has {size}")

    def download(self, name):
        buf = io.BytesIO()
        self.ftp.retrbinary(f"RETR {name}", buf.write)
        return buf.getvalue()

    def listing(self, folder):
        if random.random() < 0.5:
            return [n for n, _ in self.ftp.mlsd(folder)]
        lines = []
        self.ftp.retrlines(f"LIST {folder}", lines.append)
        return lines

    def mkdir(self, name):
        try:
            self.ftp.mkd(name)
        except ftplib.error_perm:
            pass  # there already

    def rename(self, a, b):
        self.ftp.rename(a, b)

    def delete(self, name):
        self.ftp.delete(name)

    def quit(self):
        self.ftp.quit()

    def drop(self):
        # close() sends nothing: the control connection just goes away (for FTPS without a TLS
        # close alert either, since the socket is shut down first).
        try:
            self.ftp.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.ftp.close()

    def drop_during_download(self, name):
        self.ftp.voidcmd("TYPE I")
        conn = self.ftp.transfercmd(f"RETR {name}")
        conn.recv(32768)
        conn.close()
        self.drop()


class FtpsClient(FtpClient):
    proto = "ftps"

    def __init__(self, port, user, password, source=None):
        super().__init__(port, user, password, source, tls=True)


CLIENTS = {"sftp": SftpClient, "ftp": FtpClient, "ftps": FtpsClient}


def is_refusal(proto, exc):
    if proto == "sftp":
        return isinstance(exc, paramiko.AuthenticationException)
    return isinstance(exc, ftplib.error_perm) and str(exc).startswith("530")


# ---------- worker ----------

class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = collections.Counter()
        self.errors = collections.Counter()
        self.samples = {}  # error kind -> one example text

    def op(self, proto, what):
        with self.lock:
            self.ops[f"{proto} {what}"] += 1

    def error(self, proto, what, exc):
        kind = f"{proto} {what}: {type(exc).__name__}"
        with self.lock:
            self.errors[kind] += 1
            self.samples.setdefault(kind, "".join(
                traceback.format_exception_only(type(exc), exc)).strip()[:300])


def user_client(args, index, proto, deadline, counts, digests):
    """A well-behaved account that connects, works a while and leaves, again and again."""
    rng = random.Random(index)
    folder = f"c{index}"
    cls = CLIENTS[proto]
    n = 0
    while time.monotonic() < deadline:
        step = "login"
        try:
            c = cls(args.ports[proto], args.user, args.password)
            counts.op(proto, "login")
            step = "mkdir"
            c.mkdir(folder)
            ending = rng.random()
            for _ in range(rng.randint(2, 8)):
                if time.monotonic() >= deadline:
                    break
                what = rng.choice(["upload", "upload", "download", "download", "list", "rename"])
                step = what
                if what == "upload":
                    size = rng.choice([0, 1, 4096, 65536, 300_000, 1 << 20])
                    c.upload(f"{folder}/f{n % 4}", rng.randbytes(size))
                    n += 1
                elif what == "download":
                    name = rng.choice([BIG, SMALL])
                    data = c.download(name)
                    if hashlib.sha256(data).hexdigest() != digests[name]:
                        raise RuntimeError(f"{name}: {len(data)} bytes that differ from the file")
                elif what == "list":
                    c.listing(folder)
                    if len(c.listing("shared")) < 2:
                        raise RuntimeError("the shared folder listed without its two files")
                elif what == "rename":
                    names = c.listing(folder)
                    mine = [x.split()[-1] for x in names if x.split()[-1].startswith("f")]
                    if mine:
                        src = f"{folder}/{mine[0]}"
                        c.rename(src, f"{folder}/r{index}")
                        c.delete(f"{folder}/r{index}")
                counts.op(proto, what)
                time.sleep(rng.uniform(0.05, 0.5))
            if ending < 0.1:
                step = "drop"
                c.drop()
            elif ending < 0.2:
                step = "drop during download"
                c.drop_during_download(BIG)
            else:
                step = "quit"
                c.quit()
            counts.op(proto, step)
        except Exception as exc:  # noqa: BLE001 - every failure is counted and shown
            counts.error(proto, step, exc)
            time.sleep(1)
        time.sleep(rng.uniform(0.1, 1.0))


def wrong_password_client(args, index, proto, deadline, counts):
    """Wrong passwords, each from a loopback address of its own (127.<worker+10>.x.y): the guard
    counts wrong passwords per address and bans an address after max_login_failures of them, and
    a ban of 127.0.0.1 would lock out every other soak client. One wrong password per address
    never reaches the limit, so the guard's counting runs on every attempt and nobody is banned."""
    rng = random.Random(-index)
    cls = CLIENTS[proto]
    serial = 0
    while time.monotonic() < deadline:
        serial += 1
        if serial & 255 in (0, 255):
            continue
        source = f"127.{16 + index // 20}.{(serial >> 8) & 255}.{serial & 255}"
        user = rng.choice([args.user, "nobody-here"])
        try:
            c = cls(args.ports[proto], user, "wrong-" + str(serial), source=source)
            c.quit()
            counts.error(proto, "wrong password", RuntimeError("a wrong password was accepted"))
        except Exception as exc:  # noqa: BLE001
            if is_refusal(proto, exc):
                counts.op(proto, "wrong password refused")
            else:
                counts.error(proto, "wrong password", exc)
        time.sleep(rng.uniform(0.2, 1.0))


def run_worker(args):
    digests = json.loads(args.digests)
    counts = Counts()
    deadline = time.monotonic() + args.duration
    threads = []
    for index in range(args.first, args.first + args.count):
        proto = ["sftp", "ftp", "ftps"][index % 3]
        if index % 20 == 19:
            t = threading.Thread(target=wrong_password_client,
                                 args=(args, index, proto, deadline, counts))
        else:
            t = threading.Thread(target=user_client,
                                 args=(args, index, proto, deadline, counts, digests))
        t.start()
        threads.append(t)
        time.sleep(0.02)  # a ramp, not a thundering herd at t=0
    for t in threads:
        t.join()
    print(json.dumps({"ops": counts.ops, "errors": counts.errors, "samples": counts.samples}))


# ---------- controller ----------

def wait_for_return(pid, start, settle):
    """Waits up to `settle` seconds for the descriptors to come back to the start value."""
    end = time.monotonic() + settle
    fig = server_figures(pid)
    while fig["fds"] > start["fds"] and time.monotonic() < end:
        time.sleep(1)
        fig = server_figures(pid)
    return fig


def malloc_trim(pid):
    """The program's figures after glibc has handed its free pages back (malloc_trim(0), called
    through gdb): resident memory that stays after the clients left is either still in use (a
    leak or a cache) or free memory the allocator keeps; this tells the two apart. None without
    gdb."""
    if not shutil.which("gdb"):
        return None
    r = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "call (int) malloc_trim(0)",
                        "-ex", "detach"], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        return None
    time.sleep(1)
    return server_figures(pid)


def idle_sessions(args, proto, n):
    """n logged-in sessions that do nothing; the server's growth per session."""
    before = server_figures(args.pid)
    sessions, errors = [], collections.Counter()
    lock = threading.Lock()

    def open_some(k):
        for _ in range(k):
            try:
                c = CLIENTS[proto](args.ports[proto], args.user, args.password)
                with lock:
                    sessions.append(c)
            except Exception as exc:  # noqa: BLE001
                with lock:
                    errors[type(exc).__name__] += 1

    workers = [threading.Thread(target=open_some, args=(n // 10,)) for _ in range(10)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    time.sleep(3)
    held = server_figures(args.pid)
    for c in sessions:
        try:
            c.quit()
        except Exception:  # noqa: BLE001
            errors["quit"] += 1
    after = wait_for_return(args.pid, before, 60)
    per = (held["rss_kib"] - before["rss_kib"]) / max(len(sessions), 1)
    return {"proto": proto, "sessions": len(sessions), "errors": dict(errors),
            "before": before, "held": held, "after": after, "per_session_kib": per,
            "fds_per_session": (held["fds"] - before["fds"]) / max(len(sessions), 1)}


def run_controller(args):
    per_worker = -(-args.clients // args.workers)
    start = server_figures(args.pid)
    print(show("start (no clients)", start), flush=True)
    procs = []
    for w in range(args.workers):
        first = w * per_worker
        count = min(per_worker, args.clients - first)
        if count <= 0:
            break
        cmd = [sys.executable, __file__, "--worker", str(w), "--first", str(first),
               "--count", str(count)] + args.passthrough
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
    t0 = time.monotonic()
    series, middle, peak = [], None, dict(start)
    while any(p.poll() is None for p in procs):
        time.sleep(5)
        if not os.path.exists(f"/proc/{args.pid}"):
            print("the server is gone", flush=True)
            break
        fig = server_figures(args.pid)
        series.append((round(time.monotonic() - t0), fig))
        for k in peak:
            peak[k] = max(peak[k], fig[k])
        if middle is None and time.monotonic() - t0 >= args.duration / 2:
            middle = fig
            print(show(f"middle ({round(time.monotonic() - t0)} s, {args.clients} clients)", fig),
                  flush=True)
    ops, errors, samples = collections.Counter(), collections.Counter(), {}
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0 or not out.strip():
            errors[f"worker exited with {p.returncode}"] += 1
            continue
        r = json.loads(out.strip().splitlines()[-1])
        ops.update(r["ops"])
        errors.update(r["errors"])
        for k, v in r["samples"].items():
            samples.setdefault(k, v)
    print(show("peak", peak), flush=True)
    end = wait_for_return(args.pid, start, 90)
    print(show("end (clients gone)", end), flush=True)
    trimmed = malloc_trim(args.pid)
    if trimmed:
        print(show("end, after malloc_trim(0)", trimmed), flush=True)

    print("\noperations:")
    for k in sorted(ops):
        print(f"  {k:<40} {ops[k]:8d}")
    print(f"\nerrors: {sum(errors.values())}")
    for k in sorted(errors):
        print(f"  {k:<40} {errors[k]:8d}   e.g. {samples.get(k, '')}")
    json.dump({"start": start, "middle": middle, "peak": peak, "end": end, "trimmed": trimmed,
               "series": series,
               "ops": ops, "errors": errors}, open(args.report, "w"), indent=1)
    return 1 if errors else 0


def run_idle(args):
    """Idle sessions on a program that has served nobody yet: on a heap that a load has grown,
    new sessions would reuse freed memory and look free."""
    print(show("start (no clients)", server_figures(args.pid)))
    print(f"idle logged-in sessions ({args.idle} per protocol, one protocol after the other):")
    failed = False
    for proto in ["sftp", "ftp", "ftps"]:
        r = idle_sessions(args, proto, args.idle)
        failed = failed or bool(r["errors"]) or r["sessions"] < args.idle
        print(f"  {proto:<5} {r['sessions']:4d} sessions: RSS +{r['per_session_kib']:7.1f} KiB and "
              f"{r['fds_per_session']:.2f} descriptors each; after they left: "
              f"RSS {r['after']['rss_kib'] / 1024:.1f} MiB, {r['after']['fds']} descriptors, "
              f"{r['after']['threads']} threads"
              + (f"; errors {r['errors']}" if r["errors"] else ""), flush=True)
    return 1 if failed else 0


def count_events(path):
    """The program's activity lines by event name and level."""
    counts = collections.Counter()
    for line in open(path, errors="replace"):
        try:
            e = json.loads(line)
        except ValueError:
            counts[("(not JSON)", "")] += 1
            continue
        counts[(e.get("msg", "?"), e.get("level", "?"))] += 1
    for (msg, level), n in sorted(counts.items(), key=lambda kv: -kv[1]):
        print(f"  {msg:<24} {level:<6} {n:8d}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--count-events":
        count_events(sys.argv[2])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int)
    ap.add_argument("--sftp", type=int, required=True)
    ap.add_argument("--ftp", type=int, required=True)
    ap.add_argument("--ftps", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--duration", type=float, required=True)
    ap.add_argument("--digests", required=True)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--report", default="/dev/null")
    ap.add_argument("--phase", choices=["idle", "load"], default="load")
    ap.add_argument("--worker", type=int)
    ap.add_argument("--first", type=int)
    ap.add_argument("--count", type=int)
    args = ap.parse_args()
    args.ports = {"sftp": args.sftp, "ftp": args.ftp, "ftps": args.ftps}
    if args.worker is not None:
        run_worker(args)
        return 0
    args.passthrough = [f"--sftp={args.sftp}", f"--ftp={args.ftp}", f"--ftps={args.ftps}",
                        f"--user={args.user}", f"--password={args.password}",
                        f"--duration={args.duration}", f"--digests={args.digests}"]
    return run_idle(args) if args.phase == "idle" else run_controller(args)


if __name__ == "__main__":
    sys.exit(main())
