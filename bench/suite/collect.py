#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the benchmark suite against a built tree and prints one Markdown table.

Called by bench/run.sh after the build; progress goes to stderr, the table to stdout
and to --out. Only the standard library is needed (bench_log_files asks
/usr/bin/python3 for pandas itself).
"""

import argparse
import datetime
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
WIRE_MS = (7 + 7 + 23) * 10 / 19200 * 1000  # poll, acknowledgement, display frame at 19200 baud
IDLE_GOAL_PCT = 0.3  # the window alone, not connected
CONNECTED_GOAL_PCT = 0.1  # the connected window, our threads only
LOGGER_GOAL_PCT = 0.05  # `km305 log`, our threads only, per meter
FLEET_GOAL_PCT = 1.0  # 16 meters, our threads only
LATENCY_GOAL = 1.05  # x the wire time
# How long each emulated chip waits on a quiet line before it hands the bytes to USB
# (sim/bridgeemulator.cpp): part of the limit a reading can reach through that bridge.
BRIDGE_GAP_MS = {"cp2110": 1.0, "ch9329": 2.0}
STARTUP_GOAL = {"offscreen": 1.8, "xcb": 1.25}  # x the bare Qt Widgets program, same platform
WINDOW_LABEL_GOAL = 1.5  # the window's start-up, x the bare Qt Widgets program showing one label
LIST_STARTUP_GOAL = 1.3  # `km305 list`, start to exit, x a bare QCoreApplication program
STALL_GOAL_MS = 16  # one frame at 60 Hz
TEXT_GOAL_MBS = 600
PANDAS_GOAL_X = 3
XML_GOAL_MBS = 200
XML_MEMORY_GOAL_X = 2
HISTORY_MEMORY_GOAL_PCT = 10  # peak memory growth from a tenth of the readings to all of them
HISTORY_STATS_GOAL_X = 2  # stats --store against PostgreSQL's own avg/stddev_samp
SIM_THREADS = ("virtual line",)  # the simulator's threads, by name


def say(text):
    print(text, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


def proc_cpu_seconds(pid):
    """utime + stime of the whole process (every thread, live or ended), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2 :].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def end_process(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def drain(stream, first_line=None):
    """Reads a pipe to its end on a thread; first_line (an Event) is set at the first line."""

    def run():
        for _ in stream:
            if first_line is not None:
                first_line.set()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def key_values(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def run_checked(cmd, env=None, timeout=900):
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    if p.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()[-300:]}")
    return p.stdout


# ---------------------------------------------------------------- idle cost


def idle_external(cmd, env, seconds, settle, wait_for_line):
    """CPU of a separate process over `seconds`, read from /proc/<pid>/stat after it settled."""
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = threading.Event()
        drain(p.stdout, first)
        if wait_for_line and not first.wait(30):
            raise BenchError(f"{' '.join(cmd)}: no output within 30 s")
        time.sleep(settle)
        if p.poll() is not None:
            raise BenchError(f"{' '.join(cmd)} ended early ({p.returncode})")
        c0, t0 = proc_cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = proc_cpu_seconds(p.pid), time.monotonic()
        if p.poll() is not None:
            raise BenchError(f"{' '.join(cmd)} ended early ({p.returncode})")
        return {"cpu_s": c1 - c0, "wall_s": t1 - t0, "core_pct": 100 * (c1 - c0) / (t1 - t0)}
    finally:
        end_process(p)


def thread_times(pid):
    """{tid: (CPU ns, name)} of every thread of a process (the scheduler's count)."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[tid] = (ns, name)
    return out


def idle_logger(cmd, env, seconds, settle):
    """CPU of `km305 log` over `seconds` once it logged and settled, per thread name; the
    simulator's threads apart from ours."""
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = threading.Event()
        drain(p.stdout, first)
        if not first.wait(30):
            raise BenchError(f"{' '.join(cmd)}: no output within 30 s")
        time.sleep(settle)
        if p.poll() is not None:
            raise BenchError(f"{' '.join(cmd)} ended early ({p.returncode})")
        a, c0, t0 = thread_times(p.pid), proc_cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        b, c1, t1 = thread_times(p.pid), proc_cpu_seconds(p.pid), time.monotonic()
        if p.poll() is not None:
            raise BenchError(f"{' '.join(cmd)} ended early ({p.returncode})")
        wall = t1 - t0
        names = {}
        for tid, (ns, name) in b.items():
            names[name] = names.get(name, 0) + ns - a.get(tid, (0, name))[0]
        ours = sum(ns for name, ns in names.items() if name not in SIM_THREADS)
        return {"wall_s": wall, "core_pct": 100 * (c1 - c0) / wall, "ours_pct": 100 * ours / 1e9 / wall,
                "sim_pct": 100 * (sum(names.values()) - ours) / 1e9 / wall,
                "threads": {name: 100 * ns / 1e9 / wall for name, ns in names.items()}}
    finally:
        end_process(p)


def idle_window_connected(build, env, seconds):
    out = run_checked([f"{build}/bench/suite/bench_window", "idle", str(seconds), "--connected"], env,
                      timeout=seconds + 120)
    kv = key_values(out)
    r = {k: float(kv[k]) for k in ("cpu_s", "wall_s", "core_pct", "ui_thread_cpu_s", "sim_cpu_s",
                                   "without_sim_core_pct", "our_cpu_s")}
    r["rows"] = int(kv["rows"])
    return r


def measure_idle(build, env, seconds, journal_dir):
    km305 = f"{build}/km305"
    jobs = {
        "window": lambda: idle_external([km305, "--simulate"], env, seconds, settle=3, wait_for_line=False),
        "connected": lambda: idle_window_connected(build, env, seconds),
        # With --output: the journal hands each row to the disk (fdatasync), and that is counted.
        "log": lambda: idle_logger([km305, "log", "--simulate", "--interval", "1000", "--output",
                                    os.path.join(journal_dir, "idle.txt")], env, seconds, settle=1),
    }
    results, errors = {}, {}

    def run(name, job):
        try:
            results[name] = job()
        except Exception as e:  # reported in the table, the rest goes on
            errors[name] = str(e)

    # Side by side: each sleeps nearly all the time, and CPU seconds do not depend on company.
    threads = [threading.Thread(target=run, args=item) for item in jobs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, errors


# ---------------------------------------------------------------- latency


def measure_latency(build, env, samples, interval_ms, bridge):
    out = run_checked([f"{build}/bench/suite/bench_window", "latency", str(samples), str(interval_ms), bridge],
                      env, timeout=samples * interval_ms / 1000 * 3 + 120)
    kv = key_values(out)
    return {k: float(v) for k, v in kv.items() if k not in ("mode", "bridge")}


# ---------------------------------------------------------------- UI stalls


def measure_stall(build, env, rounds, seeds, bridge):
    """Longest heartbeat gaps over several seeded runs of the random user."""
    runs = []
    for seed in seeds:
        out = run_checked([f"{build}/bench/suite/bench_window", "stall", str(rounds), str(seed), bridge],
                          env, timeout=rounds * 10 + 120)
        runs.append(key_values(out))
    worst = max(runs, key=lambda kv: float(kv["max_ms"]))
    own = max(runs, key=lambda kv: float(kv["own_max_ms"]))
    return {"max_ms": float(worst["max_ms"]), "p99_ms": max(float(kv["p99_ms"]) for kv in runs),
            "during": worst.get("max_during", "?"), "own_max_ms": float(own["own_max_ms"]),
            "own_during": own.get("own_max_during", "?"),
            "pauses": sum(int(kv["machine_pauses"]) for kv in runs),
            "pause_max_ms": max(float(kv["machine_pause_max_ms"]) for kv in runs),
            "rounds": rounds * len(seeds),
            "within_100ms": sum(int(kv["within_100ms"]) for kv in runs),
            "unplugs": sum(int(kv["unplugs"]) for kv in runs),
            "write_stalls": sum(int(kv["write_stalls"]) for kv in runs),
            "hostile_loads": sum(int(kv["hostile_loads"]) for kv in runs)}


def measure_file_stall(build, env, rows):
    out = run_checked([f"{build}/bench/suite/bench_window", "files", str(rows)], env, timeout=900)
    kv = key_values(out)
    return {k: float(v) for k, v in kv.items() if k != "mode"}


# ---------------------------------------------------------------- start-up


def start_xvfb():
    """An Xvfb of our own on a free display; (process, display) or None."""
    r, w = os.pipe()
    try:
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        os.close(r)
        os.close(w)
        return None
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        end_process(p)
        return None
    return p, f":{number}"


def time_to_shown(cmd, env):
    """Seconds from process start to its "shown" line, and to its exit."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    t1 = time.perf_counter()
    p.stdout.read()
    p.wait()
    t2 = time.perf_counter()
    if line.strip() != "shown" or p.returncode != 0:
        raise BenchError(f"{' '.join(cmd)}: no window shown (exit {p.returncode})")
    return t1 - t0, t2 - t0


def time_to_exit(cmd, env):
    """Seconds from process start to its exit (status 0)."""
    t0 = time.perf_counter()
    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t1 = time.perf_counter()
    if p.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed ({p.returncode})")
    return t1 - t0


def measure_list_startup(build, env, runs):
    """Median ms from start to exit of `km305 list` and of a bare QCoreApplication program, run in
    turn; one warm-up round dropped."""
    programs = {"list": [f"{build}/km305", "list"], "bare": [f"{build}/bench/suite/bench_bare_core"]}
    env = dict(env)
    env.pop("DISPLAY", None)
    times = {name: [] for name in programs}
    for run in range(runs + 1):
        for name, cmd in programs.items():
            s = time_to_exit(cmd, env)
            if run:
                times[name].append(s)
    return {name: statistics.median(v) * 1000 for name, v in times.items()}


def measure_startup(build, env, runs):
    bare = f"{build}/bench/suite/bench_bare_widget"
    programs = {"km305": [f"{build}/km305"], "bare": [bare], "label": [bare, "--label"]}
    env = dict(env, KM305_EXIT_AFTER_SHOWN="1")
    platforms = {"offscreen": dict(env, QT_QPA_PLATFORM="offscreen")}
    platforms["offscreen"].pop("DISPLAY", None)
    xvfb = start_xvfb()
    if xvfb:
        platforms["xcb"] = dict(env, QT_QPA_PLATFORM="xcb", DISPLAY=xvfb[1])
    results = {}
    try:
        for platform, penv in platforms.items():
            shown = {name: [] for name in programs}
            for run in range(runs + 1):  # the first round warms the caches and is dropped
                for name, cmd in programs.items():
                    s, _ = time_to_shown(cmd, penv)
                    if run:
                        shown[name].append(s)
            results[platform] = {name: statistics.median(v) * 1000 for name, v in shown.items()}
    finally:
        if xvfb:
            end_process(xvfb[0])
    return results


# ---------------------------------------------------------------- the other benchmarks


def number_after(pattern, text, group=1):
    m = re.search(pattern, text, re.M)
    if not m:
        raise BenchError(f"no figure for /{pattern}/")
    return float(m.group(group))


def gather_others(build, env, rows, fleet_seconds):
    b = f"{build}/bench"
    figures = {}

    out = run_checked([f"{b}/protocol/bench_protocol", "200000"], env)
    figures["assembler_ns"] = number_after(r"^random 1\.\.63 \(HID report\)[ \t]+\S+[ \t]+(\S+)", out)
    figures["assembler_x"] = number_after(r"^random 1\.\.63 \(HID report\)([ \t]+\S+){3}[ \t]+(\S+)", out, 2)
    figures["handoff_us"] = number_after(r"^answered frames[ \t]+\d+ writes[ \t]+(\S+) us/frame", out)

    out = run_checked([f"{b}/device/bench_device"], env)
    figures["report_us"] = number_after(r"^mean report-to-handler round trip, us[ \t]+(\S+)", out)
    figures["failing_reads"] = number_after(r"^read tries/s while every read fails at once[ \t]+(\S+)", out)

    out = run_checked([f"{b}/sim/bench_sim"], env)
    figures["sim_cp2110_ms"] = number_after(r"^CP2110[ \t]+polls \d+[ \t]+round trip ms: mean \S+[ \t]+median (\S+)", out)
    figures["sim_ch9329_ms"] = number_after(r"^CH9329[ \t]+polls \d+[ \t]+round trip ms: mean \S+[ \t]+median (\S+)", out)

    out = run_checked([f"{b}/log/bench_log_model", str(rows)], env)
    for name, key in (("TReadingTable", "ours"), ("QStandardItemModel", "std")):
        m = re.search(rf"^{name}[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)", out, re.M)
        if not m:
            raise BenchError(f"bench_log_model: no line for {name}")
        # ns at the last probe; with fewer than 100000 rows the last two probes coincide
        figures[f"model_{key}_ns"] = float(m.group(3)) or float(m.group(2))
        figures[f"model_{key}_bytes"] = float(m.group(4))

    out = run_checked([f"{b}/log/bench_log_files", str(rows)], env)
    for fmt in ("txt", "xml"):
        m = re.search(rf"^{fmt}[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(\S+)", out, re.M)
        if not m:
            raise BenchError(f"bench_log_files: no line for {fmt}")
        mb = float(m.group(1))
        figures[f"{fmt}_mb"] = mb
        figures[f"{fmt}_save"] = float(m.group(3))
        figures[f"{fmt}_load"] = float(m.group(6))
        cat = float(m.group(7))
        figures[f"{fmt}_cat"] = mb / cat if cat > 0 else float("inf")
        pandas = m.group(8)
        figures[f"{fmt}_pandas"] = mb / float(pandas) if pandas not in ("-", "0.000") else None

    for ext in ("txt", "xml", "csv"):
        m = re.search(rf"^cpu {ext} mb (\S+) save_s (\S+) load_s (\S+)$", out, re.M)
        if not m:
            raise BenchError(f"bench_log_files: no CPU line for {ext}")
        figures[f"{ext}_cpu"] = (float(m.group(1)), float(m.group(2)), float(m.group(3)))
    for ext in ("txt", "xml"):
        m = re.search(rf"^memory {ext} before_kb (\d+) peak_kb (\d+)$", out, re.M)
        if not m:
            raise BenchError(f"bench_log_files: no memory line for {ext}")
        figures[f"{ext}_memory"] = (int(m.group(1)), int(m.group(2)))
    m = re.search(r"^pandas txt cpu_s (\S+)$", out, re.M)
    figures["pandas_cpu_s"] = float(m.group(1)) if m else None

    for ext in ("txt", "csv"):
        m = re.search(rf"^journal {ext} synced \d+ rows: (\S+) us wall, (\S+) us cpu per row", out, re.M)
        if not m:
            raise BenchError(f"bench_log_files: no journal line for {ext}")
        figures[f"journal_{ext}"] = (float(m.group(1)), float(m.group(2)))

    out = run_checked([f"{b}/analysis/bench_analysis", str(rows // 2)], env)
    trend = re.findall(r"^TrendWindow row in a table of[ \t]+(\d+), follow 1: flush[ \t]+\S+ us, with repaint[ \t]+(\S+) us",
                       out, re.M)
    if not trend:
        raise BenchError("bench_analysis: no trend window figure")
    rows_at, us = max(trend, key=lambda t: int(t[0]))
    figures["trend_rows"], figures["trend_row_us"] = int(rows_at), float(us)

    out = run_checked([f"{b}/publish/bench_publish", "2000", str(max(1000, rows // 40))], env)
    for qos in (0, 1):
        m = re.search(rf"^latency qos{qos} samples (\d+) median_us (\S+) p99_us (\S+)", out, re.M)
        if not m:
            raise BenchError(f"bench_publish: no latency for QoS {qos}")
        figures[f"mqtt_lat{qos}"] = (int(m.group(1)), float(m.group(2)), float(m.group(3)))
        figures[f"mqtt_tp{qos}"] = [(int(n), float(r)) for n, r in re.findall(
            rf"^throughput qos{qos} meters (\d+) readings \d+ per_s (\S+) publish_call_ns \S+ dropped 0$", out, re.M)]
        if len(figures[f"mqtt_tp{qos}"]) != 3:
            raise BenchError(f"bench_publish: throughput at QoS {qos} incomplete or with drops")

    out = run_checked([f"{b}/app/bench_fleet", f"{build}/km305", str(fleet_seconds)], env)
    fleet = re.findall(r"^fleet meters (\d+) seconds \S+ per_s (\S+) expected_per_s \d+ cpu_pct (\S+) printed (\d+) "
                       r"delivered (\d+) latency_median_ms (\S+) p99_ms (\S+) exit 0 ours_pct (\S+) "
                       r"simulator_pct (\S+)$", out, re.M)
    if len(fleet) != 3 or any(f[3] != f[4] for f in fleet):
        raise BenchError("bench_fleet: a run failed or lost readings")
    figures["fleet"] = [(int(n), float(rate), float(cpu), float(med), float(p99), float(ours), float(sim))
                        for n, rate, cpu, _, _, med, p99, ours, sim in fleet]
    return figures


def measure_history(build, env, readings, inserts):
    """bench_history: a long run's memory, a stored reading's cost, stats --store on PostgreSQL."""
    out = run_checked([f"{build}/bench/history/bench_history", "--memory", str(readings), "--insert", str(inserts),
                       "--stats", str(readings)], env, timeout=3600)
    r = {"readings": readings, "inserts": inserts}
    r["memory"] = [(int(n), int(hwm), int(rss)) for n, hwm, rss in re.findall(
        r"^memory readings (\d+) vmhwm_kb (\d+) vmrss_kb (\d+)", out, re.M)]
    if len(r["memory"]) != 3:
        raise BenchError("bench_history: no memory figures")
    m = re.search(r"^memory pipeline \d+ readings (\S+) s \((\S+) us/reading\); after the end save hwm (\d+) kB", out,
                  re.M)
    if not m:
        raise BenchError("bench_history: no pipeline figure")
    r["us_per_reading"], r["end_hwm"] = float(m.group(2)), int(m.group(3))
    r["sqlite_us"] = number_after(r"^insert sqlite .*?(\S+) us/record", out)
    if re.search(r"^postgresql: not installed", out, re.M):
        r["pg"] = None
        return r
    r["pg"] = {"insert_us": number_after(r"^insert postgresql .*?(\S+) us/record", out),
               "ordered_ms": number_after(r"^ordered read on the server alone (\S+) ms", out),
               "stats_ms": number_after(r"^stats --store postgresql\s+\d+ readings\s+(\S+) ms", out),
               "sql_ms": number_after(r"^SELECT avg\(v\), stddev_samp\(v\)\s+\d+ readings\s+(\S+) ms", out)}
    return r


# ---------------------------------------------------------------- the table


def verdict(ok):
    return "met" if ok else "**missed**"


def table(args, idle, idle_errors, latency, startup, list_startup, others, other_error, stalls, file_stall,
          history=None):
    rows = []

    def row(area, what, result, against):
        rows.append(f"| {area} | {what} | {result} | {against} |")

    d = args.idle
    labels = {
        "window": f"`km305 --simulate`, window idle, not connected (offscreen), {d} s",
        "connected": f"window connected to a virtual CP2110, sampling every 1000 ms, {d} s",
        "log": f"`km305 log --simulate --interval 1000 --output FILE.txt` (each row synced to the disk), {d} s",
    }
    for key, label in labels.items():
        if key not in idle:
            row("Idle cost", label, "failed", idle_errors.get(key, "?"))
            continue
        r = idle[key]
        if key == "window":
            pct = r["core_pct"]
            row("Idle cost", label, f"{pct:.3f} % of a core ({r['cpu_s']:.3f} CPU s)",
                f"goal < {IDLE_GOAL_PCT} %: {verdict(pct < IDLE_GOAL_PCT)}")
        elif key == "connected":
            pct = r["without_sim_core_pct"]
            row("Idle cost", label,
                f"{pct:.3f} % of a core, our threads (UI thread {100 * r['ui_thread_cpu_s'] / r['wall_s']:.3f} %); "
                f"the simulator's line thread {100 * r['sim_cpu_s'] / r['wall_s']:.3f} % apart; {r['rows']} readings",
                f"goal <= {CONNECTED_GOAL_PCT} %: {pct / CONNECTED_GOAL_PCT:.2f}x the goal, "
                f"{verdict(pct <= CONNECTED_GOAL_PCT)}")
        else:
            pct = r["ours_pct"]
            threads = r["threads"]
            split = ", ".join(f"{name} {threads[name]:.3f} %" for name in sorted(threads, key=lambda n: -threads[n])
                              if name not in SIM_THREADS)
            row("Idle cost", label,
                f"{pct:.3f} % of a core, our threads ({split}); the simulator's {r['sim_pct']:.3f} % apart",
                f"goal <= {LOGGER_GOAL_PCT} % per meter: {pct / LOGGER_GOAL_PCT:.2f}x the goal, "
                f"{verdict(pct <= LOGGER_GOAL_PCT)}")

    for bridge, r in latency.items():
        if isinstance(r, str):
            row("Latency", f"sampling tick to the reading's row, {bridge}", "failed", r)
            continue
        ratio = r["median_ms"] / WIRE_MS
        limit = WIRE_MS + BRIDGE_GAP_MS[bridge]
        row("Latency", f"sampling tick to the reading on the LCD and in the table, virtual {bridge.upper()}, "
            f"{int(r['samples'])} ticks",
            f"median {r['median_ms']:.2f} ms, p95 {r['p95_ms']:.2f} ms (tick to write {r['tick_to_write_median_ms']:.2f}"
            f" ms, write to last bytes read {r['write_to_last_read_median_ms']:.2f} ms, to the row "
            f"{r['read_to_row_median_ms']:.2f} ms)",
            f"wire time {WIRE_MS:.2f} ms: median {ratio:.3f}x, p95 {r['p95_ms'] / WIRE_MS:.3f}x; "
            f"goal <= {LATENCY_GOAL}x: {verdict(ratio <= LATENCY_GOAL)} (the chip's {BRIDGE_GAP_MS[bridge]:.0f} ms "
            f"quiet-line gap makes {limit:.2f} ms, {limit / WIRE_MS:.3f}x, the least it can be; median "
            f"{r['median_ms'] / limit:.3f}x that)")

    if stalls:
        parts, worst, problems = [], 0.0, []
        for bridge, r in stalls.items():
            if isinstance(r, str):
                problems.append(f"{bridge}: {r}")
                continue
            worst = max(worst, r["own_max_ms"])
            parts.append(f"{bridge.upper()} max {r['own_max_ms']:.1f} ms (during {r['own_during']}), "
                         f"p99 {r['p99_ms']:.1f} ms; with the machine's pauses max {r['max_ms']:.1f} ms "
                         f"(during {r['during']}; {r['pauses']} pauses over 4 ms, longest "
                         f"{r['pause_max_ms']:.1f} ms)")
        any_r = next((r for r in stalls.values() if not isinstance(r, str)), None)
        what = "longest gap of a 1 ms heartbeat on the UI thread, random user"
        if any_r:
            what += (f" ({any_r['rounds']} rounds per bridge: connect, poll, keys, disconnect "
                     f"({any_r['within_100ms']} within a link's first 100 ms), {any_r['unplugs']} unplugs/replugs, "
                     f"{any_r['write_stalls']} stalled-write spells, {any_r['hostile_loads']} hostile log files)")
        if problems:
            row("UI stall", what, "failed", "; ".join(problems))
        else:
            row("UI stall", what, "; ".join(parts),
                f"goal max <= {STALL_GOAL_MS} ms: {verdict(worst <= STALL_GOAL_MS)}")
    if file_stall:
        if isinstance(file_stall, str):
            row("UI stall", "log save and load the user asked for", "failed", file_stall)
        else:
            f = file_stall
            row("UI stall", f"log save and load the user asked for, {int(f['rows'])} rows",
                f"save XML {f['save_xml_stall_ms']:.0f} ms, text {f['save_text_stall_ms']:.0f} ms; "
                f"load XML {f['load_xml_stall_ms']:.0f} ms, text {f['load_text_stall_ms']:.0f} ms",
                "counted apart from the UI-stall goal (work the user asked for); the progress dialog "
                "serves the window from 500 ms on; whole runs: "
                f"save XML {f['save_xml_ms']:.0f} ms, text {f['save_text_ms']:.0f} ms; "
                f"load XML {f['load_xml_ms']:.0f} ms, text {f['load_text_ms']:.0f} ms")

    if isinstance(startup, str):
        row("Start-up", "process start to the main window shown", "failed", startup)
    else:
        names = {"offscreen": "offscreen platform", "xcb": "Xvfb (xcb)"}
        for platform, r in startup.items():
            ratio = r["km305"] / r["bare"]
            row("Start-up", f"process start to the main window shown, {names[platform]}, median of {args.runs}",
                f"{r['km305']:.0f} ms",
                f"bare Qt Widgets program {r['bare']:.0f} ms: {ratio:.2f}x, "
                f"goal {STARTUP_GOAL[platform]}x: {verdict(ratio <= STARTUP_GOAL[platform])} "
                f"(the same with one text label, so fonts load: {r['label']:.0f} ms, "
                f"{r['label'] / r['bare']:.2f}x)")

    if not isinstance(startup, str):
        for platform, r in startup.items():
            ratio = r["km305"] / r["label"]
            row("Start-up", f"the window against a bare Qt Widgets program showing one label, {names[platform]}",
                f"{r['km305']:.0f} ms",
                f"label program {r['label']:.0f} ms: {ratio:.2f}x, goal {WINDOW_LABEL_GOAL}x: "
                f"{verdict(ratio <= WINDOW_LABEL_GOAL)}")
    if isinstance(list_startup, str):
        row("Start-up", "`km305 list`, process start to exit", "failed", list_startup)
    else:
        ratio = list_startup["list"] / list_startup["bare"]
        row("Start-up", f"`km305 list` (no display), process start to exit, median of {args.runs}",
            f"{list_startup['list']:.1f} ms",
            f"bare QCoreApplication program {list_startup['bare']:.1f} ms: {ratio:.2f}x, "
            f"goal {LIST_STARTUP_GOAL}x: {verdict(ratio <= LIST_STARTUP_GOAL)}")

    if other_error:
        row("Other benchmarks", "bench/*", "failed", other_error)
    else:
        o = others
        row("Protocol", "reply assembler, ack + display pair in HID-report-sized chunks",
            f"{o['assembler_ns']:.0f} ns/pair", f"{o['assembler_x']:.0f}x what 19200 baud can carry")
        row("Protocol", "transmit loop, answered frame (one hand-off round trip)", f"{o['handoff_us']:.2f} us/frame",
            "")
        row("Device", "input report to the read handler on the UI thread", f"{o['report_us']:.1f} us",
            f"read loop with every read failing: {o['failing_reads']:.0f} tries/s (paced, no spinning)")
        row("Simulator", "poll round trip through the bridge library layer",
            f"CP2110 {o['sim_cp2110_ms']:.2f} ms, CH9329 {o['sim_ch9329_ms']:.2f} ms", f"wire time {WIRE_MS:.2f} ms")
        row("Log model", f"append with a table view attached, at {args.rows} rows",
            f"{o['model_ours_ns']:.0f} ns, {o['model_ours_bytes']:.0f} bytes/row",
            f"QStandardItemModel {o['model_std_ns']:.0f} ns, {o['model_std_bytes']:.0f} bytes/row "
            f"({o['model_std_bytes'] / o['model_ours_bytes']:.0f}x the memory)")
        mb, save_s, load_s = o["txt_cpu"]
        save_mbs, load_mbs = mb / save_s, mb / load_s
        pandas_mbs = mb / o["pandas_cpu_s"] if o["pandas_cpu_s"] else None
        pandas = (f"; pandas read_csv {pandas_mbs:.0f} MB/s: save {save_mbs / pandas_mbs:.1f}x, load "
                  f"{load_mbs / pandas_mbs:.1f}x it") if pandas_mbs else "; pandas not found"
        text_ok = save_mbs >= TEXT_GOAL_MBS and load_mbs >= TEXT_GOAL_MBS and (
            pandas_mbs is None or min(save_mbs, load_mbs) >= PANDAS_GOAL_X * pandas_mbs)
        row("Log files", f"text log, {args.rows} rows ({o['txt_mb']:.1f} MB), MB per CPU second",
            f"save {save_mbs:.0f} MB/s, load {load_mbs:.0f} MB/s (wall: save {o['txt_save']:.0f}, load "
            f"{o['txt_load']:.0f} MB/s)",
            f"cat {o['txt_cat']:.0f} MB/s{pandas}; goal >= {TEXT_GOAL_MBS} MB/s both and >= {PANDAS_GOAL_X}x pandas: "
            f"{verdict(text_ok)}")
        mb, save_s, load_s = o["xml_cpu"]
        xml_mbs = mb / load_s
        (tb, tp), (xb, xp) = o["txt_memory"], o["xml_memory"]
        memory_x = (xp - xb) / max(1, tp - tb)
        row("Log files", f"XML data packet, {args.rows} rows ({o['xml_mb']:.1f} MB), MB per CPU second",
            f"save {mb / save_s:.0f} MB/s, load {xml_mbs:.0f} MB/s (wall: save {o['xml_save']:.0f}, load "
            f"{o['xml_load']:.0f} MB/s); load's peak memory {xp / 1024:.1f} MB, {(xp - xb) / 1024:.1f} MB over the "
            f"process's start, {memory_x:.2f}x the text load's {(tp - tb) / 1024:.1f} MB",
            f"cat {o['xml_cat']:.0f} MB/s; goal load >= {XML_GOAL_MBS} MB/s: {xml_mbs / XML_GOAL_MBS:.2f}x the goal, "
            f"peak <= {XML_MEMORY_GOAL_X}x the text load's: {verdict(xml_mbs >= XML_GOAL_MBS and memory_x <= XML_MEMORY_GOAL_X)}")
        mb, csv_s, _ = o["csv_cpu"]
        csv_x = csv_s / o["txt_cpu"][1]
        row("Log files", f"CSV export (what `km305 convert IN OUT.csv` writes), {args.rows} rows ({mb:.1f} MB)",
            f"{csv_s * 1000:.1f} ms CPU, {mb / csv_s:.0f} MB/s",
            f"text save of the same rows {o['txt_cpu'][1] * 1000:.1f} ms: {csv_x:.2f}x; goal <= 1x: {verdict(csv_x <= 1)}")
        row("Log files", "`log --output` journal row, handed to the disk (fdatasync) as it is logged",
            ", ".join(f"{ext} {o[f'journal_{ext}'][0]:.0f} us wall, {o[f'journal_{ext}'][1]:.0f} us CPU"
                      for ext in ("txt", "csv")),
            "one row a second per meter: the CPU share is the CPU figure / 10,000 %")
        row("Trend window", f"one more row, following, in a table of {int(o['trend_rows'])}",
            f"{o['trend_row_us'] / 1000:.1f} ms with repaint", "")
        for qos in (0, 1):
            n, median, p99 = o[f"mqtt_lat{qos}"]
            tp = ", ".join(f"{meters} meters {rate:.0f}/s" for meters, rate in o[f"mqtt_tp{qos}"])
            row("MQTT", f"publish() to a local mosquitto's subscriber, QoS {qos}, {n} readings 2 ms apart",
                f"median {median / 1000:.2f} ms, p99 {p99 / 1000:.2f} ms", f"bursts: {tp}")
        for n, rate, cpu, med, p99, ours, sim in o["fleet"]:
            goal = (f"; goal (16 meters) <= {FLEET_GOAL_PCT} %: {ours / FLEET_GOAL_PCT:.2f}x the goal, "
                    f"{verdict(ours <= FLEET_GOAL_PCT)}") if n == 16 else ""
            row("Logger", f"`km305 log --all --interval 1000 --format jsonl --publish` over {n} simulated "
                f"meter{'s' if n > 1 else ''}, {args.fleet_seconds} s",
                f"{rate:.2f} readings/s; our threads {ours:.3f} % of a core ({ours / n:.3f} % per meter), the "
                f"simulator's {sim:.3f} % apart (whole process {cpu:.2f} %); frame to subscriber median {med:.1f} ms, "
                f"p99 {p99:.1f} ms", f"{n} readings/s (one per meter per second), all delivered{goal}")

    if isinstance(history, str):
        row("Station history", "bench/history/bench_history", "failed", history)
    elif history:
        h = history
        (n1, hwm1, _), (n5, hwm5, _), (n10, hwm10, _) = h["memory"]
        growth = 100 * (hwm10 - hwm1) / hwm1
        row("Station", f"`log --output FILE.txt --overwrite` pipeline (a real Station, readings made without the "
            f"wire), peak memory (VmHWM) after {n1:,}, {n5:,} and {n10:,} readings",
            f"{hwm1 / 1024:.1f} MB, {hwm5 / 1024:.1f} MB, {hwm10 / 1024:.1f} MB; {h['us_per_reading']:.2f} us per "
            f"reading; after the end save (the journal streamed into FILE) {h['end_hwm'] / 1024:.1f} MB",
            f"goal flat within {HISTORY_MEMORY_GOAL_PCT} %: {growth:+.1f} %, "
            f"{verdict(abs(growth) <= HISTORY_MEMORY_GOAL_PCT)}")
        pg = h["pg"]
        row("Station history", f"a reading stored and committed, per record ({h['inserts']} records)",
            f"SQLite (WAL, synchronous=FULL) {h['sqlite_us'] / 1000:.2f} ms" +
            (f"; PostgreSQL through the spool, fsync on, {pg['insert_us'] / 1000:.2f} ms" if pg else ""),
            "one synced commit per record" + ("" if pg else "; PostgreSQL 15 not installed: not measured"))
        if pg:
            x = pg["stats_ms"] / pg["sql_ms"]
            row("Station history", f"`stats --store` over {h['readings']:,} readings on PostgreSQL",
                f"{pg['stats_ms']:.0f} ms",
                f"`SELECT avg(v), stddev_samp(v)` {pg['sql_ms']:.0f} ms: {x:.1f}x, goal <= {HISTORY_STATS_GOAL_X}x: "
                f"{verdict(x <= HISTORY_STATS_GOAL_X)} (the rows in time order, which the moving range and the run "
                f"rules need, cost the server {pg['ordered_ms']:.0f} ms before any reaches the program)")

    head = ["| Area | Measure | Result | Against |", "|---|---|---|---|"]
    return "\n".join(head + rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out")
    ap.add_argument("--command", default="bench/run.sh")
    ap.add_argument("--idle", type=int, default=60, help="seconds per idle measure")
    ap.add_argument("--samples", type=int, default=200, help="latency samples per bridge")
    ap.add_argument("--interval", type=int, default=137, help="sampling interval for the latency, ms")
    ap.add_argument("--runs", type=int, default=11, help="start-up runs per program")
    ap.add_argument("--rows", type=int, default=200000, help="rows for the model and file benchmarks")
    ap.add_argument("--stall-rounds", type=int, default=40, help="random-user rounds per seed and bridge")
    ap.add_argument("--stall-seeds", type=int, default=3, help="seeds per bridge")
    ap.add_argument("--file-rows", type=int, default=1000000, help="rows saved and loaded by the window")
    ap.add_argument("--fleet-seconds", type=int, default=20, help="seconds of km305 log per number of meters")
    ap.add_argument("--history-readings", type=int, default=10000000,
                    help="readings through a station run, and on the server for stats --store")
    ap.add_argument("--history-inserts", type=int, default=2000, help="records stored one by one per store")
    args = ap.parse_args()

    runtime = tempfile.TemporaryDirectory(prefix="km305-bench-")
    os.chmod(runtime.name, 0o700)
    # Headless whatever the caller's session uses; the start-up measure picks its platforms itself.
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime.name, QT_QPA_PLATFORM="offscreen")
    started = datetime.datetime.now()
    load_at_start = os.getloadavg()

    say(f"idle cost: three programs side by side for {args.idle} s ...")
    idle, idle_errors = measure_idle(args.build, env, args.idle, runtime.name)

    latency = {}
    for bridge in ("cp2110", "ch9329"):
        say(f"latency: {args.samples} ticks every {args.interval} ms through a virtual {bridge} ...")
        try:
            latency[bridge] = measure_latency(args.build, env, args.samples, args.interval, bridge)
        except Exception as e:
            latency[bridge] = str(e)

    stalls = {}
    for bridge in ("cp2110", "ch9329"):
        say(f"UI stall: {args.stall_seeds} x {args.stall_rounds} rounds of a random user on a virtual {bridge} ...")
        try:
            stalls[bridge] = measure_stall(args.build, env, args.stall_rounds, range(1, args.stall_seeds + 1),
                                           bridge)
        except Exception as e:
            stalls[bridge] = str(e)
    say(f"UI stall: the window saves and loads {args.file_rows} rows ...")
    try:
        file_stall = measure_file_stall(args.build, env, args.file_rows)
    except Exception as e:
        file_stall = str(e)

    say(f"start-up: {args.runs} runs each ...")
    try:
        startup = measure_startup(args.build, env, args.runs)
    except Exception as e:
        startup = str(e)

    say(f"start-up of km305 list: {args.runs} runs ...")
    try:
        list_startup = measure_list_startup(args.build, env, args.runs)
    except Exception as e:
        list_startup = str(e)

    say("the other benchmarks ...")
    others, other_error = {}, None
    try:
        others = gather_others(args.build, env, args.rows, args.fleet_seconds)
    except Exception as e:
        other_error = str(e)

    say(f"station history: {args.history_readings} readings through a station, {args.history_inserts} stored, "
        "stats --store ...")
    try:
        history = measure_history(args.build, env, args.history_readings, args.history_inserts)
    except Exception as e:
        history = str(e)

    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    text = (f"Measured {started:%Y-%m-%d %H:%M} with `{args.command}` (Release build) on {cpu}, "
            f"{os.cpu_count()} cores, load average at start {load_at_start[0]:.2f} {load_at_start[1]:.2f} "
            f"{load_at_start[2]:.2f}.\n\n"
            + table(args, idle, idle_errors, latency, startup, list_startup, others, other_error, stalls,
                    file_stall, history)
            + "\n\n"
            "- Idle cost: CPU time over the stated time once the program has settled, not wall time, so other "
            "work on the machine moves it little. The simulated bridges and meters run inside the measured "
            "process; their threads (the virtual serial lines, known by name) are counted apart, and the goals "
            "are judged on our threads (UI, transmit, read, the bridge's writer) from the scheduler's per-thread "
            "nanoseconds (/proc/PID/task/*/schedstat; bench_window reads its own). The window alone is read from "
            "/proc/PID/stat (10 ms ticks). The logger runs with `--output`, so each row's fdatasync is counted.\n"
            f"- Latency: bench_window clicks Connection on the real window and stamps the sampling timer's tick, "
            "the poll's write, the last reply bytes read and the table's rowsInserted (\"Repeat\" ticked; the "
            f"LCD is set in the same turn); sampling every {args.interval} ms, the first 3 readings dropped. The "
            "wire time is the poll, the acknowledgement and the display frame at 19200 baud; the emulated chips "
            "then wait for a quiet line (CP2110 1 ms, CH9329 2 ms) before they hand the bytes to USB.\n"
            "- Log files: MB of the file per CPU second of the process (best of three), next to `cat` (wall) and "
            "pandas read_csv (CPU, best of three); peak memory is each load's VmHWM in a process of its own, "
            "over its VmRSS before the load. The CSV export is the table's own path, which `km305 convert` and "
            "Export CSV take.\n"
            "- Start-up: from process start to the first exposure of the main window having been handled "
            "(km305 with KM305_EXIT_AFTER_SHOWN=1), next to bench/suite/bench_bare_widget (one QWidget of the "
            "same size, quitting the same way; with --label one line of text on it, so fonts load too); one "
            "warm-up round dropped. `km305 list` runs with Qt Core and libudev only (the window is the program "
            "km305-window, which km305 starts in its place for the window modes, so the window's figure includes "
            "that hand-over; log, serve and the other station modes are km305-station's): "
            "timed from start to exit next to bench/suite/bench_bare_core (a QCoreApplication made, then exit), "
            "in turn, no display.\n"
            "- UI stall: bench_window stall drives the real window over a virtual bridge with a seeded random "
            "user (seeds 1..N) while a 1 ms timer on the UI thread records the gaps between its beats; message "
            "boxes are closed as they come. A watch thread in the same process sleeps 1 ms at a time beside it; "
            "where it missed its beats too, the machine ran none of the process (seen in a scheduler trace: the "
            "UI thread and an idle 1 ms thread both runnable, neither run, for up to 100 ms on this virtual "
            "machine), so the goal is judged on each gap less those pauses and the raw maximum is shown beside "
            "it. The 1M-row save and load row times the same heartbeat around the window's own save and load.\n"
            "- Logger: bench/app/bench_fleet runs the real `km305 log` over N simulated CP2110 meters, publishing "
            "to a local mosquitto, and counts what its stdout and a subscriber get once every meter has logged; "
            "our threads by the scheduler's nanoseconds, the simulator's lines apart, the whole process from "
            "/proc/PID/stat; the latency runs from a reading's time stamp (taken as its frame is decoded, to the "
            "millisecond) to the subscriber's client library.\n"
            "- Station and station history: bench/history/bench_history runs a real Station over a simulated bridge "
            "whose readings are made as fast as the station takes them, through the file's sink, and reads the "
            "process's VmHWM; the stored-reading cost is HistoryStore's own call (each commit synced); stats "
            "--store reads readings the bench's PostgreSQL 15 (fsync on) generated, beside the server's own "
            "aggregate, both after one warm-up read of the table.\n")
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    failed = (idle_errors or other_error or isinstance(startup, str) or isinstance(list_startup, str)
              or isinstance(file_stall, str) or isinstance(history, str)
              or any(isinstance(v, str) for v in list(latency.values()) + list(stalls.values())))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
