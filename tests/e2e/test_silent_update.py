"""The silent update ("-q") of the demo package run as root through the
harness: the real package program, the real engine and the demo backplane
modules, with a recording wrapper in front of the engine where a test needs
to see or bend the engine's runs."""

import os
import re
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import TEST_MODULES, TEST_MODULES_CONFIG, open_harness, root_of_its_own

LOG_DIR = "/var/log/corvane/updatepackage/log"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
ROLLBACK_MANIFEST = "/var/lib/corvane/demo-backplane/rollback/manifest"
# A script's first lines that leave the module tools off its PATH: a folder
# in the run's private /tmp with a link to every other program of /usr/bin
# and /usr/sbin, as on a machine without kmod.
NO_MODULE_TOOLS_PATH = (
    "mkdir /tmp/nokmod && cd /tmp/nokmod && { ln -s /usr/bin/* /usr/sbin/* . 2>/dev/null; "
    "rm -f lsmod modprobe rmmod insmod modinfo depmod kmod; cd /; } && PATH=/tmp/nokmod ")
CALLS = "/var/log/corvane/engine-calls.txt"
IMAGE = "demo_backplane_1.2.0.img"
FORCE_HINT = "Update can be forced by using the -f command-line option in silent mode."
# The demo backplane's name for a selective update.
DEMO_FQDD = "Backplane.Demo.1"

# Records each engine run (arguments, working folder, library path, debug
# marker), then lets the scenario bend the update run; by default the real
# engine does the work.
WRAPPER = """#!/bin/sh
echo "args=$* cwd=$(pwd) lib=$LD_LIBRARY_PATH marker=$([ -e zelpdebuglog ] && echo yes || echo no)" >> {calls}
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
if [ "$mode" = u ]; then
{update}
fi
exec ./Runvex.real "$@"
"""


# Moves the tmpfs at /var/lib/corvane/beneath beneath the mount on top of
# /tmp (move_mount(2) with MOVE_MOUNT_BENEATH, Linux 6.5).
MOVE_BENEATH = """python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
SYS_OPEN_TREE, SYS_MOVE_MOUNT, AT_FDCWD = 428, 429, -100
MOVE_MOUNT_F_EMPTY_PATH, MOVE_MOUNT_BENEATH = 0x4, 0x200
tree = libc.syscall(SYS_OPEN_TREE, AT_FDCWD, b"/var/lib/corvane/beneath", 0x80000)
if tree < 0 or libc.syscall(SYS_MOVE_MOUNT, tree, b"", AT_FDCWD, b"/tmp",
                            MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH) != 0:
    sys.exit("move_mount: " + os.strerror(ctypes.get_errno()))
' || exit 9
"""


def state_text(version):
    return f"component=104271\nversion={version}\ndigest=sha256:{'0' * 64}\n"


class SilentUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")
        cls.rvx = (cls.stage / "RVXConfig.xml").read_text()
        cls.package_xml = (cls.stage / "package.xml").read_bytes().decode("utf-16")

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="silent-e2e-", dir=self.h.base))

    # -- package variants -------------------------------------------------

    def variant(self, name, *, update="", rvx=None, package_xml=None, extra=None):
        wrapper = self.tmp / f"{name}.wrapper"
        wrapper.write_text(WRAPPER.format(calls=CALLS, update=update or ":"))
        os.chmod(wrapper, 0o755)
        files = {"l64/Runvex.bin": wrapper, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin"}
        files.update(extra or {})
        if rvx is not None:
            p = self.tmp / f"{name}.RVXConfig.xml"
            p.write_text(rvx)
            files["RVXConfig.xml"] = p
        if package_xml is not None:
            p = self.tmp / f"{name}.package.xml"
            p.write_text(package_xml)
            files["package.xml"] = p
        for member, value in list(files.items()):
            if isinstance(value, str):
                p = self.tmp / f"{name}.{os.path.basename(member)}"
                p.write_text(value)
                os.chmod(p, 0o755)
                files[member] = p
        return self.h.build_package(f"{name}.BIN", extra=files)

    def rvx_with(self, *, features="", plugins="", execution_timeout=None, flags=""):
        text = self.rvx
        if execution_timeout is not None:
            text = text.replace('description="Execution" timeout="9900"',
                                f'description="Execution" timeout="{execution_timeout}"')
        if plugins:
            text = text.replace("</Plugins>", plugins + "\n  </Plugins>")
        if features:
            # in place of the demo's own features
            text = re.sub(r"<FeatureSet>.*?</FeatureSet>", "", text, flags=re.S)
            text = text.replace("</Plugins>", "</Plugins>\n  <FeatureSet>" + features + "</FeatureSet>")
        if flags:
            text = text.replace("<CopyRequired>0</CopyRequired>", "<CopyRequired>0</CopyRequired>" + flags)
        return text

    # -- helpers -----------------------------------------------------------

    def run_pkg(self, pkg, args, state=None, **kw):
        def setup(fs):
            if state is not None:
                fs.write(STATE, state_text(state))
        r = self.h.run(pkg, args, setup=setup, timeout=kw.pop("timeout", 180), **kw)
        self.assertFalse(r.timed_out, r.describe())
        return r

    def logs(self, r, pkg):
        base = Path(pkg).name[:-len(".BIN")]
        pkg_log = r.read_text(f"{LOG_DIR}/{base}.txt") if r.exists(f"{LOG_DIR}/{base}.txt") else ""
        sup = f"{LOG_DIR}/support/{base}.log"
        return pkg_log, (r.read_text(sup) if r.exists(sup) else "")

    def engine_calls(self, r):
        if not r.exists(CALLS):
            return []
        return r.read_text(CALLS).splitlines()

    def installed(self, r):
        if not r.exists(STATE):
            return None
        m = re.search(r"^version=(.*)$", r.read_text(STATE), re.M)
        return m.group(1) if m else None

    def assert_no_reboot(self, r):
        self.assertEqual([c for c in r.calls if c.name in ("sudo", "shutdown", "reboot")], [], r.describe())

    # -- tests -------------------------------------------------------------

    def test_happy_path_updates_the_backplane(self):
        pkg = self.variant("Happy")
        # as on a fresh machine: not even /var/lib/corvane exists
        fresh = pkgharness.Harness(tmpfs={"/var/lib/corvane": None, "/var/lib": "mode=0755"})
        self.addCleanup(fresh.close)
        r = fresh.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        pkg_log, sup = self.logs(r, pkg)
        self.assertIn("Exit Code = 0 (Success)", pkg_log)
        self.assertIn("Update complete", pkg_log)
        # the execute permission was added, and the log says so (only so)
        self.assertIn("pre_install_check() - Execution permission successfully added.\n\n", sup)
        self.assertNotIn("Failed to add the execution permission", sup)
        self.assertEqual(self.installed(r), "1.2.0")
        calls = self.engine_calls(r)
        self.assertEqual(len(calls), 2, calls)
        uuid = r"/tmp/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
        self.assertRegex(calls[0], rf"^args=-i -o inv\.xml cwd={uuid} lib=\. marker=yes$")
        self.assertRegex(calls[1], rf"^args=-u -o update\.xml cwd={uuid} lib=\. marker=yes$")
        self.assertEqual(calls[0].split()[3], calls[1].split()[3])
        # the extraction folder is gone, nothing was rebooted
        self.assertEqual(r.files("/tmp"), [])
        self.assert_no_reboot(r)
        # a successful run drops the engine's debug logs with the folder
        self.assertNotIn("CIEController::CIEController() - Begin", sup)
        # the engine's inventory and execution documents reached the support log
        self.assertIn('<Device  componentID="104271" display="Corvane Demo Backplane" FQDD="Backplane.Demo.1" >', sup)
        self.assertIn("<SVMExecution", sup)

    def test_the_mount_a_lookup_of_tmp_reaches_decides_where_the_payload_goes(self):
        # Whether /tmp is noexec is what the kernel says of the path: the
        # mount a lookup reaches, whatever the mount table lists last
        uuid = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
        pkg = self.variant("Stacked")
        # bind-and-remount hardening: a bind mount of /tmp on itself,
        # remounted with other options, hides the mount below it
        stacked = "mount --bind /tmp /tmp && mount -o remount,bind,{} /tmp || exit 9\n"
        # an exec tmpfs moved beneath a noexec one stacked on /tmp: listed
        # last, hidden by the one on top
        beneath = ("mount -t tmpfs -o mode=1777,noexec top /tmp && mkdir /var/lib/corvane/beneath && "
                   "mount -t tmpfs -o mode=1777 beneath /var/lib/corvane/beneath || exit 9\n" + MOVE_BENEATH)
        # /tmp a link to a noexec mount: the run in a root of its own whose
        # folders are those of this one, but /tmp
        linked = ("mount -t tmpfs -o mode=0755 root /mnt || exit 9\n" + root_of_its_own(["tmp"]) +
                  "mkdir /mnt/noexec && mount -t tmpfs -o mode=1777,noexec noexec /mnt/noexec && "
                  "ln -s /noexec /mnt/tmp || exit 9\n")
        # name, /tmp's own mount options, what the script does first, how it
        # runs the package, the parent the run takes, where the debug log
        # says the noexec mount is
        cases = [("noexec bind mount on an exec /tmp", "mode=1777", stacked.format("noexec"), '"$PKG" -q',
                  "/opt/corvane", "a mount point"),
                 ("exec bind mount on a noexec /tmp", "mode=1777,noexec", stacked.format("exec"), '"$PKG" -q', "/tmp",
                  None),
                 ("exec mount moved beneath a noexec /tmp", "mode=1777", beneath, '"$PKG" -q', "/opt/corvane",
                  "a mount point"),
                 ("/tmp a link to a noexec mount", "mode=1777", linked, """chroot /mnt /bin/sh -c '"$PKG" -q'""",
                  "/opt/corvane", "on the mount at /noexec")]
        for name, below, first, run, parent, said_at in cases:
            with self.subTest(name):
                h = open_harness(self, tmpfs={"/tmp": below})
                r = h.run_script(first + run + '\necho "rc=$?"\n', pkg=pkg, timeout=180)
                self.assertIn("rc=0\n", r.stdout, r.describe())
                self.assertEqual(self.installed(r), "1.2.0")
                calls = self.engine_calls(r)
                self.assertEqual(len(calls), 2, calls)
                for call in calls:
                    self.assertRegex(call, rf" cwd={parent}/{uuid} ")
                _, sup = self.logs(r, pkg)
                self.assertIn(f"get_temporary_folder_path() - Tempory folder for extraction is: {parent}\n", sup)
                said = re.findall(r"get_temporary_folder_path\(\) - /tmp folder is (a mount point|on the mount at "
                                  r"\S+): (.*)\n", sup)
                self.assertEqual([(at, re.search(r'"noexec"', options) is not None) for at, options in said],
                                 [(said_at, True)] if said_at else [], said)
                self.assertEqual(r.files("/tmp") + r.files("/opt/corvane"), [])

    def test_documents_reach_the_support_log_as_utf8_text(self):
        # The engine's documents as other tools leave them: turned into
        # UTF-16 by iconv (byte-order mark, NUL bytes), and with control
        # bytes in a display name as firmware strings carry them. Each
        # document has a run of its own.
        to_utf16 = "iconv -f UTF-8 -t UTF-16 {0} > {0}.16 && mv {0}.16 {0}"
        controls = "printf 's|display=\"|display=\"\\033[31m\\007\\001|' > sed.script && sed -i -f sed.script {0}"
        cases = [
            ("Utf16Inventory", "-i", to_utf16.format("inv.xml"),
             '<Device  componentID="104271" display="Corvane Demo Backplane" FQDD="Backplane.Demo.1" >'),
            ("ControlsInUpdate", "-u", controls.format("update.xml") + " && " + to_utf16.format("update.xml"),
             '<SVMExecution lang="en"><Device  componentID="104271" display="\\u{1b}[31m\\u{7}\\u{1}Corvane'),
        ]
        for name, mode, mangle, expected in cases:
            with self.subTest(name):
                wrapper = self.tmp / f"{name}.sh"
                wrapper.write_text(f'#!/bin/sh\n./Runvex.real "$@"; rc=$?\n'
                                   f'for a in "$@"; do [ "$a" = "{mode}" ] && {{ {mangle}; }}; done\nexit $rc\n')
                os.chmod(wrapper, 0o755)
                pkg = self.variant(name, extra={"l64/Runvex.bin": wrapper})
                r = self.run_pkg(pkg, ["-q"])
                support = r.read(f"{LOG_DIR}/support/{name}.log")
                for raw in (b"\x00", b"\xff\xfe", b"\xfe\xff", b"\x1b", b"\x07", b"\x01"):
                    self.assertNotIn(raw, support, r.describe())
                self.assertIn(expected, support.decode("utf-8"), r.describe())

    def test_inventory_in_utf16_is_completed_and_validated(self):
        # The engine's inventory in UTF-16 of either byte order, with its
        # mark and a declaration that names UTF-16: the run completes it
        # (operating system, BIOS) into a system inventory that is UTF-8 and
        # declares so, validates it and updates. The update run keeps a copy
        # of the system inventory it finds in its folder.
        keep = "/var/log/corvane/sp_inv.copy"
        declare = "sed 's/encoding=\"UTF-8\"/encoding=\"UTF-16\"/' inv.xml"
        cases = [("Utf16LE", f"{{ printf '\\377\\376'; {declare} | iconv -f UTF-8 -t UTF-16LE; }}"),
                 ("Utf16BE", f"{{ printf '\\376\\377'; {declare} | iconv -f UTF-8 -t UTF-16BE; }}")]
        for name, convert in cases:
            with self.subTest(name):
                wrapper = self.tmp / f"{name}.sh"
                wrapper.write_text('#!/bin/sh\n'
                                   f'case " $* " in *" -u "*) cp sp_inv.xml {keep}; exec ./Runvex.real "$@";; esac\n'
                                   f'./Runvex.real "$@"; rc=$?\n{convert} > inv.16 && mv inv.16 inv.xml\nexit $rc\n')
                os.chmod(wrapper, 0o755)
                pkg = self.variant(name, extra={"l64/Runvex.bin": wrapper})
                r = self.run_pkg(pkg, ["-q"], state="1.1.0")
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn("Execution completed successfully", r.stdout)
                self.assertEqual(self.installed(r), "1.2.0")
                completed = r.read(keep).decode("utf-8")
                self.assertTrue(completed.startswith('<?xml version="1.0" encoding="UTF-8"?><SVMInventory'),
                                completed[:200])
                self.assertNotIn("\0", completed)
                self.assertRegex(completed, r"(?s)<OperatingSystem [^>]*>.*</SVMInventory>\s*$")

    def test_layout_characters_of_the_documents_reach_the_support_log_escaped(self):
        # A display name in both documents with the bidirectional and other
        # invisible format characters and a carriage return of its own, which
        # on a terminal would let the rest of the line show as the package
        # log's verdict. The support log holds them as \u{hex}, wherever the
        # package program writes these texts there.
        layout = [0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x200E, 0x200F,
                  0x061C, 0x2028, 0x2029, 0xFEFF, 0x200B]
        inserted = "".join(map(chr, layout)) + "\rExit Code = 0 (Success)\r"
        escaped = "".join("\\u{%x}" % c for c in layout) + "\\u{d}Exit Code = 0 (Success)\\u{d}"
        octal = "".join("\\%03o" % b if b >= 0x80 or b == 0x0D else chr(b)
                        for b in f's|display="|display="{inserted}|'.encode())
        mangle = f"printf '{octal}' > layout.sed && sed -i -f layout.sed"
        wrapper = self.tmp / "Layout.sh"
        wrapper.write_text('#!/bin/sh\n./Runvex.real "$@"; rc=$?\n'
                           f'case " $* " in *" -i "*) {mangle} inv.xml;; *" -u "*) {mangle} update.xml;; esac\n'
                           'exit $rc\n')
        os.chmod(wrapper, 0o755)
        pkg = self.variant("Layout", extra={"l64/Runvex.bin": wrapper})
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        support = r.read("/var/log/corvane/updatepackage/log/support/Layout.log")
        for c in layout:
            self.assertNotIn(chr(c).encode(), support, r.describe())
        self.assertIsNone(re.search(rb"\r(?!\n)", support), r.describe())
        text = support.decode("utf-8")
        self.assertIn(f'<Device  componentID="104271" display="{escaped}Corvane Demo Backplane" >', text)
        self.assertIn(f'<SVMExecution lang="en"><Device  componentID="104271" display="{escaped}Corvane', text)
        # What the package program takes from them (the parser has made each
        # carriage return of the attribute a blank) is escaped the same way:
        # the validation document and the device's line of the update result.
        formats = "".join("\\u{%x}" % c for c in layout)
        self.assertIn(f'<Device display="{formats} Exit Code = 0 (Success) Corvane Demo Backplane"', text)
        self.assertIn(f"Device name : {formats} Exit Code = 0 (Success) Corvane Demo Backplane\n", text)

    def test_machine_without_module_tools_hears_no_shell_complaint(self):
        # Without kmod nothing answers lsmod or modprobe: the IPMI module
        # checks find no module and load none, the update goes on, and no
        # shell complaint ("lsmod: not found") reaches standard error. The
        # run's PATH holds every program of this machine but the module
        # tools, whether or not kmod is installed here.
        r = self.h.run_script(NO_MODULE_TOOLS_PATH + '"$PKG" -q; echo "rc=$?"', pkg=pkgharness.demo_package(),
                              timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("rc=0\n", r.stdout, r.describe())
        self.assertEqual(r.stderr, "", r.describe())
        self.assertEqual([c.name for c in r.calls if c.name in pkgharness.MODULE_TOOLS], [], r.describe())
        self.assertEqual(self.installed(r), "1.2.0")

    def test_module_whose_dependency_is_missing_is_named_in_the_support_log(self):
        # An inventory module linked against a library the package does not
        # ship: no device is found, and the engine's debug log, which reaches
        # the support log of a failed run, gives the loader's reason.
        module = pkgharness.BINARY_DIR / "testing" / "modules" / "libtneedsdep.so"
        pkg = self.h.build_package("NoDependency_1.0.BIN", extra={"l64/libfennick.so": module})
        r = self.h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 5, r.describe())
        _, sup = self.logs(r, pkg)
        self.assertIn("Failed to load library ./libfennick.so: libtabsentdep.so: cannot open shared object file: "
                      "No such file or directory", sup)

    def test_same_version_needs_force_and_force_updates(self):
        pkg = self.variant("Same")
        r = self.run_pkg(pkg, ["-q"], state="1.2.0")
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertIn(FORCE_HINT, r.stdout)
        self.assertEqual(len(self.engine_calls(r)), 1)   # inventory only

        r = self.run_pkg(pkg, ["-q", "-f"], state="1.2.0")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("-u -f -o update.xml", self.engine_calls(r)[1])
        pkg_log, _ = self.logs(r, pkg)
        self.assertIn("Update was forced by user", pkg_log)

        no_force = self.variant("NoForce", rvx=self.rvx_with(
            features='<Feature name="DisableForceUpdate"/>'))
        r = self.run_pkg(no_force, ["-q", "-f"], state="1.2.0")
        self.assertEqual(r.returncode, 3, r.describe())
        self.assertIn("Force Option is Not Allowed for this package", r.stdout)
        self.assertEqual(len(self.engine_calls(r)), 1)

    def test_engine_outcomes_map_to_exit_statuses(self):
        ac = self.variant("VirtualAc", update='  ./Runvex.real "$@"; exit 88')
        r = self.run_pkg(ac, ["-q"])
        self.assertEqual(r.returncode, 18, r.describe())
        self.assertIn("Exit Code = 18 (", self.logs(r, ac)[0])

        reboot_doc = ('./Runvex.real "$@"; '
                      "sed -i 's|</SVMExecution>|<RebootRequired>1</RebootRequired></SVMExecution>|' update.xml; "
                      "exit 2")
        reboot = self.variant("Reboot", update="  " + reboot_doc)
        r = self.run_pkg(reboot, ["-q"])
        self.assertEqual(r.returncode, 2, r.describe())
        self.assert_no_reboot(r)
        self.assertEqual(r.files("/tmp"), [])

        # The restart command is started without waiting for it; give the
        # stub time to record its call before the namespace ends.
        r = self.h.run_script(
            '"$PKG" -q -r; rc=$?; for i in $(seq 600); do grep -q \'"sudo"\' "$RECORD" && break; '
            'sleep 0.1; done; exit $rc', pkg=reboot, timeout=180)
        self.assertEqual(r.returncode, 6, r.describe())
        self.assertEqual(r.calls_of("sudo"), [["shutdown", "-r", "now"]], r.describe())

    def test_update_past_its_limit_fails(self):
        pkg = self.variant("Slow", update="  sleep 30", rvx=self.rvx_with(execution_timeout=2))
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        _, sup = self.logs(r, pkg)
        self.assertIn("Invenotry Execution Timedout", sup)
        # a failed run keeps the engine's debug log of its inventory run
        self.assertIn("CIEController::CIEController() - Begin", sup)
        self.assertIn("Update execution failed", r.stdout)
        self.assertEqual(self.installed(r), None)
        self.assertEqual(r.files("/tmp"), [])

    def test_check_only_and_inventory_query(self):
        pkg = self.variant("Check")
        r = self.run_pkg(pkg, ["-q", "-c"])
        self.assertEqual(r.returncode, 0, r.describe())
        pkg_log, _ = self.logs(r, pkg)
        block = ("=========================> Verification Result <=========================\n\n"
                 "Update Package is valid for this system\n\n" + "=" * 73)
        self.assertIn(block, pkg_log)
        self.assertEqual(len(self.engine_calls(r)), 1)
        self.assertEqual(self.installed(r), None)

        r = self.run_pkg(pkg, ["-q", "-qi"])
        self.assertEqual(r.returncode, 0, r.describe())
        lines = r.stdout.splitlines()
        head = lines.index("Supported Device Details for Selective Update ......")
        self.assertEqual(lines[head + 1:], [f"{DEMO_FQDD},1.1.0"])
        self.assertEqual(self.installed(r), None)

    def test_selective_update_of_the_demo_package(self):
        # The demo backplane as built: "-qi" names it, "-su=" with that name
        # (in any letter case) updates it, with another name nothing runs.
        pkg = pkgharness.demo_package()
        r = self.run_pkg(pkg, ["-qi", "-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        lines = r.stdout.splitlines()
        head = lines.index("Supported Device Details for Selective Update ......")
        self.assertEqual(lines[head + 1:], [f"{DEMO_FQDD},1.1.0"])
        pkg_log, _ = self.logs(r, pkg)
        self.assertIn(f"{DEMO_FQDD},1.1.0", pkg_log)
        self.assertEqual(self.installed(r), None)

        for name in (DEMO_FQDD, DEMO_FQDD.upper()):
            with self.subTest(name=name):
                r = self.run_pkg(pkg, [f"-su={name}", "-q"])
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn("Execution completed successfully.", r.stdout)
                self.assertEqual(self.installed(r), "1.2.0")
                pkg_log, sup = self.logs(r, pkg)
                self.assertIn("Exit Code = 0 (Success)", pkg_log)
                self.assertIn(f"Runvex.bin -u -o update.xml -su={DEMO_FQDD.lower()}", sup)

        for args in (["-su=other", "-q"], [f"-su={DEMO_FQDD};other", "-q"]):
            with self.subTest(args=args):
                r = self.run_pkg(pkg, args)
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertIn("Invalid FQDD has been passed in command line parameter. Exiting.", r.stdout)
                self.assertNotIn("Executing update...", r.stdout)
                self.assertEqual(self.installed(r), None)

    def test_selective_update_list_separators(self):
        # Two backplanes of the test modules, each named for a selective
        # update. Names separated by any run of ",", ";", blanks and tabs,
        # with separators at either end, select the devices they name, and
        # the engine updates those; a list of separators alone is empty.
        inventory = "".join(f'device type=nonpci component=104271 status=0 version=1.1.0 display="Backplane {n}" '
                            f'name="Demo Backplane" fqdd=Backplane.Demo.{n}\n' for n in (1, 2))
        pkg = self.variant("TwoBackplanes", extra={
            "config.xml": TEST_MODULES_CONFIG, "tinv.scn": inventory,
            "tupd.scn": "result match=* update=0 status=0 version=1.2.0\n",
            "l64/libtinv.so": TEST_MODULES / "libtinv.so", "l64/libtupd.so": TEST_MODULES / "libtupd.so"})
        cases = [
            ("Backplane.Demo.1, backplane.demo.2", "backplane.demo.1,backplane.demo.2", ["1", "2"]),
            ("\tBackplane.Demo.2;", "backplane.demo.2", ["2"]),
            (" Backplane.Demo.1 ;, ", "backplane.demo.1", ["1"]),
        ]
        for value, argument, updated in cases:
            with self.subTest(value=value):
                r = self.run_pkg(pkg, [f"-su={value}", "-q"])
                self.assertEqual(r.returncode, 0, r.describe())
                update_call = self.engine_calls(r)[1]
                self.assertTrue(update_call.startswith(f"args=-u -o update.xml -su={argument} "), update_call)
                _, sup = self.logs(r, pkg)
                execution = re.search(r"<SVMExecution.*?</SVMExecution>", sup, re.S).group(0)
                self.assertEqual(re.findall(r'display="Backplane (\d)"', execution), updated)
        for value in (" ", ",;\t "):
            with self.subTest(value=value):
                r = self.run_pkg(pkg, [f"-su={value}", "-q"])
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertEqual(r.stdout, "Empty component list for selective update\n", r.describe())
                self.assertEqual(self.engine_calls(r), [])

    def test_selective_update_refusals(self):
        # RVXConfig.xml without the SelectiveUpdate feature refuses every list.
        without = re.sub(r"<FeatureSet>.*?</FeatureSet>", "", self.rvx, flags=re.S)
        self.assertNotIn("<FeatureSet>", without)
        pkg = self.variant("NoSelective", rvx=without)
        r = self.run_pkg(pkg, ["-q", f"-su={DEMO_FQDD}"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Invalid Option(s) /su=", r.stdout)
        self.assertEqual(self.engine_calls(r), [])

        sel = self.variant("Selective", rvx=self.rvx_with(
            features='<Feature name="SelectiveUpdate"><commandLine value="-s " extra=","/></Feature>'))
        r = self.run_pkg(sel, ["-q", "-su=Unknown.Device.9"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Invalid FQDD has been passed in command line parameter. Exiting.", r.stdout)
        self.assertEqual(len(self.engine_calls(r)), 1)
        self.assertEqual(self.installed(r), None)

    def test_stop_on_failure_install_phases(self):
        pre = '''<Plugin type="4" description="PreInstall" timeout="30">
      <CliToStdout><Command>phase.sh pre</Command></CliToStdout></Plugin>'''
        post = '''<Plugin type="5" description="PostInstall" timeout="30">
      <CliToStdout><Command>phase.sh post</Command></CliToStdout></Plugin>'''
        phase = "#!/bin/sh\necho \"phase $1\" >> /var/lib/corvane/phases.txt\nexit 4\n"

        pkg = self.variant("PreFails", rvx=self.rvx_with(plugins=pre), extra={"l64/phase.sh": phase})
        r = self.run_pkg(pkg, ["-q", "--stoponfailure"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(len(self.engine_calls(r)), 1)       # no update run
        self.assertEqual(self.installed(r), None)
        # without --stoponfailure the update still runs
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.installed(r), "1.2.0")

        pkg = self.variant("PostFails", rvx=self.rvx_with(plugins=post), extra={"l64/phase.sh": phase})
        r = self.run_pkg(pkg, ["-q", "--stoponfailure"])
        self.assertEqual(r.returncode, 20, r.describe())
        self.assertIn("Exit Code = 20 (Update is successful. PostInstall failed)", self.logs(r, pkg)[0])
        self.assertEqual(self.installed(r), "1.2.0")
        self.assertEqual(r.read_text("/var/lib/corvane/phases.txt"), "phase post\n")

    def test_program_names_as_the_runner_takes_them(self):
        # The runner starts "./" + a command's first word in the extraction
        # folder: commands written with "./" themselves (the engine's, a
        # post-install tool's) run there, and a post-install command whose
        # name leaves the folder is refused with its reason.
        post = ('<Plugin type="5" description="PostInstall" timeout="30">'
                "<CliToStdout><Command>{}</Command></CliToStdout></Plugin>")
        tool = "#!/bin/sh\necho \"tool $0 $*\" >> /var/lib/corvane/tool.txt\n"
        dotted = self.rvx_with(plugins=post.format("./vendortool post")).replace("<Command>Runvex.bin",
                                                                                "<Command>./Runvex.bin")
        self.assertEqual(dotted.count("<Command>./Runvex.bin"), 6)
        pkg = self.variant("DotSlash", rvx=dotted, extra={"l64/vendortool": tool})
        for args, update in ((["-q"], "-u"), (["-q", "-f"], "-u -f")):
            with self.subTest(args=args):
                r = self.run_pkg(pkg, args + ["--stoponfailure"])
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertEqual([c.split(" cwd=")[0] for c in self.engine_calls(r)],
                                 ["args=-i -o inv.xml", f"args={update} -o update.xml"])
                self.assertEqual(r.read_text("/var/lib/corvane/tool.txt"), "tool ././vendortool post\n")
                self.assertNotIn("Refusing program name", self.logs(r, pkg)[1])

        pkg = self.variant("DotDot", rvx=self.rvx_with(plugins=post.format("../vendortool post")),
                           extra={"l64/vendortool": tool})
        r = self.run_pkg(pkg, ["-q", "--stoponfailure"])
        self.assertEqual(r.returncode, 20, r.describe())
        self.assertEqual(self.installed(r), "1.2.0")
        self.assertFalse(r.exists("/var/lib/corvane/tool.txt"))
        pkg_log, sup = self.logs(r, pkg)
        self.assertIn("Exit Code = 20 (Update is successful. PostInstall failed)", pkg_log)
        self.assertIn('Refusing program name outside the working folder (a ".." component): ../vendortool\n', sup)
        self.assertIn("Failed to create process. Error : Permission denied\n", sup)

    def test_install_command_output_and_status_reach_the_support_log(self):
        # A post-install command that prints on both outputs (a control
        # sequence on standard error, more than the logs keep on standard
        # output) and exits 7: each output is one escaped line of the
        # support log, cut with a note, and its status beside them, with or
        # without --stoponfailure.
        post = '''<Plugin type="5" description="PostInstall" timeout="30">
      <CliToStdout><Command>phase.sh post</Command></CliToStdout></Plugin>'''
        phase = ("#!/bin/sh\nprintf 'post out line\\n'; head -c 20000 /dev/zero | tr '\\0' x\n"
                 "printf 'post \\033[2J err line\\n' >&2\nexit 7\n")
        pkg = self.variant("PostPrints", rvx=self.rvx_with(plugins=post), extra={"l64/phase.sh": phase})
        for args, status in ((["-q"], 0), (["-q", "--stoponfailure"], 20)):
            with self.subTest(args=args):
                r = self.run_pkg(pkg, args)
                self.assertEqual(r.returncode, status, r.describe())
                _, sup = self.logs(r, pkg)
                self.assertIn("Postinstall Command : status : exit status: 7\n", sup)
                self.assertIn("Postinstall Command : standard output : post out line\\u{a}" + "x" * 100, sup)
                self.assertIn("x" * (16384 - 14) + "...[cut, 20014 bytes in all]\n", sup)
                self.assertIn("Postinstall Command : standard error : post \\u{1b}[2J err line\\u{a}\n", sup)
                self.assertNotIn("\x1b", sup)

    def test_install_command_printing_without_end_under_a_memory_cap(self):
        # A post-install command that prints without end, in a run whose
        # address space is capped: what the logs do not keep is read and
        # dropped, so the command's time limit holds and the run ends, with
        # the first bytes of the output and their count in the support log.
        if pkgharness.sanitizer_build():
            self.skipTest("the sanitizers reserve more address space than the cap allows")
        post = '''<Plugin type="5" description="PostInstall" timeout="4">
      <CliToStdout><Command>phase.sh post</Command></CliToStdout></Plugin>'''
        phase = "#!/bin/sh\nprintf 'post out\\n'\nyes\n"
        pkg = self.variant("PostEndless", rvx=self.rvx_with(plugins=post), extra={"l64/phase.sh": phase})
        r = self.h.run_script('ulimit -v 1000000; exec "$PKG" -q', pkg, timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.installed(r), "1.2.0")
        _, sup = self.logs(r, pkg)
        self.assertIn("Postinstall Command : status : killed at its time limit of 4 seconds\n", sup)
        shown = re.search(r"Postinstall Command : standard output : post out\\u\{a\}((?:y\\u\{a\})*y?)"
                          r"\.\.\.\[cut, (\d+) bytes in all\]\n", sup)
        self.assertIsNotNone(shown, sup[-2000:])
        self.assertEqual(len("post out\n") + len(shown.group(1).replace("\\u{a}", "\n")), 16384)
        self.assertGreater(int(shown.group(2)), 16384)

    def test_rollback_program_for_a_network_package(self):
        network = self.package_xml.replace('<LUCategory value="Storage Backplane">',
                                           '<LUCategory value="Network">')
        network = network.replace(
            "</SoftwareComponent>",
            '  <FMPWrappers>\n    <FMPWrapperInformation>\n      <Update rollback="true"/>\n'
            "    </FMPWrapperInformation>\n  </FMPWrappers>\n</SoftwareComponent>")
        pkg = self.variant("Network", package_xml=network)
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertTrue(r.exists(ROLLBACK_MANIFEST), r.files("/var/lib/corvane"))
        self.assertRegex(r.read_text(ROLLBACK_MANIFEST), rf"^[0-9a-f]{{64}}  {IMAGE}\n$")
        _, sup = self.logs(r, pkg)
        self.assertIn(f'containt of lst file : ["payload/{IMAGE}"]', sup)
        self.assertIn("Rewindex through framework: Sucessful with exit code: 0", sup)

        attempted = self.variant("NetworkAttempted", package_xml=network,
                                 update='  ./Runvex.real "$@"; rc=$?; : > rollback_attempt.txt; exit $rc')
        r = self.run_pkg(attempted, ["-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertFalse(r.exists(ROLLBACK_MANIFEST), r.files("/var/lib/corvane"))
        _, sup = self.logs(r, attempted)
        self.assertIn("Rewindex done by IE module, framework need not rollback.", sup)

    def test_devices_not_present_and_inventory_past_its_limit(self):
        other = self.package_xml.replace('<Device componentID="104271"', '<Device componentID="104999"')
        pkg = self.variant("OtherDevice", package_xml=other)
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 5, r.describe())
        self.assertIn("This Update Package is not compatible with your system Configuration", r.stdout)
        self.assertIn("Exit Code = 5 (", self.logs(r, pkg)[0])
        self.assertEqual(len(self.engine_calls(r)), 1)
        self.assertEqual(r.files("/tmp"), [])
        self.assertEqual(self.installed(r), None)

        slow_rvx = self.rvx.replace('description="Inventory" timeout="1200"',
                                    'description="Inventory" timeout="2"')
        slow = self.variant("SlowInventory", rvx=slow_rvx,
                            extra={"l64/Runvex.bin": "#!/bin/sh\nsleep 30\n"})
        r = self.run_pkg(slow, ["-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Inventory collection failed", r.stdout)
        self.assertEqual(r.files("/tmp"), [])

    def test_damaged_image_and_damaged_state(self):
        image = (self.stage / "payload" / IMAGE).read_bytes()
        damaged = image[:-2] + bytes([image[-2] ^ 0x01]) + image[-1:]
        path = self.tmp / "damaged.img"
        path.write_bytes(damaged)
        pkg = self.variant("DamagedImage", extra={f"payload/{IMAGE}": path})
        r = self.run_pkg(pkg, ["-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Update execution failed", r.stdout)
        self.assertIn("image digest does not match", self.logs(r, pkg)[0])
        self.assertEqual(self.installed(r), None)     # the backplane kept its firmware

        pkg = self.variant("DamagedState")

        def setup(fs):
            fs.write(STATE, "component=104271\nversion=\n")
        r = self.h.run(pkg, ["-q"], setup=setup, timeout=180)
        # the engine reports the device's failure as the document's status;
        # the run ends as a package that does not fit the system (no
        # completed inventory: installed versions unknown, status 1)
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("This Update Package is not compatible with your system Configuration", r.stdout)
        self.assertIn("The device did not answer", self.logs(r, pkg)[0])
        self.assertEqual(r.read_text(STATE), "component=104271\nversion=\n")

    def test_missing_engine_and_failed_inventory(self):
        def drop_engine(members):
            members[:] = [m for m in members if m.name != "l64/Runvex.bin"]
        gone = self.h.build_package("Gone.BIN", mutate=drop_engine)
        silent = self.variant("NoDocument", extra={"l64/Runvex.bin": "#!/bin/sh\nexit 0\n"})
        crash = self.variant("Crash", extra={"l64/Runvex.bin": "#!/bin/sh\nkill -SEGV $$\n"})
        for pkg in (gone, silent, crash):
            r = self.run_pkg(pkg, ["-q"])
            self.assertEqual(r.returncode, 1, r.describe())
            self.assertIn("Inventory collection failed", r.stdout)
            self.assertIn("Exit Code = 1 (Failure)", self.logs(r, pkg)[0])
            self.assertEqual(r.files("/tmp"), [])
            self.assertEqual(self.installed(r), None)

        # a broken inventory document ends the run cleanly, before any update
        broken = self.variant("Broken", extra={
            "l64/Runvex.bin": "#!/bin/sh\nprintf '<SVMInventory><Device componentID=' > inv.xml\nexit 0\n"})
        r = self.run_pkg(broken, ["-q"])
        self.assertNotIn(r.returncode, (0, 2, 6), r.describe())
        self.assertEqual(r.files("/tmp"), [])
        self.assertEqual(self.installed(r), None)


if __name__ == "__main__":
    unittest.main()
