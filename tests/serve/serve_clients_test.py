#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""km305 serve, through the shipped program, against the clients that broke it: raw sockets that
half-close, close without reading, reconnect at once, send batches past 64 KiB, wait behind a
holder, or trickle a byte at a time; and the conformance cases of coupled limits, units and STATus.
Usage: serve_clients_test.py KM305_BINARY"""

import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

KM305 = os.environ.get("KM305_BIN") or (sys.argv[1] if len(sys.argv) > 1 else "")
WAIT = 30  # seconds for anything the program should do at once
IDN_PREFIX = b"km305,KM305,"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    """km305 serve in a child process; its start line read before the test goes on."""

    def __init__(self, args):
        self.proc = subprocess.Popen([KM305, "serve"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError("no start line; stderr: %s" % self.stderr)
            if " -> " in line:
                break

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s):
    """Everything until the server closes."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_lines(s, count):
    data = b""
    while data.count(b"\n") < count:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n")[:count]


def query(s, text):
    s.sendall(text.encode() + b"\n")
    return read_lines(s, 1)[0].decode()


class ServeClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        # A short idle limit, so the trickling client's case ends soon; every other case sends on.
        cls.serve = Serve(["--simulate=cp2110", "--listen", "127.0.0.1:%d" % cls.port, "--interval", "99999999",
                           "--client-timeout", "2"])

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()

    def test_half_closed_clients_get_every_answer(self):
        # What `nc -N`, socat and scripts do: send, shut the sending side, read to the end.
        cases = [
            (b"*IDN?\n", 1),
            (b"*IDN?\nMEAS:RES?\n", 2),
            (b"*OPC?\nREAD?;*OPC?\n", 2),
            (b"*IDN?", 1),  # no LF before the end: the end of input ends the line
        ]
        for sent, lines in cases:
            for _ in range(10):
                with connect(self.port) as s:
                    s.sendall(sent)
                    s.shutdown(socket.SHUT_WR)
                    got = read_all(s)
                self.assertEqual(got.count(b"\n"), lines, (sent, got))
                self.assertNotIn(b"km305:", got)

    def test_a_client_right_after_one_that_left_without_reading_is_served(self):
        for _ in range(20):
            with connect(self.port) as gone:
                gone.sendall(b"MEAS:RES?\n")
            with connect(self.port) as s:
                self.assertTrue(query(s, "*IDN?").encode().startswith(IDN_PREFIX))

    def test_a_waiting_client_gets_no_banner_and_is_served_in_turn(self):
        holder = connect(self.port)
        self.assertEqual(query(holder, "*OPC?"), "1")
        with connect(self.port) as waiting:
            waiting.sendall(b"*IDN?\n")
            waiting.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                waiting.recv(4096)  # nothing at all while the meter is held
            self.assertEqual(query(holder, "*OPC?"), "1")
            holder.close()
            waiting.settimeout(WAIT)
            self.assertTrue(read_lines(waiting, 1)[0].startswith(IDN_PREFIX))

    def test_a_batch_whose_answers_pass_64_kib_is_answered_in_full(self):
        count = 5000  # about 130 KiB of answers
        with connect(self.port) as s:
            got = []

            def reader():
                got.extend(read_lines(s, count))

            t = threading.Thread(target=reader)
            t.start()
            s.sendall(b"*IDN?\n" * count)
            t.join(WAIT)
            self.assertEqual(len(got), count)
            self.assertTrue(all(line.startswith(IDN_PREFIX) for line in got))

    def test_a_client_trickling_bytes_is_let_go_after_the_idle_limit(self):
        with connect(self.port) as s:
            self.assertEqual(query(s, "*OPC?"), "1")
            start = time.monotonic()
            closed = False
            s.settimeout(0.5)
            while time.monotonic() - start < WAIT:
                try:
                    s.sendall(b"*")
                    if s.recv(4096) == b"":
                        closed = True
                        break
                except socket.timeout:
                    continue
                except OSError:
                    closed = True
                    break
            self.assertTrue(closed)
            self.assertGreaterEqual(time.monotonic() - start, 1.5)
        with connect(self.port) as s:
            self.assertEqual(query(s, "*OPC?"), "1")

    def test_conformance(self):
        # (sent, answer); each with the window set to 0.1..0.12 mOhm first. The reading is 0.1234 mOhm.
        cases = [
            # Coupled limits: the message's window or, on an error, the old one; never a mix.
            ("CALC:LIM:LOW 0.2E-3;UPP 0.3E-3\nREAD?;:CALC:LIM:FAIL?", None),
            ("CALC:LIM:LOW 0.2E-3;UPP 0.3E-3\nCALC:LIM:LOW?;UPP?", "+2.000000E-04;+3.000000E-04"),
            ("CALC:LIM:LOW 0.2E-3;UPP 0.15E-3\nCALC:LIM:LOW?;UPP?;:SYST:ERR?",
             '+1.000000E-04;+1.200000E-04;-221,"Settings conflict;the lower limit above the upper one"'),
            ("CALC:LIM:LOW 0.2E-3;UPP 10 V\nCALC:LIM:LOW?;UPP?;:SYST:ERR?",
             '+1.000000E-04;+1.200000E-04;-131,"Invalid suffix;not a unit of resistance"'),
            ("calc1:lim1:upp 10 kohm;upp?", "+1.000000E+04"),
            ("CALC:LIM:UPP 1e400\nSYST:ERR?", '-123,"Exponent too large;past the range of a number"'),
            ("CALC:LIM:UPP abc;*IDN?\nSYST:ERR?", '-104,"Data type error;a resistance in ohms"'),
            ("*OPT?", "0"),
            ("STAT:OPER:ENAB 16;*SRE 128;:MEAS:RES?;*STB?;:STAT:OPER?;OPER?", None),
            ("STAT:QUES:ENAB 2048;:READ?;:STAT:QUES:COND?", None),
            ("STAT:PRES;:STAT:QUES:ENAB?", "0"),
        ]
        for sent, answer in cases:
            with connect(self.port) as s:
                s.sendall(b"*ESR?;*CLS;:CALC:LIM:LOW 0.1E-3;UPP 0.12E-3;*OPC?\n")
                self.assertEqual(read_lines(s, 1)[0], b"128;1")  # power-on, once per session
                lines = sent.split("\n")
                for line in lines:
                    s.sendall(line.encode() + b"\n")
                got = read_lines(s, 1)[0].decode()
                if answer is not None:
                    self.assertEqual(got, answer, sent)
                elif sent.startswith("CALC:LIM:LOW 0.2E-3;UPP 0.3E-3\nREAD"):
                    value, fail = got.split(";")
                    self.assertLess(float(value), 0.2e-3)
                    self.assertEqual(fail, "1", sent)  # below the new window: no false pass
                elif sent.startswith("STAT:OPER"):
                    value, stb, event, again = got.split(";")
                    self.assertEqual((int(stb) & 0xC0, event, again), (0xC0, "16", "0"), got)
                else:
                    value, cond = got.split(";")
                    self.assertEqual(cond, "4096", got)  # 0.1234 mOhm is above 0.12 mOhm: the upper bit
                # Back to the run's own window for the next case.
                s.sendall(b"*RST;*OPC?\n")
                self.assertEqual(read_lines(s, 1)[0], b"1")


class ServeReplugTest(unittest.TestCase):
    """A bridge pulled out at its meter's third poll and plugged back 1.5 s later, on a new path."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.serve = Serve(["--simulate=cp2110:unplug=3:replug=1500", "--listen", "127.0.0.1:%d" % cls.port,
                           "--interval", "99999999"])

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()

    def measure(self, s):
        value, error = query(s, "MEAS:RES?;:SYST:ERR?").split(";", 1)
        return float(value), error

    def test_a_meter_that_comes_back_is_served_again_on_its_port(self):
        missing = '-241,"Hardware missing;the meter is gone"'
        deadline = time.monotonic() + WAIT
        with connect(self.port) as s:
            readings = 0
            while True:  # until the pull
                self.assertLess(time.monotonic(), deadline)
                value, error = self.measure(s)
                if value == 9.91e37:
                    break
                self.assertAlmostEqual(value, 1.234e-4, delta=1e-5)
                self.assertEqual(error, '0,"No error"')
                readings += 1
            self.assertEqual(readings, 2)
            self.assertEqual(error, missing)
            away = 0
            while value == 9.91e37:  # while it is away
                self.assertEqual(error, missing)
                self.assertEqual(query(s, "FETC?;:SYST:ERR?"), "+9.910000E+37;" + missing)
                away += 1
                self.assertLess(time.monotonic(), deadline, "the meter was not served again")
                time.sleep(0.05)
                value, error = self.measure(s)
            self.assertGreater(away, 1)
            self.assertAlmostEqual(value, 1.234e-4, delta=1e-5)  # back, on the same port and connection
            self.assertEqual(error, '0,"No error"')
            self.assertTrue(query(s, "*IDN?").startswith("km305,KM305,SIM0001,"))
        with connect(self.port) as s:  # and for a new client
            self.assertAlmostEqual(self.measure(s)[0], 1.234e-4, delta=1e-5)
        told = "\n".join(self.serve.stderr)
        self.assertIn("sim:hidraw0 is gone; 127.0.0.1:%d answers -241" % self.port, told)
        self.assertIn("is back; served again on 127.0.0.1:%d" % self.port, told)


    def test_a_run_whose_only_meter_is_gone_serves_on_and_exits_1(self):
        port = free_port()
        serve = Serve(["--simulate=cp2110:unplug=1", "--listen", "127.0.0.1:%d" % port])
        try:
            with connect(port) as s:
                for _ in range(3):
                    self.assertEqual(query(s, "MEAS:RES?;:SYST:ERR?"),
                                     '+9.910000E+37;-241,"Hardware missing;the meter is gone"')
            self.assertIsNone(serve.proc.poll())
        finally:
            serve.stop()
        self.assertEqual(serve.proc.returncode, 1)


if __name__ == "__main__":
    if not KM305:
        sys.exit("usage: serve_clients_test.py KM305_BINARY")
    unittest.main(argv=sys.argv[:1], verbosity=2)
