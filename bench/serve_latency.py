#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""MEAS:RES? through `km305 serve --simulate`, timed from the client: the command written to its
answer read, over PyVISA's pure-Python TCP socket, against the wire time of one poll (poll 7 bytes,
acknowledgement 7, display frame 23 at 19200 baud 8N1). Prints one Markdown table row.
Usage: bench/serve_latency.py [KM305_BINARY] [SAMPLES]"""

import signal
import socket
import statistics
import subprocess
import sys
import time

import pyvisa

KM305 = sys.argv[1] if len(sys.argv) > 1 else "build/km305"
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 500
WIRE_MS = (7 + 7 + 23) * 10 / 19200 * 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    port = free_port()
    serve = subprocess.Popen([KM305, "serve", "--simulate", "--listen", "127.0.0.1:%d" % port,
                              "--interval", "99999999"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        while " -> " not in serve.stdout.readline():
            pass
        inst = pyvisa.ResourceManager("@py").open_resource(
            "TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n", write_termination="\n")
        inst.query("MEAS:RES?")  # the first poll of a fresh link
        times = []
        for _ in range(SAMPLES):
            start = time.perf_counter()
            inst.query("MEAS:RES?")
            times.append((time.perf_counter() - start) * 1000)
        inst.close()
    finally:
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=30)
    times.sort()
    median = statistics.median(times)
    p95 = times[int(len(times) * 0.95) - 1]
    print("| Latency | `MEAS:RES?` over TCP (PyVISA, pyvisa-py) to `km305 serve --simulate`, %d samples | "
          "median %.2f ms, p95 %.2f ms, min %.2f ms, max %.2f ms | wire time %.2f ms: median %.3fx, p95 %.3fx |"
          % (SAMPLES, median, p95, times[0], times[-1], WIRE_MS, median / WIRE_MS, p95 / WIRE_MS))


if __name__ == "__main__":
    main()
