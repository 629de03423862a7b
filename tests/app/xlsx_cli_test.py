#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""km305 writes .xlsx by the name's extension: convert IN OUT.xlsx and log --output F.xlsx,
read back by openpyxl (an independent reader): typed cells, row count, the statistics sheet.

Usage: xlsx_cli_test.py KM305 DATA_DIR
"""
import datetime
import os
import subprocess
import sys
import tempfile

import openpyxl

KM305, DATA = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    return subprocess.run([KM305, *args], capture_output=True, text=True, timeout=120)


with tempfile.TemporaryDirectory() as tmp:
    # convert: the 72 rows of the batch fixture, OL and blanks as shown, values in ohms.
    out = os.path.join(tmp, "batch.xlsx")
    p = run("convert", f"{DATA}/spc_batch.txt", out)
    check(p.returncode == 0, f"convert exited {p.returncode}: {p.stderr}")
    check(not os.path.exists(out + ".xls"), "a .xls was added to the workbook's name")
    if p.returncode == 0:
        wb = openpyxl.load_workbook(out)
        check(wb.sheetnames == ["Readings", "Statistics"], f"sheets {wb.sheetnames}")
        ws = wb["Readings"]
        check(ws.max_row == 73, f"{ws.max_row} rows, expected 72 and the header")
        check(ws.freeze_panes == "A2", f"frozen at {ws.freeze_panes}")
        first = [c.value for c in ws[2]]
        check(first[0] == 1, f"NO {first[0]!r}")
        check(first[1] == datetime.datetime(2024, 3, 5, 9, 0, 2), f"time {first[1]!r}")
        check(isinstance(first[2], float) and abs(first[2] - 100.06) < 1e-12, f"main {first[2]!r}")
        check(isinstance(first[5], float) and abs(first[5] - 0.10006) < 1e-15, f"ohms {first[5]!r}")
        overload = [c.value for c in ws[11]]  # row 10 of the fixture
        check(overload[2] == "OL" and overload[5] is None, f"overload row {overload}")
        stats = {r[0].value: r[1].value for r in wb["Statistics"].iter_rows(min_row=2)}
        check(stats.get("With a value (n)") == 68, f"n {stats.get('With a value (n)')}")
        check(stats.get("Without a value") == 4, f"no value {stats.get('Without a value')}")

    # log --output F.xlsx: the journal meanwhile, the workbook at the end.
    book = os.path.join(tmp, "run.xlsx")
    p = run("log", "--simulate", "--count", "3", "--output", book)
    check(p.returncode == 0, f"log exited {p.returncode}: {p.stderr}")
    check(not os.path.exists(book + ".journal.txt"), "the journal stayed")
    if p.returncode == 0:
        ws = openpyxl.load_workbook(book)["Readings"]
        check(ws.max_row == 4, f"log: {ws.max_row} rows, expected 3 and the header")
        check(isinstance(ws["A2"].value, int), f"log: NO {ws['A2'].value!r}")
        check(isinstance(ws["B2"].value, datetime.datetime), f"log: time {ws['B2'].value!r}")

    # Opening a workbook is refused, writing nothing.
    p = run("convert", book, os.path.join(tmp, "back.txt"))
    check(p.returncode == 1 and not os.path.exists(os.path.join(tmp, "back.txt")),
          f"convert from .xlsx: exit {p.returncode}")

for line in failures:
    print(line)
print("FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
