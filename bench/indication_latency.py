#!/usr/bin/env python3
"""Latency of an indication: from `zxsim log add` to the ExportIndication
at a `zxwmi listen` listener, through zxcimd with a subscription made by
wbemcli (creation events of QRT_CommonLogEntry, WITHIN 1 by default).

Each record is added at a random moment of the polling interval (after a
pause drawn uniformly from it), so that the figures cover every phase of
the poll; the time runs from the start of `zxsim log add` to the line the
listener prints. Prints the median, the 99th percentile and the extremes.

  bench/indication_latency.py [--build build] [--events 200] [--within 1]
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def wait_for(predicate, limit=60.0):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("timed out")
        time.sleep(0.001)


def announced_port(path):
    port = []

    def found():
        with open(path) as f:
            m = re.search(r"127\.0\.0\.1:(\d+)", f.read())
        if m:
            port.append(int(m.group(1)))
        return bool(port)

    wait_for(found, 30)
    return port[0]


def lines(path):
    with open(path) as f:
        return sum(1 for line in f if line.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--events", type=int, default=200)
    parser.add_argument("--within", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=22)
    args = parser.parse_args()
    bindir = os.path.join(args.build, "bin")
    zxsim, zxwmi, zxcimd = (os.path.join(bindir, p) for p in ("zxsim", "zxwmi", "zxcimd"))
    wbemcli = shutil.which("wbemcli")
    if wbemcli is None:
        sys.exit("wbemcli is not installed (Debian: sblim-wbemcli)")
    # One work folder holds the root and a HOME: every program started here
    # (zxwmi listen too) works in it and nothing lands elsewhere.
    base = tempfile.mkdtemp(prefix="zxlatency-")
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(base, "home"))
    os.environ["HOME"] = os.path.join(base, "home")
    os.environ["ZXWMI_ROOT"] = root
    processes = []
    try:
        subprocess.run([zxsim, "--root", root, "init"], check=True, capture_output=True)
        subprocess.run([zxcimd, "--root", root, "passwd", "bench"], input=b"bench\n",
                       check=True, capture_output=True)
        os.makedirs(os.path.join(root, "etc"), exist_ok=True)
        with open(os.path.join(root, "etc", "rights"), "w") as f:
            f.write("root bench all\n")
        server_err = os.path.join(base, "zxcimd.err")
        listener_out = os.path.join(base, "listen.out")
        listener_err = os.path.join(base, "listen.err")
        processes.append(subprocess.Popen(
            [zxcimd, "--root", root, "--listen", "127.0.0.1:0", "--allow-local-destinations"],
            stdout=subprocess.DEVNULL, stderr=open(server_err, "w")))
        processes.append(subprocess.Popen(
            [zxwmi, "-o", "json", "listen", "--listen", "127.0.0.1:0"],
            stdout=open(listener_out, "w"), stderr=open(listener_err, "w")))
        port = announced_port(server_err)
        listener_port = announced_port(listener_err)
        url = "http://bench:bench@127.0.0.1:%d/root/interop" % port
        keys = ('CreationClassName="%s",Name="bench",SystemCreationClassName='
                '"CIM_ComputerSystem",SystemName="zx"')
        query = ("SELECT * FROM __InstanceCreationEvent WITHIN %g WHERE TargetInstance ISA "
                 "'QRT_CommonLogEntry'" % args.within)
        filter_keys = keys % "CIM_IndicationFilter"
        destination_keys = keys % "CIM_ListenerDestinationCIMXML"
        subprocess.run([wbemcli, "ci", url + ":CIM_IndicationFilter." + filter_keys,
                        'Name="bench",Query="%s",QueryLanguage="WQL"' % query],
                       check=True, capture_output=True)
        subprocess.run([wbemcli, "ci", url + ":CIM_ListenerDestinationCIMXML." + destination_keys,
                        'Name="bench",Destination="http://127.0.0.1:%d/"' % listener_port],
                       check=True, capture_output=True)
        subscription = ("Filter=root/interop:CIM_IndicationFilter." + filter_keys +
                        ",Handler=root/interop:CIM_ListenerDestinationCIMXML." + destination_keys)
        subprocess.run([wbemcli, "ci", url + ":CIM_IndicationSubscription." + subscription,
                        subscription], check=True, capture_output=True)

        rng = random.Random(args.seed)
        latencies = []
        for _ in range(args.events):
            time.sleep(rng.uniform(0, args.within))
            before = lines(listener_out)
            start = time.monotonic()
            subprocess.run([zxsim, "--root", root, "log", "add", "--class", "7", "--code", "1",
                            "--severity", "15"], check=True, capture_output=True)
            wait_for(lambda: lines(listener_out) > before)
            latencies.append(time.monotonic() - start)
        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(round(0.99 * (len(latencies) - 1))))]
        print("events %d, WITHIN %g s" % (len(latencies), args.within))
        print("latency median %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms" % (
            statistics.median(latencies) * 1000, p99 * 1000, latencies[0] * 1000,
            latencies[-1] * 1000))
    finally:
        for p in processes:
            p.terminate()
            p.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
