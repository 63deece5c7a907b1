#!/usr/bin/env python3
"""The benchmark table (scripts/bench): every line of bench/goals.txt can be
read, and each row's verdict follows from a recorded Google Benchmark run."""
import importlib.machinery
import importlib.util
import json
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def load_script():
    loader = importlib.machinery.SourceFileLoader("bench_script", str(ROOT / "scripts/bench"))
    spec = importlib.util.spec_from_loader("bench_script", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


bench = load_script()

# One run as Google Benchmark 1.7 writes it: times in each run's unit,
# counters beside them, a skipped benchmark with its reason.
RECORDED = {
    "context": {"date": "2026-01-01T00:00:00+00:00", "host_name": "pc", "num_cpus": 2},
    "benchmarks": [
        {"name": "BM_ours/real_time", "run_type": "iteration", "iterations": 10,
         "real_time": 30.0, "cpu_time": 10.0, "time_unit": "us"},
        {"name": "BM_theirs/real_time", "run_type": "iteration", "iterations": 10,
         "real_time": 25.0, "cpu_time": 12.0, "time_unit": "us"},
        {"name": "BM_agent/iterations:1/manual_time", "run_type": "iteration", "iterations": 1,
         "real_time": 60.0, "cpu_time": 0.1, "time_unit": "s",
         "agent_cpu_pct": 0.5, "libmodbus_cpu_pct": 0.4, "s200_unreported": float("inf")},
        {"name": "BM_root/iterations:1/manual_time", "run_type": "iteration", "iterations": 0,
         "real_time": 0, "cpu_time": 0, "time_unit": "s", "error_occurred": True,
         "error_message": "needs root"},
    ],
}


def goal(benchmark, figure, goal_text, reference=""):
    line = "9 | a figure | %s | %s | %s | %s" % (benchmark, figure, goal_text, reference)
    return parse([line])[0]


def parse(lines):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "goals.txt"
        path.write_text("# a comment\n\n" + "\n".join(lines) + "\n")
        return bench.read_goals(path)


class recordedRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        bench.OUT = Path(self.folder.name)
        (bench.OUT / "benchmarks.json").write_text(json.dumps(RECORDED))
        (bench.OUT / "stack_depth.txt").write_text(
            "a path   4.5 KiB\ndeeper   at least 172.5 KiB\nevery path gave its expected result\n"
            "exit code 0\n")
        (bench.OUT / "stack_depth.exe.txt").write_text("not run: needs wine\n")
        self.found = bench.collect()

    def tearDown(self):
        self.folder.cleanup()

    def verdict(self, *args):
        return bench.row(goal(*args), self.found)

    def test_verdicts(self):
        cases = [
            # figure, goal and reference; the figure and verdict cells
            (("BM_ours", "real_ns", "<= 1.10 x", "theirs: BM_theirs.real_ns"), "1.20 x", "missed"),
            (("BM_ours", "real_ns", "<= 1.25 x", "theirs: BM_theirs.real_ns"), "1.20 x", "met"),
            (("BM_ours", "cpu_ns / 1000", "< 11 us", ""), "10 us", "met"),
            (("BM_ours", "real_ns / 1000", ">= 31 us", ""), "30 us", "missed"),
            (("BM_agent", "agent_cpu_pct", "<= 0.6 %", "libmodbus: libmodbus_cpu_pct"),
             "0.5 %", "met"),
            (("BM_agent", "s200_unreported", "<= 0 changes", ""), "inf changes", "missed"),
            (("BM_agent", "agent_cpu_pct", "- x", "libmodbus: libmodbus_cpu_pct"),
             "1.25 x", "no goal"),
            (("stack_depth", "deepest_KiB", "< 4096 KiB", ""), "172.5 KiB", "met"),
            (("BM_agent", "real_ns / 1e6 / 199.9999", "<= 300 ms", ""), "300.0 ms", "missed"),
        ]
        for args, figure, verdict in cases:
            with self.subTest(args=args):
                cells = self.verdict(*args)
                self.assertEqual((cells[2], cells[5]), (figure, verdict))

    def test_reference_ratio_beside_a_goal_in_its_own_unit(self):
        cells = self.verdict("BM_agent", "agent_cpu_pct", "<= 0.6 %", "libmodbus: libmodbus_cpu_pct")
        self.assertEqual(cells[4], "libmodbus: 1.25 x")

    def test_reasons_instead_of_figures(self):
        cases = [
            (("BM_root", "real_ns", "< 1 ns", ""), "not run: needs root"),
            (("BM_gone", "real_ns", "< 1 ns", ""), "not run: BM_gone isn't in this run's output"),
            (("BM_agent", "s200_threads", "<= 0 threads", ""),
             "no counter s200_threads in its output"),
            (("BM_ours", "real_ns", "<= 1 x", "root: BM_root.real_ns"), "not run: BM_root: needs root"),
            (("BM_ours", "real_ns", "<= 1 x", "BM_theirs.agent_cpu_pct"),
             "no counter agent_cpu_pct in BM_theirs's output"),
            (("stack_depth.exe", "deepest_KiB", "< 4096 KiB", ""), "not run: needs wine"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                cells = self.verdict(*args)
                self.assertEqual((cells[2], cells[5]), ("-", why))


class goalsFile(unittest.TestCase):
    def test_every_line_of_the_goals_file_gets_a_verdict(self):
        goals = bench.read_goals(ROOT / "bench/goals.txt")
        self.assertTrue(goals)
        for g in goals:
            with self.subTest(line=g["what"]):
                cells = bench.row(g, {})
                self.assertTrue(cells[5].startswith("not run: "), cells[5])

    def test_malformed_lines_are_refused(self):
        for line in ["9 | too few | BM_x | real_ns | < 1 ns",
                     "9 | no comparison | BM_x | real_ns | 1 ns |",
                     "9 | a ratio without reference | BM_x | real_ns | <= 1 x |",
                     "9 | not an expression | BM_x | s200_cpu - | < 1 % |"]:
            with self.subTest(line=line):
                with self.assertRaises(SystemExit):
                    parse([line])


if __name__ == "__main__":
    unittest.main()
