#!/usr/bin/env python3
"""The soak: the root's service under many clients for a long time, with
clients killed at random and one restart of the service midway.

  soak_test.py --bin BUILD/bin [--seconds 600] [--clients 32] [--loops 8]
               [--adders 2] [--kill-every 3] [--sample-every 10] [--keep]

On one fresh demo root: zxcimd (the root's service) with --clients CIM-XML
client processes (a mix of enumerations, gets, queries, method calls and
puts), three in four over the root's local socket and the others over TCP
with a login; --loops embedded zxwmi loops (each command its own process,
running the object manager itself beside the service) and --adders
`zxsim log add` loops. Every --kill-every seconds one client process or
running zxwmi, chosen at random, gets SIGKILL (a killed CIM-XML client is
started again). Halfway through, the service is stopped with SIGTERM and
started again; the clients carry on against the new one.

Checked at the end: every record `zxsim log add` reported is in the log
exactly once, under its number, and the service enumerates exactly the
log's entries on both transports; the diagnostic log holds only whole
lines; the service's resident memory after warm-up (the first quarter of
each of its two runs) does not grow beyond a tolerance; no program crashed
or reported a sanitizer error; no request failed other than as expected (a
connection refused or cut while the service restarts, a request cut by a
kill, an answer 503 when the service is full). Prints the requests and the
expected errors by kind, and the service's VmRSS over time.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

LOG_KEY = "QRT:QRT_CommonRecordLog"
# The simulated driver's log capacity (records); the demo root starts with
# fewer than DEMO_RECORDS_BOUND.
LOG_CAPACITY = 2048
DEMO_RECORDS_BOUND = 100
CHASSIS = "ZX_ComputerSystemChassis"

# Memory after warm-up may rise by this much before it counts as growth.
RSS_TOLERANCE_KIB = 24 * 1024
RSS_TOLERANCE_RATIO = 0.25


# --- a CIM-XML client process -------------------------------------------------


class PortFile:
    """The port of the service in force; rewritten when it restarts."""

    def __init__(self, path):
        self.path = path

    def read(self):
        with open(self.path) as f:
            return int(f.read().strip())


class ServerAddress:
    """What zxload.Client needs of a server, re-read after a restart: the
    root's local socket, or the TCP port and the login."""

    def __init__(self, transport, port_file, auth, socket_path):
        self.port_file = port_file
        self.auth = auth
        self.socket = socket_path if transport == "unix" else None
        self.port = None if self.socket else port_file.read()

    def reread(self):
        if not self.socket:
            self.port = self.port_file.read()


def tally_file(port_file, seed):
    """Where client `seed` keeps its tally, rewritten after every request so
    that a kill loses at most the request under way."""
    return os.path.join(os.path.dirname(port_file), "tally-%d.json" % seed)


def save_tally(path, tally):
    with open(path + ".new", "w") as f:
        json.dump(tally, f)
    os.replace(path + ".new", path)


def client_process(transport, port_file, auth, socket_path, seed, seconds):
    """Runs requests until told to stop (SIGTERM), keeping its tally in its
    tally file. Exit 0, or 3 with the unexpected error on stderr."""
    rng = random.Random(seed)
    tally = {"requests": {}, "expected": {}}
    tally_path = tally_file(port_file, seed)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    address = ServerAddress(transport, PortFile(port_file), auth, socket_path)
    client = zxload.Client(address)
    deadline = time.monotonic() + seconds
    ids = []

    def expected(kind):
        tally["expected"][kind] = tally["expected"].get(kind, 0) + 1
        save_tally(tally_path, tally)

    def done(kind):
        kind = "%s (%s)" % (kind, transport)
        tally["requests"][kind] = tally["requests"].get(kind, 0) + 1
        save_tally(tally_path, tally)

    def one_request():
        nonlocal ids
        pick = rng.random()
        if pick < 0.30:
            error, instances = client.enumerate(zxload.ENTRY_CLASS)
            if error:
                raise Failure("EnumerateInstances entries: %s" % (error,))
            ids = [i.get("InstanceID") for i in instances]
            done("EnumerateInstances")
        elif pick < 0.45:
            cls = rng.choice(zxload.MODULE_CLASSES)
            error, _ = client.enumerate(cls)
            if error:
                raise Failure("EnumerateInstances %s: %s" % (cls, error))
            done("EnumerateInstances")
        elif pick < 0.60:
            if ids:
                # Nothing deletes a record in the soak: an entry once
                # enumerated is there for good.
                error, _ = client.get(zxload.ENTRY_CLASS, "InstanceID", rng.choice(ids))
            else:
                error, _ = client.get(zxload.LOG_CLASS, "InstanceID", LOG_KEY)
            if error:
                raise Failure("GetInstance: %s" % (error,))
            done("GetInstance")
        elif pick < 0.70:
            error, _ = client.query("SELECT * FROM QRT_CommonLogEntry WHERE Severity >= 2")
            if error:
                raise Failure("ExecQuery: %s" % (error,))
            done("ExecQuery")
        elif pick < 0.82 and ids:
            error, value = client.invoke(zxload.ENTRY_CLASS, "InstanceID", rng.choice(ids),
                                         "Repair")
            if error or value not in ("0", "1"):
                raise Failure("Repair: %s %s" % (error, value))
            done("Repair")
        elif pick < 0.90:
            error, value = client.invoke(zxload.LOG_CLASS, "InstanceID", LOG_KEY, "RepairAll")
            if error or value != "0":
                raise Failure("RepairAll: %s %s" % (error, value))
            done("RepairAll")
        else:
            put_tracking(client, "SOAK-%d-%d" % (seed, sum(tally["requests"].values())))
            done("ModifyInstance")

    try:
        while not stopping and time.monotonic() < deadline:
            try:
                one_request()
            except (OSError, http.client.HTTPException) as e:
                # The service restarting (refused) or a connection it cut.
                expected("connection " + type(e).__name__)
                time.sleep(0.1)
                client.close()
                address.reread()
                client = zxload.Client(address)
            except Failure as e:
                if "HTTP 503" in str(e):
                    expected("HTTP 503")
                    time.sleep(0.1)
                    continue
                raise
    except Failure as e:
        print("client %d: %s" % (seed, e), file=sys.stderr)
        return 3
    except Exception as e:  # noqa: BLE001 -- any other error is unexpected: its text
        print("client %d: %r" % (seed, e), file=sys.stderr)
        return 3
    finally:
        client.close()
    save_tally(tally_path, tally)
    return 0


def put_tracking(client, text):
    """ModifyInstance of the chassis: its UserTracking property."""
    tree = client._post("EnumerateInstances", '<IMETHODCALL NAME="EnumerateInstances">%s'
                        '<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="%s"/></IPARAMVALUE>'
                        '</IMETHODCALL>' % (zxload.NAMESPACE, CHASSIS))
    named = tree.find(".//VALUE.NAMEDINSTANCE")
    if named is None or named.find("INSTANCENAME") is None:
        raise Failure("no chassis instance to put")
    name = ET.tostring(named.find("INSTANCENAME"), encoding="unicode")
    instance = ('<INSTANCE CLASSNAME="%s"><PROPERTY NAME="UserTracking" TYPE="string"><VALUE>%s'
                '</VALUE></PROPERTY></INSTANCE>' % (CHASSIS, text))
    tree = client._post("ModifyInstance", '<IMETHODCALL NAME="ModifyInstance">%s<IPARAMVALUE '
                        'NAME="ModifiedInstance"><VALUE.NAMEDINSTANCE>%s%s</VALUE.NAMEDINSTANCE>'
                        '</IPARAMVALUE><IPARAMVALUE NAME="PropertyList"><VALUE.ARRAY><VALUE>'
                        'UserTracking</VALUE></VALUE.ARRAY></IPARAMVALUE></IMETHODCALL>'
                        % (zxload.NAMESPACE, name, instance))
    error = tree.find(".//ERROR")
    if error is not None:
        raise Failure("ModifyInstance: %s %s" % (error.get("CODE"), error.get("DESCRIPTION")))


# --- the driver ----------------------------------------------------------------


class Soak:
    def __init__(self, args):
        self.args = args
        self.root = zxload.Root(os.path.abspath(args.bin), keep=args.keep)
        self.stop = zxload.Stop(args.seconds)
        self.lock = threading.Lock()
        self.port_file = os.path.join(self.root.dir, "port")
        self.server = None
        self.clients = {}  # seed -> Popen
        self.zxwmi_running = set()
        self.counts = {}
        self.expected = {}
        self.kills = 0
        self.added = []  # (payload, number)
        self.rss = []  # (seconds since start, run of the service, KiB, records in the log)
        self.prefilled = 0  # records in the log before the run
        self.next_seed = 0

    def count(self, what, table=None):
        with self.lock:
            table = self.counts if table is None else table
            table[what] = table.get(what, 0) + 1

    # The service, started and restarted on the same root.
    def start_server(self):
        self.server = zxload.Server(self.root)
        tmp = self.port_file + ".new"
        with open(tmp, "w") as f:
            f.write(str(self.server.port))
        os.replace(tmp, self.port_file)

    def start_client(self):
        seed = self.next_seed
        self.next_seed += 1
        # One client in four over TCP with a login, the others over the
        # root's local socket.
        transport = "tcp" if seed % 4 == 3 else "unix"
        argv = [sys.executable, os.path.abspath(__file__), "--client", transport, self.port_file,
                self.server.auth, zxload.service_socket(self.root), str(seed),
                str(self.args.seconds + 60)]
        self.clients[seed] = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True,
                                              env=self.root.env)

    def reap_clients(self, final=False):
        """Clients that ended: a kill is expected, anything else is not."""
        for seed, proc in list(self.clients.items()):
            if final and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            if not final and proc.poll() is None:
                continue
            try:
                _, err = proc.communicate(timeout=zxload.REQUEST_BOUND)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise Failure("client %d did not stop (hung)" % seed)
            del self.clients[seed]
            if proc.returncode == -signal.SIGKILL:
                self.count("client killed", self.expected)
            elif proc.returncode != 0:
                raise Failure("client %d ended with %s: %s" % (seed, proc.returncode,
                                                              err[-2000:].strip()))
            # A killed client's tally holds what it did before the kill.
            path = tally_file(self.port_file, seed)
            if os.path.exists(path):
                with open(path) as f:
                    tally = json.load(f)
                with self.lock:
                    for kind, n in tally["requests"].items():
                        self.counts[kind] = self.counts.get(kind, 0) + n
                    for kind, n in tally["expected"].items():
                        self.expected[kind] = self.expected.get(kind, 0) + n
            if not final and self.stop.running():
                self.start_client()

    # Embedded zxwmi (the object manager in its own process beside the
    # service), each command a process that the killer may pick.
    def zxwmi(self, kind, *args):
        argv = [os.path.join(self.root.bin, "zxwmi"), "--root", self.root.path,
                "--embedded"] + list(args)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.root.env)
        with self.lock:
            self.zxwmi_running.add(proc)
        try:
            out, err = proc.communicate(timeout=zxload.REQUEST_BOUND)
        except subprocess.TimeoutExpired:
            stacks = self.save_stacks(proc.pid, "zxwmi")
            proc.kill()
            raise Failure("zxwmi %s: no answer (hung)%s" % (" ".join(args), stacks))
        finally:
            with self.lock:
                self.zxwmi_running.discard(proc)
        if proc.returncode == -signal.SIGKILL:
            self.count("zxwmi killed", self.expected)
            return None
        if proc.returncode != 0 or zxload.sanitizer_report(err):
            raise Failure("zxwmi %s ended with %s: %s" % (" ".join(args), proc.returncode,
                                                        err[-2000:]))
        self.count("zxwmi " + kind)
        return out

    def embedded_loop(self, n):
        rng = random.Random(1000 + n)
        try:
            while self.stop.running():
                cls = rng.choice(zxload.MODULE_CLASSES)
                self.zxwmi("enum", "enum", cls)
                out = self.zxwmi("enum", "--props", "InstanceID", "enum", zxload.ENTRY_CLASS)
                ids = zxload.entry_ids(out) if out else []
                if ids:
                    self.zxwmi("get", "get",
                               'QRT_CommonLogEntry.InstanceID="%s"' % rng.choice(ids))
                self.zxwmi("call RepairAll", "call",
                           'QRT_CommonRecordLog.InstanceID="%s"' % LOG_KEY, "RepairAll")
        except Failure as e:
            self.stop.fail(str(e))
        except Exception as e:  # noqa: BLE001
            self.stop.fail("embedded loop %d: %r" % (n, e))

    def add_loop(self, n):
        """Adds records at one every --add-every seconds, half of them caution
        records that the Repairs and RepairAlls then rewrite."""
        i = 0
        next_add = time.monotonic()
        try:
            while self.stop.running():
                payload = "5300%02x%06x" % (n, i)
                severity = "9" if i % 2 else "2"
                r = self.root.zxsim("log", "add", "--class", "2", "--code", "1", "--severity",
                                    severity, "--data", payload)
                with self.lock:
                    self.added.append((payload, int(r.out.strip().splitlines()[0])))
                self.count("zxsim log add")
                i += 1
                next_add += self.args.add_every
                pause = next_add - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        except Failure as e:
            self.stop.fail(str(e))
        except Exception as e:  # noqa: BLE001
            self.stop.fail("log add loop %d: %r" % (n, e))

    def save_stacks(self, pid, name):
        """Every thread's stack of process `pid`, written beside the root
        (with gdb, when it is installed); the words to add to the failure."""
        gdb = shutil.which("gdb")
        if gdb is None:
            return ""
        path = os.path.join(self.root.dir, "%s-%d-stacks.txt" % (name, pid))
        with open(path, "w") as f:
            try:
                # Attaching to a hundred threads on a loaded machine is slow.
                subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                               stdout=f, stderr=subprocess.STDOUT,
                               timeout=5 * zxload.REQUEST_BOUND)
            except subprocess.TimeoutExpired:
                pass
        return " (the stacks of %s: %s)" % (name, path) if os.path.getsize(path) else ""

    def kill_one(self, rng):
        with self.lock:
            victims = [("client", p) for p in self.clients.values() if p.poll() is None]
            victims += [("zxwmi", p) for p in self.zxwmi_running if p.poll() is None]
        if not victims:
            return
        _, proc = rng.choice(victims)
        try:
            proc.send_signal(signal.SIGKILL)
            self.kills += 1
        except ProcessLookupError:
            pass

    def sample(self, start, run):
        if self.server is not None and self.server.proc.poll() is None:
            with self.lock:
                records = self.prefilled + len(self.added)
            self.rss.append((time.monotonic() - start, run, self.server.rss_kib(), records))

    def prefill(self):
        """Fills the log up to --prefill records before the run (the
        service's memory follows the size of its answers: a log of a
        realistic size from the start, that the adds then grow by a part)."""
        listing = self.root.zxsim("log", "list").out
        have = int(re.search(r"^(\d+) records$", listing, re.M).group(1))
        missing = list(range(max(0, self.args.prefill - have)))

        failures = []

        def add_some(part):
            try:
                for i in part:
                    # The counters are left alone until the last one.
                    self.root.zxsim("log", "add", "--class", "2", "--code", "1", "--no-signal",
                                    "--data", "5100%06x" % i)
            except Failure as e:
                failures.append(str(e))
        parts = [missing[k::4] for k in range(4)]
        workers = [threading.Thread(target=add_some, args=(part,)) for part in parts]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        if failures:
            raise Failure("filling the log: " + failures[0])
        self.root.zxsim("log", "add", "--class", "2", "--code", "1", "--data", "5200")
        listing = self.root.zxsim("log", "list").out
        self.prefilled = int(re.search(r"^(\d+) records$", listing, re.M).group(1))

    def run(self):
        a = self.args
        rng = random.Random(7)
        self.prefill()
        self.start_server()
        for _ in range(a.clients):
            self.start_client()
        threads = [threading.Thread(target=self.embedded_loop, args=(n,)) for n in range(a.loops)]
        threads += [threading.Thread(target=self.add_loop, args=(n,)) for n in range(a.adders)]
        start = time.monotonic()
        for t in threads:
            t.start()
        run = 1
        restarted = False
        next_kill = start + a.kill_every
        next_sample = start
        while self.stop.running():
            now = time.monotonic()
            if now >= next_sample:
                self.sample(start, run)
                next_sample = now + a.sample_every
            if now >= next_kill:
                self.kill_one(rng)
                next_kill = now + a.kill_every
            if not restarted and now - start >= a.seconds / 2:
                self.server.stop()  # SIGTERM; fails on a crash or a sanitizer report
                self.start_server()
                run, restarted = 2, True
            if self.server.proc.poll() is not None:
                self.stop.fail("zxcimd ended during the soak: " + self.server.errors()[-4000:])
            try:
                self.reap_clients()
            except Failure as e:
                # A request without an answer: what the service's threads
                # are doing while it still hangs.
                stacks = self.save_stacks(self.server.proc.pid, "zxcimd") if "hung" in str(e) else ""
                self.stop.fail(str(e) + stacks)
            time.sleep(0.2)
        for t in threads:
            t.join()
        self.sample(start, run)
        self.reap_clients(final=True)
        elapsed = time.monotonic() - start
        if self.stop.failure:
            raise Failure(self.stop.failure)
        listed = self.check_log()
        self.check_memory()
        self.server.stop()
        self.server = None
        lines = self.root.check_diagnostic_log()
        self.report(elapsed, listed, lines)

    def check_log(self):
        """Every added record exactly once, under its number; the service
        lists exactly the log's entries."""
        numbers = [number for _, number in self.added]
        if len(set(numbers)) != len(numbers):
            raise Failure("the driver gave one number to two records")
        listing = self.root.zxsim("log", "list", "--raw").out
        stored = {}
        for m in re.finditer(r"^\s*(\d+)\s.*\n\s+([0-9a-f]+)$", listing, re.M):
            stored[int(m.group(1))] = m.group(2)
        for payload, number in self.added:
            copies = sum(1 for raw in stored.values() if raw.endswith(payload))
            if copies != 1 or not stored.get(number, "").endswith(payload):
                raise Failure("record %d (%s) is in the log %d times" % (number, payload, copies))
        local = ServerAddress("unix", None, None, zxload.service_socket(self.root))
        for transport, address in (("tcp", self.server), ("unix", local)):
            client = zxload.Client(address)
            try:
                error, instances = client.enumerate(zxload.ENTRY_CLASS)
            finally:
                client.close()
            if error:
                raise Failure("the final enumeration (%s) failed: %s" % (transport, error))
            served = sorted(zxload.record_number(i.get("InstanceID")) for i in instances)
            if served != sorted(stored):
                raise Failure("the service (%s) lists %d entries, the log holds %d"
                              % (transport, len(served), len(stored)))
        return len(stored)

    def check_memory(self):
        """After warm-up (the first quarter of each run of the service) its
        memory stays within a tolerance of what it was, scaled by how much
        the log (and so every answer of its entries) grew meanwhile."""
        for run in (1, 2):
            series = [(kib, records) for _, r, kib, records in self.rss if r == run]
            if len(series) < 4:
                continue
            warm, warm_records = series[len(series) // 4]
            end, end_records = series[-1]
            growth = max(1.0, end_records / max(1, warm_records))
            limit = (warm * (1 + RSS_TOLERANCE_RATIO) + RSS_TOLERANCE_KIB) * growth
            if end > limit:
                raise Failure("zxcimd (run %d) grew after warm-up: %d KiB then %d KiB (limit %d;"
                              " the log %d then %d records)"
                              % (run, warm, end, limit, warm_records, end_records))

    def report(self, elapsed, listed, lines):
        a = self.args
        print("soak held %.0f s: %d CIM-XML clients, %d embedded loops, %d log-add loops; "
              "one restart of the service" % (elapsed, a.clients, a.loops, a.adders))
        print("requests: %s; log adds %d (all %d log entries listed once); kills %d; "
              "diagnostic lines %d, all whole"
              % (", ".join("%s %d" % kv for kv in sorted(self.counts.items())), len(self.added),
                 listed, self.kills, lines))
        print("expected errors: %s; unexpected errors: 0"
              % (", ".join("%s %d" % kv for kv in sorted(self.expected.items())) or "none"))
        print("zxcimd VmRSS (seconds, run, KiB): " +
              " ".join("%.0f/%d/%d" % sample[:3] for sample in self.rss))

    def close(self):
        for proc in self.clients.values():
            if proc.poll() is None:
                proc.kill()
        if self.server is not None:
            try:
                self.server.stop()
            except Failure as e:
                print(e, file=sys.stderr)
        self.root.close()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        transport, port_file, auth, socket_path, seed, seconds = sys.argv[2:8]
        return client_process(transport, port_file, auth, socket_path, int(seed), float(seconds))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--loops", type=int, default=8)
    parser.add_argument("--adders", type=int, default=2)
    parser.add_argument("--prefill", type=int, default=1000,
                        help="records in the log before the run")
    parser.add_argument("--add-every", type=float, default=2,
                        help="seconds between two adds of one loop")
    parser.add_argument("--kill-every", type=float, default=3)
    parser.add_argument("--sample-every", type=float, default=10)
    parser.add_argument("--keep", action="store_true", help="keep the root for a look afterwards")
    a = parser.parse_args()
    # The driver's log holds LOG_CAPACITY records and then drops the oldest:
    # the run must add fewer, or the check that every record is listed once
    # (and every get of an entry once listed) cannot hold.
    if a.adders * (a.seconds / a.add_every + 1) + max(a.prefill, DEMO_RECORDS_BOUND) + 1 > \
            LOG_CAPACITY:
        parser.error("%d records and %d adders every %g s for %g s would fill the log (%d records)"
                     % (a.prefill, a.adders, a.add_every, a.seconds, LOG_CAPACITY))
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
    soak = Soak(a)
    try:
        soak.run()
        return 0
    except Failure as e:
        print("soak failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
