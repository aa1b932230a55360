"""Set-up steps the end-to-end tests share."""

import pkgharness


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
