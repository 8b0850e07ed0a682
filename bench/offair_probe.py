#!/usr/bin/env python3
"""A listener that keeps trying one Icecast mount and says when audio reaches it.

usage: offair_probe.py URL ogg|raw OUTFILE ADMIN_PASSWORD

Writes "AUDIO <unix time>" when a connection delivered its first audio (for an
Ogg stream the first page with a granule position past the headers, else the
first 1024 bytes of the body) and "LOST <unix time>" when that connection
ended. Between connections it tries again every 20 ms, once the admin
interface lists the mount. Ends on SIGTERM.
"""
import base64
import signal
import socket
import struct
import sys
import time
from urllib.parse import urlparse

url, kind, outpath = sys.argv[1], sys.argv[2], sys.argv[3]
admin = base64.b64encode(("admin:" + sys.argv[4]).encode()).decode()
parts = urlparse(url)
out = open(outpath, "a", buffering=1)
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)


def audio_arrived(body):
    if kind != "ogg":
        return len(body) >= 1024
    at = 0
    while True:
        at = body.find(b"OggS", at)
        if at < 0 or at + 27 > len(body):
            return False
        granule = struct.unpack_from("<q", body, at + 6)[0]
        if granule > 0:
            return True
        at += 4


def mount_listed():
    """Whether Icecast lists the mount: asked first, so a listener only tries
    a mount that is there (Icecast 2.4.4 was seen to crash under a listener
    retrying an Ogg mount while its source comes and goes)."""
    try:
        s = socket.create_connection((parts.hostname, parts.port), timeout=0.5)
    except OSError:
        return False
    try:
        s.settimeout(1)
        s.sendall(("GET /admin/listmounts HTTP/1.0\r\nHost: %s\r\nAuthorization: Basic %s\r\n\r\n"
                   % (parts.hostname, admin)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return ("<source mount=\"%s\">" % parts.path).encode() in data
    except OSError:
        return False
    finally:
        s.close()


def listen_once():
    if not mount_listed():
        return
    try:
        s = socket.create_connection((parts.hostname, parts.port), timeout=0.5)
    except OSError:
        return
    try:
        s.settimeout(3)
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: offair-probe\r\n\r\n" % (parts.path, parts.hostname)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0].split()
        if len(status) < 2 or status[1] != b"200":
            return
        said = False
        while running:
            if not said and audio_arrived(body):
                out.write("AUDIO %.3f\n" % time.time())
                said = True
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            if not said:
                body += chunk
        if said:
            out.write("LOST %.3f\n" % time.time())
    except OSError:
        pass
    finally:
        s.close()


while running:
    listen_once()
    time.sleep(0.02)
