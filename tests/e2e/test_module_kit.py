"""README.md's section "Writing a device module", followed word for word:
its `sh` blocks run in order in a scratch folder (standing in for the
firmware maker's home, with the project's build at ./build), which installs
the module kit, builds the template's modules against it, makes the package
and checks its documents against the schemas; the runs of its `console`
block then go through the end-to-end harness, one after the other on the
same machine. The section's XML examples must be the template's files."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pkgharness
import target_server

SRC = pkgharness.SOURCE_DIR
BIN = pkgharness.BINARY_DIR
SECTION = "## Writing a device module"
TEMPLATE_PAYLOAD = SRC / "modulekit" / "template" / "payload"
# The document each XML example shows, by its root element.
EXAMPLE_FILES = {"CONTEXT": "config.xml", "RVXConfig": "RVXConfig.xml", "SoftwareComponent": "package.xml"}
# One line of the console block: "# <package> <options>   exit status <n>: ..."
RUN_LINE = re.compile(r"^# (\S+)((?: -\S+)*)\s+exit status (\d+)")
STATE = "/var/lib/corvane/example-device/firmware.version"


def section_blocks():
    """(language, text) of every fenced block of the section, in order."""
    text = (SRC / "README.md").read_text()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    body = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", body, re.M | re.S)


class ModuleKitFromTheReadme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()
        for built in (pkgharness.package_program(), BIN / "engine" / "Runvex.bin"):
            if not built.is_file():
                raise unittest.SkipTest(f"{built} missing: build the project first")
        cls.blocks = section_blocks()

    def test_xml_examples_are_the_template_files(self):
        examples = [text for lang, text in self.blocks if lang == "xml"]
        self.assertEqual(len(examples), len(EXAMPLE_FILES))
        for example in examples:
            root = re.search(r"^<([A-Za-z_]+)[ >]", example, re.M).group(1)
            with self.subTest(EXAMPLE_FILES[root]):
                self.assertEqual(example, (TEMPLATE_PAYLOAD / EXAMPLE_FILES[root]).read_text())

    def test_readme_steps_build_a_package_that_updates(self):
        home = Path(tempfile.mkdtemp(prefix="module-kit-"))
        self.addCleanup(shutil.rmtree, home, True)
        (home / "build").symlink_to(BIN)
        script = "set -euo pipefail\n" + "".join(text for lang, text in self.blocks if lang == "sh")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
        for name in pkgharness.PASS_ENV:
            if name in os.environ:
                env[name] = os.environ[name]
        steps = subprocess.run(["bash", "-c", script], cwd=home, env=env, capture_output=True, text=True,
                               timeout=600)
        self.assertEqual(steps.returncode, 0, steps.stdout[-3000:] + steps.stderr[-3000:])
        # The schema check names every document it found valid.
        for document in ("package.xml", "RVXConfig.xml", "config.xml"):
            self.assertIn(f"{document} validates", steps.stdout)
        # Linked as the kit links them (CMake and pkg-config alike), the
        # modules need nothing a target server lacks (the sanitizer build's
        # kit links the shared C++ runtime).
        if not pkgharness.sanitizer_build():
            glibc = target_server.readme_glibc()
            modules = sorted((home / "example-device").glob("**/*.so"))
            self.assertEqual(len(modules), 3, modules)
            self.assertEqual([p for m in modules for p in target_server.problems(m, glibc)], [])

        runs = [RUN_LINE.match(line) for lang, text in self.blocks if lang == "console"
                for line in text.splitlines()]
        self.assertTrue(runs and all(runs), "every console line is a run with its exit status")
        package = Path(runs[0].group(1).replace("~", str(home), 1))
        self.assertTrue(package.is_file(), package)
        # One machine for all runs: the device keeps what the earlier run wrote.
        script = "".join(f'"$PKG"{m.group(2)}; echo "exit status $?"\n' for m in runs)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        r = h.run_script(script, pkg=package, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(re.findall(r"^exit status (\d+)$", r.stdout, re.M), [m.group(3) for m in runs],
                         r.describe())
        self.assertEqual(r.read_text(STATE), "1.1.0\n")
        log = r.read_text("/var/log/corvane/updatepackage/log/ExampleDevice_1.1.0.txt")
        self.assertEqual(log.count("Exit Code = 0 (Success)"), 2, log[-2000:])


if __name__ == "__main__":
    unittest.main()
