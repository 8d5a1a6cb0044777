#!/usr/bin/python3
"""The shipped alert rules and Grafana dashboard, checked with Debian's
promtool against the metrics the program really exports.

The exported names come from the program's own telemetry, rendered by
tests/app/metric_exposition.cpp (VOLTARINE_METRIC_EXPOSITION), never from a
list kept by hand. Exits 77 (skipped) when promtool is not installed; CI
installs it through scripts/setup (Debian's prometheus package).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml  # Debian's python3-yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
RULES = os.path.join(ROOT, "packaging", "voltarine.rules.yml")
RULES_TEST = os.path.join(HERE, "voltarine.rules.test.yml")
DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "voltarine.json")
README = os.path.join(ROOT, "README.md")
PROMTOOL = shutil.which("promtool")

# The program's series names as PromQL names them: Voltarine's own and the
# process_* ones. Label names never start so.
SERIES_NAME = re.compile(r"\b(?:voltarine|process)_[A-Za-z0-9_:]*")
QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"')
# Grafana's variables, as a query sends them once filled in.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h",
                     "$job": ".*", "$instance": ".*"}


def exposition():
    program = os.environ.get("VOLTARINE_METRIC_EXPOSITION", "")
    if not os.access(program, os.X_OK):
        raise unittest.SkipTest("VOLTARINE_METRIC_EXPOSITION names no program (run through ctest)")
    return subprocess.run([program], capture_output=True, text=True, check=True).stdout


def exported_series(text):
    """The names of every sample of the exposition (histograms' _bucket, _sum, _count included)."""
    return {re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0)
            for line in text.splitlines() if line and not line.startswith("#")}


def named_series(expr):
    """The Voltarine and process_* series an expression names (quoted label values left out)."""
    return set(SERIES_NAME.findall(QUOTED.sub('""', expr)))


def dashboard_queries(dashboard):
    """(where, query) of every panel target and every query variable of the dashboard."""
    out = []

    def panels(items):
        for panel in items:
            for target in panel.get("targets", []):
                out.append((f"panel {panel['title']!r} target {target['refId']}", target["expr"]))
            panels(panel.get("panels", []))

    panels(dashboard["panels"])
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
            out.append((f"variable {variable['name']}", query))
    return out


def fill_in(query):
    """The PromQL a Grafana query becomes: variables filled in; label_values(SELECTOR, label) becomes SELECTOR."""
    for name in sorted(GRAFANA_VARIABLES, key=len, reverse=True):
        query = query.replace(name, GRAFANA_VARIABLES[name])
    match = re.fullmatch(r"label_values\((.*),\s*[A-Za-z_]+\)", query.strip(), re.S)
    return match.group(1) if match else query


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = exposition()
        cls.exported = exported_series(cls.text)
        cls.folder = tempfile.mkdtemp(prefix="voltarine-monitoring-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def promtool(self, *args, stdin=None):
        run = subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def assert_names_exported(self, where, expr):
        names = named_series(expr)
        self.assertTrue(names, f"{where} names no Voltarine series: {expr}")
        missing = sorted(names - self.exported)
        self.assertEqual(missing, [], f"{where} names series the program does not export: {expr}")

    def test_the_exposition_passes_promtool_and_has_the_process_metrics(self):
        code, out = self.promtool("check", "metrics", stdin=self.text)
        self.assertEqual((code, out), (0, ""))
        for name in ["process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                     "process_open_fds", "process_max_fds", "process_start_time_seconds",
                     "voltarine_build_info", "voltarine_feed_connected", "voltarine_feed_reconnections_total"]:
            self.assertIn(name, self.exported)

    def test_rules_pass_promtool_check(self):
        code, out = self.promtool("check", "rules", RULES)
        self.assertEqual(code, 0, out)
        self.assertIn("SUCCESS: 6 rules found", out)

    def test_alerts_fire_as_their_unit_tests_say(self):
        code, out = self.promtool("test", "rules", RULES_TEST)
        self.assertEqual(code, 0, out)
        self.assertIn("SUCCESS", out)

    def test_every_rule_names_exported_series(self):
        with open(RULES) as f:
            rules = yaml.safe_load(f)
        exprs = [(rule["alert"], rule["expr"]) for group in rules["groups"] for rule in group["rules"]]
        self.assertEqual(len(exprs), 6)
        for alert, expr in exprs:
            self.assert_names_exported(f"alert {alert}", expr)

    def test_the_readme_table_names_every_metric(self):
        families = re.findall(r"^# TYPE (\S+) ", self.text, re.M)
        with open(README) as f:
            rows = {m.group(1) for m in re.finditer(r"^\| `([A-Za-z_:][A-Za-z0-9_:]*)[{`]", f.read(), re.M)}
        self.assertEqual(sorted(set(families) - rows), [], "metrics missing from the README's table")
        self.assertEqual(sorted(name for name in rows - set(families) if SERIES_NAME.fullmatch(name)), [],
                         "the README's table names metrics the program does not export")

    def test_dashboard_queries_parse_and_name_exported_series(self):
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        queries = dashboard_queries(dashboard)
        self.assertGreaterEqual(len(queries), 20)
        # Every query, filled in, as a recording rule: promtool parses each.
        rules = os.path.join(self.folder, "dashboard.rules.yml")
        with open(rules, "w") as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, (_, query) in enumerate(queries):
                f.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(fill_in(query))}\n")
        code, out = self.promtool("check", "rules", rules)
        self.assertEqual(code, 0, out)
        self.assertIn(f"SUCCESS: {len(queries)} rules found", out)
        for where, query in queries:
            self.assert_names_exported(where, query)


if __name__ == "__main__":
    if PROMTOOL is None:
        print("promtool is not installed (Debian's prometheus package): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
