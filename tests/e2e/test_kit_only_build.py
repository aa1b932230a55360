"""docs/module-kit.md's kit-only road, followed word for word: in a copy of
the project folder (its sources, with the build's download cache at hand as
its build-cache/, so that nothing is fetched again), the section's build of
only what the kit needs; then, from that project folder, the maker's steps
of the section (the kit installed from that build, the template's modules
built against it, the package made and checked) and the harness command
lines of "Trying a package without a server" as they stand, one after the
other on one machine.

The road's build compiles the same sources with the same flags as the
normal build (the project's defaults): where the normal build compiles
through a compile cache (ccache, which scripts/test-all.sh sets up), the
road is handed the same cache and takes the objects from there instead of
compiling them again. Its copy of the project folder lies in the build
folder, so that below the cache's base folder (the checkout) its paths are
the normal build's.

Only in the normal build: the road makes a normal build of its own, which
the sanitizer build has nothing to add to."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pkgharness
import target_server
import test_module_kit as guide


# What hands a build a compile cache: CMake takes the launcher from the
# environment when it configures a new build folder, ccache its settings.
COMPILE_CACHE_LAUNCHERS = ("CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER")


def copy_project(into: Path) -> None:
    """The project folder's sources, without its build folders (nor the
    folder being made) and its version-control data."""
    def left_out(folder, names):
        kept_out = {name for name in names if into.is_relative_to(Path(folder) / name)} | {"__pycache__"}
        if Path(folder) == pkgharness.SOURCE_DIR:
            kept_out |= {name for name in names if name.startswith("build") or name == ".git"}
        return kept_out & set(names)
    shutil.copytree(pkgharness.SOURCE_DIR, into, ignore=left_out, symlinks=True)


def compile_cache_environment() -> dict:
    """The compile cache the normal build was given, if any."""
    return {name: value for name, value in os.environ.items()
            if name in COMPILE_CACHE_LAUNCHERS or name.startswith("CCACHE_")}


def road_step_limit(cache: dict) -> int:
    """The bound of each of the road's steps, in seconds. With the normal
    build's compile cache the road's build takes its objects from there; a
    build with no cache, or with the cache switched off (CCACHE_DISABLE),
    compiles the package program and the engine itself, which on two busy
    cores took longer than the cached road's bound."""
    disabled = cache.get("CCACHE_DISABLE", "").lower() not in ("", "0", "false", "disable", "no")
    cached = not disabled and all(name in cache for name in COMPILE_CACHE_LAUNCHERS)
    return 1500 if cached else 4000


class KitOnlyRoad(unittest.TestCase):
    def test_kit_only_build_makes_checks_and_tries_a_package(self):
        pkgharness.require_root()
        if pkgharness.sanitizer_build():
            self.skipTest("the kit-only road makes a normal build; the normal build's tests follow it")
        blocks = guide.section_blocks()
        kit_only = [text for lang, text in blocks if lang == "sh" and guide.is_kit_only_build(text)]
        self.assertEqual(len(kit_only), 1, "the section has one build of only what the kit needs")
        _, harness_runs = guide.console_runs(blocks)

        scratch = Path(tempfile.mkdtemp(prefix="kit-only-", dir=pkgharness.BINARY_DIR))
        self.addCleanup(shutil.rmtree, scratch, True)
        project, home = scratch / "project", scratch / "home"
        copy_project(project)
        (project / "build-cache").symlink_to(target_server.CACHE_DIR)
        home.mkdir()
        # No CORVANE_SOURCE_DIR or CORVANE_BINARY_DIR: the harness finds its
        # build in the project folder it is run from.
        cache = compile_cache_environment()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
               "PYTHONDONTWRITEBYTECODE": "1", **cache}
        limit = road_step_limit(cache)

        def shell(script):
            return subprocess.run(["bash", "-c", script], cwd=project, env=env, capture_output=True, text=True,
                                  timeout=limit)

        built = shell("set -euo pipefail\n" + kit_only[0])
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        steps = shell(guide.maker_steps(blocks))
        self.assertEqual(steps.returncode, 0, steps.stdout[-3000:] + steps.stderr[-3000:])

        runs = [shell(command) for command, _ in harness_runs]
        self.assertEqual([run.returncode for run in runs], [status for _, status in harness_runs],
                         "\n".join(run.stdout[-2000:] + run.stderr[-1000:] for run in runs))
        machine = home / guide.TEMPLATE_MACHINE.removeprefix("~/")
        self.assertEqual((machine / guide.STATE.lstrip("/")).read_text(), "1.1.0\n")


if __name__ == "__main__":
    unittest.main()
