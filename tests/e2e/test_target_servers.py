"""The package runs on the servers it is for, not only on the machine that
built it.

- Every ELF file the demo package ships (the package program, the engine,
  the demo's device modules and rollback program) needs from the server only
  the libraries a minimal installation has (target_server.ALLOWED_LIBRARIES),
  and no glibc newer than docs/operators.md's "Target servers" section
  states; the newest symbol version they need is the one it states.
- The demo package runs in a minimal Debian 12 root (debootstrap
  --variant=minbase plus libxml2, kept as a tarball in the download cache)
  through chroot in a private mount namespace: "-q" updates the backplane
  (exit 0, firmware 1.2.0), a second "-q" finds the same version (exit 3),
  and "--extract" gives the payload byte for byte. The kernel-module tools
  are stubs first on PATH (and over any real one in the root), answering
  that no OpenIPMI module is there, as on a machine without a controller:
  nothing is loaded on this machine. The runs use glibc's checking heap
  (libc_malloc_debug with MALLOC_CHECK_=3), which stops the engine if it
  releases a device record the modules made anywhere else than on the heap
  they made it on.

The sanitizer build links the shared C++ runtime and the sanitizers'
libraries, which no minimal server has: both checks run in the normal build.
"""

import hashlib
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import pkgharness
import target_server

PACKAGE_NAME = "DemoBackplane_1.2.0.BIN"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
PACKAGE_LOG = "/var/log/corvane/updatepackage/log/DemoBackplane_1.2.0.txt"
EXTRACT_DIR = "/root/extracted"
MODULE_TOOLS = ("lsmod", "modprobe", "rmmod", "insmod", "kmod")
# Programs that must never reach the machine from inside the root.
STUBBED = MODULE_TOOLS + ("sudo", "shutdown", "reboot", "halt", "poweroff", "systemctl", "init")
RUN_ENV = ("/usr/bin/env -i PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C "
           "LD_PRELOAD=libc_malloc_debug.so.0 MALLOC_CHECK_=3")

# Run as the whole of a fresh private mount namespace: mounts the root's
# system folders and tmpfs over every place a run writes, puts the stubs in,
# runs the package three times and copies what the runs left to /results
# (a folder of this machine) before the namespace and its mounts go.
NAMESPACE_SCRIPT = r"""
set -eu
R={root}
OUT={results}
mount -t proc proc "$R/proc"
mount -t sysfs -o ro sysfs "$R/sys"
mount -t tmpfs -o mode=755 corvane-dev "$R/dev"
for node in null zero full random urandom tty; do
    touch "$R/dev/$node"
    mount --bind "/dev/$node" "$R/dev/$node"
done
for dir in tmp var/log var/lib/corvane usr/local/sbin; do
    mkdir -p "$R/$dir"
    mount -t tmpfs corvane-scratch "$R/$dir"
done
chmod 1777 "$R/tmp"
# The stub: records its call; lsmod lists no module, the others fail as for
# a module the kernel does not have.
cat > "$R/usr/local/sbin/corvane-stub" <<'STUB'
#!/bin/sh
echo "${{0##*/}} $*" >> /tmp/stub-calls
case "${{0##*/}}" in
    lsmod) echo "Module                  Size  Used by" ;;
    modprobe|rmmod|insmod|kmod) exit 1 ;;
esac
exit 0
STUB
chmod 755 "$R/usr/local/sbin/corvane-stub"
for name in {stubbed}; do
    ln -s corvane-stub "$R/usr/local/sbin/$name"
    for dir in sbin usr/sbin bin usr/bin; do
        if [ -e "$R/$dir/$name" ]; then
            # resolved inside the root: a link there points into the root
            mount --bind "$R/usr/local/sbin/corvane-stub" "$R$(chroot "$R" readlink -f "/$dir/$name")"
        fi
    done
done
cp {package} "$R/root/{package_name}"

run() {{
    name=$1; shift
    set +e
    chroot "$R" {env} "$@" > "$OUT/$name.out" 2> "$OUT/$name.err"
    echo $? > "$OUT/$name.rc"
    set -e
}}
run first /root/{package_name} -q
[ -f "$R{state}" ] && cp "$R{state}" "$OUT/first.state"
run second /root/{package_name} -q
run extract /root/{package_name} --extract {extract_dir}
chroot "$R" /bin/sh -c 'cd {extract_dir} && find . -type f -exec sha256sum {{}} +' > "$OUT/extracted.sha256"
cp "$R{package_log}" "$OUT/package.log" 2>/dev/null || true
cp "$R/tmp/stub-calls" "$OUT/stub-calls" 2>/dev/null || true
"""


def shipped_package() -> Path:
    if pkgharness.sanitizer_build():
        raise unittest.SkipTest("sanitizer build: shared C++ runtime and sanitizer libraries; "
                                "the normal build is checked")
    package = pkgharness.demo_package()
    if not package.is_file():
        raise AssertionError("build the target demo_package first")
    return package


def payload_digests(package: Path) -> dict:
    """Member path -> SHA-256 of every file of the package's archive, as the
    extraction lays them out (l64/ moved up)."""
    digests = {}
    with zipfile.ZipFile(package) as archive:
        for member in archive.infolist():
            if member.is_dir():
                continue
            name = member.filename[len("l64/"):] if member.filename.startswith("l64/") else member.filename
            digests["./" + name] = hashlib.sha256(archive.read(member)).hexdigest()
    return digests


class ShippedFilesNeedOnlyWhatServersHave(unittest.TestCase):
    def test_every_shipped_elf_needs_only_the_allowed_libraries_and_glibc(self):
        package = shipped_package()
        glibc = target_server.documented_glibc()
        stage = pkgharness.package_stage()
        shipped = [pkgharness.package_program(), package] + sorted(
            p for p in stage.rglob("*") if p.is_file() and target_server.is_elf(p))
        names = {p.name for p in shipped}
        for expected in ("Runvex.bin", "libfennick.so", "libsorvik.so", "Rewindex"):
            self.assertIn(expected, names)
        found = [problem for path in shipped for problem in target_server.problems(path, glibc)]
        self.assertEqual(found, [])
        newest = max(target_server.newest_glibc(target_server.version_needs(p)) for p in shipped)
        self.assertEqual(newest, glibc, "docs/operators.md states the glibc the programs need, no older, no newer")


class DemoPackageOnAMinimalDebianRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        package = shipped_package()
        pkgharness.require_root()
        if shutil.which("debootstrap") is None:
            raise unittest.SkipTest("debootstrap is not installed (scripts/install-deps.sh)")
        cls.work = Path(tempfile.mkdtemp(prefix="minroot-", dir="/var/tmp"))
        root = target_server.unpack_minimal_root(cls.work)
        cls.results = cls.work / "results"
        cls.results.mkdir()
        script = NAMESPACE_SCRIPT.format(root=root, results=cls.results, package=package,
                                         package_name=PACKAGE_NAME, stubbed=" ".join(STUBBED), env=RUN_ENV,
                                         state=STATE, package_log=PACKAGE_LOG, extract_dir=EXTRACT_DIR)
        cls.setup = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                                   capture_output=True, text=True, timeout=600)
        cls.package = package

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "work") and not pkgharness.KEEP:
            shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, name: str) -> str:
        path = self.results / name
        return path.read_text(errors="replace") if path.exists() else ""

    def describe(self, run: str) -> str:
        return (f"--- setup\n{self.setup.stdout[-2000:]}{self.setup.stderr[-2000:]}"
                f"--- {run} stdout\n{self.read(run + '.out')[-3000:]}--- {run} stderr\n{self.read(run + '.err')[-3000:]}"
                f"--- package log\n{self.read('package.log')[-3000:]}")

    def test_the_runs_end_as_on_any_server(self):
        # run: its exit status
        cases = {"first": 0, "second": 3, "extract": 0}
        self.assertEqual(self.setup.returncode, 0, self.describe("first"))
        for run, status in cases.items():
            with self.subTest(run):
                self.assertEqual(self.read(run + ".rc").strip(), str(status), self.describe(run))

    def test_the_update_writes_the_new_firmware(self):
        self.assertIn("version=1.2.0\n", self.read("first.state"), self.describe("first"))
        self.assertIn("Exit Code = 0 (Success)", self.read("package.log"), self.describe("first"))

    def test_extraction_gives_the_payload(self):
        extracted = {}
        for line in self.read("extracted.sha256").splitlines():
            digest, name = line.split(maxsplit=1)
            extracted[name] = digest
        self.assertEqual(extracted, payload_digests(self.package), self.describe("extract"))

    def test_module_checks_reach_only_the_stubs(self):
        calls = self.read("stub-calls").splitlines()
        # The package program's controller checks asked about the modules
        # and tried to load them, through the stubs alone.
        self.assertIn("lsmod ", calls, self.describe("first"))
        self.assertTrue(any(call.startswith("modprobe ipmi_") for call in calls), calls)


if __name__ == "__main__":
    unittest.main()
