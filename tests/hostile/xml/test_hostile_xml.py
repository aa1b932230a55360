"""Hostile XML documents against the real programs, run as root through
the harness: the package's own documents, and the engine's result documents
and package.xml changed by a script wrapped around the real engine. What
each case attacks is in tests/hostile/README.md."""

import tempfile
import unittest
from pathlib import Path

import pkgharness

NAME = "HostileXml_1.0"
LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_LOG = f"{LOG_DIR}/support/{NAME}.log"
PACKAGE_LOG = f"{LOG_DIR}/{NAME}.txt"
EXPANDED = "Demo Backplane" * 4
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
INCOMPATIBLE = "This Update Package is not compatible with your system Configuration"
RVX_UNREADABLE = "Parsing RVXConfig.xml Failed with error RVXConfig.xml could not be read"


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


def padded_manifest(text: str, size: int) -> bytes:
    """The manifest as UTF-16LE with its mark, blanks before its end tag to
    size bytes in all: a document no real package comes near."""
    end = text.rindex("</")
    pad = (size - len(text.encode("utf-16-le")) - 2) // 2
    return b"\xff\xfe" + (text[:end] + " " * pad + text[end:]).encode("utf-16-le")


def with_attributes(text: str, element: str, count: int) -> str:
    """The document with count more attributes on the first element."""
    extra = "".join(f' x{i}="{i}"' for i in range(count))
    start = text.index("<" + element)
    at = start + 1 + len(element)
    return text[:at] + extra + text[at:]


class HostileXmlPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage()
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

    def wrapped_engine(self, before: str = "", after: str = "", extra=None):
        """The demo package whose engine is wrapped by a script: `before`
        runs in the working folder before the real engine starts, `after`
        once it has ended, with $out set to its "-o" file."""
        wrapper = self.tmp / "Runvex.bin"
        wrapper.write_text(
            "#!/bin/sh\n"
            "out=; prev=\n"
            "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
            f"{before}\n"
            "./Runvex.real \"$@\"; rc=$?\n"
            f"{after}\n"
            "exit $rc\n")
        wrapper.chmod(0o755)
        members = {"l64/Runvex.bin": wrapper, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin"}
        members.update(extra or {})
        return self.h.build_package(f"{NAME}.BIN", extra=members)

    def assert_refused(self, r, status, *lines):
        """The run ended with status through the exit tail, each line in
        the support log or on standard output (where the execution document
        reader reports); the temporary folder is gone."""
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, status, r.describe())
        reported = r.read_text(SUPPORT_LOG) + r.stdout
        for line in lines:
            self.assertIn(line, reported)
        self.assertIn(f"Exit Code = {status}", r.read_text(PACKAGE_LOG))
        self.assertEqual(r.files("/tmp"), [])

    def test_documents_of_the_package(self):
        manifest_text = self.manifest.replace("encoding=\"UTF-16\"", "encoding=\"UTF-8\"")
        command = "Runvex.bin -u -o update.xml"
        cases = [
            ("package.xml entity", {"package.xml": with_entity(manifest_text, "SoftwareComponent",
                                                               "Demo Backplane", EXPANDED)},
             5, [INCOMPATIBLE, "Error: line 3, column 1: entity declarations are not accepted"]),
            ("package.xml attribute flood", {"package.xml": with_attributes(manifest_text, "SoftwareComponent", 5000)},
             5, [INCOMPATIBLE, "an element with more than 256 attributes is not accepted"]),
            ("RVXConfig.xml entity", {"RVXConfig.xml": with_entity(self.rvx, "RVXConfig", command, command)},
             1, [RVX_UNREADABLE]),
            ("RVXConfig.xml attribute flood", {"RVXConfig.xml": with_attributes(self.rvx, "RVXConfig", 5000)},
             1, [RVX_UNREADABLE]),
        ]
        for name, documents, status, lines in cases:
            with self.subTest(name):
                r = self.run_silent(self.package(**documents))
                self.assert_refused(r, status, *lines)
                self.assertEqual(r.files("/var/lib/corvane/demo-backplane"), [], r.describe())

    def test_result_documents_of_the_engine(self):
        # The real engine runs; its inv.xml or update.xml gains an internal
        # subset declaring an entity before the package program reads it.
        # An inventory that cannot be read is a reason, never a verdict.
        decl = '<!DOCTYPE r [<!ENTITY e \"' + EXPANDED + '\">]>'
        cases = [
            ("inv.xml", 1, "Inventory collection failed", False),
            ("update.xml", 1, "Update execution failed", True),
        ]
        for document, status, line, updated in cases:
            with self.subTest(document):
                pkg = self.wrapped_engine(
                    after=f"[ \"$out\" = {document} ] && sed -i -e 's/?>/?>{decl}/' \"$out\"")
                r = self.run_silent(pkg)
                self.assert_refused(r, status, line, "entity declarations are not accepted")
                self.assertNotIn(INCOMPATIBLE, r.stdout)
                # The update itself ran when only its result was unreadable.
                self.assertEqual(r.exists(STATE), updated, r.describe())

    def test_engine_refuses_an_oversized_package_xml(self):
        # The package program reads the archive's package.xml; the engine
        # finds one of 17 MiB in its folder (UTF-16, valid, padded with
        # blanks) and reads it as unparsable: no device is supported, nothing
        # is updated.
        big = self.tmp / "big.xml"
        big.write_bytes(padded_manifest(self.manifest, 17 * 1024 * 1024))
        pkg = self.wrapped_engine(before="[ -f big.xml ] && mv big.xml package.xml", extra={"l64/big.xml": big})
        r = self.run_silent(pkg)
        self.assert_refused(r, 1, "Update execution failed")
        self.assertFalse(r.exists(STATE))


if __name__ == "__main__":
    unittest.main()
