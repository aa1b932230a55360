"""The maker's home of test_module_kit.py, made once for all its tests (ctest
runs each as a process of its own): docs/module-kit.md's section "Writing a
device module" followed in it, which installs the kit, builds the
template's modules against it and makes and checks the template's package,
and the section's fan controller built as the tests build it. Its record
(the home's path and the steps' outcome, which the tests judge) is where
each test's home takes the kit, the template's folder and package and the
fan controller from.

    python3 module_kit_home.py make RECORD      (ctest's fixture set-up)
    python3 module_kit_home.py remove RECORD    (its clean-up)

The home lies in TMPDIR, as each test's own, and not in the build folder:
a test hides the project and build folders under empty ones and runs the
kit's checker as an ordinary user.
"""

import json
import shutil
import sys
import unittest
from pathlib import Path

import test_module_kit


def remove(record: Path) -> None:
    """The home the record names, and the record."""
    if record.is_file():
        shutil.rmtree(json.loads(record.read_text())["home"], True)
        record.unlink()


def build_the_fan_controller(home: Path, env: dict, steps) -> None:
    """The fan controller's module built with pkg-config as the guide
    shows, and its object for the tables' modules where they are made, in
    ~/fan, by the tests' own steps (each test takes a copy of the
    folder)."""
    guide = test_module_kit.ModuleKitFromTheGuide
    guide.home, guide.env, guide.steps, guide.kit = home, env, steps, home / "corvane-module-kit"
    test = guide()
    try:
        test.fan_module()
        if not test_module_kit.pkgharness.sanitizer_build():
            test.fan_object()
    except AssertionError as failed:
        # each test that needs it builds it, and fails, itself
        print(f"the fan controller did not build: {failed}")


def make(record: Path) -> None:
    """A home with the guide followed in it, and its record (none where
    the guide cannot be followed here: the tests then skip as they
    would)."""
    remove(record)
    try:
        test_module_kit.require_what_the_guide_needs()
    except unittest.SkipTest as cannot:
        print(f"no maker's home made: {cannot}")
        return
    home, env = test_module_kit.makers_home()
    # the clean-up's, however the steps end
    record.parent.mkdir(parents=True, exist_ok=True)
    record.write_text(json.dumps({"home": str(home)}))
    # every test's user reads the kit in it
    home.chmod(0o755)
    steps = test_module_kit.follow_the_guide(home, env)
    print(steps.stdout[-3000:] + steps.stderr[-3000:])
    if steps.returncode == 0:
        build_the_fan_controller(home, env, steps)
    record.write_text(json.dumps({"home": str(home), "args": steps.args, "returncode": steps.returncode,
                                  "stdout": steps.stdout, "stderr": steps.stderr}))
    print(f"the guide followed in {home}: exit status {steps.returncode}")


def main(argv: list) -> int:
    if len(argv) != 3 or argv[1] not in ("make", "remove"):
        print(__doc__, file=sys.stderr)
        return 2
    record = Path(argv[2])
    if argv[1] == "make":
        make(record)
    else:
        remove(record)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
