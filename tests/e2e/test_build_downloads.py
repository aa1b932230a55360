"""The build's downloads from the Debian archive.

- scripts/debian-source.sh (cJSON's source package) and
  scripts/debian-sysroot.sh (the target sysroot), when the archive cannot be
  reached: run in a network namespace of their own (nothing but a down
  loopback), with this machine's apt sources as they are, each fails with
  one line that names the package and the archive it could not reach, and
  leaves nothing behind in its destination: no private apt state, no
  partial tree.
- Every build folder of a checkout shares one download cache: a second
  build folder, configured with the defaults in a network namespace of its
  own, configures, and the target-server test's downloads (the minimal
  Debian roots, Debian 11's libcurl) are found from its test environment
  in such a namespace too.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness
import target_server

SCRIPTS = pkgharness.SOURCE_DIR / "scripts"
# script, its arguments before the destination, the package its line names
CASES = [
    ("debian-source.sh", ["cjson"], "cjson"),
    ("debian-sysroot.sh", ["bullseye"], "libc6"),
]


class DownloadsFromAnUnreachableArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()

    def test_each_fails_in_one_line_and_leaves_nothing_behind(self):
        for script, args, package in CASES:
            with self.subTest(script), tempfile.TemporaryDirectory() as work:
                dest = Path(work) / "cache" / package
                run = subprocess.run(["unshare", "--net", str(SCRIPTS / script), *args, str(dest)],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith(f"{package}: could not "), lines[0])
                self.assertIn("debian", lines[0], "the line names the archive")
                left = sorted(str(p.relative_to(work)) for p in Path(work).rglob("*"))
                self.assertEqual([p for p in left if p not in ("cache",)], [])


def configured_cache(build: Path) -> str:
    """The download cache a build folder was configured with
    (CORVANE_CACHE_DIR; empty: the default)."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CORVANE_CACHE_DIR:"):
            return line.split("=", 1)[1]
    return ""


def ctest_environment(build: Path, test: str) -> dict:
    """The environment ctest gives the named test of a build folder."""
    listed = subprocess.run(["ctest", "--test-dir", str(build), "-N", "--show-only=json-v1"], capture_output=True,
                            text=True, check=True)
    for entry in json.loads(listed.stdout)["tests"]:
        if entry["name"] == test:
            for prop in entry.get("properties", []):
                if prop["name"] == "ENVIRONMENT":
                    return dict(item.split("=", 1) for item in prop["value"])
    raise AssertionError(f"{build} has no test {test}")


def offline(cmd: list, **kw) -> subprocess.CompletedProcess:
    """Runs the command in a network namespace of its own: nothing it asks
    for can be fetched."""
    return subprocess.run(["unshare", "--net", *cmd], capture_output=True, text=True, timeout=300, **kw)


class ASecondBuildFolderFetchesNothing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()
        if not os.access(pkgharness.SOURCE_DIR, os.W_OK):
            raise unittest.SkipTest("the checkout cannot be written: each build folder keeps its own downloads")

    def test_it_configures_and_finds_the_target_server_downloads_offline(self):
        # What this build's tests download, in this build's cache (made now
        # when no test has made it yet).
        target_server.prepare_minimal_roots()
        target_server.older_libcurl()
        # A download cache chosen for this build is chosen for the second
        # too; the old default (the build folder's own cache/) is no choice.
        chosen = configured_cache(pkgharness.BINARY_DIR)
        options = [] if chosen in ("", str(pkgharness.BINARY_DIR / "cache")) else [f"-DCORVANE_CACHE_DIR={chosen}"]
        with tempfile.TemporaryDirectory(prefix="second-build-", dir="/var/tmp") as work:
            second = Path(work) / "build"
            configured = offline(["cmake", "-S", str(pkgharness.SOURCE_DIR), "-B", str(second), "-G", "Ninja",
                                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *options])
            self.assertEqual(configured.returncode, 0, configured.stdout[-3000:] + configured.stderr[-3000:])
            env = ctest_environment(second, "e2e_target_servers")
            self.assertEqual(env["CORVANE_CACHE_DIR"], str(pkgharness.CACHE_DIR))
            found = offline([sys.executable, "-c", "import target_server\n"
                             "target_server.prepare_minimal_roots()\n"
                             "print(target_server.older_libcurl())"],
                            env=dict(os.environ, **env))
            self.assertEqual(found.returncode, 0, found.stdout[-3000:] + found.stderr[-3000:])
            self.assertEqual(found.stdout.strip(), str(target_server.older_libcurl()))


if __name__ == "__main__":
    unittest.main()
