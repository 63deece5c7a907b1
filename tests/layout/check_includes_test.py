#!/usr/bin/env python3
"""The layout check against small trees: an include from a folder below,
one not written from src/, and the allowed ones."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_includes.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(str(src) + "/", "")


class LayoutCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            ({"local/server.cpp": '#include "agent/agent.h"\n'}, 1,
             'local/server.cpp:1: local/ includes "agent/agent.h" from below it'),
            ({"local/server.cpp": '#include "cloud/cloud.h"\n'}, 1,
             'local/server.cpp:1: local/ includes "cloud/cloud.h" from below it'),
            ({"service/host.cpp": '#include "cli/menu.h"\n'}, 1,
             'service/host.cpp:1: service/ includes "cli/menu.h" from below it'),
            ({"scales/poller.cpp": '#include "reader.h"\n'}, 1,
             'scales/poller.cpp:1: "reader.h" is not written from src/'),
            ({"widgets/a.cpp": "\n"}, 1, "widgets/a.cpp: the folder widgets/ is not in the layout's table"),
            ({"agent/agent.cpp": '#include "local/server.h"\n#include "cloud/cloud.h"\n#include <vector>\n',
              "cli/menu.cpp": '#  include "service/control.h"\n', "main.cpp": '#include "cli/commands.h"\n'}, 0, ""),
        ]
        for files, code, output in cases:
            with self.subTest(files=files):
                got_code, got_output = run(files)
                self.assertEqual(got_code, code)
                self.assertEqual(got_output.strip(), output)


if __name__ == "__main__":
    unittest.main()
