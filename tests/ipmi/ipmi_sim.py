"""The simulated BMC for Python tests: ipmi_sim with the configuration in
tests/ipmi/fixture/, on a free UDP port of the loopback interface, in a
scratch directory of the test's own. The same simulator as
tests/ipmi/ipmi_sim_fixture.h gives the C++ tests:

    with IpmiSimulator(scratch, chassis_module) as bmc:
        bmc.ipmitool("sel", "elist")             # ipmitool -I lanplus ...
        bmc.freeipmi("ipmi-sensors")             # FreeIPMI, same BMC
        bmc.command("sensor_set_value 0x20 0 0x30 95 1")

`chassis_module` is the module built from fixture/chassis_module.c (the
build tree's tests/ipmi/zx_ipmi_sim_chassis.so). The administrator's
password is made afresh for every simulator and kept in files of mode 0600
(password_file for ipmitool -f and the platform backend, freeipmi_config for
FreeIPMI), never on a command line.
"""

import os
import secrets
import shutil
import socket
import string
import subprocess
import time
from pathlib import Path

FIXTURE_DIR = Path(__file__).resolve().parent / "fixture"
USER = "zxadmin"
BMC_NAME = "zxbmc"


class IpmiSimulatorError(RuntimeError):
    pass


def _write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class IpmiSimulator:
    """ipmi_sim started in `scratch`; answering once the constructor returns.

    fill_sel: run events.emu after bmc.emu (the SEL holds the fixture's
    twelve entries); otherwise the SEL starts empty and every sensor is
    healthy.
    """

    def __init__(self, scratch, chassis_module, fill_sel=True):
        self.scratch = Path(scratch)
        self.scratch.mkdir(parents=True, exist_ok=True)
        self.chassis_module = str(chassis_module)
        self.state_dir = self.scratch / "state"
        self.password_file = self.scratch / "bmc-password"
        self.freeipmi_config = self.scratch / "freeipmi.conf"
        self.log_file = self.scratch / "ipmi_sim.log"
        self.sel_file = self.state_dir / "ipmi_sim" / BMC_NAME / "sel.20"
        self.sdr_cache = self.scratch / "sdr-cache"
        self.sdr_cache.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.sdr_cache, 0o700)
        alphabet = string.ascii_letters + string.digits
        self._password = "".join(secrets.choice(alphabet) for _ in range(16))
        _write_private(self.password_file, self._password)
        self._process = None
        self._commands = 0
        for attempt in range(3):
            self.port = _free_udp_port()
            self._prepare_state_dir()
            self._write_configuration()
            self._launch(fill_sel)
            if self._wait_until_answering():
                return
            exited = self._process.poll() is not None
            self.stop()
            # Another process may have taken the port between the probe and
            # the simulator's bind: try another one.
            if not exited or attempt == 2:
                raise IpmiSimulatorError(
                    f"ipmi_sim did not answer on port {self.port}:\n{self.log()}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def host_and_port(self):
        return f"127.0.0.1:{self.port}"

    def log(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def ipmitool(self, *args, check=True):
        # Cipher suite 3 named: asking the simulator for its suites costs a
        # ten-second timeout per call (it does not answer that request).
        argv = ["ipmitool", "-I", "lanplus", "-C", "3", "-H", "127.0.0.1",
                "-p", str(self.port), "-U", USER, "-f", str(self.password_file), *args]
        return self._run(argv, check)

    def freeipmi(self, tool, *args, check=True):
        argv = [tool, "-h", self.host_and_port, f"--config-file={self.freeipmi_config}"]
        if tool in ("ipmi-sel", "ipmi-sensors"):
            argv.append(f"--sdr-cache-directory={self.sdr_cache}")
        return self._run([*argv, *args], check)

    def command(self, line, timeout=10):
        """Runs one of the simulator's commands (ipmi_sim_cmd(5)) and returns
        what it printed; raises IpmiSimulatorError when it reports an error."""
        self._commands += 1
        marker = f"zx_done_{self._commands}"
        start = self.log_file.stat().st_size
        self._process.stdin.write(f"{line}\n{marker}\n".encode())
        self._process.stdin.flush()
        done = f"Unknown command: {marker}"
        deadline = time.monotonic() + timeout
        while True:
            out = self.log_file.read_bytes()[start:].decode(errors="replace")
            end = out.find(done)
            if end >= 0:
                answer = out[:end]
                error = answer.find("**")
                if 0 <= error < len(answer) - 2:
                    raise IpmiSimulatorError(f"ipmi_sim refused {line!r}: {answer}")
                return answer
            if time.monotonic() > deadline or self._process.poll() is not None:
                raise IpmiSimulatorError(f"ipmi_sim did not finish {line!r}:\n{out}")
            time.sleep(0.01)

    def restart(self, clear_sel):
        """Stops and starts again on the same port with healthy sensors and no
        new events; `clear_sel` drops the SEL too."""
        self.stop()
        if clear_sel and self.sel_file.exists():
            self.sel_file.unlink()
        self._launch(False)
        if not self._wait_until_answering():
            raise IpmiSimulatorError(f"ipmi_sim did not answer after a restart:\n{self.log()}")

    def stop(self):
        """Closes the command pipe (the simulator quits) and waits; kills it
        when it does not go within five seconds."""
        if self._process is None:
            return
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None

    def _run(self, argv, check):
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=60)
        if check and result.returncode != 0:
            raise IpmiSimulatorError(
                f"{' '.join(argv[:1] + argv[-3:])} failed ({result.returncode}): "
                f"{result.stdout}{result.stderr}")
        return result

    def _prepare_state_dir(self):
        shutil.rmtree(self.state_dir, ignore_errors=True)
        bmc_dir = self.state_dir / "ipmi_sim" / BMC_NAME
        bmc_dir.mkdir(parents=True)
        self._run(["sdrcomp", "-o", str(bmc_dir / "sdr.20.main"),
                   str(FIXTURE_DIR / "sensors.sdrs")], True)

    def _write_configuration(self):
        lan = (FIXTURE_DIR / "lan.conf.in").read_text()
        for name, value in (("@PORT@", str(self.port)), ("@CHASSIS_MODULE@", self.chassis_module),
                            ("@USER@", USER), ("@PASSWORD@", self._password)):
            lan = lan.replace(name, value)
        _write_private(self.scratch / "lan.conf", lan)
        _write_private(self.scratch / "with-events.emu",
                       f'include "{FIXTURE_DIR / "bmc.emu"}"\n'
                       f'include "{FIXTURE_DIR / "events.emu"}"\n')
        # FreeIPMI needs its open-session-privilege workaround for this
        # simulator (it refuses the privilege level otherwise).
        _write_private(self.freeipmi_config,
                       f"username {USER}\npassword {self._password}\n"
                       "driver-type LAN_2_0\nprivilege-level ADMIN\n"
                       "cipher-suite-id 3\nworkaround-flags opensesspriv\n")

    def _launch(self, fill_sel):
        commands = self.scratch / "with-events.emu" if fill_sel else FIXTURE_DIR / "bmc.emu"
        log = open(self.log_file, "ab")
        try:
            # Commands on a pipe from us: the simulator ends when it closes,
            # so a test that dies takes its simulator along.
            self._process = subprocess.Popen(
                ["ipmi_sim", "-c", str(self.scratch / "lan.conf"), "-f", str(commands),
                 "-s", str(self.state_dir)],
                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()

    def _wait_until_answering(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            if self.ipmitool("-N", "1", "-R", "1", "raw", "0x06", "0x01",
                             check=False).returncode == 0:
                return True
            time.sleep(0.05)
        return False
