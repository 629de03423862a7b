#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""km305 serve's mDNS/DNS-SD announcement, seen by a real avahi-daemon and avahi-browse in a network
and mount namespace of the test's own (a veth link, a private D-Bus system bus), and the
shipped Python module (examples/km305_visa.py) finding and driving the meters with PyVISA.
Skipped (exit 77) where namespaces cannot be made (not root, no unshare) or the daemon is missing.
Usage: serve_discovery_test.py KM305_BINARY"""

import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KM305 = os.environ.get("KM305_BIN") or (sys.argv[1] if len(sys.argv) > 1 else "")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
WAIT = 30
ADDRESS = "10.77.0.1"
SKIP = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


class Serve:
    def __init__(self, args):
        self.proc = subprocess.Popen([KM305, "serve"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.stderr = []
        self.said = threading.Condition()  # a line reached self.stderr
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self._tell), daemon=True).start()
        self.starts = []

    def _tell(self, line):
        with self.said:
            self.stderr.append(line)
            self.said.notify_all()

    def wait_said(self, text):
        """The stderr lines holding text, once one has come (its reader is a thread of its own)."""
        with self.said:
            self.said.wait_for(lambda: any(text in line for line in self.stderr), timeout=WAIT)
            return [line for line in self.stderr if text in line]

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def wait_started(self, count):
        while len(self.starts) < count:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError("no start lines; stderr: %s" % self.stderr)
            if " -> " in line:
                self.starts.append(line.split())
        return self.starts

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def mount_is_shared(path):
    """Whether the mount at path propagates to other namespaces (its mountinfo line has a shared: tag)."""
    with open("/proc/self/mountinfo") as f:
        for line in reversed(f.read().splitlines()):
            fields = line.split()
            if fields[4] == path:
                return any(x.startswith("shared:") for x in fields[6:fields.index("-")])
    raise AssertionError("%s is not a mount point" % path)


def browse(expect_ports, absent_ports=()):
    """avahi-browse until every port in expect_ports is resolved; the resolved lines by port."""
    import km305_visa
    deadline = time.monotonic() + WAIT
    while True:
        found = {m["port"]: m for m in km305_visa.find(timeout=WAIT)}
        if all(p in found for p in expect_ports) or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        run = lambda *cmd: subprocess.run(cmd, check=True)
        run("ip", "link", "set", "lo", "up")
        # A link of two ends: the daemon announces on one, nobody else is on it.
        run("ip", "link", "add", "km0", "type", "veth", "peer", "name", "km1")
        run("ip", "addr", "add", ADDRESS + "/24", "dev", "km0")
        run("ip", "link", "set", "km1", "up")
        run("ip", "link", "set", "km0", "up", "multicast", "on")
        # The daemon's pid file and socket live here; this mount must be the namespace's own.
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        run("mount", "-t", "tmpfs", "none", "/run/avahi-daemon")
        if mount_is_shared("/run/avahi-daemon"):
            # Made under a shared mount it reached the host too; taken back the same way.
            run("umount", "/run/avahi-daemon")
            raise unittest.SkipTest("mounts made here reach the host's namespace")
        bus = os.path.join(cls.dir, "bus")
        with open(os.path.join(cls.dir, "dbus.conf"), "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>""" % bus)
        cls.dbus = subprocess.Popen(["dbus-daemon", "--config-file", os.path.join(cls.dir, "dbus.conf"), "--nofork",
                                     "--print-address"], stdout=subprocess.PIPE, text=True)
        cls.dbus.stdout.readline()
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        with open(os.path.join(cls.dir, "avahi.conf"), "w") as f:
            f.write("[server]\nhost-name=km305test\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=km0\n"
                    "enable-dbus=yes\n[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        cls.avahi_log = open(os.path.join(cls.dir, "avahi.log"), "w+")
        cls.avahi = None
        cls.avahi_conf = os.path.join(cls.dir, "avahi.conf")

    @classmethod
    def start_avahi(cls):
        cls.avahi = subprocess.Popen(["avahi-daemon", "-f", cls.avahi_conf, "--no-drop-root", "--no-chroot",
                                      "--no-rlimits", "--no-proc-title"], stdout=cls.avahi_log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            cls.avahi_log.seek(0)
            if "Server startup complete" in cls.avahi_log.read():
                return
            time.sleep(0.1)
        raise AssertionError("avahi-daemon did not start")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.avahi, cls.dbus):
            if p and p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def serve(self, args, count):
        s = Serve(args)
        self.addCleanup(s.stop)
        s.wait_started(count)
        return s

    def test_1_without_a_daemon_one_line_and_serving_goes_on(self):
        port = free_port()
        s = self.serve(["--simulate", "--listen", "%s:%d" % (ADDRESS, port), "--interval", "99999999"], 1)
        with socket.create_connection((ADDRESS, port), timeout=WAIT) as c:
            c.sendall(b"*OPC?\n")
            self.assertEqual(c.recv(100), b"1\n")
        said = s.wait_said("mDNS")
        self.assertEqual(len(said), 1, s.stderr)
        self.assertIn("avahi-daemon", said[0])

    def test_2_each_port_announced_with_model_and_serial_and_driven_by_the_module(self):
        self.start_avahi()
        port = free_port()
        s = self.serve(["--simulate=cp2110,ch9329", "--listen", "%s:%d" % (ADDRESS, port), "--interval",
                        "99999999"], 2)
        found = browse([port, port + 1])
        for i, start in enumerate(s.starts):
            meter = found.get(port + i)
            self.assertIsNotNone(meter, (found, s.stderr))
            self.assertEqual(meter["serial"], start[2])
            self.assertEqual(meter["model"], "KM305 (%s)" % start[1])
            self.assertEqual(meter["device"], start[0])
            self.assertEqual(meter["name"], "KM305 " + start[2])
            self.assertEqual(meter["address"], ADDRESS)
        import km305_visa
        with km305_visa.Km305(found[port]["resource"]) as m:
            self.assertEqual(m.idn().split(",")[2], s.starts[0][2])
            self.assertAlmostEqual(m.measure(), 1.234e-4, delta=1e-5)
            m.set_limits(0.2e-3, 0.3e-3)
            self.assertEqual(m.limits(), (0.2e-3, 0.3e-3))
            self.assertTrue(m.failed())
            self.assertEqual(m.errors(), [])
        # Gone with the run.
        s.stop()
        deadline = time.monotonic() + WAIT
        while port in {m["port"] for m in km305_visa.find(timeout=WAIT)} and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLess(time.monotonic(), deadline)

    def test_3_no_announce_and_loopback_are_not_announced(self):
        if not self.avahi:
            self.start_avahi()
        quiet = free_port()
        self.serve(["--simulate", "--listen", "%s:%d" % (ADDRESS, quiet), "--interval", "99999999",
                    "--no-announce"], 1)
        loop = Serve(["--simulate", "--listen", "127.0.0.1:%d" % free_port(), "--interval", "99999999"])
        self.addCleanup(loop.stop)
        loop.wait_started(1)
        # A third, announced, is the sign that a browse saw what there was to see.
        seen = free_port()
        self.serve(["--simulate", "--listen", "%s:%d" % (ADDRESS, seen), "--interval", "99999999"], 1)
        found = browse([seen])
        self.assertIn(seen, found)
        self.assertNotIn(quiet, found)
        self.assertEqual(len(found), 1, found)

    def test_4_a_pulled_meter_is_withdrawn_and_announced_again_when_it_comes_back(self):
        if not self.avahi:
            self.start_avahi()
        import km305_visa
        port = free_port()
        s = self.serve(["--simulate=cp2110:unplug=1:replug=8000", "--listen", "%s:%d" % (ADDRESS, port),
                        "--interval", "99999999"], 1)
        found = browse([port])
        self.assertEqual(found[port]["device"], s.starts[0][0], found)
        with socket.create_connection((ADDRESS, port), timeout=WAIT) as c:
            c.sendall(b"MEAS:RES?\n")  # the poll that pulls the bridge
            self.assertEqual(c.recv(100), b"+9.910000E+37\n")
        deadline = time.monotonic() + WAIT
        while port in {m["port"] for m in km305_visa.find(timeout=WAIT)} and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLess(time.monotonic(), deadline, "still announced while the meter is away")
        back = browse([port]).get(port)
        self.assertIsNotNone(back, s.stderr)
        self.assertEqual(back["serial"], s.starts[0][2])
        self.assertNotEqual(back["device"], s.starts[0][0])  # the path it came back under


def main():
    if not KM305:
        sys.exit("usage: serve_discovery_test.py KM305_BINARY")
    if os.environ.get("KM305_IN_NAMESPACE") != "1":
        for tool in ("unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"):
            if not shutil.which(tool):
                skip("%s is not installed (scripts/install-deps.sh)" % tool)
        if os.geteuid() != 0:
            skip("a network namespace of the test's own needs root")
        env = dict(os.environ, KM305_IN_NAMESPACE="1")
        try:
            # Propagation is left alone here: a chroot's root is no mount point, so it can't be changed.
            result = subprocess.run(["unshare", "--net", "--mount", "--propagation", "unchanged", "--",
                                     sys.executable] + sys.argv, env=env)
        except OSError as e:
            skip("unshare: %s" % e)
        sys.exit(result.returncode)
    # Made inside: a namespace the kernel refused shows here as a failing ip command.
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    except subprocess.CalledProcessError:
        skip("no network namespace here")
    # Private where it can be (a chroot's root can't); whatever stays shared is checked before use.
    subprocess.run(["mount", "--make-rprivate", "/"], stderr=subprocess.DEVNULL)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
