#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""One client floods the first meter's port of `km305 serve --simulate=cp2110*2` with MEAS:RES?
and never reads; meanwhile the second meter logs at --interval 1000. Counts the second meter's
rows in SECONDS and the largest gap between them, and the server's CPU over the run, from
/proc. Prints one Markdown table row.
Usage: bench/serve_flood.py [KM305_BINARY] [SECONDS]"""

import csv
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

KM305 = sys.argv[1] if len(sys.argv) > 1 else "build/km305"
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30


def free_port_pair():
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two free consecutive ports")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(port, stop, sent):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    chunk = b"MEAS:RES?\n" * 400
    while not stop.is_set():
        try:
            sent[0] += s.send(chunk)
        except BlockingIOError:
            time.sleep(0.01)  # the server stopped reading: the kernel's buffers are full
        except OSError:
            break
    s.close()


def main():
    port = free_port_pair()
    with tempfile.TemporaryDirectory() as d:
        serve = subprocess.Popen([KM305, "serve", "--simulate=cp2110*2", "--listen", "127.0.0.1:%d" % port,
                                  "--interval", "1000", "--client-timeout", "0", "--output",
                                  os.path.join(d, "run-{serial}.csv")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        starts = []
        while len(starts) < 2:
            line = serve.stdout.readline()
            if " -> " in line:
                starts.append(line.split())
        threading.Thread(target=lambda: serve.stdout.read(), daemon=True).start()
        stop = threading.Event()
        sent = [0]
        flooder = threading.Thread(target=flood, args=(port, stop, sent))
        cpu0, t0, w0 = cpu_seconds(serve.pid), time.monotonic(), time.time()
        flooder.start()
        time.sleep(SECONDS)
        cpu1, t1, w1 = cpu_seconds(serve.pid), time.monotonic(), time.time()
        stop.set()
        flooder.join()
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=30)
        path = glob.glob(os.path.join(d, "run-%s.csv" % starts[1][2]))[0]
        with open(path, newline="", encoding="cp1252") as f:
            rows = list(csv.reader(f))[1:]
    # The second meter's rows stamped within the flood (whole seconds, local time).
    stamps = [time.mktime(time.strptime(r[1], "%Y-%m-%dT%H:%M:%S")) for r in rows if len(r) > 1]
    during = [t for t in stamps if int(w0) + 1 <= t < int(w0) + 1 + SECONDS]
    gaps = [b - a for a, b in zip(during, during[1:])]
    print("| serve: one port flooded with MEAS:RES? never read; the other meter's rows in %d s at --interval 1000 "
          "| %d of %d, largest gap %.0f s; server CPU %.0f %%; the flood took %.2f MB, then TCP held it |"
          % (SECONDS, len(during), SECONDS, max(gaps) if gaps else 0, 100 * (cpu1 - cpu0) / (t1 - t0),
             sent[0] / 1e6))


if __name__ == "__main__":
    main()
