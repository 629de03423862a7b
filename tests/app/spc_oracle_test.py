#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""km305 stats --json against figures computed here, independently, with numpy and statistics.

Usage: spc_oracle_test.py KM305 DATA_DIR. The readings are taken from the log files by this
script's own reading of the text format, not by the program's.
"""
import json
import math
import statistics
import subprocess
import sys

import numpy as np

KM305, DATA = sys.argv[1], sys.argv[2]
REL = 1e-9
failures = []

FACTORS = {"Ohm": 1.0, "mOhm": 1e-3, "KOhm": 1e3, "kOhm": 1e3}


def readings(path):
    """Each row's value in ohms, or None for OL, blanks and a missing or unknown unit."""
    out = []
    with open(path, newline="", encoding="cp1252") as f:
        lines = f.read().split("\r\n")
    for line in lines[1:]:
        if not line:
            continue
        cells = line.split("\t")
        main, unit = cells[2].strip(), cells[3].strip()
        try:
            ok = unit in FACTORS and main.replace(".", "", 1).lstrip("+-").isdigit()
            out.append(float(main) * FACTORS[unit] if ok else None)
        except ValueError:
            out.append(None)
    return out


def overloads(path):
    """Rows showing "OL": past the range, so past any upper limit."""
    with open(path, newline="", encoding="cp1252") as f:
        return sum(1 for line in f.read().split("\r\n")[1:] if line and line.split("\t")[2].strip() == "OL")


def run_rules(x, centre, sigma):
    """Marks per point, written apart from the program: (rule index -> positions)."""
    marks = {0: [], 1: [], 2: [], 3: []}
    z = [(v - centre) / sigma for v in x]
    for i, zi in enumerate(z):
        side = 1 if zi > 0 else -1 if zi < 0 else 0
        if side == 0:
            continue
        if abs(zi) > 3:
            marks[0].append(i)
        window3 = z[max(0, i - 2): i + 1]
        if side * zi > 2 and sum(1 for w in window3 if side * w > 2) >= 2:
            marks[1].append(i)
        window5 = z[max(0, i - 4): i + 1]
        if side * zi > 1 and sum(1 for w in window5 if side * w > 1) >= 4:
            marks[2].append(i)
        if i >= 7 and all(side * w > 0 for w in z[i - 7: i + 1]):
            marks[3].append(i)
    return marks


def expected(values, lo, hi, over=0):
    x = np.array([v for v in values if v is not None], dtype=float)
    n = len(x)
    mean = float(np.mean(x))
    sd = float(np.std(x, ddof=1))
    assert math.isclose(sd, statistics.stdev(x.tolist()), rel_tol=1e-12)
    mr = np.abs(np.diff(x))
    mrbar = float(np.mean(mr))
    sw = mrbar / 1.128
    inside = int(np.sum((x >= lo) & (x <= hi)))
    rules = run_rules(x.tolist(), mean, sw)
    return {
        "rows": len(values), "n": n, "no_value": len(values) - n,
        "mean": mean, "min": float(np.min(x)), "max": float(np.max(x)), "std_dev": sd,
        "mr_bar": mrbar, "sigma_within": sw,
        "cp": (hi - lo) / (6 * sw), "cpk": min(hi - mean, mean - lo) / (3 * sw),
        "pp": (hi - lo) / (6 * sd), "ppk": min(hi - mean, mean - lo) / (3 * sd),
        # 3 sigma within (the tables round 3 / 1.128 to 2.66): the sigma the run rules use.
        "i_ucl": mean + 3 * sw, "i_lcl": mean - 3 * sw, "mr_ucl": 3.267 * mrbar,
        "below": int(np.sum(x < lo)), "above": int(np.sum(x > hi)),
        "fraction_below": float(np.sum(x < lo)) / n, "fraction_above": float(np.sum(x > hi)) / n,
        "pass": inside, "fail": n - inside + over, "yield": inside / (n + over),
        "run_rules": {"beyond_3_sigma": rules[0], "2_of_3_beyond_2_sigma": rules[1],
                      "4_of_5_beyond_1_sigma": rules[2], "8_on_one_side": rules[3]},
    }


def compare(where, got, want):
    for key, w in want.items():
        g = got.get(key)
        if isinstance(w, float):
            if g is None or not math.isclose(g, w, rel_tol=REL, abs_tol=1e-300):
                failures.append(f"{where}: {key} = {g}, expected {w}")
        elif g != w:
            failures.append(f"{where}: {key} = {g}, expected {w}")


def stats(args):
    p = subprocess.run([KM305, "stats", *args, "--json"], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        failures.append(f"km305 stats {' '.join(args)} exited {p.returncode}: {p.stderr}")
        return None
    return json.loads(p.stdout)


batch, known = f"{DATA}/spc_batch.txt", f"{DATA}/spc_known.txt"

# Known answers, by hand: 1, 2, OL, 3, 4, 5 ohms with limits 0 .. 6.
doc = stats([known, "--limits", "0:6"])
if doc:
    f = doc["files"][0]
    compare("known", f, {"rows": 6, "n": 5, "no_value": 1, "mean": 3.0, "std_dev": math.sqrt(2.5),
                         "mr_bar": 1.0, "sigma_within": 1 / 1.128, "cp": 1.128, "cpk": 1.128,
                         "i_ucl": 3 + 3 / 1.128, "mr_ucl": 3.267, "fail": 1, "yield": 5 / 6})

# The batch, with the limits given both ways.
for args, lo, hi in ((["--limits", "99.8m:100.3m"], 0.0998, 0.1003),
                     (["--nominal", "100.05m", "--tolerance", "0.25%"], 0.10005 * 0.9975, 0.10005 * 1.0025)):
    doc = stats([batch, *args])
    if not doc:
        continue
    want = expected(readings(batch), lo, hi, overloads(batch))
    compare(f"batch {args}", doc["files"][0], want)
    lim = doc["files"][0]["limits"]
    if not (math.isclose(lim["lo"], lo, rel_tol=REL) and math.isclose(lim["hi"], hi, rel_tol=REL)):
        failures.append(f"limits {lim} for {args}")
    # The fixture is made to break every rule: an oracle that never sees a mark proves little.
    for rule in want["run_rules"]:
        if not want["run_rules"][rule]:
            failures.append(f"fixture marks nothing for {rule}")

# Both files together: one block each and the readings of both in order.
doc = stats([known, batch, "--limits", "0:6"])
if doc:
    both = readings(known) + readings(batch)
    compare("all", doc["all"], {k: v for k, v in expected(both, 0.0, 6.0, overloads(known) + overloads(batch)).items()
                                if k in ("rows", "n", "mean", "std_dev", "mr_bar", "pass")})
    if len(doc["files"]) != 2:
        failures.append("two files, not two blocks")

# A file that cannot be read fails the run but the others are still judged.
p = subprocess.run([KM305, "stats", known, f"{DATA}/no-such-file.txt", "--json"], capture_output=True, text=True)
if p.returncode != 1 or json.loads(p.stdout)["files"][0]["n"] != 5:
    failures.append(f"missing file: exit {p.returncode}, {p.stdout[:200]}")

for line in failures:
    print(line)
print("FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
