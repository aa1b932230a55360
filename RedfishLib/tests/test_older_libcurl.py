"""The Redfish client with the libcurl of an older server: Debian 11's 7.74,
older than the 7.85 that named the protocol options. The client's own test
program runs with that library first under its usual name (libcurl.so.4,
found through LD_LIBRARY_PATH as on a server that has it), for the tests
that reach the controller through every kind of request: the bearer token,
the certificate check with and without a trust anchor, HTTPS alone also
after a redirect, the answer and time bounds, inventories, updates followed
through their task, rollbacks, and the plain requests and uploads.

The library is fetched once into the download cache
(target_server.older_libcurl). The run is in the normal build only: what it
checks is what libcurl accepts, which the sanitizers do not change.
"""

import os
import subprocess
import unittest

import pkgharness
import target_server

PROGRAM = pkgharness.BINARY_DIR / "RedfishLib" / "redfishlib_tests"
OLDER_VERSION = "libcurl/7.74."
# The tests, by what they show.
TESTS = (
    # bearer token, certificate check, redirects, status table, bounds
    "Transport.*",
    "RedfishTest.BearerTokenFromIpmiPiecesReachesTheServiceButNoLog",
    # inventories
    "ServiceTest.KavloInventoryFetchesInstalledMembersOnly",
    "ServiceTest.TarnexInventoryReadsTheOemListInOneGet",
    # updates followed through their job or task
    "ServiceTest.KavloGenerationFiveInstallsWithETagAndInstallRequest",
    "ServiceTest.OpenBmcSetsTheApplyTimeFirstAndWaitsForTheTaskMonitor",
    "ServiceTest.TarnexFollowsTheTaskInPlaceOfTheTaskMonitor",
    # rollbacks
    "ServiceTest.OpenBmcRollbackFollowsTheTaskMonitorToItsEnd",
    "ServiceTest.TarnexRollbackTaskIsFollowedUntilItCompletes",
    # plain requests and uploads: POST, the form uploads, DELETE
    "Crud.*",
    "ServiceTest.RebootPostsAForcedRestart",
    "Cases/JobQueue.FirmwareUpdateJobsAreDeleted/TwoOfThree",
)


class ClientWithDebian11Libcurl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if pkgharness.sanitizer_build():
            raise unittest.SkipTest("sanitizer build: the normal build runs the client with the older libcurl")
        cls.env = dict(os.environ, LD_LIBRARY_PATH=str(target_server.older_libcurl()))
        cls.filter = "--gtest_filter=" + ":".join(TESTS)

    def test_libcurl_so_4_is_debian_11s_there(self):
        # The same search the client's dlopen of "libcurl.so.4" makes.
        shown = subprocess.run(
            [pkgharness.PYTHON, "-c", "import ctypes; c = ctypes.CDLL('libcurl.so.4'); "
             "c.curl_version.restype = ctypes.c_char_p; print(c.curl_version().decode())"],
            env=self.env, capture_output=True, text=True)
        self.assertTrue(shown.stdout.startswith(OLDER_VERSION), shown.stdout + shown.stderr)

    def test_the_client_tests_pass(self):
        listed = subprocess.run([str(PROGRAM), self.filter, "--gtest_list_tests"], env=self.env,
                                capture_output=True, text=True, check=True).stdout
        count = sum(1 for line in listed.splitlines() if line.startswith("  "))
        self.assertGreaterEqual(count, len(TESTS))
        run = subprocess.run([str(PROGRAM), self.filter, "--gtest_brief=1"], cwd=PROGRAM.parent, env=self.env,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout[-6000:] + run.stderr[-3000:])
        self.assertIn(f"[  PASSED  ] {count} tests.", run.stdout, run.stdout[-3000:])


if __name__ == "__main__":
    unittest.main()
