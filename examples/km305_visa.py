#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Finds the meters `km305 serve` announces on the network and drives them with PyVISA.

    import km305_visa
    for meter in km305_visa.find():          # [{'name': 'KM305 SIM0001', 'resource': 'TCPIP::...::SOCKET', ...}]
        with km305_visa.Km305(meter["resource"]) as m:
            print(m.idn(), m.measure())      # ohms
            m.set_limits(0.1e-3, 0.12e-3)
            print(m.failed(), m.errors())

find() browses `_scpi-raw._tcp` over mDNS with avahi-browse (avahi-utils) and keeps the services whose
TXT record says Manufacturer=km305. Run as a script it lists them and reads each once.
"""

import subprocess

import pyvisa

SERVICE = "_scpi-raw._tcp"


def _txt(field):
    """'"A=1" "B=2"' -> {'A': '1', 'B': '2'}."""
    out = {}
    for part in field.split('" "'):
        key, _, value = part.strip('"').partition("=")
        if key:
            out[key] = value
    return out


def find(timeout=10, browse="avahi-browse"):
    """The km305 meters announced on the local network, each a dict: name, host, address, port,
    serial, model, device, resource (a PyVISA resource string)."""
    result = subprocess.run([browse, "--resolve", "--parsable", "--terminate", "--no-db-lookup", SERVICE],
                            capture_output=True, text=True, timeout=timeout)
    meters = {}
    for line in result.stdout.splitlines():
        fields = line.split(";")
        # =;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT
        if len(fields) < 10 or fields[0] != "=":
            continue
        txt = _txt(";".join(fields[9:]))
        if txt.get("Manufacturer") != "km305":
            continue
        name = fields[3].replace("\\032", " ")
        address, port = fields[7], int(fields[8])
        host = "[%s]" % address if ":" in address else address
        meters[(name, address, port)] = {
            "name": name, "host": fields[6], "address": address, "port": port,
            "serial": txt.get("SerialNumber", ""), "model": txt.get("Model", ""), "device": txt.get("Device", ""),
            "resource": "TCPIP::%s::%d::SOCKET" % (host, port),
        }
    return sorted(meters.values(), key=lambda m: (m["name"], m["address"]))


class Km305:
    """One meter's port through PyVISA's raw socket (pyvisa-py: ResourceManager('@py'))."""

    def __init__(self, resource, timeout_ms=10000, rm=None):
        self._rm = rm or pyvisa.ResourceManager("@py")
        self._inst = self._rm.open_resource(resource, read_termination="\n", write_termination="\n")
        self._inst.timeout = timeout_ms

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._inst.close()

    def query(self, text):
        return self._inst.query(text)

    def write(self, text):
        self._inst.write(text)

    def idn(self):
        return self.query("*IDN?")

    def measure(self):
        """A fresh reading in ohms; 9.9e37 for an overload, 9.91e37 for no number."""
        return float(self.query("MEAS:RES?"))

    def set_limits(self, lower, upper):
        """Both in one message, checked together by the meter's server."""
        self.write("CALC:LIM:LOW %r;UPP %r" % (float(lower), float(upper)))

    def limits(self):
        lower, upper = self.query("CALC:LIM:LOW?;UPP?").split(";")
        return float(lower), float(upper)

    def failed(self):
        return self.query("CALC:LIM:FAIL?") == "1"

    def errors(self):
        """Every queued error, oldest first; [] when none."""
        out = []
        while True:
            err = self.query("SYST:ERR?")
            if err.startswith("0,"):
                return out
            out.append(err)


if __name__ == "__main__":
    for found in find():
        with Km305(found["resource"]) as meter:
            print("%s  %s  %s  %.6g ohm" % (found["name"], found["resource"], meter.idn(), meter.measure()))
