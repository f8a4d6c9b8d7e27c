#!/usr/bin/env python3
"""The load and fault drivers' own checks, on crafted inputs: each must pass
what a sound run leaves and catch what a faulty one would."""

import os
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load_test  # noqa: E402
import soak_test  # noqa: E402
import zxload  # noqa: E402
from zxload import Failure  # noqa: E402

GOOD_LINE = ("12/22/2026 16:54:47.369 [Verbose] ZXWmiSys.DLL!CZXCommonLogEntryProv::Initialize|"
             " Entering")


class SnapshotTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ([], True),
            (["QRT:7"], True),
            (["QRT:3", "QRT:1", "QRT:2"], True),  # order does not matter
            (["QRT:1", "QRT:1"], False),  # repeated
            (["QRT:1", "QRT:3"], False),  # a gap: half before a clear, half after
            (["QRT:1", "QRT:QRT_CommonRecordLog"], False),  # no record number
        ]
        for ids, sound in cases:
            with self.subTest(ids=ids):
                if sound:
                    load_test.check_snapshot(ids, "t")
                else:
                    self.assertRaises(Failure, load_test.check_snapshot, ids, "t")


def listing(records):
    """`zxsim log list --raw` text for {number: payload hex}."""
    lines = []
    for number, payload in sorted(records.items()):
        lines.append("%6d  2026-12-22 16:54  2026-12-22 16:54  sev  2  class  2 code   1  count 1"
                     "  Some text" % number)
        lines.append("        2a000000000102" + payload)
    lines.append("%d records" % len(records))
    return "\n".join(lines) + "\n"


class DriverCheckTest(unittest.TestCase):
    def check(self, added, stored):
        root = types.SimpleNamespace(
            zxsim=lambda *args: types.SimpleNamespace(out=listing(stored)))
        load_test.check_driver(root, added)

    def test_cases(self):
        a, b, c = "4c4400000000", "4c4400000001", "4c4400000002"
        cases = [
            ("all kept", [(a, 5), (b, 6)], {4: "00", 5: a, 6: b}, True),
            ("cleared before the marker", [(a, 5), (b, 7)], {6: "00", 7: b}, True),
            ("lost after the marker", [(a, 5), (b, 7)], {4: "00", 5: a}, False),
            ("stored twice", [(a, 5)], {5: a, 6: a}, False),
            ("one number for two adds", [(a, 5), (b, 5)], {5: b}, False),
            ("another payload under the number", [(c, 5)], {5: a}, False),
            ("empty log", [(a, 5)], {}, False),
        ]
        for name, added, stored, sound in cases:
            with self.subTest(name):
                if sound:
                    self.check(added, stored)
                else:
                    self.assertRaises(Failure, self.check, added, stored)


class DiagnosticLogTest(unittest.TestCase):
    def check(self, data):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "ZXWBEMServer.log")
            with open(path, "wb") as f:
                f.write(data)
            fake = types.SimpleNamespace(diagnostic_logs=lambda: [path])
            return zxload.Root.check_diagnostic_log(fake)

    def test_whole_lines_pass(self):
        text = GOOD_LINE + "\r\n" + GOOD_LINE.replace("[Verbose]", "[Error]") + "\r\n"
        self.assertEqual(self.check(text.encode("utf-16-le")), 2)

    def test_faulty_logs_are_caught(self):
        line = GOOD_LINE + "\r\n"
        cases = {
            "odd byte count": (line.encode("utf-16-le") * 2)[:-1],
            "last line cut": (line + GOOD_LINE[:20]).encode("utf-16-le"),
            "two lines run together": (GOOD_LINE + GOOD_LINE + "\r\n").encode("utf-16-le"),
            "LF only": (GOOD_LINE + "\n").encode("utf-16-le"),
            "UTF-8": line.encode("utf-8"),
            "no label bar": (GOOD_LINE.replace("|", "") + "\r\n").encode("utf-16-le"),
            "month 13": (GOOD_LINE.replace("12/22", "13/22") + "\r\n").encode("utf-16-le"),
            "unknown level": (GOOD_LINE.replace("Verbose", "Loud") + "\r\n").encode("utf-16-le"),
            "no milliseconds": (GOOD_LINE.replace(".369", "") + "\r\n").encode("utf-16-le"),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertRaises(Failure, self.check, data)


class MemoryCheckTest(unittest.TestCase):
    """The soak's memory check: flat or grown with the log passes, grown
    with the log unchanged (a leak) fails."""

    def check(self, samples):
        fake = types.SimpleNamespace(rss=[(t, 1, kib, records)
                                          for t, (kib, records) in enumerate(samples)])
        soak_test.Soak.check_memory(fake)

    def test_cases(self):
        mib = 1024
        cases = [
            ("flat", [(20 * mib, 300)] + [(80 * mib, 300)] * 7, True),
            ("warm-up growth only", [(20 * mib, 300), (50 * mib, 300)] + [(80 * mib, 300)] * 6,
             True),
            ("grown with the log", [(80 * mib, 300)] * 4 + [(200 * mib, 600)] * 4, True),
            ("grown, the log unchanged", [(80 * mib, 300)] * 4 + [(200 * mib, 300)] * 4, False),
            ("grown beyond the log's growth", [(80 * mib, 300)] * 4 + [(400 * mib, 600)] * 4,
             False),
        ]
        for name, samples, sound in cases:
            with self.subTest(name):
                if sound:
                    self.check(samples)
                else:
                    self.assertRaises(Failure, self.check, samples)


class EntryIdsTest(unittest.TestCase):
    def test_paths_are_not_counted(self):
        text = ('// \\\\VM\\root\\QRT:QRT_CommonLogEntry.InstanceID="QRT:1"\n'
                'instance of QRT_CommonLogEntry\n{\n\tInstanceID = "QRT:1";\n};\n')
        self.assertEqual(zxload.entry_ids(text), ["QRT:1"])


if __name__ == "__main__":
    unittest.main()
