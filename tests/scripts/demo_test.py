#!/usr/bin/env python3
"""scripts/demo as a new user meets it: a fresh clone of the project's HEAD,
run by a user who isn't root, who pairs through the real sudo (a rule of
this test's own, in a mount namespace). It names the live view at once,
refuses a taken port before building anything, shows weights, picks up a
changed source file and shows the compiler's errors of a broken one.

Runs as root, in a network namespace of its own (the demo runs the agent),
which also gives it ports 47100 and 47180 of its own.
    demo_test.py PROJECT_SOURCE_DIR
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test
IN_NAMESPACE = "KELVARN_DEMO_TEST_NAMESPACE"
LIVE_VIEW = "http://127.0.0.1:47100/"
# A first build of the demo's three programs, on two busy cores.
BUILD_TIME = 900
USER = "nobody"


def missing():
    """What this test needs and this machine lacks, or None."""
    if os.geteuid() != 0:
        return "needs root (network and mount namespaces, another user)"
    for tool, package in [("unshare", "util-linux"), ("setpriv", "util-linux"), ("ip", "iproute2"),
                          ("sudo", "sudo"), ("git", "git")]:
        if not shutil.which(tool):
            return f"needs {tool} (scripts/install-deps installs {package})"
    return None


def enter_namespace():
    """Runs this script again in fresh network and mount namespaces."""
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                           sys.executable, *sys.argv], env)


class demo:
    """One run of scripts/demo as the user, its output gathered in a file."""

    def __init__(self, case, clone, env):
        self.log = case.scratch / f"demo-{len(list(case.scratch.glob('demo-*')))}.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(
                ["setpriv", f"--reuid={case.uid}", f"--regid={case.gid}", "--clear-groups",
                 "--", "bash", str(clone / "scripts/demo")],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_for(self, text, seconds):
        """True once the output holds text; False if the demo ended first."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                return text in self.output()
            time.sleep(0.2)
        return False

    def finish(self, seconds=60):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.stop_group(signal.SIGKILL)
            raise

    def interrupt(self):
        """Ctrl+C, as a terminal sends it: to every process of the demo."""
        self.stop_group(signal.SIGINT)
        return self.finish()

    def stop_group(self, sig):
        try:
            os.killpg(self.process.pid, sig)
        except ProcessLookupError:
            pass

    def group_left(self):
        try:
            os.killpg(self.process.pid, 0)
            return True
        except ProcessLookupError:
            return False


class demoFromAFreshClone(unittest.TestCase):
    """The steps share one clone and its build, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        user = pwd.getpwnam(USER)
        cls.uid, cls.gid = user.pw_uid, user.pw_gid
        cls.scratch = Path(tempfile.mkdtemp(prefix="kelvarn-demo-test-"))
        cls.scratch.chmod(0o755)
        cls.clone = cls.scratch / "clone"
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", sys.argv[1], str(cls.clone)],
                       check=True)
        home = cls.scratch / "home"
        home.mkdir()
        for path in [cls.clone, home]:
            subprocess.run(["chown", "-R", f"{cls.uid}:{cls.gid}", str(path)], check=True)
        cls.env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": str(home),
                   "USER": USER, "LANG": "C.UTF-8"}
        cls.allow_sudo()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def allow_sudo(cls):
        """The user may run anything as root without a password, by a rule
        that exists only in this test's mount namespace."""
        rules = cls.scratch / "sudoers"
        cls.sudo_log = cls.scratch / "sudo.log"
        rules.write_text(f"Defaults env_reset, logfile={cls.sudo_log}, loglinelen=0\n"
                         f"root ALL=(ALL:ALL) ALL\n{USER} ALL=(ALL:ALL) NOPASSWD: ALL\n")
        rules.chmod(0o440)
        subprocess.run(["mount", "--bind", str(rules), "/etc/sudoers"], check=True)

    def sudo_commands(self):
        if not self.sudo_log.exists():
            return []
        return [line for line in self.sudo_log.read_text().splitlines() if "COMMAND=" in line]

    def start(self, env=None):
        return demo(self, self.clone, env or self.env)

    def assertStopsAtOnce(self, run, *texts):
        self.assertEqual(run.finish(), 1, run.output())
        for text in texts:
            self.assertIn(text, run.output())
        self.assertNotIn("Building", run.output())
        self.assertFalse((self.clone / "build/linux").exists(), "it built before refusing")

    def test_1_without_sudo_it_says_how_to_run_it_as_root(self):
        # A PATH like the system's, without sudo.
        bin_dir = self.scratch / "bin-without-sudo"
        bin_dir.mkdir()
        for tool in Path("/usr/bin").iterdir():
            if tool.name != "sudo":
                (bin_dir / tool.name).symlink_to(tool)
        run = self.start(dict(self.env, PATH=f"{bin_dir}:/usr/sbin"))
        self.assertStopsAtOnce(run, LIVE_VIEW, "this PC has no sudo (run the demo as root: su -c ")
        self.assertEqual(sum(1 for line in run.output().splitlines() if "su -c" in line), 1)

    def test_2_a_taken_port_is_named_before_anything_is_built(self):
        for port, use in [(47100, "the agent's live view and /weights"),
                          (47180, "the test back end")]:
            with self.subTest(port=port), socket.socket() as taken:
                taken.bind(("127.0.0.1", port))
                taken.listen()
                run = self.start()
                self.assertStopsAtOnce(run, f"port {port} on 127.0.0.1 ({use}) is taken")

    def test_3_it_builds_pairs_through_sudo_and_shows_weights(self):
        data_root = Path("/var/lib/Kelvarn Scales")
        had_data_root = data_root.exists()
        sudo_before = len(self.sudo_commands())
        run = self.start()
        shown = run.wait_for(", connected true", BUILD_TIME)
        out = run.output()
        self.assertTrue(shown, out)
        self.assertIn(LIVE_VIEW, "".join(out.splitlines(keepends=True)[:2]))
        self.assertIn("Paired with Demo Yard (Gate 1).", out)
        self.assertRegex(out, r"  Weighbridge 1: [0-9.]+ kg, stable (true|false), connected true")
        self.assertEqual(run.interrupt(), 0, run.output())
        self.assertFalse(run.group_left(), "a program of the demo outlived it")
        # One sudo, so one password prompt at most.
        self.assertEqual(len(self.sudo_commands()) - sudo_before, 1, self.sudo_commands())
        # Paired in the demo's own folder, not the system's.
        self.assertEqual(data_root.exists(), had_data_root)

    def test_4_a_changed_source_file_is_rebuilt(self):
        source = self.clone / "src/cli/commands.cpp"
        text = source.read_text()
        self.assertIn('"Paired with ', text, "the test changes the pairing line")
        source.write_text(text.replace('"Paired with ', '"Paired again with '))
        run = self.start()
        shown = run.wait_for("Paired again with Demo Yard", BUILD_TIME)
        self.assertTrue(shown, run.output())
        self.assertEqual(run.interrupt(), 0, run.output())

    def test_5_a_failed_build_shows_the_compilers_errors(self):
        source = self.clone / "src/cli/commands.cpp"
        source.write_text(source.read_text() + "\nthis line is not C++;\n")
        run = self.start()
        self.assertEqual(run.finish(BUILD_TIME), 1, run.output())
        out = run.output()
        self.assertRegex(out, r"commands\.cpp:\d+:\d+: error: ")
        self.assertIn("demo: the build failed (the compiler's errors are above)", out)
        self.assertNotIn("Paired", out)


if __name__ == "__main__":
    if os.environ.get(IN_NAMESPACE) != "1":
        why = missing()
        if why:
            print(("missing under CI=true: " if os.environ.get("CI") == "true" else "skipped: ")
                  + why)
            sys.exit(1 if os.environ.get("CI") == "true" else SKIPPED)
        enter_namespace()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
