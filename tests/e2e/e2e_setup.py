"""Set-up steps the end-to-end tests share."""

import pkgharness

# The scenario-driven test modules (testing/modules) and a config.xml that
# has the engine load them (tinv.scn and tupd.scn in the payload drive them).
TEST_MODULES = pkgharness.BINARY_DIR / "testing" / "modules"
TEST_MODULES_CONFIG = """<?xml version="1.0" encoding="utf-16"?>
<CONTEXT>
  <CONTEXT_TYPE name="BACKPLANE">
    <Priority value="1"/>
    <INV_MODULE value="./libtinv.so"/>
    <INV_INTERFACE value="GetSelectiveInventory"/>
    <UPDATE_MODULE value="./libtupd.so"/>
    <UPDATE_INTERFACE value="UpdateDevice"/>
  </CONTEXT_TYPE>
  <ROLLBACK_REQUIRED_INBAND value="false"/>
</CONTEXT>
"""


def require_demo_package(test):
    """Root and the built demo package are needed; the package's path."""
    pkgharness.require_root()
    pkg = pkgharness.demo_package()
    if not pkg.is_file():
        test.fail(f"{pkg} missing: build the target demo_package first")
    return pkg


def open_harness(test, **options):
    """A harness closed again when the test ends."""
    h = pkgharness.Harness(**options)
    test.addCleanup(h.close)
    return h
