#!/usr/bin/env python3
"""zxcimd's /metrics with the real peers: promtool checks the exposition,
and a Prometheus server started here on loopback scrapes zxcimd with Basic
authentication (targets from file-based service discovery, as the shipped
example configures them) and evaluates the shipped alert rules.

  prometheus_test.py --bin BUILD/bin --prometheus PATH --promtool PATH --rules FILE [--keep]

Checked: no credentials give 401, a user without the metrics right 403; the
exposition passes `promtool check metrics`; a record added without the
change signal does not show (a scrape does not make the provider read an
unchanged log again); Prometheus' query API returns the values the scrape
showed; after `zxsim log add --severity 15` the critical count rises with
the next scrape and the critical-entry alert fires.
"""

import argparse
import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

# How long a condition may take to come true (a hang detector: scrapes and
# evaluations run every second).
BOUND = 60.0
SCRAPER, READER, PASSWORD = "scraper", "reader", "s3cret-scrape"


def wait_for(what, check):
    deadline = time.monotonic() + BOUND
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.2)
    raise Failure("%s: not within %.0f s" % (what, BOUND))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, user=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=zxload.REQUEST_BOUND)
    headers = {}
    if user:
        token = base64.b64encode(("%s:%s" % (user, PASSWORD)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, dict(r.getheaders()), body


def sample(exposition, name, labels=""):
    """The value of one series of an exposition, None when absent."""
    m = re.search(r"^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), exposition, re.M)
    return float(m.group(1)) if m else None


class Prometheus:
    def __init__(self, binary, promtool, work, rules, zxcimd_port):
        self.work = work
        with open(os.path.join(work, "password"), "w") as f:
            f.write(PASSWORD)
        with open(os.path.join(work, "targets.yml"), "w") as f:
            f.write("- targets: ['127.0.0.1:%d']\n  labels: {rack: test}\n" % zxcimd_port)
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write(
                "global: {scrape_interval: 1s, scrape_timeout: 900ms, evaluation_interval: 1s}\n"
                "rule_files: ['%s']\n"
                "scrape_configs:\n"
                "  - job_name: zxwmi\n"
                "    basic_auth: {username: %s, password_file: '%s'}\n"
                "    file_sd_configs: [{files: ['%s'], refresh_interval: 1s}]\n"
                % (rules, SCRAPER, os.path.join(work, "password"), os.path.join(work, "targets.yml")))
        checked = subprocess.run([promtool, "check", "config", config], capture_output=True,
                                 text=True, timeout=BOUND)
        if checked.returncode != 0:
            raise Failure("promtool check config: " + checked.stdout + checked.stderr)
        self.port = free_port()
        self.log = open(os.path.join(work, "prometheus.log"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=work)

    def api(self, path, **params):
        if self.proc.poll() is not None:
            raise Failure("prometheus ended: " + self.output())
        try:
            status, _, body = get(self.port, "/api/v1/%s?%s" % (path, urllib.parse.urlencode(params)))
        except OSError:
            return None  # not listening yet
        if status != 200:
            return None
        return json.loads(body)["data"]

    def value(self, query):
        """The one value of an instant query, None when it has no result."""
        data = self.api("query", query=query)
        if not data or not data["result"]:
            return None
        if len(data["result"]) != 1:
            raise Failure("%s: %d series" % (query, len(data["result"])))
        return float(data["result"][0]["value"][1])

    def firing(self, alert):
        data = self.api("alerts")
        return data is not None and any(
            a["labels"]["alertname"] == alert and a["state"] == "firing" for a in data["alerts"])

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run(args):
    root = zxload.Root(args.bin, keep=args.keep)
    server = prometheus = None
    try:
        # Both change counters set, as the platform's agents keep them: the
        # log is read again only when one of them moves.
        root.zxsim("reg", "set", "--volatile",
                   "HKLM\\SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_ProcIndication",
                   "ZX_ProcessorEvent", "dword", "1")
        for user in (SCRAPER, READER):
            root.run("zxcimd", "passwd", user, stdin=PASSWORD + "\n")
        with open(os.path.join(root.path, "etc", "rights"), "w") as f:
            f.write("root\\QRT %s metrics\nroot\\QRT %s read\n" % (SCRAPER, READER))
        server = zxload.Server(root)
        port = server.port

        status, headers, _ = get(port, "/metrics")
        if status != 401 or not headers.get("WWW-Authenticate", "").startswith("Basic "):
            raise Failure("no credentials: %s %s" % (status, headers))
        status, _, _ = get(port, "/metrics", READER)
        if status != 403:
            raise Failure("a user without the metrics right: %s" % status)
        status, headers, first = get(port, "/metrics", SCRAPER)
        if status != 200 or not headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"):
            raise Failure("scrape: %s %s" % (status, headers))
        checked = subprocess.run([args.promtool, "check", "metrics"], input=first,
                                 capture_output=True, text=True, timeout=BOUND)
        if checked.returncode != 0 or checked.stdout.strip() or checked.stderr.strip():
            raise Failure("promtool check metrics: %s%s\n%s" % (checked.stdout, checked.stderr, first))

        critical = sample(first, "zxwmi_log_entries", '{severity="critical"}')
        health = sample(first, "zxwmi_computer_system_health_state")
        power = sample(first, "zxwmi_subsystem_operational_status", '{subsystem="Power Supplies"}')
        # The demo server: critical entries in its log, degraded power supplies.
        if not critical or health != 10 or power != 3:
            raise Failure("unexpected first scrape:\n" + first)

        # A record whose arrival nobody signalled: the provider keeps its
        # cached entries, so the scrape does not see it.
        root.zxsim("log", "add", "--class", "2", "--code", "1", "--severity", "15", "--no-signal")
        _, _, again = get(port, "/metrics", SCRAPER)
        if sample(again, "zxwmi_log_entries", '{severity="critical"}') != critical:
            raise Failure("a scrape read the unchanged log again:\n" + again)

        prometheus = Prometheus(args.prometheus, args.promtool, root.dir, args.rules, port)
        wait_for("prometheus scraping zxcimd",
                 lambda: prometheus.value('up{job="zxwmi",rack="test"}') == 1)
        expected = {
            'zxwmi_log_entries{severity="critical"}': critical,
            "zxwmi_computer_system_health_state": 10,
            'zxwmi_subsystem_operational_status{subsystem="Power Supplies"}': 3,
            'zxwmi_identify_light{state="off"}': 1,
            'zxwmi_collect_success{source="log"}': 1,
            # Indication delivery runs, with nothing subscribed.
            "zxcimd_indication_subscriptions": 0,
            "zxcimd_indications_dropped_total": 0,
        }
        for query, value in expected.items():
            wait_for(query, lambda q=query: prometheus.value(q) is not None)
            got = prometheus.value(query)
            if got != value:
                raise Failure("%s: %s, expected %s" % (query, got, value))
        scrapes = 'zxcimd_http_requests_total{handler="/metrics",code="200"}'
        wait_for("zxcimd counting Prometheus' scrapes", lambda: (prometheus.value(scrapes) or 0) >= 2)
        if prometheus.firing("ZxwmiCriticalLogEntry"):
            raise Failure("the critical-entry alert fires before any entry was added")

        # A signalled critical record: the next scrape sees both new ones.
        root.zxsim("log", "add", "--class", "2", "--code", "1", "--severity", "15")
        wait_for("the critical count rising by two",
                 lambda: prometheus.value('zxwmi_log_entries{severity="critical"}') == critical + 2)
        wait_for("the critical-entry alert firing",
                 lambda: prometheus.firing("ZxwmiCriticalLogEntry"))
        print("metrics_prometheus: scraped, queried, alert fired (critical %d -> %d)"
              % (critical, critical + 2))
    except Failure:
        if prometheus is not None:
            sys.stderr.write("prometheus output:\n" + prometheus.output() + "\n")
        if server is not None:
            sys.stderr.write("zxcimd errors:\n" + server.errors()[-4000:] + "\n")
        raise
    finally:
        if prometheus is not None:
            prometheus.stop()
        if server is not None:
            server.stop()
        root.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--prometheus", default="prometheus")
    p.add_argument("--promtool", default="promtool")
    p.add_argument("--rules", required=True)
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = p.parse_args()
    try:
        run(args)
    except Failure as e:
        print("metrics_prometheus: FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
