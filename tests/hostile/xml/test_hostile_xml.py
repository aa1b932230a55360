"""Hostile XML documents against the real programs: the package program
run as root through the harness, and the engine run in a copy of the demo
package's unpacked folder as the package program starts it. What each case
attacks is in README.md."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pkgharness

NAME = "HostileXml_1.0"
LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_LOG = f"{LOG_DIR}/support/{NAME}.log"
PACKAGE_LOG = f"{LOG_DIR}/{NAME}.txt"
EXPANDED = "Demo Backplane" * 4


def open_harness(test, **options):
    """A harness closed again when the test ends."""
    h = pkgharness.Harness(**options)
    test.addCleanup(h.close)
    return h


def with_entity(text: str, root: str, target: str, replacement: str) -> str:
    """The document with an internal subset declaring one entity, and
    target replaced by a reference to it: what a parser that expands
    entities reads is the document with replacement in place of target."""
    decl = f'<!DOCTYPE {root} [\n<!ENTITY e "{replacement}">\n]>\n'
    head, sep, rest = text.partition("?>")
    assert sep, "document without an XML declaration"
    rest = rest.replace(target, "&e;", 1)
    return head + sep + "\n" + decl + rest.lstrip()


def with_attributes(text: str, element: str, count: int) -> str:
    """The document with count more attributes on the first element."""
    extra = "".join(f' x{i}="{i}"' for i in range(count))
    start = text.index("<" + element)
    at = start + 1 + len(element)
    return text[:at] + extra + text[at:]


class HostileXmlPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()
        cls.stage = pkgharness.package_stage()
        if not (cls.stage / "l64" / "Runvex.bin").is_file():
            raise unittest.SkipTest("demo package stage missing: build the target demo_package first")
        cls.manifest = (cls.stage / "package.xml").read_bytes().decode("utf-16")
        cls.rvx = (cls.stage / "RVXConfig.xml").read_text(encoding="utf-8")

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="hostile-xml-", dir=self.h.base))

    def package(self, **documents):
        """The demo package with documents replaced ({member: text}); the
        builder writes package.xml as UTF-16LE with its mark."""
        extra = {}
        for member, text in documents.items():
            path = self.tmp / member.replace("/", "_")
            path.write_text(text, encoding="utf-8")
            extra[member] = path
        return self.h.build_package(f"{NAME}.BIN", extra=extra)

    def run_silent(self, pkg):
        r = self.h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        return r

    def test_package_xml_control_runs(self):
        # The same changes without the attack: the package updates.
        r = self.run_silent(self.package(**{"package.xml": self.manifest}))
        self.assertEqual(r.returncode, 0, r.describe())

    def test_package_xml(self):
        print(self.manifest[:600])


if __name__ == "__main__":
    unittest.main()
