"""The schemas of the package documents against the packages the build
makes and the payload folders they are made from: every one is valid, and a
document that breaks a rule the system relies on is refused."""

import os
import sys
import unittest
from pathlib import Path

SRC = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("CORVANE_BINARY_DIR", SRC / "build"))
SCHEMAS = SRC / "modulekit" / "schema"
sys.path.insert(0, str(SRC / "modulekit" / "tools"))
sys.path.insert(0, str(SRC / "testing" / "pkgbuilder"))
import pkgbuilder  # noqa: E402
import validate_package  # noqa: E402

# Every payload folder a package is made from: the fixtures and the module
# template.
PAYLOADS = sorted(p for p in (SRC / "testing" / "fixtures").iterdir() if p.is_dir()) + [
    SRC / "modulekit" / "template" / "payload"]


def documents_of(payload: Path) -> dict:
    """The three documents as the builder writes them into a package."""
    members = pkgbuilder.collect_payload(payload)
    return {name: pkgbuilder.find(members, name).data for name in validate_package.DOCUMENTS}


class PackageSchemas(unittest.TestCase):
    def test_every_built_package_is_valid(self):
        packages = sorted((BIN / "packages").glob("*.BIN"))
        self.assertIn("DemoBackplane_1.2.0.BIN", [p.name for p in packages], "build the target demo_package first")
        for package in packages:
            with self.subTest(package.name):
                self.assertTrue(validate_package.validate(package, SCHEMAS))

    def test_every_payload_folder_is_valid(self):
        for payload in PAYLOADS:
            with self.subTest(str(payload.relative_to(SRC))):
                self.assertTrue(validate_package.validate_documents(str(payload), documents_of(payload), SCHEMAS))

    def test_documents_that_break_a_rule_are_refused(self):
        template = documents_of(SRC / "modulekit" / "template" / "payload")
        # (document, text replaced, replacement): each a mistake the system
        # would take silently and a module author would want to hear of.
        cases = {
            "misspelt context key": ("config.xml", "<Priority ", "<Prioirty "),
            "entry without a name": ("config.xml", '<INV_INTERFACE value="GetExampleInventory"/>', "<INV_INTERFACE/>"),
            "flag other than true or false": ("config.xml", 'ROLLBACK_REQUIRED_INBAND value="false"',
                                              'ROLLBACK_REQUIRED_INBAND value="yes"'),
            "plug-in without a time limit": ("RVXConfig.xml", ' timeout="1200"', ""),
            "time limit not a number": ("RVXConfig.xml", 'timeout="9900"', 'timeout="2h"'),
            "CopyRequired other than 0 or 1": ("RVXConfig.xml", "<CopyRequired>0<", "<CopyRequired>no<"),
            "boolean the reader does not take": ("package.xml", 'rebootRequired="false"', 'rebootRequired="no"'),
            "device without componentID": ("package.xml", '<Device componentID="100001">', "<Device>"),
            "package without its version": ("package.xml", 'vendorVersion="1.1.0" ', ""),
            "element name in the wrong case": ("package.xml", "SupportedDevices>", "supportedDevices>"),
        }
        for label, (name, old, new) in cases.items():
            with self.subTest(label):
                text = template[name].decode("utf-16") if name != "RVXConfig.xml" else template[name].decode()
                self.assertIn(old, text)
                changed = dict(template)
                broken = text.replace(old, new)
                changed[name] = pkgbuilder.to_utf16(broken.encode()) if name != "RVXConfig.xml" else broken.encode()
                self.assertFalse(validate_package.validate_documents(label, changed, SCHEMAS))


if __name__ == "__main__":
    unittest.main()
