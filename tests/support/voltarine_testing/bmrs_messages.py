"""Typical BMRS push messages for the end-to-end benchmark.

Each document is shaped like the feed's: a msgGrp with the flow and its
publication time, then one msg element per subject (a BM unit, or the system)
holding that subject's rows. Documents are 1-5 KB with 1-20 rows, of the flows
that dominate the feed (PN, QPN, BOD, BOALF) and of two system flows
(FUELINST, FREQ). Every subject ends in the round's tag, so that the rows of
one round can be counted in the flow tables afterwards.
"""
import os
import random

MIN_BYTES, MAX_BYTES = 1000, 5000
MAX_ROWS = 20
BM_UNITS = ["T_DRAXX-1", "T_DRAXX-2", "T_WBUPS-1", "E_ABRBO-1", "T_HEYM27", "T_SIZB-1",
            "T_PEMB-21", "T_GRAI-6", "E_CLDCW-1", "T_WLNYO-3"]
FUELS = ["CCGT", "OCGT", "OIL", "COAL", "NUCLEAR", "WIND", "PS", "NPSHYD", "OTHER", "INTFR",
         "INTIRL", "INTNED", "INTEW", "BIOMASS", "INTNEM", "INTELEC", "INTIFA2", "INTNSL"]
SD = "2021-06-17 00:00:00:GMT"


def _ts(minutes):
    return f"2021-06-17 {11 + minutes // 60:02d}:{minutes % 60:02d}:00:GMT"


def _row(flow, i, rng):
    """The fields of one row of a flow, in the feed's order."""
    sp = 23 + i // 2
    if flow in ("PN", "QPN"):
        return [("SD", SD), ("SP", sp), ("NP", 1 + i % 2), ("TS", _ts(30 * (i % 2))),
                ("VP", f"{rng.uniform(-50, 650):.1f}")]
    if flow == "BOD":
        return [("SD", SD), ("SP", sp), ("NP", 1 + i % 2), ("TS", _ts(30 * (i % 2))),
                ("OP", f"{rng.uniform(20, 150):.2f}"), ("BP", f"{rng.uniform(-10, 90):.2f}"),
                ("VB", f"{rng.uniform(-200, 200):.1f}")]
    if flow == "BOALF":
        return [("NK", 12345 + i // 2), ("SO", "FALSE"), ("PF", "FALSE"), ("TA", _ts(15)),
                ("AD", "FALSE"), ("NP", 1 + i % 2), ("TS", _ts(15 + 15 * (i % 2))),
                ("VA", f"{rng.uniform(0, 650):.1f}")]
    if flow == "FUELINST":
        return [("TP", _ts(20)), ("SD", SD), ("SP", 23), ("TS", "2021-06-17 11:20:00"),
                ("FT", FUELS[i % len(FUELS)]), ("FG", rng.randint(0, 12000))]
    if flow == "FREQ":
        return [("TS", f"2021-06-17 11:{14 + i // 4:02d}:{(i % 4) * 15:02d}:GMT"),
                ("SF", f"{rng.uniform(49.8, 50.2):.3f}")]
    raise ValueError(flow)


def _subjects(flow, rows, rng):
    """How a document's rows fall into msg elements: (subject, BM unit, rows)."""
    if flow in ("FUELINST", "FREQ"):
        return [(f"BMRA.SYSTEM.{flow}", None, rows)]
    groups, left = [], rows
    while left:
        n = min(left, rng.randint(1, 4))
        unit = rng.choice(BM_UNITS)
        groups.append((f"BMRA.BM.{unit}.{flow}", unit, n))
        left -= n
    return groups


def document(flow, rows, tag, seed):
    rng = random.Random(seed)
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<msgGrp>", f"  <flow>{flow}</flow>",
           f"  <pubTs>2021-06-17 11:{seed % 60:02d}:02:GMT</pubTs>"]
    i = 0
    for subject, unit, n in _subjects(flow, rows, rng):
        out += ["  <msg>", f"    <subject>{subject}.{tag}</subject>"]
        if unit:
            out.append(f"    <bmUnitID>{unit}</bmUnitID>")
        for _ in range(n):
            out.append("    <row>")
            out += [f"      <{k}>{v}</{k}>" for k, v in _row(flow, i, rng)]
            out.append("    </row>")
            i += 1
        out.append("  </msg>")
    out.append("</msgGrp>")
    return "\n".join(out) + "\n"


FLOWS = ["PN", "QPN", "BOD", "BOALF", "FUELINST", "FREQ"]


def write_set(folder, tag, files_per_flow, seed=1, flows=FLOWS):
    """Writes files_per_flow documents of every flow into folder; returns
    {flow: [(path, rows, bytes), ...]}. Row counts are spread over what fits
    in 1-5 KB for the flow."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    out = {}
    for flow in flows:
        fitting = [r for r in range(1, MAX_ROWS + 1)
                   if MIN_BYTES <= len(document(flow, r, tag, 0)) <= MAX_BYTES]
        out[flow] = []
        for k in range(files_per_flow):
            rows = fitting[(k * len(fitting)) // files_per_flow + rng.randrange(
                max(1, len(fitting) // files_per_flow))]
            text = document(flow, rows, tag, rng.randrange(1 << 30))
            path = os.path.join(folder, f"{flow.lower()}-{k}.xml")
            with open(path, "w") as f:
                f.write(text)
            out[flow].append((path, rows, len(text)))
    return out
