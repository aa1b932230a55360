"""The end-to-end harness itself: stubs record and never reach a real
program, the private file systems hide everything from the host, files are
staged in and collected out, and the run options work."""

import os
import unittest
import uuid

import pkgharness
from pkgharness import Stub

HOST_PATHS = ("/var/log/corvane", "/opt/corvane", "/var/lib/corvane")
GUARD_SOCKET = pkgharness.SINGLE_INSTANCE_NAME


def host_state():
    """What the host has at the private paths (must not change)."""
    state = {}
    for p in HOST_PATHS:
        if os.path.isdir(p):
            state[p] = sorted(os.listdir(p))
        else:
            state[p] = os.path.lexists(p)
    return state


class HarnessTest(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        self.h = pkgharness.Harness(stubs={
            "lsmod": Stub(stdout="ipmi_si 65536 0\nipmi_devintf 20480 0\n"),
            "modprobe": Stub(exit=1, stderr="modprobe: FATAL: stub\n"),
        })
        self.addCleanup(self.h.close)

    def test_stubs_record_and_reach_nothing_real(self):
        r = self.h.run_script(
            'sudo shutdown -r now; echo "sudo=$?"\n'
            'lsmod\n'
            'modprobe ipmi_si; echo "modprobe=$?"\n'
            'rmmod ipmi_si; esxcli network nic list\n'
            # absolute paths reach the stub too, where the program exists
            'for p in /usr/sbin/shutdown /sbin/reboot /usr/bin/systemctl /usr/bin/sudo '
            '/usr/sbin/modprobe /sbin/lsmod; do [ -e "$p" ] && "$p" --probe; done\n'
            'command -v sudo shutdown\n')
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("sudo=0", r.stdout)
        self.assertIn("ipmi_si 65536 0", r.stdout)
        self.assertIn("modprobe=1", r.stdout)
        self.assertIn("modprobe: FATAL: stub", r.stderr)
        self.assertEqual(r.calls_of("sudo")[0], ["shutdown", "-r", "now"])
        # sudo only recorded: no shutdown call follows it
        self.assertEqual([c.name for c in r.calls[:5]],
                         ["sudo", "lsmod", "modprobe", "rmmod", "esxcli"])
        self.assertEqual(r.calls_of("lsmod")[0], [])
        self.assertEqual(r.calls_of("modprobe")[0], ["ipmi_si"])
        self.assertEqual(r.calls_of("rmmod"), [["ipmi_si"]])
        self.assertEqual(r.calls_of("esxcli"), [["network", "nic", "list"]])
        self.assertTrue(all(c.uid == 0 for c in r.calls))
        absolute = [c for c in r.calls if c.argv == ["--probe"]]
        expected = [p for p in ("/usr/sbin/shutdown", "/sbin/reboot", "/usr/bin/systemctl",
                                "/usr/bin/sudo", "/usr/sbin/modprobe", "/sbin/lsmod")
                    if os.path.exists(p)]
        self.assertEqual([c.via for c in absolute], expected)
        for line in r.stdout.splitlines():
            if line.startswith("/") and line.rsplit("/", 1)[-1] in ("sudo", "shutdown"):
                self.assertTrue(line.startswith(str(r.run_dir / "stubbin")), line)

    def test_stubs_record_any_argument_as_given(self):
        """Arguments in any encoding, or in none, come back from the record
        as the caller gave them (bytes that are not UTF-8 as Python's
        surrogate escapes); the cwd and the name called are there too."""
        r = self.h.run_script(
            "cd /tmp && esxcli \"$(printf 'a\\377b')\" 'q\"\\' \"$(printf 'x\\ty\\nz\\177')\" "
            "\u00e9\u4e2d\U0001f600 ''\n")
        self.assertEqual(r.returncode, 0, r.describe())
        call = r.calls[-1]
        self.assertEqual((call.name, call.cwd), ("esxcli", "/tmp"))
        self.assertEqual(call.argv, ["a\udcffb", 'q"\\', "x\ty\nz\x7f", "\u00e9\u4e2d\U0001f600", ""])

    def test_private_file_systems_staged_and_collected(self):
        before = host_state()
        marker = f"pkgharness-{uuid.uuid4().hex}"

        def setup(fs):
            fs.write("/var/log/corvane/updatepackage/log/old.txt", "old line\n")
            fs.write("/var/log/corvane/updatepackage/.lock", "1\n", mode=0o600)
            with self.assertRaises(ValueError):
                fs.path("/etc/passwd")       # only the private file systems

        r = self.h.run_script(
            f'echo new >> /var/log/corvane/updatepackage/log/old.txt\n'
            f'mkdir -p /opt/corvane/x /var/lib/corvane/y\n'
            f'echo a > /tmp/{marker}; echo b > /opt/corvane/x/b; echo c > /var/lib/corvane/y/c\n'
            f'stat -c %a /var/log/corvane/updatepackage/.lock\n'
            f'grep " /tmp " /proc/mounts\n', setup=setup)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("600", r.stdout)
        self.assertIn("tmpfs", r.stdout)
        self.assertEqual(r.read_text("/var/log/corvane/updatepackage/log/old.txt"), "old line\nnew\n")
        self.assertIn(f"/tmp/{marker}", r.files("/tmp"))
        self.assertEqual(r.read_text("/opt/corvane/x/b"), "b\n")
        self.assertEqual(r.read_text("/var/lib/corvane/y/c"), "c\n")
        # nothing reached the host
        self.assertFalse(os.path.lexists(f"/tmp/{marker}"))
        self.assertEqual(host_state(), before)

    def test_missing_mount_points_never_reach_the_host(self):
        for overlay in (True, False):
            with self.subTest(overlay=overlay):
                self.check_missing_mount_points(overlay)

    def check_missing_mount_points(self, overlay):
        paths = ("/sys/firmware/dmi/tables", "/etc/udev/rules.d", "/etc/corvane-harness")
        before = {p: os.path.lexists(p) for p in paths}
        bound = self.h.base / "bound.txt"
        bound.write_text("fixture\n")
        h = pkgharness.Harness(tmpfs={"/sys/firmware/dmi/tables": "mode=0755,ro",
                                      "/etc/udev/rules.d": "mode=0755",
                                      "/opt/corvane": None},
                               binds=[(str(bound), "/etc/corvane-harness/bound.txt", True)],
                               overlay=overlay)
        self.addCleanup(h.close)
        r = h.run_script("cat /etc/hostname /etc/passwd > /dev/null && echo etc-intact\n"
                         "ls /var/log > /dev/null && echo var-log-intact\n"
                         "echo 98-x > /etc/udev/rules.d/98-x.rules\n"
                         "cat /etc/corvane-harness/bound.txt\n"
                         "echo no > /etc/corvane-harness/bound.txt || echo read-only\n"
                         "touch /sys/firmware/dmi/tables/x || echo tables-ro\n"
                         "grep -c ' /opt/corvane ' /proc/mounts\n",
                         setup=lambda fs: fs.write("/sys/firmware/dmi/tables/DMI", b"\x7f\x00"))
        self.assertEqual(r.read("/sys/firmware/dmi/tables/DMI"), b"\x7f\x00")
        self.assertEqual(r.read_text("/etc/udev/rules.d/98-x.rules"), "98-x\n")
        self.assertIn("fixture", r.stdout)
        self.assertIn("read-only", r.stdout)
        self.assertIn("tables-ro", r.stdout)
        self.assertIn("etc-intact", r.stdout)
        self.assertIn("var-log-intact", r.stdout)
        self.assertEqual(r.stdout.strip().splitlines()[-1], "0")   # default dropped
        self.assertEqual(bound.read_text(), "fixture\n")
        self.assertEqual({p: os.path.lexists(p) for p in paths}, before)

    def test_abstract_socket_and_processes_are_private(self):
        # The name held on the host, by this test or by anything else there
        # (the target-server test holds it while its roots run).
        holder = pkgharness.hold_single_instance_name()
        if holder is not None:
            self.addCleanup(holder.close)
        r = self.h.run_script(
            "/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX);"
            f" s.bind(chr(0) + sys.argv[1]); print(\"bound\")' '{GUARD_SOCKET}'\n"
            "tr '\\0' ' ' < /proc/1/cmdline\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("bound", r.stdout)
        self.assertIn("_nsrunner.py", r.stdout)   # a PID namespace of its own

    def test_non_root_user_timeout_stdin_and_env(self):
        r = self.h.run_script('id -u; sudo -n true; read line; echo "in=$line $EXTRA"',
                              as_user="nobody", stdin="typed\n", env={"EXTRA": "x1"})
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout.split("\n")[0], str(pkgharness.pwd.getpwnam("nobody").pw_uid))
        self.assertIn("in=typed x1", r.stdout)
        self.assertEqual(r.calls[0].uid, pkgharness.pwd.getpwnam("nobody").pw_uid)

        slow = self.h.run_script("echo start; sleep 30; echo never", timeout=1)
        self.assertTrue(slow.timed_out)
        self.assertNotIn("never", slow.stdout)

        held = pkgharness.Harness(stubs={"lsmod": Stub(delay=0.5, stdout="late\n")})
        self.addCleanup(held.close)
        two = held.run_script("lsmod & lsmod; wait; echo done")
        self.assertEqual(two.stdout.count("late"), 2)
        self.assertEqual(len(two.calls_of("lsmod")), 2)

    def test_package_variants(self):
        import pkgbuilder
        import zipfile

        def damage(members):
            members[:] = [m for m in members if m.name != "RVXConfig.xml"]
            pkgbuilder.find(members, "Version.txt").flip_crc = True

        pkg = self.h.build_package("Variant_1.2.0.BIN", mutate=damage,
                                   collect={"method": "bzip2", "utf16_big_endian": True})
        program = pkgharness.package_program().read_bytes()
        self.assertEqual(pkg.read_bytes()[:len(program)], program)
        with zipfile.ZipFile(pkg) as zf:
            self.assertNotIn("RVXConfig.xml", zf.namelist())
            self.assertIn("l64/Runvex.bin", zf.namelist())
            self.assertEqual(zf.getinfo("package.xml").compress_type, 12)
            self.assertEqual(zf.read("package.xml")[:2], b"\xfe\xff")
            self.assertEqual(zf.testzip(), "Version.txt")
        r = self.h.run(pkg, ["--list"])
        self.assertEqual(r.pkg_path.name, "Variant_1.2.0.BIN")

    def test_terminal(self):
        r = self.h.run_script('printf "Continue? Y/N "; read a; echo "got=$a"; tty',
                              pty=True, pty_steps=[(r"Continue\? Y/N", "y\n")], timeout=20)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("got=y", r.stdout)
        self.assertIn("/dev/pts/", r.stdout)


if __name__ == "__main__":
    unittest.main()
