#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""km305 serve, driven by an independent client: PyVISA with its pure-Python backend (pyvisa-py),
against `km305 serve --simulate=cp2110*2`. Usage: serve_pyvisa_test.py KM305_BINARY"""

import csv
import glob
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import pyvisa

KM305 = os.environ.get("KM305_BIN") or (sys.argv[1] if len(sys.argv) > 1 else "")
# The simulated meter's resistance (sim/virtualmeter.h); it drifts by parts in 10^4.
SIM_OHMS = 1.234e-4
WAIT = 30  # seconds for anything the program should do at once


def free_port_pair():
    """Two consecutive free loopback ports: the first meter's and the second's."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two free consecutive ports")


class Serve:
    """km305 serve in a child process, its stdout lines read as they come."""

    def __init__(self, args):
        self.proc = subprocess.Popen([KM305, "serve"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def start_lines(self, count):
        """The first `count` lines with '->': PATH MODEL SERIAL -> ADDR:PORT."""
        found = []
        while len(found) < count:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError("no start lines; stderr: %s" % self.stderr)
            if " -> " in line:
                found.append(line)
        return found

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=WAIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.port = free_port_pair()
        # No sampling tick within the test: every frame is one the client asked for.
        cls.serve = Serve(["--simulate=cp2110*2", "--listen", "127.0.0.1:%d" % cls.port, "--interval", "99999999",
                           "--output", os.path.join(cls.dir.name, "run-{serial}.csv")])
        cls.starts = [line.split() for line in cls.serve.start_lines(2)]
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.serve.kill()
        cls.dir.cleanup()

    def open(self, port):
        inst = self.rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                                     write_termination="\n")
        inst.timeout = WAIT * 1000
        self.addCleanup(inst.close)
        return inst

    def test_1_start_lines_name_each_meter_and_its_port(self):
        ports = [s[-1] for s in self.starts]
        self.assertEqual(ports, ["127.0.0.1:%d" % self.port, "127.0.0.1:%d" % (self.port + 1)])
        for s in self.starts:
            self.assertEqual(s[1], "CP2110")
            self.assertEqual(s[3], "->")
        self.assertNotEqual(self.starts[0][2], self.starts[1][2])

    def test_2_identity_readings_keys_errors(self):
        inst = self.open(self.port)
        maker, model, serial, version = inst.query("*IDN?").split(",")
        self.assertEqual((maker, model, serial), ("km305", "KM305", self.starts[0][2]))
        own = subprocess.run([KM305, "--version"], capture_output=True, text=True).stdout.splitlines()[0].split()[-1]
        self.assertEqual(version, own)

        # The answer is a fresh reading in ohms; the display shows it in mOhm.
        value = float(inst.query("MEAS:RES?"))
        main = inst.query("DISP:MAIN?").strip('"')
        self.assertAlmostEqual(value, float(main) * 1e-3, delta=1e-12)
        self.assertAlmostEqual(value, SIM_OHMS, delta=SIM_OHMS * 0.05)
        self.assertEqual(float(inst.query("FETC?")), value)
        self.assertGreater(float(inst.query("measure:resistance?")), 0)
        sub = inst.query("DISPlay:SUB?")
        self.assertTrue(len(sub) >= 2 and sub[0] == sub[-1] == '"', sub)

        # ZERO: the reading when pressed becomes the zero, so the main display drops to about 0.
        before = float(inst.query("DISP:MAIN?").strip('"'))
        inst.write("SYST:KEY ZERO")
        self.assertEqual(inst.query("*OPC?"), "1")
        after = float(inst.query("DISP:MAIN?").strip('"'))
        self.assertGreater(before, 0.1)
        self.assertLess(abs(after), 0.002)
        inst.write("SYSTem:KEY zero")  # and back

        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')
        inst.write("BOGUS:CMD 1")
        err = inst.query("SYST:ERR?")
        self.assertTrue(err.startswith('-113,"Undefined header'), err)
        inst.write("SYST:KEY SIDEWAYS")
        self.assertTrue(inst.query("SYSTem:ERRor:NEXT?").startswith('-224,"Illegal parameter value'))
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')
        # Several commands on a line, one answer line.
        self.assertEqual(inst.query("*IDN?;SYST:VERS?").split(";")[1], "1999.0")
        # An overlong line is refused, not buffered; the next one works.
        inst.write("*IDN?;" + "A" * 5000)
        self.assertTrue(inst.query("SYST:ERR?").startswith('-363,"Input buffer overrun'))
        self.assertEqual(inst.query("*OPC?"), "1")
        # Limits: the reading (about 0.12 mOhm) is outside 1..2 Ohm, inside 0..1 Ohm.
        inst.write("CALC:LIM:LOW 1;UPP 2")
        inst.query("READ?")
        self.assertEqual(inst.query("CALC:LIM:FAIL?"), "1")
        inst.write("CALC:LIM:LOW 0;UPP 1")
        self.assertEqual(inst.query("CALC:LIM:FAIL?"), "0")
        inst.write("*RST")
        self.assertEqual(float(inst.query("CALC:LIM:UPP?")), 9.91e37)

    def test_3_two_meters_on_two_ports(self):
        first, second = self.open(self.port), self.open(self.port + 1)
        self.assertEqual(second.query("*IDN?").split(",")[2], self.starts[1][2])
        self.assertEqual(first.query("*IDN?").split(",")[2], self.starts[0][2])
        self.assertAlmostEqual(float(second.query("READ?")), SIM_OHMS, delta=SIM_OHMS * 0.05)

    def test_4_a_second_client_waits_and_is_served_in_turn(self):
        inst = self.rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.port, read_termination="\n",
                                     write_termination="\n")
        inst.timeout = WAIT * 1000
        self.assertEqual(inst.query("*OPC?"), "1")
        other = self.open(self.port)
        other.timeout = 1000
        # No banner: what a VISA client reads while the meter is held is nothing (a timeout).
        with self.assertRaises(pyvisa.errors.VisaIOError):
            other.query("*IDN?")
        # The holder goes on as before, and once it closes the waiting one is served.
        self.assertEqual(inst.query("*OPC?"), "1")
        inst.close()
        other.timeout = WAIT * 1000
        # Its *IDN? was interrupted by nothing: it waited unread; the answer is the first line.
        self.assertTrue(other.read().startswith("km305,KM305,"))
        self.assertEqual(other.query("*OPC?"), "1")

    def test_4b_a_query_given_up_is_interrupted_not_handed_to_the_next(self):
        inst = self.open(self.port)
        inst.timeout = 1  # ms: far less than the meter's 19 ms on the wire
        with self.assertRaises(pyvisa.errors.VisaIOError):
            inst.query("MEAS:RES?")
        inst.timeout = WAIT * 1000
        # The late measurement is not the answer to the next query, nor to any after it.
        self.assertTrue(inst.query("*IDN?").startswith("km305,KM305,"))
        self.assertEqual(inst.query("SYST:ERR?"),
                         '-410,"Query INTERRUPTED;a new command came before the answer was read"')
        self.assertEqual(inst.query("*OPC?"), "1")

    def test_5_sigterm_ends_with_the_files_saved(self):
        self.assertEqual(self.serve.stop(), 0, self.serve.stderr)
        for s in self.starts:
            path = os.path.join(self.dir.name, "run-%s.csv" % s[2])
            with open(path, newline="", encoding="cp1252") as f:
                rows = list(csv.reader(f))
            self.assertGreater(len(rows), 1, path)  # a header and the readings asked for
        self.assertEqual(glob.glob(os.path.join(self.dir.name, "*journal*")), [])


if __name__ == "__main__":
    if not KM305:
        sys.exit("usage: serve_pyvisa_test.py KM305_BINARY")
    unittest.main(argv=sys.argv[:1], verbosity=2)
