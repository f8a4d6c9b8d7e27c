#!/usr/bin/env python3
"""Several clients of one state root while its object manager service runs.

zxcimd serves the root; three clients ask it: zxwmi with no flag (which goes
through the root's local socket), zxwmi --url over TCP, and a plain CIM-XML
client over TCP. Each scenario makes one write (a method, a put, a zxsim
change, a fault switch set or cleared) through one of them and then reads
the log, its entries, the owner data and the chassis through every client.

The rule checked: once a write through any client of the root has
returned, no later request on the root answers with data from before it.
Every client's answer must equal what the driver and the writes say now.

Also: the requests on the socket run as the user of the client process,
at the impersonation level it states; --embedded says on standard error
that it passes over a running service.
"""

import argparse
import json
import os
import pwd
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

LOG_PATH = 'QRT_CommonRecordLog.InstanceID="QRT:QRT_CommonRecordLog"'
SYSTEM = "ZX_WinComputerSystem"
CHASSIS = "ZX_ComputerSystemChassis"
POWER = "ZX_PowerManagementService"
# The driver's Severity byte as QRT_CommonLogEntry shows it.
SEVERITY = {2: 2, 3: 2, 6: 3, 9: 4, 15: 7}


def entry_path(number):
    return 'QRT_CommonLogEntry.InstanceID="QRT:%d"' % number


class World:
    """What the driver holds and what the writes made: the answer every
    client must give."""

    def __init__(self, root):
        self.root = root
        self.readable = None  # records readable while a read-after fault is on
        self.log_state_refused = False
        self.owner = None
        self.tracking = None

    def records(self):
        """[(number, driver severity)] as `zxsim log list` shows them."""
        out = self.root.zxsim("log", "list").out
        return [(int(m.group(1)), int(m.group(2)))
                for m in re.finditer(r"^\s*(\d+)\s.*?\bsev\s+(\d+)\b", out, re.M)]

    def expected(self):
        records = [] if self.log_state_refused else self.records()
        if self.readable is not None:
            records = records[:self.readable]
        worst = max([s for _, s in records if s in (9, 15)], default=2)
        return {
            "entries": [(n, SEVERITY.get(s, 0)) for n, s in records],
            "log": (len(records), {15: 20, 9: 10}.get(worst, 5)),
            "owner": self.owner,
            "tracking": self.tracking,
        }


class Clients:
    def __init__(self, root, server):
        self.root = root
        self.server = server
        self.tcp = zxload.Client(server)
        self.url = "http://%s@127.0.0.1:%d" % (server.USER, server.port)
        root.env["ZXWMI_PASSWORD"] = server.PASSWORD

    def close(self):
        self.tcp.close()

    # --- the three ways in --------------------------------------------------------

    def socket(self, *args, check=True):
        return self.root.zxwmi(*args, check=check)

    def over_url(self, *args, check=True):
        return self.root.zxwmi("--url", self.url, *args, check=check)

    # --- reading ------------------------------------------------------------------

    @staticmethod
    def _json(result):
        return json.loads(result.out)

    def observe_zxwmi(self, run):
        entries = self._json(run("-o", "json", "--props", "InstanceID,Severity", "enum",
                                 zxload.ENTRY_CLASS))
        logs = self._json(run("-o", "json", "--props", "CurrentNumberOfRecords,HealthState",
                              "enum", zxload.LOG_CLASS))
        system = self._json(run("-o", "json", "--props", "PrimaryOwnerName", "enum", SYSTEM))
        chassis = self._json(run("-o", "json", "--props", "UserTracking", "enum", CHASSIS))
        return {
            "entries": [(zxload.record_number(e["InstanceID"]), e["Severity"]) for e in entries],
            "log": (int(logs[0]["CurrentNumberOfRecords"]), logs[0]["HealthState"]),
            "owner": system[0].get("PrimaryOwnerName"),
            "tracking": chassis[0].get("UserTracking"),
        }

    def observe_tcp(self):
        def instances(cls):
            error, found = self.tcp.enumerate(cls)
            if error:
                raise Failure("enumerating %s over TCP: %s" % (cls, error))
            return found
        entries = instances(zxload.ENTRY_CLASS)
        logs = instances(zxload.LOG_CLASS)
        return {
            "entries": [(zxload.record_number(e["InstanceID"]), int(e["Severity"]))
                        for e in entries],
            "log": (int(logs[0]["CurrentNumberOfRecords"]), int(logs[0]["HealthState"])),
            "owner": instances(SYSTEM)[0].get("PrimaryOwnerName"),
            "tracking": instances(CHASSIS)[0].get("UserTracking"),
        }

    def observe_all(self):
        return {
            "zxwmi (socket)": self.observe_zxwmi(self.socket),
            "zxwmi --url": self.observe_zxwmi(self.over_url),
            "CIM-XML over TCP": self.observe_tcp(),
        }

    # --- writing --------------------------------------------------------------------

    @staticmethod
    def return_value(result):
        m = re.search(r"ReturnValue = (\d+);", result.out)
        if not m:
            raise Failure("no ReturnValue: " + result.describe())
        return int(m.group(1))


def first_with(world, severity):
    for number, s in world.records():
        if s == severity:
            return number
    raise Failure("no record of severity %d in the log" % severity)


def relpath(run, cls):
    return json.loads(run("-o", "json", "--props", "__RELPATH", "enum", cls).out)[0]["__RELPATH"]


# Each scenario: a name and what it does (with the clients and the world);
# an action returns the ReturnValue it expects to have seen checked itself.
def scenarios():
    def repair_through_socket(c, w):
        number = first_with(w, 15)
        if c.return_value(c.socket("call", entry_path(number), "Repair")) != 0:
            raise Failure("Repair through the socket did not succeed")

    def repair_all_over_tcp(c, w):
        error, value = c.tcp.invoke(zxload.LOG_CLASS, "InstanceID", "QRT:QRT_CommonRecordLog",
                                    "RepairAll")
        if error or value != "0":
            raise Failure("RepairAll over TCP: %s %s" % (error, value))

    def clear_over_url(c, w):
        if c.return_value(c.over_url("call", LOG_PATH, "ClearLog")) != 0:
            raise Failure("ClearLog over --url did not succeed")

    def log_add(*severities, signal=True):
        def add(c, w):
            for severity in severities:
                c.root.zxsim("log", "add", "--class", "2", "--code", "2", "--severity",
                             str(severity), *([] if signal else ["--no-signal"]))
        return add

    def put_owner_through_socket(c, w):
        w.owner = "Night Shift"
        c.socket("put", relpath(c.socket, SYSTEM), "PrimaryOwnerName=" + w.owner)

    def put_tracking_over_url(c, w):
        w.tracking = "RACK-C01-U07"
        c.over_url("put", relpath(c.over_url, CHASSIS), "UserTracking=" + w.tracking)

    def fault(*words, readable=None, log_state=None):
        def switch(c, w):
            c.root.zxsim("fault", *words)
            w.readable = readable
            if log_state is not None:
                w.log_state_refused = log_state
        return switch

    def repair_without_driver(c, w):
        number = w.records()[0][0]
        c.root.zxsim("fault", "set", "absent")
        try:
            if c.return_value(c.socket("call", entry_path(number), "Repair")) != 1:
                raise Failure("Repair without the driver did not answer 1")
            if c.return_value(c.over_url("call", LOG_PATH, "ClearLog")) != 1:
                raise Failure("ClearLog without the driver did not answer 1")
        finally:
            c.root.zxsim("fault", "clear")

    def then(*steps):
        def run(c, w):
            for step in steps:
                step(c, w)
        return run

    return [
        ("nothing written yet", lambda c, w: None),
        ("Repair through the socket", repair_through_socket),
        ("zxsim log add of a critical record", log_add(15)),
        ("RepairAll over TCP", repair_all_over_tcp),
        ("ClearLog over --url", clear_over_url),
        ("zxsim log add of caution and critical records", log_add(9, 15)),
        ("put of the owner data through the socket", put_owner_through_socket),
        ("put of the asset-tracking text over --url", put_tracking_over_url),
        ("reads failing after the first record, then a record added",
         then(fault("set", "read-after", "1", readable=1), log_add(2))),
        ("the read fault cleared (no counter moves)", fault("clear")),
        ("log-state query refused, then a record added",
         then(fault("set", "log-state", log_state=True), log_add(2))),
        ("the log-state fault cleared and a record added",
         then(fault("clear", log_state=False), log_add(2))),
        ("log-state query refused, nothing else changed",
         fault("set", "log-state", log_state=True)),
        ("a record added unsignalled while the query is refused, then the fault cleared alone",
         then(log_add(9, signal=False), fault("clear", log_state=False))),
        ("Repair and ClearLog while the driver is gone, then it is back", repair_without_driver),
        ("ClearLog through the socket", lambda c, w: c.socket("call", LOG_PATH, "ClearLog")),
        ("zxsim log clear (the marker record dropped)", lambda c, w: c.root.zxsim("log", "clear")),
    ]


def check_scenarios(clients, world):
    failures = []
    for name, action in scenarios():
        action(clients, world)
        expected = world.expected()
        for client, seen in clients.observe_all().items():
            for what in expected:
                if expected[what] is not None and seen[what] != expected[what]:
                    failures.append("%s: %s answers %s %r, expected %r"
                                    % (name, client, what, seen[what], expected[what]))
        print("ok   %s" % name)
    if failures:
        raise Failure("\n".join(failures))


def check_identity_and_level(root, server, clients):
    """The socket's requests run as the client's user, at its stated level."""
    system = json.loads(clients.socket("-o", "json", "--props", "__PATH", "enum", SYSTEM).out)
    target = "ManagedElement=" + system[0]["__PATH"]
    service = relpath(clients.socket, POWER)
    # PowerState 2 (full power) asks for nothing to be done: 0 when the
    # service may act as the client, 4 when the client allows identify only.
    for level, expected in (("impersonate", 0), ("identify", 4), ("anonymous", 4),
                            ("delegate", 0)):
        r = clients.socket("--impersonation", level, "call", service, "RequestPowerStateChange",
                           "PowerState=2", target)
        if clients.return_value(r) != expected:
            raise Failure("RequestPowerStateChange at %s answered %d, expected %d"
                          % (level, clients.return_value(r), expected))
    user = pwd.getpwuid(os.getuid()).pw_name
    access = [line for line in open(server.access_path).read().splitlines()
              if " local " in line and "RequestPowerStateChange" in line]
    if len(access) < 4 or not all((" %s " % user) in line for line in access):
        raise Failure("the socket's requests are not logged as %s: %r" % (user, access[-4:]))
    r = root.zxwmi("--embedded", "-o", "json", "enum", zxload.LOG_CLASS)
    if "a service answers on" not in r.err or "--embedded" not in r.err:
        raise Failure("--embedded gave no note about the running service: %r" % r.err)
    # watch goes through the service too (a temporary subscription of its
    # own in root\interop, gone when it ends), with no note.
    r = root.zxwmi("watch", "--timeout", "1",
                   "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
                   "'QRT_CommonLogEntry'")
    if "zxwmi: watching" not in r.err or "a service answers on" in r.err:
        raise Failure("watch did not go through the service: %r" % r.err)
    left = root.zxwmi("-n", "root\\interop", "-o", "json", "enum", "CIM_IndicationSubscription")
    if json.loads(left.out) != []:
        raise Failure("the watch left its subscription: %r" % left.out)
    print("ok   identity and impersonation level on the socket; --embedded note; watch served")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    root = zxload.Root(args.bin, keep=args.keep)
    server = None
    clients = None
    try:
        access_path = os.path.join(root.dir, "zxcimd.access")
        server = zxload.Server(root, access_log=access_path)
        server.access_path = access_path
        clients = Clients(root, server)
        world = World(root)
        world.owner = clients.observe_tcp()["owner"]
        world.tracking = clients.observe_tcp()["tracking"]
        check_scenarios(clients, world)
        check_identity_and_level(root, server, clients)
        clients.close()
        clients = None
        server.stop()
        server = None
    except Failure as e:
        print("FAIL %s" % e)
        if server is not None:
            print(server.errors()[-3000:])
        return 1
    finally:
        if clients is not None:
            clients.close()
        if server is not None and server.proc.poll() is None:
            server.proc.kill()
        root.close()
    print("all scenarios passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
