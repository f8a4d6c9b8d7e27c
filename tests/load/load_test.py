#!/usr/bin/env python3
"""The load test: two processes on one fresh demo state root -- an embedded
zxwmi loop and zxcimd with several client connections -- and zxsim adding
log records from a third, for a fixed time.

  load_test.py --bin BUILD/bin [--seconds 20] [--clients 4] [--keep]

Checked: every request completes within a bound (a deadlock detector, not a
speed check); no program crashes or reports a sanitizer error; each
enumeration of QRT_CommonLogEntry is a snapshot of one log state (distinct
InstanceIDs whose record numbers form one unbroken run, as the log holds
them between clears); the simulated driver lost and duplicated no record
that `zxsim log add` put in; the diagnostic log (LogLevel 2) holds only whole
lines in the exact format; zxcimd's resident memory does not grow after
warm-up beyond a generous tolerance. Prints the load held.
"""

import argparse
import os
import random
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

LOG_PATH = 'QRT_CommonRecordLog.InstanceID="QRT:QRT_CommonRecordLog"'
LOG_KEY = "QRT:QRT_CommonRecordLog"
CHASSIS_CLASS = "ZX_ComputerSystemChassis"

# Memory after warm-up may rise by this much before it counts as growth:
# allocator caches and the sanitizer's bookkeeping move by a few MiB.
RSS_TOLERANCE_KIB = 24 * 1024
RSS_TOLERANCE_RATIO = 0.25


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.snapshots = 0

    def add(self, what, snapshot=False):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1
            self.snapshots += snapshot

    def total(self):
        return sum(self.counts.values())


def check_snapshot(ids, where):
    """One log state: distinct IDs whose numbers run without a gap."""
    if len(set(ids)) != len(ids):
        raise Failure("%s: an enumeration repeats InstanceIDs: %s" % (where, ids))
    numbers = [zxload.record_number(i) for i in ids]
    if None in numbers:
        raise Failure("%s: an InstanceID without a record number: %s" % (where, ids))
    numbers.sort()
    if numbers and numbers[-1] - numbers[0] + 1 != len(numbers):
        raise Failure("%s: an enumeration that no log state ever held (gap): %s" % (where, numbers))
    return numbers


def embedded_loop(root, stop, tally):
    """zxwmi in this machine's own process, one command after another."""
    cycle = 0
    ids = []
    while stop.running():
        try:
            cls = zxload.MODULE_CLASSES[cycle % len(zxload.MODULE_CLASSES)]
            root.zxwmi("enum", cls)
            tally.add("zxwmi enum")
            r = root.zxwmi("--props", "InstanceID", "enum", zxload.ENTRY_CLASS)
            ids = zxload.entry_ids(r.out)
            check_snapshot(ids, "zxwmi enum " + zxload.ENTRY_CLASS)
            tally.add("zxwmi enum", snapshot=True)
            root.zxwmi("get", LOG_PATH)
            tally.add("zxwmi get")
            root.zxwmi("query", "SELECT InstanceID FROM QRT_CommonLogEntry WHERE Severity >= 3")
            tally.add("zxwmi query")
            if ids:
                target = 'QRT_CommonLogEntry.InstanceID="%s"' % random.choice(ids)
                # The record may be cleared away in between: not found is a
                # right answer then.
                for args in (("get", target), ("call", target, "Repair")):
                    r = root.zxwmi(*args, check=False)
                    if r.code != 0 and "WBEM_E_NOT_FOUND" not in r.err:
                        raise Failure("failed: " + r.describe())
                    tally.add("zxwmi " + args[0])
            root.zxwmi("call", LOG_PATH, "RepairAll")
            tally.add("zxwmi call")
            r = root.zxwmi("enum", CHASSIS_CLASS)
            m = re.search(r'^// \S+:(ZX_ComputerSystemChassis\.\S+)', r.out, re.M)
            if not m:
                raise Failure("no chassis instance: " + r.describe())
            root.zxwmi("put", m.group(1), "UserTracking=LOAD-E%d" % cycle)
            tally.add("zxwmi put")
            if cycle % 8 == 7:
                root.zxwmi("call", LOG_PATH, "ClearLog")
                tally.add("zxwmi call")
            cycle += 1
        except Failure as e:
            stop.fail(str(e))
        except Exception as e:  # noqa: BLE001 -- any other error ends the run with its text
            stop.fail("embedded loop: %r" % e)


def client_loop(server, stop, tally, seed):
    rng = random.Random(seed)
    client = zxload.Client(server)
    ids = []
    try:
        while stop.running():
            pick = rng.random()
            if pick < 0.35:
                error, instances = client.enumerate(zxload.ENTRY_CLASS)
                if error:
                    raise Failure("EnumerateInstances %s: %s" % (zxload.ENTRY_CLASS, error))
                ids = [i.get("InstanceID") for i in instances]
                check_snapshot(ids, "EnumerateInstances " + zxload.ENTRY_CLASS)
                tally.add("cim enum", snapshot=True)
            elif pick < 0.55:
                cls = rng.choice(zxload.MODULE_CLASSES)
                error, _ = client.enumerate(cls)
                if error:
                    raise Failure("EnumerateInstances %s: %s" % (cls, error))
                tally.add("cim enum")
            elif pick < 0.70:
                if ids:
                    error, _ = client.get(zxload.ENTRY_CLASS, "InstanceID", rng.choice(ids))
                    if error and error[0] != 6:  # CIM_ERR_NOT_FOUND: cleared away
                        raise Failure("GetInstance: %s" % (error,))
                else:
                    error, _ = client.get(zxload.LOG_CLASS, "InstanceID", LOG_KEY)
                    if error:
                        raise Failure("GetInstance log: %s" % (error,))
                tally.add("cim get")
            elif pick < 0.82:
                error, _ = client.query("SELECT * FROM QRT_CommonLogEntry WHERE Severity >= 2")
                if error:
                    raise Failure("ExecQuery: %s" % (error,))
                tally.add("cim query")
            elif pick < 0.92 and ids:
                error, value = client.invoke(zxload.ENTRY_CLASS, "InstanceID", rng.choice(ids),
                                             "Repair")
                if (error and error[0] != 6) or (not error and value not in ("0", "1")):
                    raise Failure("Repair: %s %s" % (error, value))
                tally.add("cim call")
            elif pick < 0.985:
                error, value = client.invoke(zxload.LOG_CLASS, "InstanceID", LOG_KEY, "RepairAll")
                if error or value != "0":
                    raise Failure("RepairAll: %s %s" % (error, value))
                tally.add("cim call")
            else:
                error, value = client.invoke(zxload.LOG_CLASS, "InstanceID", LOG_KEY, "ClearLog")
                if error or value != "0":
                    raise Failure("ClearLog: %s %s" % (error, value))
                tally.add("cim call")
    except Failure as e:
        stop.fail(str(e))
    except Exception as e:  # noqa: BLE001
        stop.fail("client %d: %r" % (seed, e))
    finally:
        client.close()


def add_loop(root, stop, added):
    """zxsim log add with a unique 6-byte payload; keeps (payload, number)."""
    n = 0
    while stop.running():
        try:
            payload = "4c44%08x" % n
            r = root.zxsim("log", "add", "--class", "2", "--code", "1", "--data", payload)
            added.append((payload, int(r.out.strip())))
            n += 1
        except Failure as e:
            stop.fail(str(e))
        except Exception as e:  # noqa: BLE001
            stop.fail("log add: %r" % e)


def check_driver(root, added):
    """No record added was duplicated or lost. A clear empties the log and
    then writes its marker under the next number, so every record added
    with a number from the oldest one kept on must still be there."""
    numbers = [number for _, number in added]
    if len(set(numbers)) != len(numbers):
        raise Failure("the driver gave one number to two records")
    listing = root.zxsim("log", "list", "--raw").out
    stored = {}
    for m in re.finditer(r"^\s*(\d+)\s.*\n\s+([0-9a-f]+)$", listing, re.M):
        stored[int(m.group(1))] = m.group(2)
    if not stored:
        raise Failure("the log is empty; a clear leaves its marker:\n" + listing)
    oldest = min(stored)
    for payload, number in added:
        copies = sum(1 for raw in stored.values() if raw.endswith(payload))
        if copies > 1:
            raise Failure("record %s stored %d times" % (payload, copies))
        if number >= oldest and not stored.get(number, "").endswith(payload):
            raise Failure("record %d (%s) is lost" % (number, payload))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--keep", action="store_true", help="keep the root for a look afterwards")
    parser.add_argument("--no-memory-bound", action="store_true",
                        help="do not judge zxcimd's growth (a thread-sanitizer build keeps "
                             "shadow memory and access histories that grow with the run)")
    a = parser.parse_args()

    # A small quarantine, so that freed memory held back by the address
    # sanitizer does not read as growth.
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
    # zxwmi processes of their own beside zxcimd: the hosts contend for the
    # root's locks and stores.
    root = zxload.Root(os.path.abspath(a.bin), keep=a.keep, embedded=True)
    server = None
    try:
        server = zxload.Server(root)
        stop = zxload.Stop(a.seconds)
        tally = Tally()
        added = []
        threads = [threading.Thread(target=embedded_loop, args=(root, stop, tally)),
                   threading.Thread(target=add_loop, args=(root, stop, added))]
        threads += [threading.Thread(target=client_loop, args=(server, stop, tally, i))
                    for i in range(a.clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        # Warm-up: the first quarter of the run.
        time.sleep(a.seconds / 4)
        rss_warm = server.rss_kib()
        rss_peak = rss_warm
        while any(t.is_alive() for t in threads):
            time.sleep(0.5)
            if stop.failure is None and server.proc.poll() is not None:
                stop.fail("zxcimd ended during the load: " + server.errors()[-4000:])
            if server.proc.poll() is None:
                rss_peak = max(rss_peak, server.rss_kib())
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        if stop.failure:
            raise Failure(stop.failure)
        rss_end = server.rss_kib()
        # Adds and clears are over: what the driver holds now is final.
        check_driver(root, added)
        limit = rss_warm * (1 + RSS_TOLERANCE_RATIO) + RSS_TOLERANCE_KIB
        if rss_end > limit and not a.no_memory_bound:
            raise Failure("zxcimd grew after warm-up: %d KiB then %d KiB (limit %d)"
                          % (rss_warm, rss_end, limit))
        server.stop()
        server = None
        lines = root.check_diagnostic_log()
        print("load held: %d requests (%s) in %.1f s; zxcimd with %d clients; %d log adds; "
              "%d log snapshots; %d diagnostic lines; zxcimd RSS %d KiB after warm-up, %d KiB "
              "peak, %d KiB at the end; errors 0"
              % (tally.total(), ", ".join("%s %d" % kv for kv in sorted(tally.counts.items())),
                 elapsed, a.clients, len(added), tally.snapshots, lines, rss_warm, rss_peak,
                 rss_end))
        return 0
    except Failure as e:
        print("load test failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        if server is not None:
            try:
                server.stop()
            except Failure as e:
                print(e, file=sys.stderr)
        root.close()


if __name__ == "__main__":
    sys.exit(main())
