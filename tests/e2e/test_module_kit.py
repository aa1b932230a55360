"""docs/module-kit.md's section "Writing a device module", followed word for word:
its `sh` blocks run in order in a scratch folder (standing in for the
firmware maker's home, with the project's build at ./build), which installs
the module kit, builds the template's modules against it, makes the package
and checks its documents; the runs of its first `console` block then go
through the end-to-end harness, one after the other on the same machine,
and the harness command lines of its second run as they stand. The
section's XML examples must be the template's files.

A maker's own module, written from the section against the installed kit:
a fan controller whose version lives in a file, built with CMake and with
pkg-config, packaged, checked and run through the harness the way the
section shows; then the mistakes makers make, each of which must be named
where the section says."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pkgharness
import target_server

SRC = pkgharness.SOURCE_DIR
BIN = pkgharness.BINARY_DIR
SECTION = "## Writing a device module"
TEMPLATE_PAYLOAD = SRC / "modulekit" / "template" / "payload"
# The document each XML example shows, by its root element.
EXAMPLE_FILES = {"CONTEXT": "config.xml", "RVXConfig": "RVXConfig.xml", "SoftwareComponent": "package.xml"}
# One line of a console block: "# <command>   exit status <n>: ..."
RUN_LINE = re.compile(r"^# (\S.*?)\s{2,}exit status (\d+)")
STATE = "/var/lib/corvane/example-device/firmware.version"
TEMPLATE_PACKAGE = "~/ExampleDevice_1.1.0.BIN"
TEMPLATE_MACHINE = "~/example-machine"

# The maker's fan controller: one library with both entries. Its firmware
# is a version text in a state file; FAN_BUS_FAILS makes the update entry
# throw, as a module does whose device stops answering.
FAN_SOURCE = r'''
#include <corvane/DeviceModule.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {
constexpr const char *kComponentID = "100101";
constexpr const char *kStateFile = "/var/lib/corvane/fan-controller/version";
constexpr const char *kImage = "payload/fan_controller.img";

std::string first_word(const char *path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}
} // namespace

CORVANE_MODULE_ENTRY int GetFanInventory(std::vector<CDeviceInfo *> &devices, std::vector<std::string> &,
                                         std::vector<SPCIInfo> &)
{
    auto *fan = new CDeviceInfo();
    fan->setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
    fan->setComponentID(kComponentID);
    fan->setDisplay("Fan Controller");
    fan->setDeviceName("Fan Controller");
    const std::string installed = first_word(kStateFile);
    fan->setVersion(installed.empty() ? "1.0.0" : installed);
    fan->setStatus(0);
    devices.push_back(fan);
    return 0;
}

CORVANE_MODULE_ENTRY int UpdateFanController(std::vector<CDeviceInfo *> &devices)
{
#ifdef FAN_BUS_FAILS
    throw std::runtime_error("fan bus did not answer");
#endif
    for (CDeviceInfo *fan : devices) {
        if (fan->getComponentID() != kComponentID)
            continue;
        std::ifstream image(kImage);
        std::string magic, version;
        image >> magic >> version;
        ::mkdir("/var/lib/corvane/fan-controller", 0755);
        std::ofstream(kStateFile) << version << "\n";
        fan->setVersion(version);
        fan->setStatus(0);
        fan->setUpdateStatus(0);
    }
    return 0;
}
'''
FAN_CMAKE = '''cmake_minimum_required(VERSION 3.25)
project(fan_controller LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(CorvaneModuleKit 1 REQUIRED)
add_library(fan_controller MODULE fan_controller.cpp)
target_link_libraries(fan_controller PRIVATE CorvaneModuleKit::DeviceModule)
set_target_properties(fan_controller PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
'''
# What the maker changes in copies of the template's documents.
FAN_EDITS = {
    "package.xml": [("1.1.0", "2.0.0"), ('componentID="100001"', 'componentID="100101"'),
                    ("Example Device", "Fan Controller"), ("payload/example_firmware.img", "payload/fan_controller.img"),
                    ("ExampleDevice_", "FanController_")],
    "config.xml": [("./libexample_inventory.so", "./libfan_controller.so"),
                   ("./libexample_update.so", "./libfan_controller.so"),
                   ("GetExampleInventory", "GetFanInventory"), ("UpdateExampleDevice", "UpdateFanController"),
                   ("EXAMPLE_DEVICE", "FAN_CONTROLLER")],
}
FAN_STATE = "var/lib/corvane/fan-controller/version"


def section_blocks():
    """(language, text) of every fenced block of the section, in order."""
    text = (SRC / "docs" / "module-kit.md").read_text()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    body = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", body, re.M | re.S)


def console_runs(blocks):
    """(command, exit status) of every line of each console block."""
    runs = []
    for lang, text in blocks:
        if lang == "console":
            lines = [RUN_LINE.match(line) for line in text.splitlines()]
            assert lines and all(lines), "every console line is a run with its exit status"
            runs.append([(m.group(1), int(m.group(2))) for m in lines])
    return runs


class ModuleKitFromTheGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()
        for built in (pkgharness.package_program(), BIN / "engine" / "Runvex.bin"):
            if not built.is_file():
                raise unittest.SkipTest(f"{built} missing: build the project first")
        cls.blocks = section_blocks()
        cls.server_runs, cls.harness_runs = console_runs(cls.blocks)
        # The maker's home, in which the project folder's build and test
        # equipment are at hand as the guide's commands expect them.
        cls.home = Path(tempfile.mkdtemp(prefix="module-kit-"))
        (cls.home / "build").symlink_to(BIN)
        (cls.home / "testing").symlink_to(SRC / "testing")
        cls.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(cls.home), "LANG": "C.UTF-8",
                   "CORVANE_SOURCE_DIR": str(SRC), "CORVANE_BINARY_DIR": str(BIN)}
        for name in pkgharness.PASS_ENV:
            if name in os.environ:
                cls.env[name] = os.environ[name]
        script = "set -euo pipefail\n" + "".join(text for lang, text in cls.blocks if lang == "sh")
        cls.steps = cls.shell(script)
        cls.kit = cls.home / "corvane-module-kit"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    @classmethod
    def shell(cls, script, **kw):
        return subprocess.run(["bash", "-c", script], cwd=cls.home, env=dict(cls.env, **kw.pop("env", {})),
                              capture_output=True, text=True, timeout=600, **kw)

    def harness_command(self, package, machine):
        """The section's harness command line for another package and
        state folder."""
        command = self.harness_runs[0][0]
        self.assertIn(TEMPLATE_PACKAGE, command)
        self.assertIn(TEMPLATE_MACHINE, command)
        return command.replace(TEMPLATE_PACKAGE, package).replace(TEMPLATE_MACHINE, machine).rsplit(" -", 1)[0]

    def test_xml_examples_are_the_template_files(self):
        examples = [text for lang, text in self.blocks if lang == "xml"]
        self.assertEqual(len(examples), len(EXAMPLE_FILES))
        for example in examples:
            root = re.search(r"^<([A-Za-z_]+)[ >]", example, re.M).group(1)
            with self.subTest(EXAMPLE_FILES[root]):
                self.assertEqual(example, (TEMPLATE_PAYLOAD / EXAMPLE_FILES[root]).read_text())

    def test_readme_steps_build_a_package_that_updates(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stdout[-3000:] + self.steps.stderr[-3000:])
        # The checker names every document it found valid.
        for document in ("package.xml", "RVXConfig.xml", "config.xml"):
            self.assertIn(f"{document} validates", self.steps.stdout)
        # Linked as the kit links them (CMake and pkg-config alike), the
        # modules need nothing a target server lacks (the sanitizer build's
        # kit links the shared C++ runtime).
        if not pkgharness.sanitizer_build():
            glibc = target_server.documented_glibc()
            modules = sorted((self.home / "example-device").glob("**/*.so"))
            self.assertEqual(len(modules), 3, modules)
            self.assertEqual([p for m in modules for p in target_server.problems(m, glibc)], [])

        package = Path(self.server_runs[0][0].split()[0].replace("~", str(self.home), 1))
        self.assertTrue(package.is_file(), package)
        # One machine for all runs: the device keeps what the earlier run wrote.
        script = "".join(f'"$PKG"{command[len(command.split()[0]):]}; echo "exit status $?"\n'
                         for command, _ in self.server_runs)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        r = h.run_script(script, pkg=package, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual([int(s) for s in re.findall(r"^exit status (\d+)$", r.stdout, re.M)],
                         [status for _, status in self.server_runs], r.describe())
        self.assertEqual(r.read_text(STATE), "1.1.0\n")
        log = r.read_text("/var/log/corvane/updatepackage/log/ExampleDevice_1.1.0.txt")
        self.assertEqual(log.count("Exit Code = 0 (Success)"), 2, log[-2000:])

    def test_harness_command_lines_run_as_written(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        statuses = [self.shell(command).returncode for command, _ in self.harness_runs]
        self.assertEqual(statuses, [status for _, status in self.harness_runs])
        machine = self.home / TEMPLATE_MACHINE.removeprefix("~/")
        self.assertEqual((machine / STATE.lstrip("/")).read_text(), "1.1.0\n")
        log = (machine / "var/log/corvane/updatepackage/log/ExampleDevice_1.1.0.txt").read_text()
        self.assertEqual(log.count("Exit Code = 0 (Success)"), 2, log[-2000:])
        self.assertEqual(log.count("Exit Code = 3"), 1, log[-2000:])

    # -- a module of the maker's own --------------------------------------

    def fan_payload(self, folder, edits=()):
        """The template's payload as the maker turns it into the fan
        controller's (with further (document, old, new) edits)."""
        payload = self.home / folder
        shutil.copytree(TEMPLATE_PAYLOAD, payload)
        for document, changes in FAN_EDITS.items():
            text = (payload / document).read_text()
            for old, new in changes + [(o, n) for d, o, n in edits if d == document]:
                self.assertIn(old, text)
                text = text.replace(old, new)
            (payload / document).write_text(text)
        (payload / "payload" / "example_firmware.img").unlink()
        (payload / "payload" / "fan_controller.img").write_text("FAN-FIRMWARE 2.0.0\n")
        return payload

    def fan_package(self, name, payload, module):
        """Makes the package with the kit's builder, as the guide shows."""
        kit = self.kit
        adds = [f"{kit}/libexec/corvane-module-kit/Runvex.bin=l64/Runvex.bin"]
        if module is not None:
            adds.append(f"{module}=l64/libfan_controller.so")
        build = self.shell(f'"{kit}/share/corvane-module-kit/tools/pkgbuilder.py" '
                           f'--program "{kit}/libexec/corvane-module-kit/updpkg" --payload "{payload}" '
                           + " ".join(f'--add "{a}"' for a in adds) + f' --output ~/{name}')
        self.assertEqual(build.returncode, 0, build.stderr)
        return f"~/{name}"

    def check(self, package):
        return self.shell(f'"{self.kit}/share/corvane-module-kit/tools/validate_package.py" {package}')

    def pkg_config_build(self, output, *flags):
        fan = self.home / "fan"
        return self.shell(f'g++ -std=c++17 -shared -fPIC -fvisibility=hidden {" ".join(flags)} -o "{output}" '
                          f'"{fan}/fan_controller.cpp" $(pkg-config --cflags --libs corvane-device-module)',
                          env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})

    def write_fan_sources(self):
        fan = self.home / "fan"
        fan.mkdir(exist_ok=True)
        (fan / "fan_controller.cpp").write_text(FAN_SOURCE)
        (fan / "CMakeLists.txt").write_text(FAN_CMAKE)
        return fan

    def test_own_module_built_with_cmake_and_pkg_config_updates(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        fan = self.write_fan_sources()
        built = self.shell(f'cmake -S "{fan}" -B "{fan}/build" -DCMAKE_PREFIX_PATH="{self.kit}" '
                           f'&& cmake --build "{fan}/build"')
        self.assertEqual(built.returncode, 0, built.stdout[-2000:] + built.stderr[-2000:])
        payload = self.fan_payload("fan-payload")
        package = self.fan_package("FanController_2.0.0.BIN", payload, fan / "build" / "libfan_controller.so")
        checked = self.check(package)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        command = self.harness_command(package, "~/fan-machine")
        statuses = [self.shell(f"{command} {options}").returncode for options in ("-q", "-q", "-q -f")]
        self.assertEqual(statuses, [0, 3, 0])
        self.assertEqual((self.home / "fan-machine" / FAN_STATE).read_text(), "2.0.0\n")

        # The same module built with pkg-config updates a new machine too.
        pkg_config_module = fan / "libfan_controller.so"
        built = self.pkg_config_build(pkg_config_module)
        self.assertEqual(built.returncode, 0, built.stderr)
        package = self.fan_package("FanController_2.0.0_pc.BIN", payload, pkg_config_module)
        run = self.shell(f"{self.harness_command(package, '~/fan-machine-pc')} -q")
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])
        self.assertEqual((self.home / "fan-machine-pc" / FAN_STATE).read_text(), "2.0.0\n")

    def test_makers_mistakes_are_named_where_the_readme_says(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        fan = self.write_fan_sources()
        module = fan / "libfan_controller_ok.so"
        self.assertEqual(self.pkg_config_build(module).returncode, 0)

        with self.subTest("version with a letter prefix"):
            payload = self.fan_payload("fan-prefixed", [("package.xml", 'vendorVersion="2.0.0"',
                                                         'vendorVersion="v2.0.0"')])
            checked = self.check(self.fan_package("FanPrefixed.BIN", payload, module))
            self.assertEqual(checked.returncode, 1)
            self.assertIn("vendorVersion 'v2.0.0' begins with the letter prefix 'v'", checked.stdout)

        with self.subTest("module left out of the package"):
            checked = self.check(self.fan_package("FanNoModule.BIN", self.fan_payload("fan-nomodule"), None))
            self.assertEqual(checked.returncode, 1)
            self.assertIn("INV_MODULE names './libfan_controller.so', which the package lacks", checked.stdout)

        with self.subTest("entry that throws"):
            throwing = fan / "libfan_controller_throws.so"
            self.assertEqual(self.pkg_config_build(throwing, "-DFAN_BUS_FAILS").returncode, 0)
            package = self.fan_package("FanThrows.BIN", self.fan_payload("fan-throws"), throwing)
            run = self.shell(f"{self.harness_command(package, '~/fan-machine-throws')} -q")
            self.assertEqual(run.returncode, 1, run.stdout[-3000:])
            support = (self.home / "fan-machine-throws/var/log/corvane/updatepackage/log/support/FanThrows.log")
            log = support.read_text(errors="replace")
            self.assertIn("debug_update.log Starts here", log)
            self.assertIn("Caught Exception of type - Unknown", log)
            self.assertIn("Exception Is: fan bus did not answer", log)

        with self.subTest("build with the old string ABI"):
            refused = self.pkg_config_build(fan / "libfan_controller_abi0.so", "-D_GLIBCXX_USE_CXX11_ABI=0")
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("CDeviceInfo layout: build device modules with the C++11 string ABI", refused.stderr)
            self.assertFalse((fan / "libfan_controller_abi0.so").exists())


if __name__ == "__main__":
    unittest.main()
