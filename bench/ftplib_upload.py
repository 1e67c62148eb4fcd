#!/usr/bin/env python3
"""Uploads every file of a folder in one FTP session with Python's ftplib, for bench/ftp_bench.sh:
a client whose own cost per file is small (lftp loads the system's CA list for every data
connection).

Usage: ftplib_upload.py HOST PORT USER PASSWORD FOLDER REMOTE_FOLDER [tls]
With "tls": explicit FTPS with protected data connections that resume the control connection's
session, and a strict TLS shutdown. Prints the seconds the login took (connect, AUTH, USER,
PASS, PBSZ/PROT), so the caller can tell the transfers apart from it."""
import ftplib
import os
import ssl
import sys
import time


class ReusingFtpTls(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def main():
    host, port, user, password, folder, remote = sys.argv[1:7]
    tls = len(sys.argv) > 7 and sys.argv[7] == "tls"
    start = time.monotonic()
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the bench servers' self-signed certificates
        ftp = ReusingFtpTls(context=ctx, timeout=60)
    else:
        ftp = ftplib.FTP(timeout=60)
    ftp.connect(host, int(port))
    ftp.login(user, password)
    if tls:
        ftp.prot_p()
    login = time.monotonic() - start
    ftp.mkd(remote)
    ftp.cwd(remote)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            ftp.storbinary(f"STOR {name}", f)
    ftp.quit()
    print(f"{login:.3f}")


main()
