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


def root_of_its_own(own):
    """Shell text that makes /mnt (a file system already mounted there) a
    root for a run started by "chroot /mnt": each top-level folder of this
    root bound there with all mounted in it, each top-level link copied,
    but the names in own, which the caller makes."""
    skipped = "|".join(("mnt", *own))
    return (f"for e in /*; do n=${{e#/}}; case $n in {skipped}) continue;; esac\n"
            '  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "/mnt/$n"\n'
            '  elif [ -d "$e" ]; then mkdir "/mnt/$n" && mount --rbind "$e" "/mnt/$n" || exit 9; fi\n'
            "done\n")
