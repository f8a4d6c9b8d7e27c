"""Shared pieces of the load and fault drivers: a fresh demo state root, the
three programs run as subprocesses with a completion bound, a small CIM-XML
client (DMTF DSP0200) for zxcimd, and the checks on the diagnostic log.

Every bound in here is a deadlock detector, not a speed check: it is many
times what a request takes on a loaded sanitizer build.
"""

import base64
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

# A request that has not finished after this long is taken as hung.
REQUEST_BOUND = 60.0

LOG_CLASS = "QRT_CommonRecordLog"
ENTRY_CLASS = "QRT_CommonLogEntry"
# Every class the module serves in root\QRT.
MODULE_CLASSES = [
    "QRT_CommonRecordLog", "QRT_CommonLogEntry", "QRT_UseOfLog", "QRT_LogManagesRecord",
    "ZX_SystemROMFirmware", "ZX_SystemROMElementFirmwareIdentity",
    "ZX_SystemROMInstalledFirmwareIdentity", "ZX_OperatingSystem", "ZX_RunningOS",
    "ZX_InstalledOS", "ZX_PowerManagementService", "ZX_PowerManagementCapabilities",
    "ZX_PowerManagementElementCapabilities", "ZX_HostedPowerManagementService",
    "ZX_AssociatedPowerManagementService", "ZX_ComputerSystemChassis", "ZX_WinComputerSystem",
    "ZX_ComputerSystemPackage",
]

# One diagnostic line: "MM/DD/YYYY HH:MM:SS.mmm [Level] MODULE!Label| text".
LOG_LINE = re.compile(
    r"(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01])/\d{4} ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} "
    r"\[(Debug|Verbose|Information|Warning|Error|N/A)\] ZXWmiSys\.DLL![^|\r\n]*\| [^\r\n]*")
# The head of a line inside another line: two writers' lines run together.
LOG_HEAD = re.compile(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[")


class Failure(Exception):
    pass


def sanitizer_report(text):
    """An address, leak or undefined-behaviour report in a program's errors."""
    return "Sanitizer" in text or "runtime error:" in text


class Result:
    def __init__(self, args, code, out, err, seconds):
        self.args, self.code, self.out, self.err, self.seconds = args, code, out, err, seconds

    def describe(self):
        return "%s -> %s\n%s%s" % (" ".join(self.args), self.code, self.out[-2000:], self.err[-2000:])


class Root:
    """A fresh demo state root in a temporary folder and the programs over it."""

    def __init__(self, bin_dir, keep=False, embedded=False):
        """`embedded`: every zxwmi runs the object manager in its own process
        (--embedded), even beside a zxcimd serving the root."""
        self.bin = bin_dir
        self.zxwmi_flags = ["--embedded"] if embedded else []
        self.dir = tempfile.mkdtemp(prefix="zxload-")
        self.path = os.path.join(self.dir, "root")
        self.keep = keep
        self.env = dict(os.environ)
        self.env.pop("ZXWMI_ROOT", None)
        self.zxsim("init")
        # Verbose diagnostics, so that every request writes lines.
        self.zxsim("reg", "set", "HKLM\\Software\\Tessaline\\WBEM", "LogLevel", "dword", "2")

    def close(self):
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, program, *args, check=True, bound=REQUEST_BOUND, stdin=None, preexec=None):
        flags = self.zxwmi_flags if program == "zxwmi" else []
        argv = [os.path.join(self.bin, program), "--root", self.path] + flags + list(args)
        start = time.monotonic()
        try:
            p = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=bound,
                               env=self.env, preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failure("no answer within %.0f s (hung): %s" % (bound, " ".join(argv)))
        r = Result(argv, p.returncode, p.stdout, p.stderr, time.monotonic() - start)
        if r.code < 0 or r.code > 2 or sanitizer_report(r.err):
            raise Failure("crashed: " + r.describe())
        if check and r.code != 0:
            raise Failure("failed: " + r.describe())
        return r

    def zxsim(self, *args, check=True):
        return self.run("zxsim", *args, check=check)

    def zxwmi(self, *args, check=True):
        return self.run("zxwmi", *args, check=check)

    def diagnostic_logs(self):
        found = []
        for folder, _, files in os.walk(self.path):
            for name in files:
                if name.startswith("ZXWBEMServer.lo"):
                    found.append(os.path.join(folder, name))
        return found

    def check_diagnostic_log(self):
        """Every line of every generation is whole and in the exact format.
        Returns the number of lines."""
        files = self.diagnostic_logs()
        if not files:
            raise Failure("no diagnostic log under the root")
        lines = 0
        for path in files:
            data = open(path, "rb").read()
            if len(data) % 2:
                raise Failure("%s: odd byte count %d (a cut UTF-16 unit)" % (path, len(data)))
            text = data.decode("utf-16-le")
            if text and not text.endswith("\r\n"):
                raise Failure("%s: the last line is cut: %r" % (path, text[-200:]))
            for n, line in enumerate(text.split("\r\n")[:-1], 1):
                if not LOG_LINE.fullmatch(line) or LOG_HEAD.search(line, 1):
                    raise Failure("%s line %d is not a whole line: %r" % (path, n, line))
                lines += 1
        return lines


def entry_ids(enum_text):
    """InstanceIDs of a `zxwmi --props InstanceID enum` answer."""
    return re.findall(r'^\s+InstanceID = "([^"]*)";$', enum_text, re.M)


class Server:
    """zxcimd on 127.0.0.1 with a free port, one user."""

    USER, PASSWORD = "load", "s3cret-load"

    def __init__(self, root, extra=(), access_log=None):
        """`access_log`: a file for the server's access lines (else dropped)."""
        self.root = root
        root.run("zxcimd", "passwd", self.USER, stdin=self.PASSWORD + "\n")
        # The clients call methods and put instances: every right in root\QRT.
        with open(os.path.join(root.path, "etc", "rights"), "a") as f:
            f.write("root\\QRT %s all\n" % self.USER)
        self.err = open(os.path.join(root.dir, "zxcimd.err"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(root.bin, "zxcimd"), "--root", root.path, "--listen", "127.0.0.1:0",
             "--allow-insecure", "--max-connections", "64"] + list(extra),
            stdout=open(access_log, "w") if access_log else subprocess.DEVNULL, stderr=self.err,
            env=root.env)
        self.port = None
        deadline = time.monotonic() + REQUEST_BOUND
        while self.port is None and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("zxcimd ended at start: " + self.errors())
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.errors())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            raise Failure("zxcimd did not start: " + self.errors())
        self.auth = "Basic " + base64.b64encode(
            (self.USER + ":" + self.PASSWORD).encode()).decode()

    def errors(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise Failure("no VmRSS for zxcimd")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(REQUEST_BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise Failure("zxcimd did not stop on SIGTERM")
        code = self.proc.returncode
        if code != 0 or sanitizer_report(self.errors()):
            raise Failure("zxcimd ended with %s:\n%s" % (code, self.errors()[-4000:]))


NAMESPACE = '<LOCALNAMESPACEPATH><NAMESPACE NAME="root"/><NAMESPACE NAME="QRT"/></LOCALNAMESPACEPATH>'


def _envelope(call):
    return ('<?xml version="1.0" encoding="utf-8" ?><CIM CIMVERSION="2.0" DTDVERSION="2.0">'
            '<MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ>%s</SIMPLEREQ></MESSAGE></CIM>' % call)


def _xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def instance_name(cls, key, value):
    return ('<INSTANCENAME CLASSNAME="%s"><KEYBINDING NAME="%s"><KEYVALUE VALUETYPE="string">%s'
            '</KEYVALUE></KEYBINDING></INSTANCENAME>' % (cls, key, _xml_text(value)))


class UnixConnection(http.client.HTTPConnection):
    """HTTP over the root's local socket (the peer's credentials stand for
    a login there)."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.timeout)
            sock.connect(self.path)
        except BaseException:
            sock.close()
            raise
        self.sock = sock


def service_socket(root):
    """The root's local socket, where zxcimd serves the root's clients."""
    return os.path.join(root.path, "run", "zxcimd.sock")


class Client:
    """One keep-alive connection to zxcimd: over TCP to `server.port`, or
    over the local socket `server.socket` when the server has one set."""

    def __init__(self, server):
        self.server = server
        self.conn = self._connect()

    def _connect(self):
        if getattr(self.server, "socket", None):
            return UnixConnection(self.server.socket, REQUEST_BOUND)
        return http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=REQUEST_BOUND)

    def close(self):
        self.conn.close()

    def _post(self, method, call):
        body = _envelope(call).encode()
        headers = {
            "Content-Type": 'application/xml; charset="utf-8"', "CIMOperation": "MethodCall",
            "CIMMethod": method, "CIMObject": "root%2FQRT", "CIMProtocolVersion": "1.0",
        }
        if not getattr(self.server, "socket", None):
            headers["Authorization"] = self.server.auth
        try:
            self.conn.request("POST", "/cimom", body, headers)
            r = self.conn.getresponse()
            data = r.read()
        except TimeoutError:
            raise Failure("zxcimd gave no answer to %s within %.0f s (hung)" % (method, REQUEST_BOUND))
        except (ConnectionError, http.client.HTTPException):
            # The server may close a keep-alive connection; one fresh try.
            self.conn.close()
            self.conn = self._connect()
            self.conn.request("POST", "/cimom", body, headers)
            r = self.conn.getresponse()
            data = r.read()
        if r.status != 200:
            raise Failure("%s: HTTP %d %s %s" % (method, r.status, r.getheader("CIMError"), data[:500]))
        try:
            tree = ET.fromstring(data)
        except ET.ParseError as e:
            raise Failure("%s: answer is no XML: %s" % (method, e))
        return tree

    @staticmethod
    def _error(tree):
        e = tree.find(".//ERROR")
        return None if e is None else (int(e.get("CODE")), e.get("DESCRIPTION"))

    def enumerate(self, cls):
        """(error, [instances as {property: value text}])."""
        tree = self._post("EnumerateInstances", '<IMETHODCALL NAME="EnumerateInstances">%s'
                          '<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="%s"/></IPARAMVALUE>'
                          '</IMETHODCALL>' % (NAMESPACE, cls))
        return self._error(tree), [_properties(i) for i in tree.iter("INSTANCE")]

    def get(self, cls, key, value):
        tree = self._post("GetInstance", '<IMETHODCALL NAME="GetInstance">%s<IPARAMVALUE NAME='
                          '"InstanceName">%s</IPARAMVALUE></IMETHODCALL>'
                          % (NAMESPACE, instance_name(cls, key, value)))
        inst = tree.find(".//INSTANCE")
        return self._error(tree), None if inst is None else _properties(inst)

    def query(self, wql):
        tree = self._post("ExecQuery", '<IMETHODCALL NAME="ExecQuery">%s<IPARAMVALUE NAME='
                          '"QueryLanguage"><VALUE>WQL</VALUE></IPARAMVALUE><IPARAMVALUE NAME='
                          '"Query"><VALUE>%s</VALUE></IPARAMVALUE></IMETHODCALL>'
                          % (NAMESPACE, _xml_text(wql)))
        return self._error(tree), [_properties(i) for i in tree.iter("INSTANCE")]

    def invoke(self, cls, key, value, method):
        """(error, return value text)."""
        tree = self._post(method, '<METHODCALL NAME="%s"><LOCALINSTANCEPATH>%s%s'
                          '</LOCALINSTANCEPATH></METHODCALL>'
                          % (method, NAMESPACE, instance_name(cls, key, value)))
        ret = tree.find(".//RETURNVALUE/VALUE")
        return self._error(tree), None if ret is None else ret.text


def _properties(instance):
    props = {}
    for p in instance:
        v = p.find("VALUE")
        props[p.get("NAME")] = None if v is None else (v.text or "")
    return props


def record_number(instance_id):
    m = re.fullmatch(r"[^:]*:(\d+)", instance_id or "")
    return int(m.group(1)) if m else None


class Stop:
    """A stop flag shared by worker threads, and the first failure any of them saw."""

    def __init__(self, seconds):
        self.deadline = time.monotonic() + seconds
        self.failure = None
        self.lock = threading.Lock()

    def running(self):
        return self.failure is None and time.monotonic() < self.deadline

    def fail(self, text):
        with self.lock:
            if self.failure is None:
                self.failure = text
