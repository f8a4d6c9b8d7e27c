#!/usr/bin/env python3
"""Fault tests over one fresh demo state root, with zxcimd under a client
load the whole time:

  faults_test.py --bin BUILD/bin --holder PATH/zx_mutex_holder [--only NAME] [--show]

 - every fault switch of the simulated health driver, set while the load
   runs: the embedded zxwmi gives the documented answer to each probe, the
   load sees only well-formed answers, nothing crashes or hangs;
 - a process killed with SIGKILL while it holds the provider mutex, the log
   access mutex or the diagnostic log's file mutex: the next request takes
   the abandoned mutex and is answered;
 - zxwmi processes killed with SIGKILL at random moments of their requests:
   the next ones are answered, the log keeps whole lines;
 - the diagnostic log folder unwritable: requests are still answered;
 - the registry hive locked by another process, which lets go or is
   killed: requests wait and are answered, the hive stays whole;
 - a full disk, simulated by RLIMIT_FSIZE on the writing process: requests
   are still answered, and the log and hive stay whole.

--show prints what each fault gives instead of checking it.
"""

import argparse
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

LOG_PATH = 'QRT_CommonRecordLog.InstanceID="QRT:QRT_CommonRecordLog"'
CHASSIS_PATH = ('ZX_ComputerSystemChassis.CreationClassName="ZX_ComputerSystemChassis",'
                'Tag="ZXC4401PLTP24841-B21"')

OK = "ok"
NF = "WBEM_E_NOT_FOUND"
FAILED = "WBEM_E_FAILED"
UNSUPPORTED = "WBEM_E_NOT_SUPPORTED"

# What each probe answers with a fault switch on. Columns:
#   entries    QRT_CommonLogEntry instances enumerated ("all": every record)
#   log        QRT_CommonRecordLog instances
#   repair     Repair of a fresh caution record: ReturnValue or error
#   repairall  RepairAll: ReturnValue or error
#   clear      ClearLog: ReturnValue or error
#   kept       records the driver holds after the ClearLog ("all", or a number)
#   tag        put of the chassis' UserTracking (the asset tag)
#   firmware   ZX_SystemROMFirmware instances
#   add        zxsim log add
FAULTS = {
    #                 entries log     repair repairall clear   kept     tag          firmware add
    "none":           ("all", "1",    "0",   "0",      "0",    "1",     OK,          "2", OK),
    # Without the driver the log methods still answer: nothing can be done.
    "absent":         (FAILED, FAILED, "1",  "1",      "1",    "all",   UNSUPPORTED, "2", "fail"),
    # The log is served as an empty one, so its methods can be called; the
    # clear itself goes through.
    "log-state":      ("0",   "1",    NF,    "0",      "0",    "1",     OK,          "2", OK),
    # Records from the third on cannot be read (the log holds the marker of
    # the last clear, one added record and the new caution record): the
    # caution record is not served, and the walk of RepairAll ends where the
    # reads end.
    "read-after 2":   ("2",   "1",    NF,    "0",      "0",    "1",     OK,          "2", OK),
    "update-refused": ("all", "1",    "1",   "1",      "0",    "1",     OK,          "2", OK),
    # A status other than "no such record" (0x87) and "refused" (0x88)
    # counts as done: the driver's answer is trusted.
    "update-status":  ("all", "1",    "0",   "0",      "0",    "1",     OK,          "2", OK),
    # The clear goes through, its marker record is refused: ClearLog fails.
    "add-refused":    ("all", "1",    "0",   "0",      "1",    "0",     OK,          "2", "fail"),
    # The clear fails and the marker is added to the kept log; ClearLog
    # answers for the marker.
    "clear-fails":    ("all", "1",    "0",   "0",      "0",    "all+1", OK,          "2", OK),
    "rom-read":       ("all", "1",    "0",   "0",      "0",    "1",     OK,          "2", OK),
    "rom-write":      ("all", "1",    "0",   "0",      "0",    "1",     UNSUPPORTED, "2", OK),
    # No SMBIOS table: no chassis to put and no firmware instances.
    "physmem":        ("all", "1",    "0",   "0",      "0",    "1",     NF,          "0", OK),
}
COLUMNS = ("entries", "log", "repair", "repairall", "clear", "kept", "tag", "firmware", "add")


def error_name(result):
    m = re.search(r"(WBEM_E_[A-Z_]+)", result.err)
    return m.group(1) if m else "exit %d: %s" % (result.code, result.err.strip())


def count_or_error(root, *args, pattern=r"^instance of "):
    r = root.zxwmi(*args, check=False)
    if r.code != 0:
        return error_name(r)
    return str(len(re.findall(pattern, r.out, re.M)))


def method(root, path, name):
    r = root.zxwmi("call", path, name, check=False)
    if r.code != 0:
        return error_name(r)
    m = re.search(r"ReturnValue = (\d+);", r.out)
    return m.group(1) if m else "no ReturnValue: " + r.out


def driver_records(root):
    last = root.zxsim("log", "list").out.strip().splitlines()[-1]
    return int(last.split()[0])


def add_caution_record(root):
    # Driver severity 9 is a caution record; Repair makes it 6, repaired.
    return int(root.zxsim("log", "add", "--class", "2", "--code", "2", "--severity", "9",
                          "--no-signal").out.strip())


def probe(root, fault):
    """Sets `fault` ("name [value]"), runs the probes and clears it again."""
    # A fresh caution record and a known tag before the switch goes on.
    caution = add_caution_record(root)
    root.zxwmi("put", CHASSIS_PATH, "UserTracking=BEFORE")
    held = driver_records(root)
    if fault != "none":
        root.zxsim("fault", "set", *fault.split())
    try:
        got = {}
        got["entries"] = count_or_error(root, "--props", "InstanceID", "enum",
                                        zxload.ENTRY_CLASS)
        if got["entries"] == str(held):
            got["entries"] = "all"
        got["log"] = count_or_error(root, "enum", zxload.LOG_CLASS)
        got["repair"] = method(root, 'QRT_CommonLogEntry.InstanceID="QRT:%d"' % caution, "Repair")
        got["repairall"] = method(root, LOG_PATH, "RepairAll")
        got["clear"] = method(root, LOG_PATH, "ClearLog")
        kept = driver_records(root)
        got["kept"] = {held: "all", held + 1: "all+1"}.get(kept, str(kept))
        r = root.zxwmi("put", CHASSIS_PATH, "UserTracking=DURING", check=False)
        got["tag"] = OK if r.code == 0 else error_name(r)
        got["firmware"] = count_or_error(root, "enum", "ZX_SystemROMFirmware")
        r = root.zxsim("log", "add", "--class", "2", "--code", "1", "--no-signal", check=False)
        got["add"] = OK if r.code == 0 else "fail"
    finally:
        root.zxsim("fault", "clear")
    # With the switch off again, everything is served as before.
    r = root.zxwmi("--props", "InstanceID", "enum", zxload.ENTRY_CLASS)
    if len(zxload.entry_ids(r.out)) != driver_records(root):
        raise Failure("%s: after the fault is cleared the entries do not match the driver" % fault)
    return tuple(got[c] for c in COLUMNS)


def background_load(server, stop, counts):
    """Enumerations, gets and queries of every class; any well-formed
    answer counts, a fault may make it an error."""
    client = zxload.Client(server)
    i = 0
    try:
        while not stop.is_set():
            cls = zxload.MODULE_CLASSES[i % len(zxload.MODULE_CLASSES)]
            client.enumerate(cls)
            client.query("SELECT * FROM %s" % cls)
            client.get(zxload.LOG_CLASS, "InstanceID", "QRT:QRT_CommonRecordLog")
            counts[0] += 3
            i += 1
    except Exception as e:  # noqa: BLE001 -- reported by the main thread
        counts.append("load: %s" % e)
    finally:
        client.close()


def check_faults(root, only, show):
    failures = []
    for fault, expected in FAULTS.items():
        if only and fault.split()[0] != only:
            continue
        got = probe(root, fault)
        if show:
            print("%-16s %s" % (fault, "  ".join(got)))
        elif got != expected:
            failures.append("%s:\n  expected %s\n  got      %s" % (
                fault, dict(zip(COLUMNS, expected)), dict(zip(COLUMNS, got))))
    return failures


class Holder:
    """zx_mutex_holder: takes a named mutex on the root and waits to be killed."""

    def __init__(self, root, holder, name):
        self.proc = subprocess.Popen([holder, root.path, name], stdout=subprocess.PIPE, text=True,
                                     env=root.env)
        line = self.proc.stdout.readline().strip()
        if line != "held":
            self.proc.kill()
            raise Failure("zx_mutex_holder did not take %s: %r" % (name, line))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def log_file_mutex(root):
    """The diagnostic log's file mutex: "Global\\" and the folder and log
    name upper-cased without backslashes."""
    folder = "C:\\Windows\\system32\\wbem\\logs\\"
    return "Global\\" + (folder + "ZXWBEMServer").upper().replace("\\", "")


def check_abandoned_mutexes(root, holder):
    failures = []
    names = {
        "provider mutex": "Global\\wmi_ZXCommonLogEntryProv",
        "log access mutex": "Global\\wmi_ZX_Quelvan_Access",
        "diagnostic log file mutex": log_file_mutex(root),
    }
    for what, name in names.items():
        h = Holder(root, holder, name)
        h.kill()
        try:
            r = root.zxwmi("--props", "InstanceID", "enum", zxload.ENTRY_CLASS)
            if len(zxload.entry_ids(r.out)) != driver_records(root):
                failures.append("%s abandoned: the enumeration is not the driver's log" % what)
            root.zxwmi("call", LOG_PATH, "RepairAll")
        except Failure as e:
            failures.append("%s abandoned: %s" % (what, e))
    return failures


def check_killed_requests(root):
    """zxwmi processes killed with SIGKILL at random moments of their
    requests (some while they hold one of the mutexes or write a log line):
    the requests after them are answered and the log keeps whole lines."""
    import random
    rng = random.Random(15)
    args = [("--props", "InstanceID", "enum", zxload.ENTRY_CLASS), ("call", LOG_PATH, "RepairAll"),
            ("put", CHASSIS_PATH, "UserTracking=KILLED")]
    for i in range(12):
        p = subprocess.Popen([os.path.join(root.bin, "zxwmi"), "--root", root.path] +
                             root.zxwmi_flags + list(args[i % len(args)]), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=root.env)
        time.sleep(rng.uniform(0.0, 0.3))
        p.send_signal(signal.SIGKILL)
        p.wait()
    try:
        failures = answered(root, "after killed requests")
        root.check_diagnostic_log()
    except Failure as e:
        failures = ["after killed requests: %s" % e]
    return failures


def log_folder(root):
    return os.path.join(root.path, "drive_c", "Windows", "System32", "wbem", "logs")


def answered(root, what):
    """The log's entries are served and a method runs."""
    r = root.zxwmi("--props", "InstanceID", "enum", zxload.ENTRY_CLASS, check=False)
    if r.code != 0:
        return ["%s: the enumeration failed: %s" % (what, r.describe())]
    if len(zxload.entry_ids(r.out)) != driver_records(root):
        return ["%s: the enumeration is not the driver's log" % what]
    r = root.zxwmi("call", LOG_PATH, "RepairAll", check=False)
    if r.code != 0 or "ReturnValue = 0;" not in r.out:
        return ["%s: RepairAll failed: %s" % (what, r.describe())]
    return []


def check_unwritable_log_folder(root):
    """Without write access to the folder and the file (or, for a process
    that permissions do not bind, with a file where the folder should be)."""
    logs = log_folder(root)
    log_file = os.path.join(logs, "ZXWBEMServer.log")
    if os.geteuid() != 0:
        os.chmod(log_file, 0o444)
        os.chmod(logs, 0o555)
        try:
            before = os.path.getsize(log_file)
            failures = answered(root, "log folder unwritable")
            if os.path.getsize(log_file) != before:
                failures.append("log folder unwritable: yet the log grew")
            return failures
        finally:
            os.chmod(logs, 0o755)
            os.chmod(log_file, 0o644)
    aside = logs + ".aside"
    os.rename(logs, aside)
    open(logs, "w").close()
    try:
        return answered(root, "log folder unusable")
    finally:
        os.remove(logs)
        os.rename(aside, logs)


# Holds a write lock on a hive (an SQLite database in WAL mode) with an
# uncommitted change in it, says so, and keeps it for argv[2] seconds.
HIVE_HOLDER = """
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
c.execute("CREATE TABLE zz_uncommitted(x)")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
c.execute("ROLLBACK")
"""


def wait_until(condition, seconds=30.0):
    """Polls `condition` until it holds (True) or `seconds` pass (False)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def opened_hive(program, hive, root_path):
    """Whether a running `program` on `root_path` has the file `hive` open."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
            if os.path.basename(argv[0]) != program or root_path not in argv:
                continue
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == os.path.realpath(hive):
                    return True
        except OSError:
            continue  # gone meanwhile
    return False


def check_locked_hive(root):
    """The persistent hive locked by another process: a registry write and
    an enumeration wait for it and are then answered. Once when the holder
    lets go by itself, once when it is killed with SIGKILL holding the lock;
    the hive is whole afterwards and shows none of the holder's change."""
    import sqlite3
    hive = os.path.join(root.path, "registry", "system.db")
    failures = []
    for how, hold in (("released", "2"), ("killed", "600")):
        holder = subprocess.Popen([sys.executable, "-c", HIVE_HOLDER, hive, hold],
                                  stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "held":
            holder.kill()
            return ["the hive holder did not take the lock"]
        results = {}

        def request(name, fn):
            try:
                fn()
                results[name] = OK
            except Failure as e:
                results[name] = str(e)

        value = "locked-" + how
        workers = [
            threading.Thread(target=request, args=("write", lambda: root.zxsim(
                "reg", "set", "HKLM\\Software\\Tessaline\\WBEM", "LoadTag", "sz", value))),
            threading.Thread(target=request, args=("enum", lambda: root.zxwmi(
                "--props", "InstanceID", "enum", zxload.ENTRY_CLASS))),
        ]
        for w in workers:
            w.start()
        if how == "killed":
            # Kill the holder only once each request is done or has the hive
            # open (a writer then waits for the lock): a kill that came before
            # the requests reached the hive would not test the wait at all.
            if not wait_until(lambda: all(not w.is_alive() or opened_hive(program, hive, root.path)
                                          for w, program in zip(workers, ("zxsim", "zxwmi")))):
                holder.kill()
                return ["hive locked, holder killed: the requests never reached the hive"]
            holder.send_signal(signal.SIGKILL)
        holder.wait()
        for w in workers:
            w.join()
        for name, result in results.items():
            if result != OK:
                failures.append("hive locked, holder %s: the %s failed: %s" % (how, name, result))
        got = root.zxsim("reg", "get", "HKLM\\Software\\Tessaline\\WBEM", "LoadTag",
                         check=False).out.strip()
        if got != value:
            failures.append("hive locked, holder %s: the write was lost (%r)" % (how, got))
        c = sqlite3.connect(hive)
        try:
            check = c.execute("PRAGMA integrity_check").fetchone()[0]
            left = c.execute("SELECT count(*) FROM sqlite_master WHERE name='zz_uncommitted'"
                             ).fetchone()[0]
        finally:
            c.close()
        if check != "ok" or left:
            failures.append("hive locked, holder %s: hive %s, uncommitted change %s"
                            % (how, check, "kept" if left else "gone"))
    return failures


def check_disk_full(root, extras):
    """A full disk, as RLIMIT_FSIZE makes it for one process: no file may
    grow past the limit, a write across it fails with EFBIG (SIGXFSZ is
    ignored, as a service would).

    First only the diagnostic log is full: it is made the largest file of
    the root with whole lines, and the limit is put at its end (and, with
    --cut-line, 7 bytes past it: a line cut inside a character). Requests are still answered.
    Then every file is full (the limit at 1 byte): a request gets a clear
    error or its answer. Either way nothing crashes, and the log and the
    hive are whole afterwards."""
    log_file = os.path.join(log_folder(root), "ZXWBEMServer.log")
    root.zxsim("reg", "set", "HKLM\\Software\\Tessaline\\WBEM", "LogMaxSize", "dword",
               str(0x2000000))
    line = "12/22/2026 10:00:00.000 [Verbose] ZXWmiSys.DLL!Fill::Fill| %s\r\n" % ("x" * 400)
    biggest = max(os.path.getsize(os.path.join(d, f))
                  for d, _, files in os.walk(root.path) for f in files)
    with open(log_file, "ab") as f:
        # 4 MiB of room for the registry's write-ahead log to grow in.
        f.write(line.encode("utf-16-le") * ((biggest + (4 << 20)) // (2 * len(line))))

    def full_disk(limit):
        def apply():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    failures = []
    for extra in extras:
        what = "log full %d bytes past its end" % extra
        limit = full_disk(os.path.getsize(log_file) + extra)
        r = root.run("zxwmi", "--props", "InstanceID", "enum", zxload.ENTRY_CLASS, check=False,
                     preexec=limit)
        if r.code != 0 or len(zxload.entry_ids(r.out)) != driver_records(root):
            failures.append("%s: the enumeration failed: %s" % (what, r.describe()))
        r = root.run("zxwmi", "put", CHASSIS_PATH, "UserTracking=FULL", check=False, preexec=limit)
        if r.code != 0:
            failures.append("%s: the put failed: %s" % (what, r.describe()))
    what = "every file full"
    for args in (("--props", "InstanceID", "enum", zxload.ENTRY_CLASS),
                 ("put", CHASSIS_PATH, "UserTracking=FULL2"), ("call", LOG_PATH, "RepairAll")):
        r = root.run("zxwmi", *args, check=False, preexec=full_disk(1))
        # (--embedded's note about the running service may come first.)
        if r.code != 0 and not re.search(r"^zxwmi: WBEM_E_[A-Z_]+ \(0x8004[0-9A-F]{4}\) ", r.err,
                                         re.M):
            failures.append("%s: no clear error: %s" % (what, r.describe()))
    # What the full disk left behind is whole: the log's lines and the hive.
    try:
        root.check_diagnostic_log()
        root.zxsim("reg", "get", "HKLM\\Software\\Tessaline\\WBEM")
        failures += answered(root, "after the disk was full")
    except Failure as e:
        failures.append("after the disk was full: %s" % e)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--holder", required=True)
    parser.add_argument("--only", help="one fault switch, or \"other\" for the other faults")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--cut-line", action="store_true",
                        help="also a full disk a few bytes past the log's end")
    a = parser.parse_args()
    # Each zxwmi is a process of its own beside the load on zxcimd, so that
    # every probe sees the faults as a freshly started host does.
    root = zxload.Root(os.path.abspath(a.bin), embedded=True)
    server = None
    stop = threading.Event()
    counts = [0]
    threads = []
    try:
        server = zxload.Server(root)
        threads = [threading.Thread(target=background_load, args=(server, stop, counts))
                   for _ in range(3)]
        for t in threads:
            t.start()
        failures = [] if a.only == "other" else check_faults(root, a.only, a.show)
        if a.only in (None, "other") and not a.show:
            failures += check_abandoned_mutexes(root, os.path.abspath(a.holder))
            failures += check_killed_requests(root)
            failures += check_unwritable_log_folder(root)
            failures += check_locked_hive(root)
        stop.set()
        for t in threads:
            t.join(zxload.REQUEST_BOUND)
            if t.is_alive():
                failures.append("a client of the load hangs")
        # Without the load: zxcimd writing the log would roll it over under
        # the limit's feet.
        if a.only in (None, "other") and not a.show:
            failures += check_disk_full(root, (0, 7) if a.cut_line else (0,))
        failures += [c for c in counts[1:]]
        server.stop()
        server = None
        root.check_diagnostic_log()
        if failures:
            print("\n".join(failures), file=sys.stderr)
            return 1
        print("faults survived; %d load requests answered beside them" % counts[0])
        return 0
    except Failure as e:
        print("fault test failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        stop.set()
        if server is not None:
            try:
                server.stop()
            except Failure as e:
                print(e, file=sys.stderr)
        root.close()


if __name__ == "__main__":
    sys.exit(main())
