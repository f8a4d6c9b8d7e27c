#!/usr/bin/env python3
"""The first EnumerateInstances of QRT_CommonLogEntry after a change of the
log, in a running zxcimd on a demo root, beside the requests that follow it.

Each round adds one record with `zxsim log add` (which raises the log's
change counter as an agent does), then times over loopback the next
EnumerateInstances (the log is read again) and one more (the answer of an
unchanged log). With several --build trees, each gets a root and a zxcimd of
its own and the rounds alternate between them, so that every tree is
measured under the same load. Prints the median, the quartiles and the
extremes of both requests per tree.

  bench/first_request_bench.py [--build build-rel] [--build ../before/build-rel] [--rounds 100]
                                [--entries 1000]

--entries fills the demo log (a few dozen records) up to that many first.
"""
import argparse
import base64
import http.client
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

REQUEST = (
    b'<?xml version="1.0" encoding="utf-8" ?>'
    b'<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ>'
    b'<IMETHODCALL NAME="EnumerateInstances"><LOCALNAMESPACEPATH><NAMESPACE NAME="root"/>'
    b'<NAMESPACE NAME="QRT"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName">'
    b'<CLASSNAME NAME="QRT_CommonLogEntry"/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE>'
    b'</CIM>')


def wait_for(predicate, limit=30.0):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("timed out")
        time.sleep(0.01)


class Server:
    """A demo root and its zxcimd, from one build tree."""

    def __init__(self, build, base, index, entries):
        self.label = build
        bindir = os.path.join(build, "bin")
        self.zxsim = os.path.join(bindir, "zxsim")
        self.root = os.path.join(base, "root%d" % index)
        subprocess.run([self.zxsim, "--root", self.root, "init"], check=True,
                       capture_output=True)
        listed = subprocess.run([self.zxsim, "--root", self.root, "log", "list"], check=True,
                                capture_output=True, text=True).stdout
        have = int(re.search(r"^(\d+) records$", listed, re.M).group(1))
        for _ in range(have, entries):
            subprocess.run([self.zxsim, "--root", self.root, "log", "add", "--class", "2",
                            "--code", "1", "--no-signal"], check=True, capture_output=True)
        subprocess.run([os.path.join(bindir, "zxcimd"), "--root", self.root, "passwd", "bench"],
                       input=b"bench\n", check=True, capture_output=True)
        self.err = os.path.join(base, "zxcimd%d.err" % index)
        self.process = subprocess.Popen(
            [os.path.join(bindir, "zxcimd"), "--root", self.root, "--listen", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=open(self.err, "w"))
        port = []

        def announced():
            with open(self.err) as f:
                m = re.search(r"127\.0\.0\.1:(\d+)/cimom", f.read())
            if m:
                port.append(int(m.group(1)))
            return bool(port)

        wait_for(announced)
        self.port = port[0]
        self.headers = {
            "Content-Type": 'application/xml; charset="utf-8"',
            "CIMOperation": "MethodCall",
            "CIMMethod": "EnumerateInstances",
            "CIMObject": "root%2FQRT",
            "CIMProtocolVersion": "1.0",
            "Authorization": "Basic " + base64.b64encode(b"bench:bench").decode(),
        }
        self.first = []
        self.later = []
        self.entries = 0
        self.enumerate()  # the module loaded and the log read once

    def enumerate(self):
        """Seconds for one request on a new connection, as a client makes it."""
        start = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", self.port)
        connection.request("POST", "/cimom", REQUEST, self.headers)
        response = connection.getresponse()
        body = response.read()
        elapsed = time.perf_counter() - start
        connection.close()
        if response.status != 200:
            raise RuntimeError("%s: HTTP %d" % (self.label, response.status))
        self.entries = body.count(b"<VALUE.NAMEDINSTANCE>")
        return elapsed

    def round(self):
        before = self.entries
        subprocess.run([self.zxsim, "--root", self.root, "log", "add", "--class", "7", "--code",
                        "1", "--severity", "2"], check=True, capture_output=True)
        self.first.append(self.enumerate())
        if self.entries != before + 1:
            raise RuntimeError("%s: the new record was not served" % self.label)
        self.later.append(self.enumerate())

    def stop(self):
        self.process.terminate()
        self.process.wait()


def describe(times):
    ms = sorted(t * 1000 for t in times)
    q = statistics.quantiles(ms, n=4)
    return "median %7.2f ms  quartiles %7.2f-%7.2f  min %7.2f  max %7.2f" % (
        statistics.median(ms), q[0], q[2], ms[0], ms[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build tree (repeatable)")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--entries", type=int, default=0)
    args = parser.parse_args()
    builds = args.build or ["build-rel"]
    base = tempfile.mkdtemp(prefix="zxfirst-")
    os.makedirs(os.path.join(base, "home"))
    os.environ["HOME"] = os.path.join(base, "home")
    os.environ.pop("ZXWMI_ROOT", None)
    servers = []
    try:
        for i, build in enumerate(builds):
            servers.append(Server(build, base, i, args.entries))
        for _ in range(args.rounds):
            for server in servers:
                server.round()
        for server in servers:
            print("%s (%d rounds, %d entries at the end)" % (server.label, args.rounds,
                                                            server.entries))
            print("  first request after log add: " + describe(server.first))
            print("  the request after it:        " + describe(server.later))
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
