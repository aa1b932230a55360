"""Runs one Python test module with unittest, verbosely, for ctest.

Exit status 0 when its tests passed, 1 when one failed, and 77 when the run
passed without running any test: every test, or every test class, was
skipped (no root, a tool missing, another build). ctest registers 77 as its
SKIP_RETURN_CODE, so such a run is counted as skipped in its summary, never
as passed. A run that passed some tests and skipped others is a pass; the
skips are listed in its output.

    python3 run_unittest.py MODULE [NAME...]

NAME: a test class or Class.method of the module, to run only those.
"""

import sys
import unittest

SKIPPED = 77


def main() -> int:
    program = unittest.main(module=sys.argv[1], argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    # A class or module whose set-up skipped counts as one skip of no test.
    skipped_tests = sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase))
    if result.skipped and result.testsRun == skipped_tests:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
