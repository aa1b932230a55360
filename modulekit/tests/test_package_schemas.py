"""The checker of the package documents against the packages the build
makes and the payload folders they are made from: every one is valid, and a
document that breaks a rule the system relies on, a version the comparison
would misorder, a file the documents name and the payload lacks, a file that
cannot be read or whose name the package program does not extract, or a
program or library that needs a library or a version of one that the oldest
servers lack, and the package does not carry where a run's loader finds it,
is refused, and documents are read as the programs read them; bad input
ends in one line, never a traceback."""

import contextlib
import io
import os
import posixpath
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET
import zipfile
import zlib
from pathlib import Path

SRC = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("CORVANE_BINARY_DIR", SRC / "build"))
CACHE = Path(os.environ.get("CORVANE_CACHE_DIR", SRC / "build-cache"))
SCHEMAS = SRC / "modulekit" / "schema"
sys.path.insert(0, str(SRC / "modulekit" / "tools"))
sys.path.insert(0, str(SRC / "testing" / "pkgbuilder"))
import pkgbuilder  # noqa: E402
import document_rules  # noqa: E402
import elf_versions  # noqa: E402
import library_rules  # noqa: E402
import loader_check  # noqa: E402
import package_reader  # noqa: E402
import payload_rules  # noqa: E402
import program_reading  # noqa: E402
import script_rules  # noqa: E402
import server_commands  # noqa: E402
import validate_package  # noqa: E402
from document_rules import DOCUMENTS  # noqa: E402
from zipwriter import Member  # noqa: E402

CHECKER = SRC / "modulekit" / "tools" / "validate_package.py"
# The kit's document reader as the build made it (beside the tools of an
# installed kit).
READER = BIN / "modulekit" / "document_values"
program_reading.given_reader = READER
# What begins a line of the checker that names no problem.
NOTE = ": note: "


def problem_lines(output):
    """The checker's lines that name a problem."""
    return [line for line in output.splitlines() if not line.endswith(" validates") and NOTE not in line]
TEMPLATE = SRC / "modulekit" / "template" / "payload"
# The files of the template's package besides its payload folder.
TEMPLATE_PROGRAMS = ("l64/Runvex.bin", "l64/libexample_inventory.so", "l64/libexample_update.so")

# Every payload folder a package is made from: the fixtures and the module
# template.
PAYLOADS = sorted(p for p in (SRC / "testing" / "fixtures").iterdir() if p.is_dir()) + [
    TEMPLATE]


# Versions the comparison orders as meant, and versions with a letter
# prefix before a dotted number, which it orders after every version
# without one (with 3.0.0 installed, "v2.1.0-rc1" compares newer).
ACCEPTED_VERSIONS = ["1.2.0", "22.5.7-1", "A05", "1.77", "1.077", "2_10", "GS0F", "1.0.0-rc1", "A05-rc1", "20260115",
                     "9223372036854775807"]
LETTER_PREFIXED = ["v3.5.0", "V1.2", "ver2.0.1", "v2.1.0-rc1", "v2.1.0a", "v.3.5.0", "ver.3.5.0", "v-2_1", "A05.1"]


def changed(documents: dict, name: str, old: str, new: str) -> dict:
    """The documents with one text of one of them replaced (which must be
    there), encoded as the package holds it."""
    utf16 = name in pkgbuilder.UTF16_NAMES
    text = documents[name].decode("utf-16" if utf16 else "utf-8")
    assert old in text, (name, old)
    text = text.replace(old, new)
    result = dict(documents)
    result[name] = pkgbuilder.to_utf16(text.encode()) if utf16 else text.encode()
    return result


def validated_with_edits(label: str, documents: dict, edits: list, members: set) -> tuple:
    """(whether the documents pass, what the check printed) once each edit
    (name, old, new) is made in turn."""
    for name, old, new in edits:
        documents = changed(documents, name, old, new)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        checked = validate_package.validate_documents(label, documents, SCHEMAS, members)
    return checked, out.getvalue()


# What shared_library() has compiled in this run: the same library asked
# for again (the template's modules go into nearly every package made here)
# is written from here instead of compiled again.
_COMPILED: dict = {}


def shared_library(folder: Path, name: str, source: str, *options: str, compiler: str = "cc") -> Path:
    """A shared library the C compiler (or another) makes of one source."""
    library = folder / name
    key = (name, source, options, compiler)
    if key in _COMPILED:
        library.write_bytes(_COMPILED[key])
        return library
    language = "c++" if compiler.endswith("++") else "c"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-x", language, "-", "-o", str(library), *options],
                   input=source, text=True, check=True, timeout=60)
    _COMPILED[key] = library.read_bytes()
    return library


def program_stand_in(path: Path) -> Path:
    """A stand-in for the engine: the ELF header of an x86-64 program and
    nothing else (a static program, which needs no library)."""
    identification = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    path.write_bytes(identification + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0))
    return path


# C sources of libraries that need a C library function at a given version
# (the build machine's glibc keeps every older version of its functions).
STEADY_CLOCK_WAIT = """#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>
__asm__(".symver pthread_cond_clockwait,pthread_cond_clockwait@GLIBC_2.30");
int UpdateExampleDevice(void)
{
    static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    struct timespec deadline = {0, 0};
    return pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline);
}
"""
OLDEST_GLIBC_CALL = """#define _GNU_SOURCE
#include <sys/stat.h>
__asm__(".symver statx,statx@GLIBC_2.28");
int UpdateExampleDevice(void)
{
    struct statx status;
    return statx(0, "/", 0, STATX_BASIC_STATS, &status);
}
"""
THREAD_ID = """#define _GNU_SOURCE
#include <unistd.h>
__asm__(".symver gettid,gettid@GLIBC_2.30");
int helper_thread(void) { return gettid(); }
"""
# A module as plain "g++ -shared" links it: it needs the C++ runtime,
# libstdc++.so.6, at the version of the build machine's (std::string's
# reserve() without an argument is GLIBCXX_3.4.29, GCC 11).
PLAIN_CXX_MODULE = """#include <string>
extern "C" int UpdateExampleDevice(const char *text)
{
    std::string copy(text);
    copy.reserve();
    return static_cast<int>(copy.size());
}
"""
# A module as a vendor's C++ SDK is built, with the C++ runtime shared: it
# needs only versions of it GCC 8's has (std::string: GLIBCXX_3.4.21).
SHARED_CXX_RUNTIME_MODULE = """#include <string>
extern "C" int UpdateExampleDevice(const char *text)
{
    std::string copy(text);
    return static_cast<int>(copy.size());
}
"""
# A module that needs libudev and libsystemd, which every server's base
# system loads, at versions of systemd 239 (Red Hat Enterprise Linux 8's),
# and one that needs libsystemd's LIBSYSTEMD_240 (sd_hwdb_get).
SYSTEMD_LIBRARIES_CALL = """struct udev *udev_new(void);
int sd_booted(void);
int UpdateExampleDevice(void) { return udev_new() != 0 && sd_booted() > 0; }
"""
SYSTEMD_LIBRARIES = ("-Wl,--no-as-needed", "-L/lib/x86_64-linux-gnu", "-l:libudev.so.1", "-l:libsystemd.so.0")
NEWER_LIBSYSTEMD_CALL = """__asm__(".symver corvane_hwdb_get,sd_hwdb_get@LIBSYSTEMD_240");
int corvane_hwdb_get(void *hwdb, const char *modalias, const char *key, const char **value);
int UpdateExampleDevice(void) { return corvane_hwdb_get(0, "", "", 0); }
"""
# A module that needs only what every server has: libc, libm, libgcc_s and
# libxml2, at versions the oldest servers have.
SERVER_LIBRARIES_CALL = """#include <math.h>
void xmlCleanupParser(void);
int UpdateExampleDevice(void)
{
    xmlCleanupParser();
    return (int)sqrt(4.0);
}
"""
SERVER_LIBRARIES = ("-Wl,--no-as-needed", "-lm", "-lxml2", "-lgcc_s")
# libxml2 2.9.8's function (LIBXML2_2.9.8), and GCC 12's libgcc_s
# (GCC_12.0.0).
NEWER_LIBXML2_CALL = """void xmlHashDefaultDeallocator(void *entry, const unsigned char *name);
int UpdateExampleDevice(void)
{
    xmlHashDefaultDeallocator(0, 0);
    return 0;
}
"""
NEWER_LIBGCC_CALL = """__asm__(".symver corvane_mulhc3,__mulhc3@GCC_12.0.0");
int corvane_mulhc3(void);
int UpdateExampleDevice(void) { return corvane_mulhc3(); }
"""
# Relative relocations packed for glibc 2.36's loader (GLIBC_ABI_DT_RELR).
PACKED_RELOCATIONS = """static int first, second;
int *table[] = {&first, &second, &first, &second, &first, &second, &first, &second};
int puts(const char *text);
int UpdateExampleDevice(void) { puts("fan"); return *table[1]; }
"""
# A module that needs a library of its own, which a package may carry.
HELPER_CALL = """int helper_value(void);
int UpdateExampleDevice(void) { return helper_value(); }
"""
# A module that needs GCC 12's C++ runtime (GLIBCXX_3.4.30), newer than
# Debian 11's (GCC 10, up to GLIBCXX_3.4.28).
NEWER_CXX_RUNTIME_CALL = """__asm__(".symver corvane_assert_fail,_ZSt21__glibcxx_assert_failPKciS0_S0_@GLIBCXX_3.4.30");
void corvane_assert_fail(const char *file, int line, const char *function, const char *condition);
int UpdateExampleDevice(void) { corvane_assert_fail("fan.cpp", 1, "update", "0"); return 0; }
"""
# A module that calls compressBound() of the server's zlib (ZLIB_1.2.0).
ZLIB_CALL = """unsigned long compressBound(unsigned long size);
int UpdateExampleDevice(void) { return compressBound(1) != 0; }
"""
# A module that calls crypt() of libxcrypt (XCRYPT_2.0).
CRYPT_CALL = """#include <crypt.h>
int UpdateExampleDevice(void) { return crypt("fan", "$5$salt") != 0; }
"""
MACHINE_GLIBC_CALL = """#include <pthread.h>
static void *run(void *argument) { return argument; }
int UpdateExampleDevice(void)
{
    pthread_t thread;
    return pthread_create(&thread, 0, run, 0);
}
"""


def copying_payload(members: list) -> list:
    """The template package's members with RVXConfig.xml's CopyRequired 1,
    and package.xml's image where the update finds it after the move."""
    documents = documents_of(TEMPLATE)
    for name, old, new in (("RVXConfig.xml", "<CopyRequired>0<", "<CopyRequired>1<"),
                           ("package.xml", 'filename="payload/example_firmware.img"',
                            'filename="example_firmware.img"')):
        pkgbuilder.find(members, name).data = changed(documents, name, old, new)[name]
    return members


# What the checker says of a file whose data does not match the CRC of its
# entry, in every method, as docs/module-kit.md quotes it.
DAMAGED = "cannot be read: its data is damaged: its CRC differs from its entry's"
DAMAGED_IMAGE = f"payload/example_firmware.img {DAMAGED}"
GUIDE = SRC / "docs" / "module-kit.md"
PROBE = BIN / "cm_selfextractable" / "extract_probe"


def guide_text() -> str:
    """docs/module-kit.md with its lines joined."""
    return " ".join(GUIDE.read_text().split())


def debian11_library(name: str) -> Path:
    """A library as Debian 11 ships it: the target sysroot's, which
    scripts/debian-sysroot.sh unpacks once into the download cache."""
    root = CACHE / "sysroot" / "bullseye"
    subprocess.run([str(SRC / "scripts" / "debian-sysroot.sh"), "bullseye", str(root)], check=True,
                   capture_output=True, timeout=600)
    return next(path for folder in ("lib", "usr/lib") if (path := root / folder / "x86_64-linux-gnu" / name).exists())


def sections(data: bytes) -> list:
    """(name, type, flags, addr, offset, size, link, info, addralign,
    entsize) of each section header of a 64-bit little-endian ELF object."""
    offset, = struct.unpack_from("<Q", data, 0x28)
    size, count = struct.unpack_from("<HH", data, 0x3A)
    return [struct.unpack_from("<IIQQQQIIQQ", data, offset + i * size) for i in range(count)]


def large_window(file: Path) -> bytes:
    """A file's data as one Zstandard frame whose window (256 MiB, window
    log 28) is larger than the package program takes."""
    import zstandard  # python3-zstandard
    parameters = zstandard.ZstdCompressionParameters.from_level(1, window_log=28, write_content_size=False)
    frame = zstandard.ZstdCompressor(compression_params=parameters).compressobj()
    return frame.compress(file.read_bytes()) + frame.flush()


def template_modules(folder: Path) -> dict:
    """Stand-ins for the template's two modules (package name -> file),
    each exporting the entry that config.xml names, one with a hidden and a
    static function beside it."""
    return {
        "l64/libexample_inventory.so": shared_library(folder, "libexample_inventory.so", (
            "static int GetExampleHelper(void) { return 2; }\n"
            "__attribute__((visibility(\"hidden\"))) int UpdateExampleDevice(void) { return 1; }\n"
            "int GetExampleInventory(void) { return GetExampleHelper() + UpdateExampleDevice(); }\n")),
        "l64/libexample_update.so": shared_library(folder, "libexample_update.so",
                                                   "int UpdateExampleDevice(void) { return 0; }\n"),
    }


def template_members() -> set:
    """The names of the template package's files."""
    members = {m.name_bytes.decode() for m in pkgbuilder.collect_payload(TEMPLATE) if not m.is_dir}
    return members | set(TEMPLATE_PROGRAMS)


def documents_of(payload: Path) -> dict:
    """The three documents as the builder writes them into a package."""
    members = pkgbuilder.collect_payload(payload)
    return {name: pkgbuilder.find(members, name).data for name in document_rules.DOCUMENTS}


class PackageSchemas(unittest.TestCase):
    def test_every_built_package_is_valid(self):
        packages = sorted((BIN / "packages").glob("*.BIN"))
        self.assertIn("DemoBackplane_1.2.0.BIN", [p.name for p in packages], "build the target demo_package first")
        # The servers the build links its programs for, as the kit's checker
        # takes them (the oldest servers; the build machine in a build
        # without a target sysroot, such as the sanitizer build).
        target = library_rules.kit_target(BIN / "modulekit")
        for package in packages:
            with self.subTest(package.name):
                self.assertTrue(validate_package.validate(package, SCHEMAS, target))

    def test_every_payload_folder_is_valid(self):
        for payload in PAYLOADS:
            with self.subTest(str(payload.relative_to(SRC))):
                self.assertTrue(validate_package.validate_documents(str(payload), documents_of(payload), SCHEMAS))

    def test_documents_that_break_a_rule_are_refused(self):
        template = documents_of(SRC / "modulekit" / "template" / "payload")
        # (document, text replaced, replacement): each a mistake the system
        # would take silently and a module author would want to hear of.
        cases = {
            "misspelt context key": ("config.xml", "<Priority ", "<Prioirty "),
            "entry without a name": ("config.xml", '<INV_INTERFACE value="GetExampleInventory"/>', "<INV_INTERFACE/>"),
            "flag other than true or false": ("config.xml", 'ROLLBACK_REQUIRED_INBAND value="false"',
                                              'ROLLBACK_REQUIRED_INBAND value="yes"'),
            "plug-in without a time limit": ("RVXConfig.xml", ' timeout="1200"', ""),
            "time limit not a number": ("RVXConfig.xml", 'timeout="9900"', 'timeout="2h"'),
            "CopyRequired other than 0 or 1": ("RVXConfig.xml", "<CopyRequired>0<", "<CopyRequired>no<"),
            "boolean the reader does not take": ("package.xml", 'rebootRequired="false"', 'rebootRequired="no"'),
            "device without componentID": ("package.xml", '<Device componentID="100001">', "<Device>"),
            "package without its version": ("package.xml", 'vendorVersion="1.1.0" ', ""),
            "element name in the wrong case": ("package.xml", "SupportedDevices>", "supportedDevices>"),
            "version with a letter prefix": ("package.xml", 'vendorVersion="1.1.0"', 'vendorVersion="v1.1.0"'),
            "version with commas": ("package.xml", 'vendorVersion="1.1.0"', 'vendorVersion="1,1,0"'),
            "not well-formed": ("package.xml", "</SupportedDevices>", "</SupportedDevice>"),
        }
        for label, (name, old, new) in cases.items():
            with self.subTest(label):
                self.assertFalse(validate_package.validate_documents(label, changed(template, name, old, new),
                                                                     SCHEMAS))

    def test_versions_the_comparison_would_misorder_are_refused(self):
        accepted = ACCEPTED_VERSIONS
        # version -> what the refusal names
        refused = {
            "v3.5.0": "letter prefix 'v'",
            "V1.2": "letter prefix 'V'",
            "ver2.0.1": "letter prefix 'ver'",
            "v2.1.0-rc1": "letter prefix 'v'",
            "v2.1.0a": "letter prefix 'v'",
            "v.3.5.0": "letter prefix 'v'",
            "ver.3.5.0": "letter prefix 'ver'",
            "v-2_1": "letter prefix 'v'",
            "A05.1": "letter prefix 'A'",
            "3,5,0": "','",
            "3.5 beta": "' '",
            "1.2+7": "'+'",
            "1.\uff12": "'\uff12'",
            "1..2": "empty part",
            "1.2.": "empty part",
            "-1.2": "empty part",
            "": "is empty",
            "1.9223372036854775808": "too large",
        }
        for version in accepted:
            with self.subTest(version):
                self.assertIsNone(document_rules.version_problem(version))
        for version, named in refused.items():
            with self.subTest(version):
                self.assertIn(named, document_rules.version_problem(version) or "")

    def test_schema_refuses_a_letter_prefix_in_every_form(self):
        template = documents_of(TEMPLATE)
        with tempfile.TemporaryDirectory(prefix="schema-test-") as scratch:
            for version in ACCEPTED_VERSIONS + LETTER_PREFIXED:
                with self.subTest(version):
                    package = changed(template, "package.xml", 'vendorVersion="1.1.0"',
                                      f'vendorVersion="{version}"')["package.xml"]
                    valid = document_rules.schema_check(version, "package.xml", package, SCHEMAS, Path(scratch))
                    self.assertEqual(valid, version in ACCEPTED_VERSIONS)

    def test_dependency_versions_are_checked_too(self):
        template = documents_of(TEMPLATE)
        dependency = ('<Dependency componentID="100002" componentType="FRMW" version="v2.0"/>'
                      '<PayloadConfiguration>')
        broken = changed(template, "package.xml", "<PayloadConfiguration>", dependency)
        self.assertFalse(validate_package.validate_documents("dependency", broken, SCHEMAS))
        fixed = changed(template, "package.xml", "<PayloadConfiguration>", dependency.replace("v2.0", "2.0"))
        self.assertTrue(validate_package.validate_documents("dependency", fixed, SCHEMAS))

    def test_selective_update_joins_the_names_with_a_comma(self):
        # The package program joins the names of a -su= list with the
        # SelectiveUpdate feature's separator (the commandLine attribute
        # other than value), and both its own check of the names and the
        # engine take them separated by "," only.
        demo = documents_of(SRC / "testing" / "fixtures" / "demo")
        line = '<commandLine value="-su=" separator=","/>'
        accepted = {
            "comma": line,
            "comma, by another attribute name": '<commandLine value="-su=" sep=","/>',
            "the last commandLine counts": '<commandLine value="-su=" separator=";"/>' + line,
        }
        refused = {
            "semicolon": ('<commandLine value="-su=" separator=";"/>', "with ';'"),
            "blank": ('<commandLine value="-su=" separator=" "/>', "with ' '"),
            "comma and blank": ('<commandLine value="-su=" separator=", "/>', "with ', '"),
            "no separator": ('<commandLine value="-su="/>', "with nothing"),
            "no commandLine": ("", "with nothing"),
        }
        for label, replacement in accepted.items():
            with self.subTest(label):
                documents = changed(demo, "RVXConfig.xml", line, replacement)
                self.assertTrue(validate_package.validate_documents(label, documents, SCHEMAS))
        for label, (replacement, named) in refused.items():
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    ok = validate_package.validate_documents(label, changed(demo, "RVXConfig.xml", line, replacement),
                                                             SCHEMAS)
                self.assertFalse(ok)
                self.assertIn(f"Feature 'SelectiveUpdate' joins the names of a -su= list {named}", out.getvalue())

    def test_lines_give_the_true_reason_and_the_near_miss(self):
        # A document missing by its name's case or zipped with its folder,
        # an image name that misses its file only by its spelling, a system
        # program named by its path, an engine that writes its document
        # above the extraction folder, a Latin-1 RVXConfig.xml: each line
        # says what a run does, and names what the package holds instead.
        template = documents_of(TEMPLATE)
        members = template_members()
        without = {name: {other: data for other, data in template.items() if other != name} for name in template}
        inventory = "-o inv.xml</Command>\n        <Output>inv.xml<"
        image = 'filename="payload/example_firmware.img"'
        latin1 = dict(template, **{"RVXConfig.xml": template["RVXConfig.xml"].replace(
            b'encoding="UTF-8"', b'encoding="ISO-8859-1"').replace(b"successful.", b"r\xe9ussie.")})
        cannot_write_lines = ("the extraction folder lacks", "Inventory collection failed")
        # with CopyRequired, where a file of payload/ moved up onto one the
        # run wrote before the update stops every update
        copying = changed(changed(template, "RVXConfig.xml", "<CopyRequired>0<", "<CopyRequired>1<"),
                          "package.xml", image, 'filename="example_firmware.img"')
        engine = "RVXConfig.xml: Plugin 'Inventory' CliToFile Command {!r}: "
        # label: (documents, members, the line said, words no line says)
        cases = {
            "RVXConfig.xml in another case": (
                without["RVXConfig.xml"], members - {"RVXConfig.xml"} | {"RVXConfig.XML"},
                "RVXConfig.xml missing: the package holds RVXConfig.XML, which the package program does not take "
                "for it: it opens RVXConfig.xml, its letters' case as it is", ()),
            "config.xml in another case": (
                without["config.xml"], members - {"config.xml"} | {"Config.xml"},
                "config.xml missing: the package holds Config.xml, which the engine does not take for it: it opens "
                "config.xml, its letters' case as it is", ()),
            "zipped with its folder": (
                {}, {f"ExampleDevice/{member}" for member in members},
                "config.xml missing: every file of the package lies in the folder ExampleDevice/ "
                "(ExampleDevice/config.xml), as when a folder is zipped with the folder itself; the engine reads "
                "config.xml at the top of the extraction folder: zip the folder's content instead", ()),
            "a document the package lacks": (without["RVXConfig.xml"], members - {"RVXConfig.xml"},
                                             "RVXConfig.xml missing\n", ()),
            "the inventory written above the extraction folder": (
                changed(template, "RVXConfig.xml", inventory, inventory.replace("inv.xml", "../inv.xml")), members,
                "RVXConfig.xml: Plugin 'Inventory' CliToFile Command 'Runvex.bin -i -o ../inv.xml': the engine writes "
                "its document to '../inv.xml', outside the extraction folder (/tmp/<UUID>): a run writes the "
                "server's /tmp/inv.xml (/opt/corvane/inv.xml where /tmp is mounted noexec) as root and leaves it "
                "behind, where the run's removal of its folder does not reach", cannot_write_lines),
            "a system program": (
                changed(template, "RVXConfig.xml", "<Command>Runvex.bin -i -o inv.xml</Command>",
                        "<Command>/usr/bin/logger</Command>"), members,
                "RVXConfig.xml Plugin 'Inventory' Command names '/usr/bin/logger', which the package lacks (neither "
                "usr/bin/logger nor l64/usr/bin/logger); the package program starts a command's program as \"./\" "
                "followed by its name, in the extraction folder, so it never starts a program of the server's",
                ("//",)),
            "an image name with a backslash": (
                changed(template, "package.xml", image, image.replace("/", "\\")), members,
                "package.xml Device '100001' Image names 'payload\\\\example_firmware.img', which the package lacks; "
                "a backslash is part of a file's name on a server, no folder separator: with \"/\" in its place, it "
                "names payload/example_firmware.img; no program of a run opens it by this name (the device's update "
                "module reads its image by a name of its own), but package.xml gives it as the file of the device's "
                "image, which the package must hold by that name", ()),
            "an image name before a blank": (
                changed(template, "package.xml", image, image.replace('.img"', '.img "')), members,
                "package.xml Device '100001' Image names 'payload/example_firmware.img ', which the package lacks; the "
                "white space around it is part of the name: without it, it names payload/example_firmware.img; no "
                "program of a run opens it by this name", ()),
            # The package program takes the Output whole: the inventory
            # writes "inv.xml ", onto which nothing of payload/ is moved.
            "the inventory's Output before a blank": (
                changed(copying, "RVXConfig.xml", "<Output>inv.xml</Output>", "<Output>inv.xml </Output>"),
                members | {"payload/inv.xml"}, engine.format("Runvex.bin -i -o inv.xml") + "the engine writes its "
                "document to 'inv.xml' (-o) and the package program reads 'inv.xml ', which differ only by their "
                "blanks", ("is named like",)),
            "RVXConfig.xml in Latin-1, declared": (
                latin1, members, "RVXConfig.xml: not well-formed UTF-8, which the package program does not read; the "
                "package program reads it as UTF-8 whatever its XML declaration names (here 'ISO-8859-1'): write it "
                "in UTF-8", ()),
        }
        for label, (documents, names, line, unsaid) in cases.items():
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate_documents(label, documents, SCHEMAS, names)
                self.assertFalse(valid, out.getvalue())
                self.assertIn(f"{label}{':' if line.startswith('RVXConfig.xml:') else ': '}{line}",
                              out.getvalue() + "\n")
                for words in unsaid:
                    self.assertNotIn(words, out.getvalue())
                if unsaid:
                    self.assertEqual(len(problem_lines(out.getvalue())), 1, out.getvalue())

    def test_an_engine_refusing_its_words_keeps_no_debug_log(self):
        # The engine that refuses the words it is started with ends before
        # it keeps a debug log, whatever it took of them before ("-d"): the
        # probe's folder for the update holds no log of the inventory's
        # engine, nor does its run name one; the engine that takes them
        # keeps the log "-d" names.
        template = documents_of(TEMPLATE)
        # label: (the inventory's words, the log its engine keeps)
        cases = {"refused": ("-i -d -q -o inv.xml", ""), "taken": ("-i -d -o inv.xml", "debug_inv.log")}
        for label, (words, log) in cases.items():
            with self.subTest(label):
                documents = changed(template, "RVXConfig.xml", "-i -o inv.xml</Command>", f"{words}</Command>")
                rvxconfig = validate_package.value_roots(validate_package.program_readings(documents))["RVXConfig.xml"]
                starts = loader_check.engine_starts(rvxconfig)
                self.assertEqual(starts[payload_rules.INVENTORY].log, log)
                self.assertEqual("debug_inv.log" in starts[payload_rules.UPDATE].written, bool(log))

    def test_the_reader_leaves_nothing_in_the_makers_folder(self):
        # The kit's document reader puts the engine's debug marker into its
        # working folder, as a run does: it runs in a scratch folder, never
        # in the folder the maker checks from.
        maker = self.enterContext(tempfile.TemporaryDirectory(prefix="maker-"))
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(maker)
        self.assertIn("RVXConfig.xml", validate_package.program_readings(documents_of(TEMPLATE)))
        self.assertEqual(os.listdir(maker), [])

    def test_files_the_documents_name_must_be_in_the_payload(self):
        template = documents_of(TEMPLATE)
        members = template_members()
        self.assertTrue(validate_package.validate_documents("complete", template, SCHEMAS, members))
        # (document, text replaced, replacement, files left out of the payload)
        cases = {
            "inventory module misspelt": ("config.xml", "./libexample_inventory.so", "./libexample_inventroy.so", ()),
            "update module not shipped": (None, None, None, ("l64/libexample_update.so",)),
            "engine not shipped": (None, None, None, ("l64/Runvex.bin",)),
            "command naming another program": ("RVXConfig.xml", "<Command>Runvex.bin -u -f -o",
                                               "<Command>Runvex -u -f -o", ()),
            "start file misspelt": ("RVXConfig.xml", "<Startfile>Runvex.bin<", "<Startfile>runvex.bin<", ()),
        }
        for label, (name, old, new, left_out) in cases.items():
            with self.subTest(label):
                documents = changed(template, name, old, new) if name else template
                self.assertTrue(validate_package.validate_documents(label, documents, SCHEMAS))
                self.assertFalse(validate_package.validate_documents(label, documents, SCHEMAS,
                                                                     members - set(left_out)))
        # A module the engine finds at the top of the extraction folder, or
        # outside it, is not the payload's concern.
        top = changed(template, "config.xml", "./libexample_update.so", "libexample_update.so")
        self.assertTrue(validate_package.validate_documents("top", top, SCHEMAS, members))
        outside = changed(template, "config.xml", "./libexample_update.so", "/opt/example/libupdate.so")
        self.assertTrue(validate_package.validate_documents("outside", outside, SCHEMAS, members))

    def test_only_values_a_run_reads_are_refused(self):
        # No run starts the Startfile of a plug-in other than the
        # Inventory's and the update's, and only a run with -x of a driver
        # or application package (ComponentType DRVR or APAC) whose
        # RVXConfig.xml has the UnInstallSupported feature starts the
        # UnInstall plug-in's command: such a value naming no file is noted,
        # never refused; where a run reads it, it is refused.
        template = documents_of(TEMPLATE)
        members = template_members()
        post = ('<Plugin type="5" description="PostInstall" timeout="60"><Startfile>inst</Startfile>'
                '<CliToStdout><Command>Runvex.bin -i</Command></CliToStdout></Plugin></Plugins>')
        uninstall = ('<Plugin type="3" description="UnInstall" timeout="60"><Startfile>uninst</Startfile>'
                     '<CliToStdout><Command>uninstall.sh</Command></CliToStdout></Plugin></Plugins>')
        feature = '</Plugins><FeatureSet><Feature name="UnInstallSupported"/></FeatureSet>'
        driver = ("package.xml", '<ComponentType value="FRMW">', '<ComponentType value="DRVR">')
        unread_uninstall = "note: RVXConfig.xml Plugin 'UnInstall' Command names 'uninstall.sh': no run starts it"
        lacks_uninstall = ("RVXConfig.xml Plugin 'UnInstall' Command names 'uninstall.sh', which the package lacks "
                           "(neither uninstall.sh nor l64/uninstall.sh)")
        # label: (edits, valid, a line said)
        cases = {
            "a PostInstall Startfile naming no file": (
                [("RVXConfig.xml", "</Plugins>", post)], True,
                "note: RVXConfig.xml Plugin 'PostInstall' Startfile names 'inst': no run starts it"),
            "an UnInstall command naming no file, a firmware package": (
                [("RVXConfig.xml", "</Plugins>", uninstall), ("RVXConfig.xml", "</Plugins>", feature)], True,
                unread_uninstall),
            "an UnInstall command naming no file, a driver package without UnInstallSupported": (
                [("RVXConfig.xml", "</Plugins>", uninstall), driver], True, unread_uninstall),
            "an UnInstall command naming no file, a driver package with UnInstallSupported": (
                [("RVXConfig.xml", "</Plugins>", uninstall), ("RVXConfig.xml", "</Plugins>", feature), driver],
                False, lacks_uninstall),
            # the inventory and the update start their CliToFile Command
            # (the update CliforceToFile with -f), never a CliToStdout one
            "the Inventory's CliToStdout Command naming no file": (
                [("RVXConfig.xml", "<Command>Runvex.bin -i<", "<Command>uninst -i<")], True,
                "note: RVXConfig.xml Plugin 'Inventory' Command names 'uninst': it is the plug-in's CliToStdout "
                "Command, and no run starts it"),
            "the update's CliToStdout Command naming no file": (
                [("RVXConfig.xml", "<Command>Runvex.bin -u<", "<Command>uninst -u<")], True,
                "note: RVXConfig.xml Plugin 'Execution' Command names 'uninst': it is the plug-in's CliToStdout "
                "Command, and no run starts it"),
            "a CliforceToStdout Command naming another program": (
                [("RVXConfig.xml", "<Command>Runvex.bin -u -f<", "<Command>uninst -u -f<")], True,
                "note: RVXConfig.xml Plugin 'Execution' Command names 'uninst': it is the plug-in's "
                "CliforceToStdout Command, and no run starts it"),
            "the Inventory's CliforceToFile Command naming no file": (
                [("RVXConfig.xml", 'description="Inventory" timeout="1200">',
                  'description="Inventory" timeout="1200"><CliforceToFile><Command>uninst -i -f -o inv.xml'
                  '</Command><Output>inv.xml</Output></CliforceToFile>')], True,
                "note: RVXConfig.xml Plugin 'Inventory' Command names 'uninst': it is the plug-in's CliforceToFile "
                "Command, and no run starts it"),
            # the install phases start their CliToStdout Command alone
            "a PostInstall CliToFile and CliforceToFile Command naming no file": (
                [("RVXConfig.xml", "</Plugins>", post.replace(
                    "</CliToStdout>", "</CliToStdout><CliToFile><Command>uninst -o post.xml</Command><Output>post.xml"
                    "</Output></CliToFile><CliforceToFile><Command>uninst -f</Command><Output>post.xml</Output>"
                    "</CliforceToFile>"))], True,
                "note: RVXConfig.xml Plugin 'PostInstall' Command names 'uninst': it is the plug-in's "
                "CliforceToFile Command, and no run starts it"),
            "a PostInstall CliToStdout Command naming no file": (
                [("RVXConfig.xml", "</Plugins>", post.replace("<Command>Runvex.bin -i", "<Command>postinst"))],
                False, "RVXConfig.xml Plugin 'PostInstall' Command names 'postinst', which the package lacks"),
            # no run loads or starts a plug-in's Module
            "a module of a plug-in": (
                [("RVXConfig.xml", "<Messages>", "<Module>uninst</Module><Messages>")], True,
                "note: RVXConfig.xml Plugin 'Inventory' Module names 'uninst': no run reads it"),
        }
        for label, (edits, valid, said) in cases.items():
            with self.subTest(label):
                checked, out = validated_with_edits(label, template, edits, members)
                self.assertEqual(checked, valid, out)
                self.assertIn(said, out)
                self.assertNotIn("'uninst'", "\n".join(problem_lines(out)))

    def test_plugins_that_start_nothing_and_forced_commands_are_named_as_the_runs_take_them(self):
        # A PreInstall or PostInstall plug-in whose only values no run
        # reads (shaped like the Inventory plug-in: a CliToFile Command)
        # starts nothing in every update: refused, naming CliToStdout. An
        # Execution plug-in without a forced command as the package program
        # reads it: the line names the runs that start it (with
        # DisableForceUpdate the interactive ones alone), the document a
        # missing one leaves unnamed, and the element a misspelt one is.
        template = documents_of(TEMPLATE)
        members = template_members()
        shaped = ('<Plugin type="{}" description="{}" timeout="60"><CliToFile><Command>Runvex.bin -i -o {}.xml'
                  '</Command><Output>{}.xml</Output></CliToFile></Plugin></Plugins>')
        starts_nothing = ("RVXConfig.xml Plugin '{}' starts nothing: it has no CliToStdout Command as the package "
                          "program reads it, the one command a run starts for the plug-in (every update, {} the "
                          "update), and no run reads what it has (its CliToFile Command 'Runvex.bin -i -o {}.xml')")
        forced = "<CliforceToFile>\n        <Command>Runvex.bin -u -f -o update.xml</Command>"
        disable = ("RVXConfig.xml", "</Plugins>", '</Plugins><FeatureSet><Feature name="DisableForceUpdate"/>'
                   "</FeatureSet>")
        empty = ("RVXConfig.xml", forced, "<CliforceToFile>\n        <Command/>")
        whole = ("<CliforceToFile>\n        <Command>Runvex.bin -u -f -o update.xml</Command>\n        "
                 "<Output>update.xml</Output>\n      </CliforceToFile>\n")
        no_forced = ("RVXConfig.xml: the Execution plug-in has no CliforceToFile Command as the package program "
                     "reads it: ")
        interactive = ("every interactive update (with RVXConfig.xml's DisableForceUpdate a silent update with -f "
                       "starts the CliToFile Command, as one without -f) starts nothing")
        # label: (edits, a line said, a text never said)
        cases = {
            "a PostInstall plug-in with only a CliToFile Command": (
                [("RVXConfig.xml", "</Plugins>", shaped.format(5, "PostInstall", "post", "post"))],
                starts_nothing.format("PostInstall", "after", "post"), None),
            "a PreInstall plug-in with only a CliToFile Command": (
                [("RVXConfig.xml", "</Plugins>", shaped.format(4, "PreInstall", "pre", "pre"))],
                starts_nothing.format("PreInstall", "before", "pre"), None),
            "a PostInstall plug-in with only a Startfile": (
                [("RVXConfig.xml", "</Plugins>", '<Plugin type="5" description="PostInstall" timeout="60">'
                  "<Startfile>Runvex.bin</Startfile></Plugin></Plugins>")],
                "RVXConfig.xml Plugin 'PostInstall' starts nothing: it has no CliToStdout Command", None),
            "an empty CliforceToFile Command": (
                [empty], no_forced + "every forced update (-f), and every interactive one, starts nothing, finds no "
                "document 'update.xml'", None),
            "an empty CliforceToFile Command, DisableForceUpdate": (
                [empty, disable], no_forced + interactive + ", finds no document 'update.xml'", "(-f), and"),
            "no CliforceToFile, DisableForceUpdate": (
                [("RVXConfig.xml", whole, ""), disable],
                no_forced + interactive + " and fails: the plug-in has no CliforceToFile Output either, so it reads "
                "no document", "''"),
            "a misspelt CliforceToFile, DisableForceUpdate": (
                [("RVXConfig.xml", whole, whole.replace("CliforceToFile", "CliForceToFile")), disable],
                "RVXConfig.xml Plugin 'Execution' has an element 'CliForceToFile', which the package program does "
                "not read: the element it reads is spelt CliforceToFile, its case too", "''"),
        }
        for label, (edits, said, unsaid) in cases.items():
            with self.subTest(label):
                checked, out = validated_with_edits(label, template, edits, members)
                self.assertFalse(checked, out)
                self.assertIn(said, out)
                if unsaid is not None:
                    self.assertNotIn(unsaid, "\n".join(problem_lines(out)))

    def test_install_commands_read_as_empty_or_blank_are_named_as_the_runs_take_them(self):
        # A PreInstall or PostInstall plug-in whose CliToStdout Command the
        # package program reads as empty (a CDATA section, which it
        # ignores, an empty element, one holding a comment or blanks
        # alone) starts nothing in every update, which goes on without a
        # line on it: refused as one with only values no run reads. A
        # command in plain text: valid.
        template = documents_of(TEMPLATE)
        members = template_members() | {"postinstall.sh"}
        plugin = ('<Plugin type="{}" description="{}" timeout="60"><CliToStdout><Command>{}</Command></CliToStdout>'
                  "</Plugin></Plugins>")
        starts_nothing = ("RVXConfig.xml Plugin '{}' starts nothing: it has no CliToStdout Command as the package "
                          "program reads it, the one command a run starts for the plug-in (every update, {} the "
                          "update): every update goes on without it and says nothing of it, with --stoponfailure too")
        # label: (plug-in type, slot, the Command's content, the line (None: valid))
        cases = {
            "a PostInstall command written as CDATA": (
                5, "PostInstall", "<![CDATA[postinstall.sh]]>", starts_nothing.format("PostInstall", "after")),
            "a PreInstall command written as CDATA": (
                4, "PreInstall", "<![CDATA[postinstall.sh]]>", starts_nothing.format("PreInstall", "before")),
            "an empty PostInstall command": (5, "PostInstall", "", starts_nothing.format("PostInstall", "after")),
            "a PostInstall command holding a comment only": (
                5, "PostInstall", "<!-- postinstall.sh -->", starts_nothing.format("PostInstall", "after")),
            "a blank PostInstall command": (5, "PostInstall", "  \t ", starts_nothing.format("PostInstall", "after")),
            "a PreInstall command of blanks and a CDATA section": (
                4, "PreInstall", " <![CDATA[postinstall.sh]]> ", starts_nothing.format("PreInstall", "before")),
            "a PostInstall command in plain text": (5, "PostInstall", "postinstall.sh", None),
        }
        for label, (kind, slot, command, said) in cases.items():
            with self.subTest(label):
                checked, out = validated_with_edits(
                    label, template, [("RVXConfig.xml", "</Plugins>", plugin.format(kind, slot, command))], members)
                self.assertEqual(checked, said is None, out)
                if said is not None:
                    self.assertIn(said, out)
                    self.assertEqual(len(problem_lines(out)), 1, out)

    def test_an_entity_declaration_is_refused_with_the_package_programs_reason(self):
        # The package program's readers stop at an entity declaration: the
        # line is theirs, for package.xml as for RVXConfig.xml, never the
        # schema validator's on a text the program does not read.
        template = documents_of(TEMPLATE)
        refused = "entity declarations are not accepted"
        # document: (its root element, the run's end)
        cases = {"package.xml": ("SoftwareComponent", "every run ends with exit status 5"),
                 "RVXConfig.xml": ("RVXConfig", "every run goes on without its plug-ins")}
        for name, (root, ends) in cases.items():
            with self.subTest(name):
                documents = changed(template, name, f"<{root} ",
                                    f'<!DOCTYPE {root} [<!ENTITY fan "Fan">]>\n<{root} ')
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertFalse(validate_package.validate_documents(name, documents, SCHEMAS,
                                                                         template_members()))
                lines = problem_lines(out.getvalue())
                self.assertEqual([line for line in lines if refused in line],
                                 [line for line in lines if line.startswith(f"{name}:{name}: the package program cannot "
                                                                            f"read it (line ") and ends in line], lines)
                self.assertEqual(len([line for line in lines if refused in line]), 1, lines)
                self.assertNotIn("internal error", out.getvalue().lower())

    def test_values_and_engine_commands_as_the_programs_take_them(self):
        # Each value as the programs take it, whole, and each command line
        # the engine is started with as the engine's own reader takes its
        # words, against the document the package program then reads.
        template = documents_of(TEMPLATE)
        members = template_members()
        inventory, update = "<Command>Runvex.bin -i -o inv.xml</Command>", "<Command>Runvex.bin -u -o update.xml</Command>"
        forced = "<Command>Runvex.bin -u -f -o update.xml</Command>"
        module = '<INV_MODULE value="./libexample_inventory.so"/>'
        lacks = ("INV_MODULE names {!r}, which the package lacks (neither {} nor l64/{}); the white space around it "
                 "is part of the name: without it, it names l64/libexample_inventory.so")
        failed = "; every run's inventory fails (\"Inventory collection failed\")"
        engine = "RVXConfig.xml: Plugin {!r} {} Command {!r}: "
        # label: (document, text replaced, replacement, the line said (None:
        # valid)[, members added])
        cases = {
            "module after a blank": ("config.xml", module, '<INV_MODULE value=" ./libexample_inventory.so"/>',
                                     lacks.format(" ./libexample_inventory.so", " ./libexample_inventory.so",
                                                  " ./libexample_inventory.so")),
            "module before a blank": ("config.xml", module, '<INV_MODULE value="./libexample_inventory.so "/>',
                                      lacks.format("./libexample_inventory.so ", "libexample_inventory.so ",
                                                   "libexample_inventory.so ")),
            "module after a line feed": ("config.xml", module, '<INV_MODULE value="&#10;./libexample_inventory.so"/>',
                                         "INV_MODULE names '\\n./libexample_inventory.so', which the package lacks "
                                         "(neither '\\n./libexample_inventory.so' nor 'l64/\\n./libexample_inventory"
                                         ".so'); the white space around it is part of the name: without it, it names "
                                         "l64/libexample_inventory.so"),
            "output before a blank": ("RVXConfig.xml", "<Output>inv.xml</Output>", "<Output>inv.xml </Output>",
                                      engine.format("Inventory", "CliToFile", "Runvex.bin -i -o inv.xml")
                                      + "the engine writes its document to 'inv.xml' (-o) and the package program "
                                      "reads 'inv.xml ', which differ only by their blanks"),
            "the inventory updating": ("RVXConfig.xml", inventory, "<Command>Runvex.bin -u -o inv.xml</Command>",
                                       engine.format("Inventory", "CliToFile", "Runvex.bin -u -o inv.xml")
                                       + "the engine updates (-u) where the run asks for its inventory"),
            "the update collecting the inventory": (
                "RVXConfig.xml", update, "<Command>Runvex.bin -i -o update.xml</Command>",
                engine.format("Execution", "CliToFile", "Runvex.bin -i -o update.xml") + "the engine takes no -u, "
                "so it collects the inventory only and updates nothing; every update not forced (-f) fails"),
            "the update without -o": (
                "RVXConfig.xml", update, "<Command>Runvex.bin -u</Command>",
                engine.format("Execution", "CliToFile", "Runvex.bin -u") + "the engine is given no -o, so it writes "
                "its document to its standard output, which the package program only logs; it reads 'update.xml'"),
            "another output file": ("RVXConfig.xml", inventory, "<Command>Runvex.bin -i -o inventory.xml</Command>",
                                    engine.format("Inventory", "CliToFile", "Runvex.bin -i -o inventory.xml")
                                    + "the engine writes its document to 'inventory.xml' (-o) and the package "
                                    "program reads 'inv.xml'" + failed),
            "an option the engine refuses": ("RVXConfig.xml", inventory, "<Command>Runvex.bin -i -q -o inv.xml</Command>",
                                             engine.format("Inventory", "CliToFile", "Runvex.bin -i -q -o inv.xml")
                                             + "the engine refuses the argument '-q': it prints its usage and ends "
                                             "with exit status 1" + failed),
            "-o without a file name": ("RVXConfig.xml", inventory, "<Command>Runvex.bin -i -o</Command>",
                                       engine.format("Inventory", "CliToFile", "Runvex.bin -i -o")
                                       + 'the engine refuses "-o" without a file name after it'),
            "the engine without an argument": ("RVXConfig.xml", inventory, "<Command>Runvex.bin</Command>",
                                               engine.format("Inventory", "CliToFile", "Runvex.bin")
                                               + "the engine refuses a command line without an argument"),
            "output in a folder the package lacks": (
                "RVXConfig.xml", "-o inv.xml</Command>\n        <Output>inv.xml<",
                "-o out/inv.xml</Command>\n        <Output>out/inv.xml<",
                engine.format("Inventory", "CliToFile", "Runvex.bin -i -o out/inv.xml") + "the engine writes its "
                "document to 'out/inv.xml', in a folder 'out' the extraction folder lacks when it runs"),
            "output in a folder the package has": (
                "RVXConfig.xml", "-o inv.xml</Command>\n        <Output>inv.xml<",
                "-o out/inv.xml</Command>\n        <Output>out/inv.xml<", None, {"out/README"}),
            "the forced update's output misspelt": (
                "RVXConfig.xml", forced, "<Command>Runvex.bin -u -f -o updte.xml</Command>",
                engine.format("Execution", "CliforceToFile", "Runvex.bin -u -f -o updte.xml") + "the engine writes "
                "its document to 'updte.xml' (-o) and the package program reads 'update.xml'; every forced update "
                "(-f) fails"),
            "the output redirected": ("RVXConfig.xml", inventory, "<Command>Runvex.bin -i &gt; inv.xml</Command>",
                                      None),
            "the output redirected into a folder": (
                "RVXConfig.xml", "-o inv.xml</Command>\n        <Output>inv.xml<",
                "&gt; out/inv.xml</Command>\n        <Output>out/inv.xml<",
                "the package program writes the command's standard output into no file named 'out/inv.xml'",
                {"out/README"}),
            "the engine named after ./": ("RVXConfig.xml", inventory, "<Command>./Runvex.bin -i -o inv.xml</Command>",
                                          None),
            "the engine named after /": ("RVXConfig.xml", inventory, "<Command>/Runvex.bin -i -o inventory.xml</Command>",
                                         "Command '/Runvex.bin -i -o inventory.xml': the engine writes its document to "
                                         "'inventory.xml' (-o) and the package program reads 'inv.xml'"),
            "a program the package lacks named after /": (
                "RVXConfig.xml", inventory, "<Command>/bin/true</Command>",
                "RVXConfig.xml Plugin 'Inventory' Command names '/bin/true', which the package lacks"),
            "a program outside the extraction folder": (
                "RVXConfig.xml", inventory, "<Command>../Runvex.bin -i -o inv.xml</Command>",
                "RVXConfig.xml Plugin 'Inventory' Command names '../Runvex.bin' as the program to start, which the "
                "package program refuses"),
            "an image name before a blank": (
                "package.xml", 'filename="payload/example_firmware.img"', 'filename="payload/example_firmware.img "',
                "package.xml Device '100001' Image names 'payload/example_firmware.img ', which the package lacks; "
                "the white space around it is part of the name: without it, it names payload/example_firmware.img"),
        }
        for label, (name, old, new, line, *added) in cases.items():
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate_documents(label, changed(template, name, old, new), SCHEMAS,
                                                                members | (added[0] if added else set()))
                self.assertEqual(valid, line is None, out.getvalue())
                if line is None:
                    self.assertEqual(problem_lines(out.getvalue()), [], out.getvalue())
                else:
                    self.assertEqual(len(problem_lines(out.getvalue())), 1, out.getvalue())
                    self.assertIn(line, out.getvalue())

    def test_startfiles_and_redirects_as_the_runs_use_them(self):
        # The Startfile a run given --passthrough= starts (the Inventory
        # plug-in's in a check with -c, the update's in an update), and the
        # commands whose standard output becomes the document the package
        # program reads (a redirect): a Startfile a run cannot start is
        # refused with the runs that fail, a redirect is noted.
        template = documents_of(TEMPLATE)
        members = template_members()
        inventory_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -i<"
        update_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -u<"
        check_road = "every check with -c --passthrough="
        update_road = "every update with --passthrough="
        none = ("RVXConfig.xml: the {} plug-in has no Startfile as the package program reads it: {} starts the "
                "option's text alone, its first word as the program, which no run has (\"Failed to create process\"), "
                "and fails (\"{}\")")
        redirect = ("RVXConfig.xml: note: Plugin {!r} {} Command {!r} redirects: the package program writes "
                    "everything the command prints to its standard output into {!r}, the document it then reads, so "
                    "what the engine, the modules it opens and the libraries they load print there (a module's "
                    "\"probing example device 0\") becomes part of it: where anything is printed there, {}")
        # label: (replacements in RVXConfig.xml, the problem line (None:
        # valid), a note said)
        cases = {
            "the template": ((), None, None),
            "no Inventory Startfile": (
                ((inventory_start, inventory_start.replace("<Startfile>Runvex.bin</Startfile>", "")),),
                none.format("Inventory", check_road, "Inventory collection failed"), None),
            "no Execution Startfile": (
                ((update_start, update_start.replace(">Runvex.bin</Startfile>", "> </Startfile>")),),
                none.format("Execution", update_road, "Update execution failed"), None),
            "the Inventory Startfile naming no file": (
                ((inventory_start, inventory_start.replace(">Runvex.bin</Startfile>", ">Runvex</Startfile>")),),
                "RVXConfig.xml Plugin 'Inventory' Startfile names 'Runvex', which the package lacks (neither Runvex "
                f"nor l64/Runvex); {check_road} starts it, and fails (\"Inventory collection failed\")", None),
            "the update's Startfile outside the extraction folder": (
                ((update_start, update_start.replace(">Runvex.bin</Startfile>", ">../Runvex.bin</Startfile>")),),
                "RVXConfig.xml Plugin 'Execution' Startfile names '../Runvex.bin' as the program to start, which the "
                f"package program refuses: it starts no program whose name has a \"..\" component; {update_road} "
                "starts it, and fails (\"Update execution failed\")", None),
            "a Startfile with an argument after its program": (
                ((update_start, update_start.replace(">Runvex.bin</Startfile>", "> Runvex.bin -u</Startfile>")),),
                None, None),
            "the inventory redirected": (
                (("<Command>Runvex.bin -i -o inv.xml</Command>", "<Command>Runvex.bin -i &gt; inv.xml</Command>"),),
                None, redirect.format("Inventory", "CliToFile", "Runvex.bin -i > inv.xml", "inv.xml",
                                      "every run's inventory fails (\"Inventory collection failed\")")),
            "the update redirected besides -o": (
                (("<Command>Runvex.bin -u -o update.xml</Command>",
                  "<Command>Runvex.bin -u -o update.xml | tee</Command>"),),
                None, redirect.format("Execution", "CliToFile", "Runvex.bin -u -o update.xml | tee", "update.xml",
                                      "every update not forced (-f) fails (\"Update execution failed\")")),
            "the forced update redirected": (
                (("<Command>Runvex.bin -u -f -o update.xml</Command>",
                  "<Command>Runvex.bin -u -f &gt;&gt; update.xml</Command>"),),
                None, redirect.format("Execution", "CliforceToFile", "Runvex.bin -u -f >> update.xml", "update.xml",
                                      "every forced update (-f) fails (\"Update execution failed\")")),
        }
        for label, (edits, line, note) in cases.items():
            with self.subTest(label):
                documents = template
                for old, new in edits:
                    documents = changed(documents, "RVXConfig.xml", old, new)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate_documents(label, documents, SCHEMAS, members)
                self.assertEqual(valid, line is None, out.getvalue())
                problems = problem_lines(out.getvalue())
                self.assertEqual(len(problems), 0 if line is None else 1, out.getvalue())
                if line is not None:
                    self.assertTrue(problems[0].endswith(line), problems[0])
                notes = [text for text in out.getvalue().splitlines() if "redirects: " in text]
                self.assertEqual(len(notes), 0 if note is None else 1, out.getvalue())
                if note is not None:
                    self.assertIn(note, notes[0])

    def test_names_are_taken_as_the_runs_layout_gives_them(self):
        # A name the documents give is the file that lies under it in the
        # extraction folder, with l64/ moved up (run_layout): the package's
        # l64/x lies at x, and "l64/x" names only a file of l64/l64/.
        packages = [{"l64/x.so", "x.so", "l64/tools/run.sh", "tools/run.sh", "Version.txt"},
                    {"l64/l64/x.so", "l64/x.so", "payload/x.img", "l64"}, {"x.so", "l64/sub/y.so"}]
        names = ["x.so", "./x.so", "l64/x.so", "./l64/x.so", "tools/run.sh", "l64/tools/run.sh", "Version.txt",
                 "l64/Version.txt", "payload/x.img", "l64", "sub/y.so", "l64/sub/y.so", "y.so", ""]
        for members in packages:
            layout = payload_rules.run_layout(members)
            for name in names:
                with self.subTest(members=sorted(members), name=name):
                    self.assertEqual(payload_rules.payload_member(name, members),
                                     layout.get(package_reader.zipwriter.normal_name(name) or ""))
        # the template's inventory module named by its place in the package
        template = documents_of(TEMPLATE)
        named = changed(template, "config.xml", '"./libexample_inventory.so"', '"./l64/libexample_inventory.so"')
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            valid = validate_package.validate_documents("l64", named, SCHEMAS, template_members())
        self.assertFalse(valid)
        self.assertEqual(problem_lines(out.getvalue()), [
            "l64: config.xml CONTEXT_TYPE 'EXAMPLE_DEVICE' INV_MODULE names './l64/libexample_inventory.so', which the "
            "extraction folder lacks: the package program moves the content of l64/ up into it before any run, so "
            "the package's l64/libexample_inventory.so lies there as libexample_inventory.so "
            "('./libexample_inventory.so')"])

    def test_rvxconfig_values_are_the_package_programs_reading(self):
        # RVXConfig.xml as the package program's own reader takes it: what
        # it ignores is named, and the verdict follows what it reads.
        template = documents_of(TEMPLATE)
        members = template_members()
        copy, command = "<CopyRequired>0</CopyRequired>", "<Command>Runvex.bin -i -o inv.xml</Command>"
        ignored = "holds a CDATA section ({!r}), which the package program ignores"
        # label: (text replaced, replacement, bytes before the document, the
        # lines said (the first a problem, or none: valid))
        cases = {
            "CopyRequired in CDATA": (
                copy, "<CopyRequired><![CDATA[0]]></CopyRequired>", b"",
                ["package.xml Device '100001' Image names 'payload/example_firmware.img', which is no longer there "
                 "when the update runs", "RVXConfig.xml: note: CopyRequired " + ignored.format("0")]),
            "the Inventory plug-in's command in CDATA": (
                command, "<Command><![CDATA[Runvex.bin -i -o inv.xml]]></Command>", b"",
                ["RVXConfig.xml: the Inventory plug-in has no CliToFile Command as the package program reads it",
                 "RVXConfig.xml: note: Plugin 'Inventory' CliToFile/Command "
                 + ignored.format("Runvex.bin -i -o inv.xml")]),
            "the update's command in CDATA": (
                "<Command>Runvex.bin -u -o update.xml</Command>",
                "<Command><![CDATA[Runvex.bin -u -o update.xml]]></Command>", b"",
                ["RVXConfig.xml: the Execution plug-in has no CliToFile Command as the package program reads it"]),
            "a prefix without its declaration": (
                copy, "<r:CopyRequired>0</r:CopyRequired>", b"",
                ["RVXConfig.xml: the package program cannot read it (line 11, column 18: Namespace prefix r on "
                 "CopyRequired is not defined)"]),
            "CopyRequired with a namespace prefix": (
                copy, '<r:CopyRequired xmlns:r="urn:example:r">0</r:CopyRequired>', b"", []),
            "two byte-order marks": (copy, copy, b"\xef\xbb\xbf" * 2, []),
            "three byte-order marks": (
                copy, copy, b"\xef\xbb\xbf" * 3,
                [None, "RVXConfig.xml: note: the package program reads it only in its second reading"]),
        }
        for label, (old, new, marks, lines) in cases.items():
            with self.subTest(label):
                documents = changed(template, "RVXConfig.xml", old, new)
                documents["RVXConfig.xml"] = marks + documents["RVXConfig.xml"]
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate_documents(label, documents, SCHEMAS, members)
                self.assertEqual(valid, not lines or lines[0] is None, out.getvalue())
                for line in lines:
                    if line is not None:
                        self.assertIn(f"{label}", out.getvalue())
                        self.assertIn(line, out.getvalue())
                if not lines or lines[0] is None:
                    self.assertEqual(problem_lines(out.getvalue()), [], out.getvalue())


    def test_entries_config_names_must_be_exported(self):
        template = documents_of(TEMPLATE)
        with tempfile.TemporaryDirectory(prefix="entries-test-") as scratch:
            files = template_modules(Path(scratch))
            files["l64/Runvex.bin"] = Path(scratch) / "Runvex.bin"
            files["l64/Runvex.bin"].write_bytes(b"\x7fELF")
            files["l64/libnotelf.so"] = Path(scratch) / "libnotelf.so"
            files["l64/libnotelf.so"].write_text("not a library\n")
            files["payload/example_firmware.img"] = TEMPLATE / "payload" / "example_firmware.img"
            members = set(files)

            def check(documents):
                lines = io.StringIO()
                with contextlib.redirect_stdout(lines):
                    valid = validate_package.validate_documents(
                        "entries", documents, SCHEMAS, members, lambda member: files[member].read_bytes())
                # The problems, without xmllint's line for each valid document.
                return valid, "".join(line for line in lines.getvalue().splitlines(keepends=True)
                                      if not line.endswith(" validates\n"))

            self.assertEqual(check(template), (True, ""))
            # (document, text replaced, replacement, the line that names the problem)
            cases = {
                "entry misspelt": ("config.xml", '"GetExampleInventory"', '"GetExampleInventroy"',
                                   "INV_INTERFACE names 'GetExampleInventroy', which l64/libexample_inventory.so "
                                   "does not export (it exports: GetExampleInventory)"),
                "entry before a blank": ("config.xml", '"GetExampleInventory"', '"GetExampleInventory "',
                                         "INV_INTERFACE names 'GetExampleInventory ', which "
                                         "l64/libexample_inventory.so does not export (it exports: "
                                         "GetExampleInventory)"),
                "entry in the wrong case": ("config.xml", '"UpdateExampleDevice"', '"updateExampleDevice"',
                                            "UPDATE_INTERFACE names 'updateExampleDevice', which "
                                            "l64/libexample_update.so does not export"),
                "entry hidden in the module": ("config.xml", "./libexample_update.so", "./libexample_inventory.so",
                                               "UPDATE_INTERFACE names 'UpdateExampleDevice', which "
                                               "l64/libexample_inventory.so does not export"),
                "entry static in the module": ("config.xml", '"GetExampleInventory"', '"GetExampleHelper"',
                                               "INV_INTERFACE names 'GetExampleHelper', which "
                                               "l64/libexample_inventory.so does not export"),
                "module not a library": ("config.xml", "./libexample_update.so", "./libnotelf.so",
                                         "UPDATE_INTERFACE 'UpdateExampleDevice': l64/libnotelf.so cannot be "
                                         "loaded, not a shared library: "),
            }
            for label, (name, old, new, line) in cases.items():
                with self.subTest(label):
                    valid, out = check(changed(template, name, old, new))
                    self.assertFalse(valid, out)
                    self.assertEqual(len(out.splitlines()), 1, out)
                    self.assertIn(line, out)
            # A version name is in the dynamic symbol table, but no function
            # the engine finds by it.
            (Path(scratch) / "versions.map").write_text("FAN_1 { global: UpdateExampleDevice; local: *; };\n")
            files["l64/libexample_update.so"] = shared_library(
                Path(scratch), "libversioned.so", "int UpdateExampleDevice(void) { return 0; }\n",
                f"-Wl,--version-script={Path(scratch) / 'versions.map'}")
            self.assertIn("FAN_1", {symbol.name for symbol in elf_versions.dynamic_symbols(
                files["l64/libexample_update.so"].read_bytes())})
            with self.subTest("entry named as the module's version"):
                valid, out = check(changed(template, "config.xml", '"UpdateExampleDevice"', '"FAN_1"'))
                self.assertFalse(valid, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertIn("UPDATE_INTERFACE names 'FAN_1', which l64/libexample_update.so does not export (it "
                              "exports: UpdateExampleDevice)", out)
            # A module the engine runs as a program, or one outside the
            # package, is not looked into.
            for old, new in (("./libexample_update.so", "Runvex.bin -u"),
                             ("./libexample_update.so", "/opt/example/libupdate.so")):
                with self.subTest(new):
                    self.assertEqual(check(changed(template, "config.xml", old, new)), (True, ""))

    def test_objects_that_need_what_a_server_lacks_are_refused(self):
        self.assertEqual(library_rules.DEFAULT_OLDEST_GLIBC, (2, 28))
        with tempfile.TemporaryDirectory(prefix="glibc-test-") as scratch:
            folder = Path(scratch)
            steady_wait = shared_library(folder, "steady.so", STEADY_CLOCK_WAIT).read_bytes()
            other_machine = bytearray(steady_wait)
            other_machine[18:20] = struct.pack("<H", 183)   # e_machine: AArch64
            # without section headers, which the loader does not read
            without_sections = bytearray(steady_wait)
            struct.pack_into("<Q", without_sections, 0x28, 0)    # e_shoff
            struct.pack_into("<HHH", without_sections, 0x3A, 0, 0, 0)     # e_shentsize, e_shnum, e_shstrndx
            shared_library(folder, "libhelper.so", "int helper_value(void) { return 1; }\n")
            helper_call = shared_library(folder, "libcall.so", HELPER_CALL, f"-L{folder}", "-lhelper")
            # (name, bytes, the line that names the problem; None: accepted)
            cases = {
                "steady-clock wait of glibc 2.30": (
                    "l64/libexample_update.so", steady_wait,
                    "l64/libexample_update.so needs GLIBC_2.30 of libc.so.6 (pthread_cond_clockwait@GLIBC_2.30), "
                    "newer than glibc 2.28: a server with glibc 2.28 cannot load it"),
                "steady-clock wait of glibc 2.30, without section headers": (
                    "l64/libexample_update.so", bytes(without_sections),
                    "l64/libexample_update.so needs GLIBC_2.30 of libc.so.6 (pthread_cond_clockwait@GLIBC_2.30), "
                    "newer than glibc 2.28: a server with glibc 2.28 cannot load it"),
                "function of glibc 2.28": (
                    "l64/libexample_update.so", shared_library(folder, "statx.so", OLDEST_GLIBC_CALL).read_bytes(),
                    None),
                "library of the payload": (
                    "payload/tools/libhelper.so", shared_library(folder, "gettid.so", THREAD_ID).read_bytes(),
                    "payload/tools/libhelper.so needs GLIBC_2.30 of libc.so.6 (gettid@GLIBC_2.30)"),
                "linked against this machine's C library": (
                    "l64/libexample_update.so", shared_library(folder, "host.so", MACHINE_GLIBC_CALL).read_bytes(),
                    re.compile(r"l64/libexample_update\.so needs GLIBC_2\.(29|[3-9][0-9]) of libc\.so\.6 "
                               r"\(.*pthread_create@GLIBC_2\.")),
                "libc, libm, libgcc_s and libxml2 at old versions": (
                    "l64/libexample_update.so",
                    shared_library(folder, "servers.so", SERVER_LIBRARIES_CALL, *SERVER_LIBRARIES).read_bytes(),
                    None),
                "C++ runtime of plain g++": (
                    "l64/libexample_update.so",
                    shared_library(folder, "plain.so", PLAIN_CXX_MODULE, compiler="g++").read_bytes(),
                    re.compile(r"^pkg: l64/libexample_update\.so needs GLIBCXX_3\.4\.29 of libstdc\+\+\.so\.6 "
                               r"\(.*\), newer than the libstdc\+\+ of GCC 8 \(Red Hat Enterprise Linux 8's\): a "
                               r"server with the libstdc\+\+ of GCC 8 \(Red Hat Enterprise Linux 8's\) cannot load "
                               r"it$")),
                # The server's own C++ runtime, libudev and libsystemd: every
                # server's base system loads them.
                "C++ runtime shared, at GCC 8's versions": (
                    "l64/libexample_update.so",
                    shared_library(folder, "sdk.so", SHARED_CXX_RUNTIME_MODULE, compiler="g++").read_bytes(), None),
                "libudev and libsystemd at systemd 239's versions": (
                    "l64/libexample_update.so",
                    shared_library(folder, "systemd.so", SYSTEMD_LIBRARIES_CALL, *SYSTEMD_LIBRARIES).read_bytes(),
                    None),
                "libsystemd newer than systemd 239's": (
                    "l64/libexample_update.so",
                    shared_library(folder, "systemd240.so", NEWER_LIBSYSTEMD_CALL, *SYSTEMD_LIBRARIES).read_bytes(),
                    "l64/libexample_update.so needs LIBSYSTEMD_240 of libsystemd.so.0 (sd_hwdb_get@LIBSYSTEMD_240), "
                    "newer than the libsystemd of systemd 239 (Red Hat Enterprise Linux 8's): a server with"),
                "libxml2 newer than 2.9.7": (
                    "l64/libexample_update.so",
                    shared_library(folder, "xml.so", NEWER_LIBXML2_CALL, "-lxml2").read_bytes(),
                    "l64/libexample_update.so needs LIBXML2_2.9.8 of libxml2.so.2 "
                    "(xmlHashDefaultDeallocator@LIBXML2_2.9.8), newer than libxml2 2.9.7: a server with libxml2 "
                    "2.9.7 cannot load it"),
                "libgcc_s newer than GCC 8's": (
                    "l64/libexample_update.so",
                    shared_library(folder, "gcc12.so", NEWER_LIBGCC_CALL, "-lgcc_s").read_bytes(),
                    "l64/libexample_update.so needs GCC_12.0.0 of libgcc_s.so.1 (__mulhc3@GCC_12.0.0), newer "
                    "than the libgcc_s of GCC 8"),
                "relocations packed for glibc 2.36": (
                    "l64/libexample_update.so",
                    shared_library(folder, "relr.so", PACKED_RELOCATIONS, "-Wl,-z,pack-relative-relocs").read_bytes(),
                    "l64/libexample_update.so needs GLIBC_ABI_DT_RELR of libc.so.6, which is not one of the GLIBC_ "
                    "versions of glibc 2.28"),
                "library the package does not carry": (
                    "l64/libexample_update.so", helper_call.read_bytes(),
                    "l64/libexample_update.so needs libhelper.so, which not every server has and the package "
                    "does not carry"),
                "object of another machine": ("payload/bmc/libcontroller.so", bytes(other_machine), None),
                "engine stand-in": ("l64/Runvex.bin", program_stand_in(folder / "Runvex.bin").read_bytes(), None),
                "cut short": ("l64/libexample_update.so", steady_wait[:200],
                              "l64/libexample_update.so cannot be read as an ELF object: the file is cut short: it "
                              "ends at byte 200, before its program headers (bytes 64 to "),
            }
            for label, (name, data, line) in cases.items():
                with self.subTest(label):
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        valid = library_rules.check_objects("pkg", [(name, data)])
                    if line is None:
                        self.assertEqual((valid, out.getvalue()), (True, ""))
                        continue
                    self.assertFalse(valid)
                    self.assertEqual(len(out.getvalue().splitlines()), 1, out.getvalue())
                    if isinstance(line, str):
                        self.assertIn(f"pkg: {line}", out.getvalue())
                    else:
                        self.assertRegex(out.getvalue(), line)
            # A library the package carries where a run's loader finds it is
            # the package's own.
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertTrue(library_rules.check_objects("pkg", [
                    ("l64/libexample_update.so", helper_call.read_bytes()),
                    ("l64/libhelper.so", (folder / "libhelper.so").read_bytes())]))
            self.assertEqual(out.getvalue(), "")

    def test_server_system_libraries_at_their_oldest_servers_versions(self):
        # The C++ runtime and libudev every server's base system loads are
        # taken at Red Hat Enterprise Linux 8's versions (GCC 8's libstdc++:
        # GLIBCXX_3.4.25, CXXABI_1.3.11; systemd 239's libudev: LIBUDEV_215),
        # not at Debian 11's, the oldest Debian's (GLIBCXX_3.4.28,
        # CXXABI_1.3.12, LIBUDEV_247).
        cxx = ("-Wl,--no-as-needed", "-L/usr/lib/x86_64-linux-gnu", "-l:libstdc++.so.6")
        newer = "newer than the {0} ({1}'s): a server with the {0} ({1}'s) cannot load it"
        cxx_runtime = newer.format("libstdc++ of GCC 8", library_rules.OLDEST_SYSTEM)
        # label: (the versioned symbol the module calls, its version, linker
        # options, the line; None: accepted)
        cases = {
            "libstdc++ at GCC 8's newest": ("_ZNKSt13random_device13_M_getentropyEv", "GLIBCXX_3.4.25", cxx, None),
            "libstdc++ at GCC 9's": ("_ZNSt10filesystem8relativeERKNS_7__cxx114pathES3_", "GLIBCXX_3.4.26", cxx,
                                     f"libstdc++.so.6 (_ZNSt10filesystem8relativeERKNS_7__cxx114pathES3_@GLIBCXX_3"
                                     f".4.26), {cxx_runtime}"),
            "the C++ ABI at GCC 8's newest": ("_ZnwmSt11align_val_t", "CXXABI_1.3.11", cxx, None),
            "the C++ ABI at GCC 9's": ("_ZTIDu", "CXXABI_1.3.12", cxx,
                                       f"libstdc++.so.6 (_ZTIDu@CXXABI_1.3.12), {cxx_runtime}"),
            "libudev at systemd 247's": ("udev_device_has_current_tag", "LIBUDEV_247", SYSTEMD_LIBRARIES,
                                         "libudev.so.1 (udev_device_has_current_tag@LIBUDEV_247), " + newer.format(
                                             "libudev of systemd 239", library_rules.OLDEST_SYSTEM)),
        }
        with tempfile.TemporaryDirectory(prefix="system-libraries-") as scratch:
            for label, (symbol, version, options, line) in cases.items():
                with self.subTest(label):
                    source = (f'__asm__(".symver corvane_used,{symbol}@{version}");\n'
                              "extern char corvane_used[];\n"
                              "void *UpdateExampleDevice(void) { return corvane_used; }\n")
                    data = shared_library(Path(scratch), f"{version}.so", source, *options).read_bytes()
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        valid = library_rules.check_objects("pkg", [("l64/libexample_update.so", data)])
                    self.assertEqual((valid, out.getvalue() == ""), (line is None, line is None), out.getvalue())
                    if line is not None:
                        self.assertIn(f"pkg: l64/libexample_update.so needs {version} of {line}", out.getvalue())

    def test_built_modules_export_only_their_entries(self):
        # Linked by the kit, a module exports the entries config.xml names
        # and nothing else: no template instance of the standard library,
        # which would bind to the engine's copy.
        packages = sorted((BIN / "packages").glob("*.BIN"))
        self.assertTrue(packages, "build the target demo_package first")
        for package in packages:
            documents, members = package_reader.read_package(package)
            config = ET.fromstring(documents["config.xml"])
            entries = {}
            for _, name, entry in payload_rules.module_entries(config):
                member = payload_rules.payload_member(name, members)
                if member is not None and payload_rules.library_module(name):
                    entries.setdefault(member, set()).add(entry)
            self.assertTrue(entries, package.name)
            with tempfile.TemporaryDirectory(prefix="exports-test-") as scratch:
                for member, named in entries.items():
                    with self.subTest(f"{package.name} {member}"):
                        library = Path(scratch) / Path(member).name
                        library.write_bytes(package_reader.read_member(package, member))
                        self.assertEqual(payload_rules.exported_symbols(library), named)


# Load-time code that writes what a module sees of the process that loads
# it (/proc/self/exe, the command line, the user and group, the folder and
# its files, the environment, standard input) to the file OUT, then points
# descriptors 3-9 at a log of its own, as a vendor's library does.
# The files a run has put into the extraction folder when the update's
# engine starts: the package program's, the inventory engine's, the update
# engine's debug log.
RUN_WRITTEN = ("smbios_inv.xml", "sp_inv.xml", "validation.xml", "inv.xml", "debug_inv.log", "zelpdebuglog",
               "debug_update.log")
WHO_AM_I = r"""
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
extern char **environ;
__attribute__((constructor)) static void who_am_i(void)
{
    char exe[4096] = {0}, line[4096] = {0}, folder[4096] = {0}, input[64] = {0};
    readlink("/proc/self/exe", exe, sizeof exe - 1);
    int fd = open("/proc/self/cmdline", O_RDONLY);
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    for (ssize_t i = 0; i + 1 < got; ++i)
        line[i] = line[i] ? line[i] : ' ';
    readlink("/proc/self/fd/0", input, sizeof input - 1);
    FILE *out = fopen(OUT, "w");
    fprintf(out, "exe %s\nargv %s\nuser %d %d\nfolder %s\nstdin %s\n", exe, line, (int)geteuid(), (int)getegid(),
            getcwd(folder, sizeof folder), input);
    for (char **name = environ; *name; ++name)
        fprintf(out, "env %s\n", *name);
    DIR *here = opendir(".");
    for (struct dirent *entry; (entry = readdir(here)) != NULL;)
        fprintf(out, "file %s\n", entry->d_name);
    closedir(here);
    fclose(out);
    int log = open(LOG, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int descriptor = 3; descriptor <= 9; ++descriptor)
        dup2(log, descriptor);
}
int GetExampleInventory(void) { return 0; }
"""


class HeldFirstTurn(loader_check.ServerRuns):
    """A server's probes as run_probes starts them, the first server's held
    until the checker has stopped waiting for its turn (the next server's
    probes started, or the checker's last wait for them): with no time for
    the turns (TURN_SECONDS 0), a turn cut short whatever this machine's
    load."""
    released = threading.Event()

    def __init__(self, runs, server, copy):
        if server == 0:
            HeldFirstTurn.released.clear()
        else:
            HeldFirstTurn.released.set()
        super().__init__(runs, server, copy)

    def run(self):
        if self.server == 0:
            HeldFirstTurn.released.wait(60)     # the bound of a wait that a fault would make endless
        super().run()

    def join(self, timeout=None):
        if timeout is None:
            HeldFirstTurn.released.set()
        super().join(timeout)


class LoaderProbe(unittest.TestCase):
    """How the kit's checker starts the probe and reads what it says, with
    a stand-in for the probe's run; and the probe itself where the build
    has it."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="probe-test-")
        self.addCleanup(scratch.cleanup)
        self.tmp = Path(scratch.name)
        self.config = ET.fromstring(documents_of(TEMPLATE)["config.xml"])
        self.modules = loader_check.engine_order(self.config)

    def servers_loaders(self, at_least=1):
        """The kit's loaders of the servers, the test skipped where the build
        has fewer than at_least of them whole (no target sysroot)."""
        loaders = library_rules.kit_target(BIN / "modulekit").loaders()
        if len(loaders) < at_least or any(loader.missing() is not None for loader in loaders):
            self.skipTest("the build has not the servers' loaders (a build without a target sysroot)")
        return loaders

    def fake_run(self, report="", stderr="", status=0):
        """A kit whose probe's run is a stand-in (its report, with @FOLDER@
        for the folder it runs in, the last line of its standard error, its
        exit status); the runs it was asked for."""
        loader = loader_check.Loader(self.tmp / "sysroot", self.tmp / "tools")
        (loader.sysroot / "lib64").mkdir(parents=True, exist_ok=True)
        loader.tools.mkdir(exist_ok=True)
        for path in (loader.sysroot / loader_check.LOADER, loader.sysroot / loader_check.SYSROOT_LIBC,
                     loader.tools / loader_check.AUDIT):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"\x7fELF")
        shutil.copy("/bin/true", loader.tools / loader_check.PROBE)
        runs = []

        def watch(command, folder, environment, report_path):
            plan = Path(f"{folder}.plan").read_text().splitlines()
            runs.append((command, folder, dict(environment), report_path, (folder / loader_check.ENGINE).read_bytes(),
                         plan))
            # the lines on the modules of the run's plan
            modules = {line.split("\t")[1] for line in plan if line.startswith("module\t")}
            said = "".join(line for line in report.splitlines(keepends=True)
                           if line.split("\t")[0] not in ("loading", "loaded", "failed", "found", "missing")
                           or line.split("\t")[1].strip() in modules)
            return loader_check.ProbeRun(said.replace("@FOLDER@", str(folder)), loader_check.ended_how(status),
                                         status, stderr.replace("@FOLDER@", str(folder)))
        patch = unittest.mock.patch.object(loader_check, "watch_probe", watch)
        patch.start()
        self.addCleanup(patch.stop)
        return loader, runs

    def problems(self, loader, servers_have=()):
        layout = {posixpath.basename(member): member for member in TEMPLATE_PROGRAMS}
        return list(loader_check.loader_problems(loader, self.config, layout,
                                                 lambda member, out: out.write(b"\x7fELF"), servers_have))

    def test_probe_is_started_as_a_run_starts_the_engine(self):
        # The probe in the extraction folder as the engine, started as a run
        # starts it, naming the sysroot's loader beside that folder; the
        # extraction folder first on the loader's search and the sysroot's
        # folders after it, the audit module keeping the checking machine's
        # own folders out; the modules in the engine's order, in the
        # inventory's run and then in the update's, each with its command
        # line, its plan beside its folder.
        loader, runs = self.fake_run(
            "user\t0\n" + "".join(f"loading\t{module}\nloaded\t{module}\n" for module in self.modules) + "done\n")
        self.assertEqual(self.problems(loader), [])
        sysroot = loader.sysroot
        (inventory, *_, inventory_plan), (command, folder, environment, report, engine, plan) = runs
        self.assertEqual(inventory, ["./Runvex.bin", "-i", "-o", "inv.xml"])
        self.assertEqual(inventory_plan[1:], ["log\tdebug_inv.log",
                                              "module\t./libexample_inventory.so\tGetExampleInventory"])
        self.assertEqual(command, ["./Runvex.bin", "-u", "-o", "update.xml"])
        self.assertEqual(plan, [f"report\t{report}", "log\tdebug_update.log",
                                "module\t./libexample_inventory.so\tGetExampleInventory",
                                "module\t./libexample_update.so\tUpdateExampleDevice"])
        self.assertEqual(report.parent, folder.parent)
        self.assertEqual(engine, elf_versions.with_interpreter(Path("/bin/true").read_bytes(),
                                                               "../ld-linux-x86-64.so.2"))
        self.assertEqual(environment, loader_check.RUN_ENVIRONMENT | loader_check.PROBE_ENVIRONMENT | {
            "LD_LIBRARY_PATH": f".:{sysroot}/lib/x86_64-linux-gnu:{sysroot}/usr/lib/x86_64-linux-gnu:{sysroot}/lib:"
                               f"{sysroot}/usr/lib",
            "LD_AUDIT": str(loader.tools / loader_check.AUDIT)})

    def test_reasons_name_the_engine_and_the_servers_files(self):
        # What the probe's loader says, as a maker reads it of a run on the
        # server: the server's folders for the sysroot's, the extraction
        # folder's names for the scratch copy's; a library every server has
        # that the sysroot lacks is no reason; static TLS it refuses is (its
        # loader has more room than the engine's: the rules judge the rest);
        # the loader's last line, or the probe's exit status, where it does
        # not start at all; an entry the loader does not find in the
        # module's handle.
        prefix = "config.xml's {} does not load on Debian 11 when the engine opens the package's modules in its order"
        not_started = "the engine does not start on Debian 11 with the package's files in its extraction folder: "
        version = ("{}/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found (required by "
                   "@FOLDER@/libhelper.so)")
        sysroot = self.tmp / "sysroot"
        # label: (the probe's lines, its loader's error, exit status, the
        # servers' libraries, the checker's lines)
        cases = {
            "a version the sysroot's C library lacks": (
                f"loaded\t./libexample_inventory.so\nfailed\t./libexample_update.so\t{version.format(sysroot)}\n"
                "done\n",
                "", 0, (), [prefix.format("./libexample_update.so") + " (./libexample_inventory.so, "
                            "./libexample_update.so): " + version.format("").replace("@FOLDER@/", "")]),
            "a library every server has": (
                "failed\t./libexample_inventory.so\tlibcrypt.so.1: cannot open shared object file: No such file or "
                "directory\nloaded\t./libexample_update.so\ndone\n", "", 0, ("libcrypt.so.1",), []),
            "a library no server has": (
                "failed\t./libexample_inventory.so\tlibcrypt.so.1: cannot open shared object file: No such file or "
                "directory\nloaded\t./libexample_update.so\ndone\n", "", 0, (),
                [prefix.format("./libexample_inventory.so")]),
            "static TLS": (
                "failed\t./libexample_inventory.so\t@FOLDER@/libexample_inventory.so: cannot allocate memory in static "
                "TLS block\nloaded\t./libexample_update.so\ndone\n", "", 0, (),
                [prefix.format("./libexample_inventory.so") + " (./libexample_inventory.so): "
                 "libexample_inventory.so: cannot allocate memory in static TLS block (build it with the TLS model a "
                 "shared object has by default, global-dynamic)"]),
            "an entry the module does not export": (
                "loaded\t./libexample_inventory.so\nmissing\t./libexample_inventory.so\tGetExampleInventory\t"
                "@FOLDER@/libexample_inventory.so: undefined symbol: GetExampleInventory\n"
                "loaded\t./libexample_update.so\nfound\t./libexample_update.so\tUpdateExampleDevice\ndone\n", "", 0, (),
                ["config.xml CONTEXT_TYPE 'EXAMPLE_DEVICE' INV_INTERFACE names 'GetExampleInventory', which "
                 "l64/libexample_inventory.so does not export on Debian 11: the engine looks it up with dlsym in the "
                 "module it opened, and the loader finds it neither there nor in what the module loads at its "
                 "default version (libexample_inventory.so: undefined symbol: GetExampleInventory), so every run "
                 "that opens the module stops there (\"Failed to locate InvInterface() function\"; it exports: no "
                 "function)"]),
            "the engine's own library refused": (
                "", "./Runvex.bin: error while loading shared libraries: ./libxml2.so.2: ELF file data encoding not "
                    "little-endian", 127, (),
                [not_started + "./Runvex.bin: error while loading shared libraries: ./libxml2.so.2: ELF file data "
                               "encoding not little-endian"]),
            "an exit status alone": ("loaded\t./libexample_inventory.so\n", "", 3, (), [not_started + "exit status 3"]),
            "the modules loaded by an ordinary user": (
                "user\t1000\nloaded\t./libexample_inventory.so\nloaded\t./libexample_update.so\ndone\n", "", 0, (),
                ["note: the modules' load-time code ran as user 1000, not as root as in a run: this machine gives the "
                 "checker no user namespace in which it is root"]),
        }
        for label, (report, stderr, status, servers_have, lines) in cases.items():
            with self.subTest(label):
                loader, _ = self.fake_run(report, stderr, status)
                problems = self.problems(loader, servers_have)
                self.assertEqual(len(problems), len(lines), problems)
                for problem, line in zip(problems, lines):
                    self.assertTrue(problem.startswith(line), (problem, line))
                    for path in (sysroot, self.tmp):
                        self.assertNotIn(str(path), problem)

    def test_when_a_run_ends_where_load_time_code_ends_it(self):
        # The engine walks the contexts by ascending Priority and stops at
        # the first whose modules find every device: a module only a later
        # context names ends the runs that get to it.
        self.config = ET.fromstring(
            "<CONTEXT>" + "".join(f'<CONTEXT_TYPE><Priority value="{number}"/><INV_MODULE value="./{name}.so"/>'
                                  f'<UPDATE_MODULE value="./{name}.so"/></CONTEXT_TYPE>'
                                  for number, name in ((2, "later"), (1, "first"))) + "</CONTEXT>")
        every = "else every run ends there"
        later = "else a run ends there where the contexts before its own do not find"
        for module, said in (("./first.so", every), ("./later.so", later)):
            with self.subTest(module):
                loader, _ = self.fake_run(f"user\t0\nloading\t./first.so\nloaded\t./first.so\nloading\t{module}\n")
                problems = self.problems(loader)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(f"config.xml's {module} ends the engine's process", problems[0])
                self.assertIn(said, problems[0])

    def test_an_empty_kit_file_asks_for_the_kit_again(self):
        loader, runs = self.fake_run()
        (loader.tools / loader_check.AUDIT).write_bytes(b"")
        self.assertEqual(self.problems(loader), [
            f"cannot decide whether a run loads the modules: {loader.tools / loader_check.AUDIT}: it is empty (its "
            f"install did not end); install the kit again"])
        self.assertEqual(runs, [])

    def test_scratch_folder_where_the_loader_maps_code(self):
        # TMPDIR and /var/tmp on file systems mounted noexec, and no cache
        # folder yet: the probe's folder is the user's cache folder, made.
        # /var/tmp is made noexec by a bind mount of itself with the mounts
        # below it (--rbind), so that what lies below it (this test's
        # folder, the sources, wherever they are, on a file system of their
        # own too: TMPDIR on a tmpfs mounted below /var/tmp) stays in view;
        # the home is a file system of its own, where the loader maps code
        # wherever this test's folder lies.
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        home, noexec = self.tmp / "home", self.tmp / "noexec"
        home.mkdir()
        noexec.mkdir()
        probe = ("import os, sys\n"
                 f"sys.path.insert(0, {str(SRC / 'modulekit' / 'tools')!r})\n"
                 "import loader_check\n"
                 "with loader_check.scratch_folder(loader_check.Path('/nonexistent')) as folder:\n"
                 "    print(folder)\n"
                 "    print(oct(folder.parent.stat().st_mode & 0o777))\n")
        script = (f'mount -t tmpfs -o noexec probe-test "$1" && mount --rbind /var/tmp /var/tmp && '
                  f'mount -o remount,bind,noexec /var/tmp && mount -t tmpfs -o mode=0755 probe-home "$2" && '
                  f'TMPDIR="$1" HOME="$2" "{sys.executable}" -c "$3"')
        made = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                               str(noexec), str(home), probe],
                              capture_output=True, text=True, timeout=60, env={"PATH": os.environ["PATH"]})
        self.assertEqual(made.returncode, 0, made.stderr)
        folder, mode = made.stdout.split()
        self.assertEqual(Path(folder).parent, home / ".cache")
        self.assertEqual(mode, "0o700")

    def test_load_time_code_sees_the_engine_of_a_run(self):
        # The probe itself: a module's load-time code sees the engine's
        # path, name and command, root, the folder and environment of a run
        # and /dev/null on standard input; pointing descriptors 3-9 at its
        # own log hides nothing of the report.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None:
            self.skipTest(f"{loader.missing()} is missing (the kit's probe and its sysroot)")
        seen, log = self.tmp / "seen", self.tmp / "log"
        inventory = shared_library(self.tmp, "libexample_inventory.so", WHO_AM_I, f'-DOUT="{seen}"', f'-DLOG="{log}"')
        unbound = shared_library(self.tmp, "unbound.so", "int helper_missing(void);\n"
                                 "int UpdateExampleDevice(void) { return helper_missing(); }\n")
        data = {"l64/libexample_inventory.so": inventory.read_bytes(), "l64/libexample_update.so": unbound.read_bytes()}
        layout = {posixpath.basename(member): member for member in data}
        problems = list(loader_check.loader_problems(loader, self.config, layout,
                                                     lambda member, out: out.write(data[member])))
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].endswith("./libexample_update.so: undefined symbol: helper_missing"), problems)
        lines = seen.read_text().splitlines()
        fields = dict(line.split(" ", 1) for line in lines if not line.startswith(("env ", "file ")))
        folder = fields["folder"]
        self.assertEqual(fields["exe"], f"{folder}/Runvex.bin")
        self.assertEqual(fields["argv"], "./Runvex.bin -u -o update.xml")
        self.assertEqual((fields["user"], fields["stdin"]), ("0 0", "/dev/null"))
        self.assertEqual(sorted(line[4:] for line in lines if line.startswith("env ")),
                         sorted(f"{name}={value}" for name, value in loader_check.RUN_ENVIRONMENT.items()))
        self.assertEqual(sorted(line[5:] for line in lines if line.startswith("file ")),
                         sorted([".", "..", "Runvex.bin"] + list(layout) + list(RUN_WRITTEN)))

    def probe_problems(self, inventory_source):
        """What the kit's probe finds of the template's modules, the
        inventory module built of inventory_source, the update module
        plain; skips where the kit's probe and its sysroot are missing."""
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None:
            self.skipTest(f"{loader.missing()} is missing (the kit's probe and its sysroot)")
        inventory = shared_library(self.tmp, "libexample_inventory.so", inventory_source)
        update = shared_library(self.tmp, "libexample_update.so", "int UpdateExampleDevice(void) { return 0; }\n")
        data = {"l64/libexample_inventory.so": inventory.read_bytes(), "l64/libexample_update.so": update.read_bytes()}
        layout = {posixpath.basename(member): member for member in data}
        return list(loader_check.loader_problems(loader, self.config, layout,
                                                 lambda member, out: out.write(data[member])))

    def test_engine_is_started_with_the_words_the_package_program_starts_it_with(self):
        # The engine's command line in each phase is the one the package
        # program makes of the plug-in's CliToFile Command as its own
        # reader takes it: cut before the first redirect token in the
        # program's order (">" before "|"), split at white space (an em
        # space too).
        if not READER.is_file():
            self.skipTest(f"{READER} is missing (the kit's document reader)")
        text = documents_of(TEMPLATE)["RVXConfig.xml"].decode("utf-8-sig")
        for old, new in (("Runvex.bin -i -o inv.xml", "Runvex.bin -i -o inv.xml | tee copy > log"),
                         ("Runvex.bin -u -o update.xml", "Runvex.bin\u2003-u -d update.log")):
            self.assertIn(old, text)
            text = text.replace(old, new)
        with tempfile.TemporaryDirectory() as scratch:
            reading = program_reading.read_documents({"RVXConfig.xml": text.encode()}, READER, Path(scratch))
        starts = loader_check.engine_starts(program_reading.rvxconfig_root(reading["RVXConfig.xml"]["record"]))
        self.assertEqual(loader_check.probe_command(starts[payload_rules.INVENTORY]),
                         ["./Runvex.bin", "-i", "-o", "inv.xml", "|", "tee", "copy"])
        self.assertEqual((starts[payload_rules.UPDATE].arguments, starts[payload_rules.UPDATE].log),
                         (("-u", "-d", "update.log"), "update.log"))
        # The debug log as the engine's own reader names it: "-d" before
        # "-i" names none (the engine keeps no log then).
        text = text.replace("Runvex.bin -i -o inv.xml | tee copy > log", "Runvex.bin -d -i -o inv.xml")
        with tempfile.TemporaryDirectory() as scratch:
            reading = program_reading.read_documents({"RVXConfig.xml": text.encode()}, READER, Path(scratch))
        starts = loader_check.engine_starts(program_reading.rvxconfig_root(reading["RVXConfig.xml"]["record"]))
        self.assertEqual((starts[payload_rules.INVENTORY].arguments, starts[payload_rules.INVENTORY].log),
                         (("-d", "-i", "-o", "inv.xml"), ""))

    def test_what_the_engine_prints_as_modules_load_and_end_refuses_a_redirect(self):
        # Where the inventory's command redirects, what the engine's process
        # prints to its standard output becomes the document: a module's
        # constructor and destructor printing there refuse that command,
        # the text escaped on one line and bounded; with -o, nothing is said.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None or not READER.is_file():
            self.skipTest("the kit's probe, its sysroot or its document reader is missing")
        inventory = shared_library(self.tmp, "libexample_inventory.so", (
            "#include <stdio.h>\n"
            "__attribute__((constructor)) static void banner(void) { printf(\"fan\\tkit 1.0\\n\"); }\n"
            "__attribute__((destructor)) static void bye(void) { for (int i = 0; i < 2000; ++i) putchar('x'); }\n"
            "int GetExampleInventory(void) { return 0; }\n"))
        update = shared_library(self.tmp, "libexample_update.so", "int UpdateExampleDevice(void) { return 0; }\n")
        data = {"l64/libexample_inventory.so": inventory.read_bytes(), "l64/libexample_update.so": update.read_bytes()}
        layout = {posixpath.basename(member): member for member in data}
        text = documents_of(TEMPLATE)["RVXConfig.xml"].decode("utf-8-sig")
        # command -> the line said (None: none)
        cases = {"Runvex.bin -i -o inv.xml": None,
                 "Runvex.bin -i &gt; inv.xml": (
                     "RVXConfig.xml: Plugin 'Inventory' CliToFile Command 'Runvex.bin -i > inv.xml' redirects, and on "
                     f"{loader.server} the engine's process prints \"fan\\tkit 1.0\\x0a{'x' * 108}\" ... to its "
                     "standard output as the loader opens the modules or as it ends")}
        for command, said in cases.items():
            with self.subTest(command):
                with tempfile.TemporaryDirectory() as scratch:
                    reading = program_reading.read_documents(
                        {"RVXConfig.xml": text.replace("Runvex.bin -i -o inv.xml", command).encode()}, READER,
                        Path(scratch))
                rvxconfig = program_reading.rvxconfig_root(reading["RVXConfig.xml"]["record"])
                problems = list(loader_check.loader_problems(loader, self.config, layout,
                                                             lambda member, out: out.write(data[member]),
                                                             rvxconfig=rvxconfig))
                printed = [problem for problem in problems if " redirects, and on " in problem]
                self.assertEqual(len(printed), 0 if said is None else 1, problems)
                if said is not None:
                    self.assertTrue(printed[0].startswith(said), printed)
                    self.assertIn("every run's inventory fails (\"Inventory collection failed\")", printed[0])
                    self.assertNotIn("\n", printed[0])

    def test_what_the_engine_prints_as_modules_load_is_said_for_the_passthrough_roads(self):
        # A run given --passthrough= writes what the process its Startfile
        # starts prints to standard output into the document it reads, -o
        # or not: where the Startfile is the engine, a module's constructor
        # banner refuses those roads, naming them and the bytes; where it
        # is another program, a note says it. Nothing printed, nothing said.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None or not READER.is_file():
            self.skipTest("the kit's probe, its sysroot or its document reader is missing")
        text = documents_of(TEMPLATE)["RVXConfig.xml"].decode("utf-8-sig")
        banner = ("#include <stdio.h>\n"
                  "__attribute__((constructor)) static void banner(void) { printf(\"fan kit 1.0\\n\"); }\n"
                  "int GetExampleInventory(void) { return 0; }\n")
        quiet = "int GetExampleInventory(void) { return 0; }\n"
        update_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -u<"
        printed = f"Startfile 'Runvex.bin': on {loader.server} the engine's process prints \"fan kit 1.0\\x0a\""
        # label: (inventory module source, RVXConfig.xml's text, the lines said)
        cases = {
            "a banner, the template's Startfiles": (banner, text, [
                f"RVXConfig.xml Plugin 'Execution' {printed}",
                "every update with --passthrough= starts the engine by it: the package program writes what it prints "
                "there into Output.xml and 'update.xml' (the plug-in's CliToFile Output)",
                f"RVXConfig.xml Plugin 'Inventory' {printed}"]),
            "a banner, the update's Startfile a script": (banner, text.replace(update_start, update_start.replace(
                ">Runvex.bin</Startfile>", ">update.sh</Startfile>")), [
                "note: RVXConfig.xml Plugin 'Execution' Startfile 'update.sh': on ",
                "where the Startfile starts the engine with its standard output, every update with --passthrough= "
                "fails", f"RVXConfig.xml Plugin 'Inventory' {printed}"]),
            "nothing printed": (quiet, text, []),
        }
        for label, (source, document, said) in cases.items():
            with self.subTest(label):
                self.assertIn(update_start, text)
                with tempfile.TemporaryDirectory() as scratch:
                    reading = program_reading.read_documents({"RVXConfig.xml": document.encode()}, READER,
                                                             Path(scratch))
                rvxconfig = program_reading.rvxconfig_root(reading["RVXConfig.xml"]["record"])
                inventory = shared_library(self.tmp, "libexample_inventory.so", source)
                update = shared_library(self.tmp, "libexample_update.so",
                                        "int UpdateExampleDevice(void) { return 0; }\n")
                data = {"l64/libexample_inventory.so": inventory.read_bytes(),
                        "l64/libexample_update.so": update.read_bytes()}
                layout = {posixpath.basename(member): member for member in data}
                problems = list(loader_check.loader_problems(loader, self.config, layout,
                                                             lambda member, out: out.write(data[member]),
                                                             rvxconfig=rvxconfig))
                lines = [problem for problem in problems if "Startfile" in problem]
                self.assertEqual(len(lines), 2 if said else 0, problems)
                for line in said:
                    self.assertTrue(any(line in each for each in lines), (line, lines))
                self.assertFalse(any("\n" in each for each in lines), lines)

    def test_a_report_lost_is_not_an_end(self):
        # Load-time code that closes every descriptor and removes what the
        # probe reports on: the probe says so by its exit status, and the
        # checker names the module it lost its report in, not an end.
        problems = self.probe_problems(
            "#include <unistd.h>\n"
            "__attribute__((constructor)) static void quiet(void) {\n"
            "    unlink(\"../report\");\n"
            "    for (int fd = 3; fd < 4096; ++fd) close(fd);\n"
            "}\n"
            "int GetExampleInventory(void) { return 0; }\n")
        self.assertEqual(problems, [
            "cannot decide whether a run loads the modules on this machine: the probe's report was lost while the "
            "loader opened config.xml's ./libexample_inventory.so (load-time code closed the descriptor it reports "
            "on or put another file there, and it could not open its report again), so what became of "
            "./libexample_inventory.so is not known",
            "config.xml's ./libexample_inventory.so closes the engine's descriptor 3 on Debian 11 while the loader "
            "opens it: the engine holds its debug log (debug_update.log) there, and with it closed the engine's log "
            "lines go to the next file it opens, its result document, which the package program then cannot read "
            "(\"The result document ... cannot be read\"): its load-time code must leave the engine's descriptors "
            "open, else every run fails"])

    def test_load_time_code_ending_with_the_lost_reports_status_is_its_end(self):
        # The probe's own exit status for a lost report (86), given by a
        # module's load-time code: the probe left no mark of a lost report,
        # so the module ended the process.
        status = loader_check.LOST_STATUS
        problems = self.probe_problems(
            "#include <unistd.h>\n"
            f"__attribute__((constructor)) static void ends(void) {{ _exit({status}); }}\n"
            "int GetExampleInventory(void) { return 0; }\n")
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith(
            f"config.xml's ./libexample_inventory.so ends the engine's process on Debian 11 while the loader opens it "
            f"(exit status {status})"), problems)

    def test_update_runs_in_the_inventorys_folder_without_copy_required(self):
        # Without CopyRequired, the inventory and the update run in one
        # folder: what the inventory's load-time code left there, the
        # update's finds.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None:
            self.skipTest(f"{loader.missing()} is missing (the kit's probe and its sysroot)")
        inventory = shared_library(self.tmp, "libexample_inventory.so", (
            "#include <stdio.h>\n#include <string.h>\n"
            "__attribute__((constructor)) static void leaves(void) {\n"
            "    char line[64] = {0};\n"
            "    FILE *in = fopen(\"/proc/self/cmdline\", \"rb\");\n"
            "    size_t got = fread(line, 1, sizeof line - 1, in);\n"
            "    fclose(in);\n"
            "    /* \"./Runvex.bin\" \"-i\" ...: the inventory's engine */\n"
            "    if (got > 13 && strcmp(line + 13, \"-i\") == 0) fclose(fopen(\"left-by-the-inventory\", \"w\"));\n"
            "}\n"
            "int GetExampleInventory(void) { return 0; }\n"))
        update = shared_library(self.tmp, "libexample_update.so", (
            "#include <stdlib.h>\n#include <unistd.h>\n"
            "__attribute__((constructor)) static void finds(void) {\n"
            "    if (access(\"left-by-the-inventory\", F_OK) != 0) abort();\n"
            "}\n"
            "int UpdateExampleDevice(void) { return 0; }\n"))
        data = {"l64/libexample_inventory.so": inventory.read_bytes(), "l64/libexample_update.so": update.read_bytes()}
        layout = {posixpath.basename(member): member for member in data}
        self.assertEqual(list(loader_check.loader_problems(loader, self.config, layout,
                                                           lambda member, out: out.write(data[member]))), [])

    def test_scratch_folder_has_room_for_the_probes_files(self):
        # A temporary folder whose file system has not the room for the
        # probe's files is passed over as one mounted noexec is, the next
        # with room taken; none with room: the line says why of each.
        small, roomy = self.tmp / "small", self.tmp / "roomy"
        small.mkdir()
        roomy.mkdir()
        statvfs = os.statvfs

        def free(path):
            found = statvfs(path)
            room = 10 << 20 if Path(path).parent == small else 100 << 20
            return os.statvfs_result(found[:4] + (room // found.f_frsize,) + found[5:])

        with unittest.mock.patch.object(loader_check, "scratch_parents", lambda tools: iter([small, roomy])), \
                unittest.mock.patch.object(loader_check.os, "statvfs", free):
            with loader_check.scratch_folder(self.tmp, 5 << 20) as folder:
                self.assertEqual(folder.parent, small)
            with loader_check.scratch_folder(self.tmp, 50 << 20) as folder:
                self.assertEqual(folder.parent, roomy)
            with self.assertRaises(loader_check.CannotDecide) as cannot:
                with loader_check.scratch_folder(self.tmp, 500 << 20):
                    pass
        self.assertIn(f"{small} ({10 << 20} bytes free, the probe's files need {500 << 20})", str(cannot.exception))
        self.assertEqual(list(small.iterdir()) + list(roomy.iterdir()), [])

    def test_probe_folders_hold_small_files_whole_large_ones_sparse_and_share_them(self):
        # Every file of up to 1 MiB with its bytes, in payload/ too; a
        # larger one with its size alone, taking no room; the update's
        # folder linking to the inventory's files, never two members as one.
        data = {"payload/vendor.cfg": b"bus=2\n", "fan_table.bin": b"\x5a" * (1 << 20),
                "payload/fan.img": b"\x5a" * (3 << 20), "l64/libfan.so": b"\x7fELF", "l64/libother.so": b"\x7fELF"}
        files = loader_check.ProbeFiles(lambda member, out: out.write(data[member]), lambda member: len(data[member]),
                                        {"l64/libfan.so", "l64/libother.so"})
        inventory = {member.removeprefix("l64/"): member for member in data}
        update = {"vendor.cfg": "payload/vendor.cfg", "fan_table.bin": "fan_table.bin", "fan.img": "payload/fan.img",
                  "libfan.so": "l64/libfan.so", "libfan_copy.so": "l64/libother.so"}
        with loader_check.ProbeFolders() as written:
            for name, layout in (("run", inventory), ("run1", update)):
                (self.tmp / name).mkdir()
                loader_check.write_layout(self.tmp / name, layout, files, written)
            for folder, layout in (("run", inventory), ("run1", update)):
                for path, member in layout.items():
                    with self.subTest(f"{folder}/{path}"):
                        found = (self.tmp / folder / path).stat()
                        self.assertEqual(found.st_size, len(data[member]))
                        if len(data[member]) > 1 << 20:
                            self.assertLess(found.st_blocks * 512, 1 << 20, "a sparse file")
                            with (self.tmp / folder / path).open("rb") as zeros:
                                self.assertEqual(zeros.read(16), b"\0" * 16)
                        else:
                            self.assertEqual((self.tmp / folder / path).read_bytes(), data[member])
                        first = next(path for path, which in inventory.items() if which == member)
                        self.assertEqual(found.st_ino, (self.tmp / "run" / first).stat().st_ino)
            self.assertNotEqual((self.tmp / "run1" / "libfan.so").stat().st_ino,
                                (self.tmp / "run1" / "libfan_copy.so").stat().st_ino)

    def test_report_is_held_high_and_opened_again(self):
        # Load-time code that closes every descriptor from 3 up: the probe
        # opens its report again (no report is lost) from its descriptor
        # high above those such code takes; the engine's debug log on 3
        # stays closed, and the module that closed it is named.
        seen = self.tmp / "descriptors"
        problems = self.probe_problems(
            "#include <dirent.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
            "__attribute__((constructor)) static void closing(void) {\n"
            f"    FILE *out = fopen(\"{seen}\", \"w\");\n"
            "    DIR *fds = opendir(\"/proc/self/fd\");\n"
            "    for (struct dirent *e; (e = readdir(fds)) != NULL;)\n"
            "        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(fds) && atoi(e->d_name) != fileno(out))\n"
            "            fprintf(out, \"%s\\n\", e->d_name);\n"
            "    closedir(fds);\n    fclose(out);\n"
            "    for (int fd = 3; fd < 4096; ++fd) close(fd);\n"
            "}\n"
            "int GetExampleInventory(void) { return 0; }\n")
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith(
            "config.xml's ./libexample_inventory.so closes the engine's descriptor 3 on Debian 11 while the loader "
            "opens it: the engine holds its debug log (debug_inv.log) there"), problems)
        limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 1024)
        self.assertEqual(sorted(int(fd) for fd in seen.read_text().split()), [0, 1, 2, 3, limit - 64])

    def test_each_server_starts_from_the_package_files_alone(self):
        # Load-time code that leaves its marks in the extraction folder
        # (files and a folder made, files removed, renamed and written in
        # place, the engine replaced) and ends the process where it finds
        # one: no server's run sees another's marks, whether the servers
        # take turns in one copy of the folder, get copies of their own
        # once one removed a folder of it, or once a turn took too long.
        loaders = self.servers_loaders(2)
        source = (
            "#include <fcntl.h>\n#include <stdio.h>\n#include <string.h>\n#include <sys/stat.h>\n"
            "#include <unistd.h>\n"
            "static int holds(const char *path, const char *text) {\n"
            "    char got[64] = {0};\n"
            "    int fd = open(path, O_RDONLY);\n"
            "    ssize_t n = fd < 0 ? -1 : read(fd, got, sizeof got - 1);\n"
            "    if (fd >= 0) close(fd);\n"
            "    return n == (ssize_t)strlen(text) && memcmp(got, text, (size_t)n) == 0;\n"
            "}\n"
            "static int is_program(const char *path) {\n"
            "    char head[4096];\n"
            "    int fd = open(path, O_RDONLY | O_NOFOLLOW);\n"
            "    ssize_t n = fd < 0 ? -1 : read(fd, head, sizeof head);\n"
            "    if (fd >= 0) close(fd);\n"
            "    return n == (ssize_t)sizeof head && memcmp(head, \"\\177ELF\", 4) == 0;\n"
            "}\n"
            "__attribute__((constructor)) static void leaves_marks(void) {\n"
            "    if (access(\"mark\", F_OK) == 0 || access(\"payload/made\", F_OK) == 0\n"
            "        || access(\"payload/new.cfg\", F_OK) == 0 || !holds(\"payload/vendor.cfg\", \"bus=2\\n\")\n"
            "        || !holds(\"payload/table.bin\", \"ZZZZ\") || !holds(\"payload/old.cfg\", \"old\\n\")\n"
            "        || !holds(\"payload/deep/x.cfg\", \"x\\n\")\n"
            "        || !is_program(\"Runvex.bin\"))\n"
            "        _exit(3);\n"
            "    close(creat(\"mark\", 0644));\n"
            "    mkdir(\"payload/made\", 0755);\n"
            "    close(creat(\"payload/made/inside\", 0644));\n"
            "    unlink(\"payload/vendor.cfg\");\n"
            "    int fd = open(\"payload/table.bin\", O_WRONLY);\n"
            "    write(fd, \"AA\", 2);\n"
            "    close(fd);\n"
            "    rename(\"payload/old.cfg\", \"payload/new.cfg\");\n"
            "    unlink(\"Runvex.bin\");\n"
            "    symlink(\"/etc/hostname\", \"Runvex.bin\");\n"
            "#ifdef REMOVE_FOLDER\n"
            "    unlink(\"payload/deep/x.cfg\");\n"
            "    rmdir(\"payload/deep\");\n"
            "#endif\n"
            "}\n"
            "int GetExampleInventory(void) { return 0; }\n")
        data = {"payload/vendor.cfg": b"bus=2\n", "payload/table.bin": b"ZZZZ", "payload/old.cfg": b"old\n",
                "payload/deep/x.cfg": b"x\n"}
        layout = {member.removeprefix("l64/"): member for member in [*data, "l64/libexample_inventory.so"]}
        lookups = [("./libexample_inventory.so", "GetExampleInventory")]
        copies = unittest.mock.patch.object(loader_check.RunFolders, "written",
                                            wraps=loader_check.RunFolders.written)
        # Whatever this machine's load: no turn outlasts a budget longer than
        # the probes' own bounds together, and a turn cut short is one the
        # checker has stopped waiting for before its load-time code runs.
        whole = 2 * len(loaders) * loader_check.PROBE_SECONDS
        # label: (compiler options, the turns' budget in seconds, copies written)
        cases = {"the servers take turns": ((), whole, 1),
                 "a folder of the copy removed": (("-DREMOVE_FOLDER",), whole, len(loaders)),
                 "a turn cut short": ((), 0, len(loaders))}
        for label, (options, turn, written) in cases.items():
            with self.subTest(label):
                data["l64/libexample_inventory.so"] = shared_library(
                    self.tmp, "libexample_inventory.so", source, *options).read_bytes()
                with (copies as made, unittest.mock.patch.object(loader_check, "TURN_SECONDS", turn),
                      unittest.mock.patch.object(loader_check, "ServerRuns",
                                                 HeldFirstTurn if turn == 0 else loader_check.ServerRuns)):
                    verdicts = loader_check.run_probes(loaders, [(lookups, layout)], loader_check.ProbeFiles(
                        lambda member, out: out.write(data[member]), lambda member: len(data[member]),
                        {"l64/libexample_inventory.so"}))
                for loader, (verdict,) in zip(loaders, verdicts):
                    self.assertEqual((verdict.failed, verdict.ended, verdict.not_started, verdict.missing),
                                     ({}, None, None, {}), loader.server)
                self.assertEqual(made.call_count, written)

    def test_the_turns_share_one_budget(self):
        # Debian 11's turn takes half the turns' budget and Debian 12's
        # load-time code waits until the checker stops waiting for it: the
        # checker waits for the turns no longer than TURN_SECONDS in all,
        # from the first turn's start (not TURN_SECONDS for each turn), and
        # the server left runs in copies of its own, with the verdict of a
        # run.
        loaders = self.servers_loaders(3)
        data = {"l64/libexample_inventory.so": shared_library(
            self.tmp, "libexample_inventory.so", "int GetExampleInventory(void) { return 0; }\n").read_bytes()}
        layout = {member.removeprefix("l64/"): member for member in data}
        lookups = [("./libexample_inventory.so", "GetExampleInventory")]
        budget, released, waited_until = loader_check.TURN_SECONDS, threading.Event(), []
        # The checker's clock, as the thread that waits for the turns reads
        # it: it moves only as a turn says, so that no load of this machine
        # moves it; the probes' own bounds keep the real clock.
        checker, real, moved = threading.current_thread(), time.monotonic, [0.0]
        started = real()

        def clock():
            return started + moved[0] if threading.current_thread() is checker else real()

        class Turns(loader_check.ServerRuns):
            def run(self):
                if self.server == 1:
                    released.wait(60)   # the bound of a wait that a fault would make endless
                super().run()

            def join(self, timeout=None):
                if timeout is None:
                    released.set()
                    return super().join()
                waited_until.append(clock() + timeout)
                if self.server == 0:
                    # Debian 11's turn ends when its probe does, half the
                    # budget on the checker's clock
                    super().join()
                    moved[0] += budget / 2
                # Debian 12's is held until the checker has stopped waiting
                return None

        with (unittest.mock.patch.object(loader_check, "ServerRuns", Turns),
              unittest.mock.patch.object(loader_check.time, "monotonic", clock),
              unittest.mock.patch.object(loader_check.RunFolders, "written",
                                         wraps=loader_check.RunFolders.written) as made):
            verdicts = loader_check.run_probes(loaders, [(lookups, layout)], loader_check.ProbeFiles(
                lambda member, out: out.write(data[member]), lambda member: len(data[member]),
                set(data)))
        for loader, (verdict,) in zip(loaders, verdicts):
            self.assertEqual((verdict.failed, verdict.ended, verdict.not_started, verdict.missing),
                             ({}, None, None, {}), loader.server)
        # every wait for a turn ends when the first one does, at the
        # budget's end; were each turn given the whole budget, the wait for
        # Debian 12's would end half the budget after Debian 11's
        self.assertEqual(len(waited_until), 2)
        self.assertAlmostEqual(waited_until[0], started + budget, places=6)
        self.assertAlmostEqual(waited_until[1], waited_until[0], places=6)
        copies = [call.args[0].name for call in made.call_args_list]
        self.assertEqual(copies[0], loader_check.SHARED_COPY)
        self.assertIn(f"server{len(loaders) - 1}", copies)

    def test_the_copy_after_the_move_is_brought_back_as_a_run_has_it(self):
        # With CopyRequired the copy holds the folder before the move and
        # the one after it, a file of payload/ one file in both (hard
        # links), as in a run's one folder. Load-time code that writes
        # files of payload/ in place after the move: each is written again
        # from the package, in the order of its paths (whatever the order of
        # Python's sets), one file in both folders again; a copy whose
        # folder after the move was made again from the one before it is
        # never taken as brought back, whatever its watch says; and where
        # the modules change nothing, what the checker itself writes before
        # a run is no change of the run's: the servers take turns in one copy.
        loaders = self.servers_loaders()
        data = {f"payload/{name}": name.encode() * 4 for name in ("a.cfg", "b.cfg", "c.bin", "d.bin", "e.txt")}
        data["l64/libexample_inventory.so"] = shared_library(
            self.tmp, "libexample_inventory.so", "int GetExampleInventory(void) { return 0; }\n").read_bytes()
        before = {member.removeprefix("l64/"): member for member in data}
        after = {path.removeprefix("payload/"): member for path, member in before.items()}
        lookups = [("./libexample_inventory.so", "GetExampleInventory")]
        # each start as a run starts the engine, with the files the run has
        # written by then (the package program's debug marker among them)
        starts = loader_check.engine_starts(None)
        runs = [(lookups, before, starts[payload_rules.INVENTORY]), (lookups, after, starts[payload_rules.UPDATE])]
        files = loader_check.ProbeFiles(lambda member, out: out.write(data[member]), lambda member: len(data[member]),
                                        {"l64/libexample_inventory.so"})
        with loader_check.ProbeFolders() as written:
            copy = loader_check.RunFolders.written(self.tmp / "servers", loaders[0], runs, files, written)
            with copy.watched():
                run, moved = copy.folders
                for path in sorted(after, reverse=True):
                    if path != "libexample_inventory.so":
                        with open(moved / path, "r+b") as changed_file:
                            changed_file.write(b"XX")
                with unittest.mock.patch.object(loader_check, "write_layout", wraps=loader_check.write_layout) as made:
                    self.assertTrue(copy.restored(loaders[0], files, written))
                order = [f"{call.args[0].name}/{next(iter(call.args[1]))}" for call in made.call_args_list]
                self.assertEqual(order, sorted(order))
                self.assertEqual(len(order), 10)
                for path, member in after.items():
                    self.assertEqual((moved / path).read_bytes(), data[member], path)
                    self.assertTrue((moved / path).samefile(run / member.removeprefix("l64/")), path)
                copy.follow(run, moved)
                copy.take_marks()
                copy.marks.clear()
                self.assertFalse(copy.restored(loaders[0], files, written))
        with (unittest.mock.patch.object(loader_check.RunFolders, "written",
                                         wraps=loader_check.RunFolders.written) as copies,
              unittest.mock.patch.object(loader_check, "TURN_SECONDS", 2 * len(loaders) * loader_check.PROBE_SECONDS)):
            verdicts = loader_check.run_probes(loaders, runs, files)
        for loader, verdicts_of_runs in zip(loaders, verdicts):
            for verdict in verdicts_of_runs:
                self.assertEqual((verdict.failed, verdict.ended, verdict.not_started), ({}, None, None), loader.server)
        self.assertEqual(copies.call_count, 1)

    def test_files_written_as_they_are_read_are_the_probes(self):
        # The small files the check wrote as it read them (the spool) are in
        # the probe's folder, at the paths a run gives them; where the
        # spool's file system has no room for the rest, they are written
        # again into a folder that has.
        loaders = self.servers_loaders()
        source = ("#include <fcntl.h>\n#include <string.h>\n#include <unistd.h>\n"
                  "__attribute__((constructor)) static void reads(void) {\n"
                  "    char got[16] = {0};\n"
                  "    int fd = open(\"payload/vendor.cfg\", O_RDONLY);\n"
                  "    if (fd < 0 || read(fd, got, sizeof got) != 6 || memcmp(got, \"bus=2\\n\", 6) != 0) _exit(3);\n"
                  "    close(fd);\n"
                  "}\n"
                  "int GetExampleInventory(void) { return 0; }\n")
        data = {"payload/vendor.cfg": b"bus=2\n", "l64/libexample_inventory.so": shared_library(
            self.tmp, "libexample_inventory.so", source).read_bytes()}
        layout = {member.removeprefix("l64/"): member for member in data}
        lookups = [("./libexample_inventory.so", "GetExampleInventory")]
        for label, spool_room in {"in the spool's folder": None, "in another folder": "no room"}.items():
            with self.subTest(label), loader_check.ProbeSpool(loaders[0].tools, 1 << 20,
                                                              {m: p for p, m in layout.items()}) as spool:
                self.assertTrue(spool.keep("payload/vendor.cfg", data["payload/vendor.cfg"]))

                def copy(member, out):
                    return out.write(spool.read(member) if spool.holds(member) else data[member])

                too_small = loader_check.too_small
                with (unittest.mock.patch.object(loader_check, "too_small", side_effect=lambda folder, room: (
                        spool_room if folder == spool.scratch else too_small(folder, room))),
                      unittest.mock.patch.object(loader_check.RunFolders, "written",
                                                 wraps=loader_check.RunFolders.written) as written):
                    verdicts = loader_check.run_probes(loaders, [(lookups, layout)], loader_check.ProbeFiles(
                        copy, lambda member: len(data[member]), {"l64/libexample_inventory.so"}, spool))
                for loader, (verdict,) in zip(loaders, verdicts):
                    self.assertEqual((verdict.failed, verdict.ended, verdict.not_started), ({}, None, None),
                                     loader.server)
                self.assertEqual(written.call_args_list[0].args[0].parent == spool.scratch, spool_room is None)

    def test_after_the_probes_untouched_files_are_read_from_the_spool(self):
        # The small files the check wrote as it read them (the spool), in
        # the copy the servers take turns in: once the probes have ended, a
        # file no run touched is read back from the spool, one a run wrote
        # in place (or one whose bytes differ from the package's, which no
        # watch saw) from the package; where the watch cannot tell (a
        # folder of the copy removed), every file from the package. A file
        # a run wrote over with other bytes of the package's size and
        # CRC-32 (forged, over vendor.cfg) is the package's too: the watch
        # decides, where the bytes' own check cannot.
        loaders = self.servers_loaders()
        forged = b"BU\x19\x39\xd8\xa4"
        self.assertEqual((len(forged), zlib.crc32(forged)), (len(b"bus=2\n"), zlib.crc32(b"bus=2\n")))
        forged_literal = "".join(f"\\x{byte:02x}" for byte in forged)
        source = ("#include <fcntl.h>\n#include <unistd.h>\n"
                  "__attribute__((constructor)) static void writes(void) {\n"
                  "    int fd = open(\"payload/table.bin\", O_WRONLY);\n"
                  "    if (fd >= 0) { write(fd, \"AA\", 2); close(fd); }\n"
                  "#ifdef FORGE\n"
                  "    fd = open(\"payload/vendor.cfg\", O_WRONLY);\n"
                  f"    if (fd >= 0) {{ write(fd, \"{forged_literal}\", {len(forged)}); "
                  "close(fd); }\n"
                  "#endif\n"
                  "#ifdef REMOVE_FOLDER\n"
                  "    unlink(\"payload/deep/x.cfg\");\n"
                  "    rmdir(\"payload/deep\");\n"
                  "#endif\n"
                  "}\n"
                  "int GetExampleInventory(void) { return 0; }\n")
        kept = {"payload/vendor.cfg": b"bus=2\n", "payload/table.bin": b"ZZZZ", "payload/deep/x.cfg": b"x\n"}
        lookups = [("./libexample_inventory.so", "GetExampleInventory")]
        # label: (compiler options, the files read back from the spool)
        cases = {"a file written in place": ((), {"payload/vendor.cfg", "payload/deep/x.cfg"}),
                 "a folder of the copy removed": (("-DREMOVE_FOLDER",), set()),
                 "a file written over with bytes of the package's size and CRC-32": (
                     ("-DFORGE",), {"payload/deep/x.cfg"})}
        for label, (options, from_spool) in cases.items():
            with self.subTest(label):
                data = dict(kept, **{"l64/libexample_inventory.so": shared_library(
                    self.tmp, "libexample_inventory.so", source, *options).read_bytes()})
                layout = {member.removeprefix("l64/"): member for member in data}
                with (loader_check.ProbeSpool(loaders[0].tools, 1 << 20, {m: p for p, m in layout.items()}) as spool,
                      unittest.mock.patch.object(loader_check, "TURN_SECONDS",
                                                 2 * len(loaders) * loader_check.PROBE_SECONDS)):
                    for member, content in kept.items():
                        self.assertTrue(spool.keep(member, content))
                    files = unittest.mock.Mock(members={member: unittest.mock.Mock(
                        file_size=len(content), CRC=zlib.crc32(content)) for member, content in kept.items()})

                    def copy(member, out):
                        return out.write(validate_package.spooled(spool, files, member) or data[member])

                    loader_check.run_probes(loaders, [(lookups, layout)], loader_check.ProbeFiles(
                        copy, lambda member: len(data[member]), {"l64/libexample_inventory.so"}, spool))
                    read_back = {member for member in kept if validate_package.spooled(spool, files, member)}
                    self.assertEqual(read_back, from_spool)
                    for member in read_back:
                        self.assertEqual(validate_package.spooled(spool, files, member), kept[member])
                    # bytes that differ from the package's, which no watch saw
                    if read_back:
                        member = sorted(read_back)[0]
                        files.members[member].CRC ^= 1
                        self.assertIsNone(validate_package.spooled(spool, files, member))

    def test_an_end_that_may_come_of_a_stand_in_is_not_a_runs(self):
        # Load-time code that aborts on what the probe's folder does not
        # hold as a run has it (a file larger than 1 MiB, zeros there, in a
        # file without blocks; a file the run writes, empty there): the
        # checker cannot decide, and says why, also where that code looked
        # at such a file without opening it, which no watch sees; an end
        # where the folder holds every file as a run has it is a run's.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None:
            self.skipTest(f"{loader.missing()} is missing (the kit's probe and its sysroot)")
        reads = ("#include <stdio.h>\n#include <stdlib.h>\n"
                 "__attribute__((constructor)) static void reads(void) {\n"
                 "    FILE *in = fopen(NAME, \"rb\");\n"
                 "    if (in == NULL || fgetc(in) != 0x5a) abort();\n"
                 "}\n")
        # (stat by its system call: the C library's stat of this machine is
        # newer than the servers')
        blocks = ("#include <fcntl.h>\n#include <stdlib.h>\n#include <sys/stat.h>\n#include <sys/syscall.h>\n"
                  "#include <unistd.h>\n"
                  "__attribute__((constructor)) static void tests_blocks(void) {\n"
                  "    struct stat found;\n"
                  "    if (syscall(SYS_newfstatat, AT_FDCWD, NAME, &found, 0) != 0\n"
                  "        || found.st_blocks * 512 < found.st_size) abort();\n"
                  "}\n")
        cannot = ("cannot decide whether a run loads the modules on this machine: config.xml's {} ends the engine's "
                  "process on Debian 11 while the loader opens it (killed by signal 6 (SIGABRT)), and {}")
        opened = "load-time code opened {}, which the probe's folder does not hold as a run has it"
        table = {"fan_table.bin": b"\x5a" * (2 << 20)}
        # label: (the module that aborts, its load-time code, the file it
        # looks at, the package's files beside the modules, the line)
        cases = {
            "a table of 2 MiB": ("inventory", reads, "fan_table.bin", table, cannot.format(
                "./libexample_inventory.so", opened.format(
                    "fan_table.bin (its size alone, of zeros: the probe holds the bytes of files up to 1 MiB)"))),
            "the blocks of a table of 2 MiB": ("inventory", blocks, "fan_table.bin", table, cannot.format(
                "./libexample_inventory.so", "the probe's folder holds fan_table.bin with its size alone, of zeros "
                "in a file without blocks (the probe holds the bytes of files up to 1 MiB), which load-time code may "
                "have looked at without opening it (its blocks, by stat): whether a run ends there too is not "
                "known")),
            "the inventory's result document": ("update", reads, "inv.xml", table, cannot.format(
                "./libexample_update.so", opened.format("inv.xml (empty: the inventory's engine writes it in a run)"))),
            "a file of the package's no run has": ("inventory", reads, "missing.bin", {},
                                                   "config.xml's ./libexample_inventory.so ends the engine's process "
                                                   "on Debian 11 while the loader opens it"),
            # The package program's debug marker is as empty in a run.
            "the package program's debug marker": (
                "inventory", reads, "zelpdebuglog", {}, "config.xml's ./libexample_inventory.so ends the engine's "
                                                        "process on Debian 11 while the loader opens it"),
        }
        for label, (aborting, code, name, beside, line) in cases.items():
            with self.subTest(label):
                entries = {"inventory": "int GetExampleInventory(void) { return 0; }\n",
                           "update": "int UpdateExampleDevice(void) { return 0; }\n"}
                data = dict(beside)
                for module, entry in entries.items():
                    source = (code if module == aborting else "") + entry
                    data[f"l64/libexample_{module}.so"] = shared_library(
                        self.tmp, f"libexample_{module}.so", source, f'-DNAME="{name}"').read_bytes()
                layout = {member.removeprefix("l64/"): member for member in data}
                problems = list(loader_check.loader_problems(
                    loader, self.config, layout, lambda member, out: out.write(data[member]),
                    size=lambda member: len(data[member]), mapped={m for m in data if m.startswith("l64/")}))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(line), problems)

    def test_cache_folder_is_made_only_in_a_home_that_exists(self):
        # No room anywhere, and a HOME that was never made (a system user's
        # home): the checker makes no HOME, and says how much room it needs.
        home, full = self.tmp / "never-made" / "home", self.tmp / "full"
        full.mkdir()
        statvfs = os.statvfs

        def no_room(path):
            found = statvfs(path)
            return os.statvfs_result(found[:4] + (0,) + found[5:])

        with unittest.mock.patch.dict(os.environ, {"HOME": str(home), "TMPDIR": str(full)}), \
                unittest.mock.patch.object(loader_check.os, "statvfs", no_room), \
                unittest.mock.patch.object(loader_check.tempfile, "tempdir", None):
            os.environ.pop("XDG_CACHE_HOME", None)
            with self.assertRaises(loader_check.CannotDecide) as cannot:
                with loader_check.scratch_folder(full, 5 << 20):
                    pass
        self.assertFalse(home.parent.exists())
        self.assertIn(f"{home / '.cache'} ({home} does not exist)", str(cannot.exception))
        self.assertIn(f"with room for {(5 << 20) + loader_check.ROOM_MARGIN} bytes", str(cannot.exception))

    def test_checking_machines_folders_are_kept_out(self):
        # The audit module passes over the loader's default folders and its
        # cache, and keeps every folder named on its search.
        import ctypes
        audit = BIN / "modulekit" / loader_check.AUDIT
        if not audit.is_file():
            self.skipTest(f"{audit} is not built")
        search = ctypes.CDLL(str(audit)).la_objsearch
        search.restype, search.argtypes = ctypes.c_char_p, (ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint)
        # LA_SER_ORIG, LA_SER_LIBPATH, LA_SER_RUNPATH, LA_SER_CONFIG, LA_SER_DEFAULT
        for flag, kept in ((0x01, True), (0x02, True), (0x04, True), (0x08, False), (0x40, False)):
            with self.subTest(flag=flag):
                name = b"/usr/lib/x86_64-linux-gnu/libhelper.so"
                self.assertEqual(search(name, None, flag), name if kept else None)

    def test_probe_binds_each_module_at_once(self):
        # A module that calls a function no library defines loads bound
        # lazily; the engine binds at once and refuses it, and so does the
        # probe.
        loader = loader_check.Loader(BIN / "modulekit" / "sysroot", BIN / "modulekit")
        if loader.missing() is not None:
            self.skipTest(f"{loader.missing()} is missing (the kit's probe and its sysroot)")
        unbound = shared_library(self.tmp, "unbound.so", "int helper_missing(void);\n"
                                 "int UpdateExampleDevice(void) { return helper_missing(); }\n")
        modules = template_modules(self.tmp)
        layout = {"libexample_inventory.so": "l64/libexample_inventory.so",
                  "libexample_update.so": "l64/libexample_update.so"}
        data = {member: path.read_bytes() for member, path in modules.items()}
        data["l64/libexample_update.so"] = unbound.read_bytes()
        problems = list(loader_check.loader_problems(loader, self.config, layout,
                                                     lambda member, out: out.write(data[member])))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("config.xml's ./libexample_update.so does not load on Debian 11", problems[0])
        self.assertTrue(problems[0].endswith("./libexample_update.so: undefined symbol: helper_missing"), problems)


class CheckerCommandLine(unittest.TestCase):
    """The checker as a maker runs it: every problem with its input is one
    line, never a traceback."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="checker-test-")
        self.addCleanup(scratch.cleanup)
        self.tmp = Path(scratch.name)

    def package(self, name, replace=None, leave_out=(), files=None, methods=None, damage=None, edit=None):
        """A package of the template's payload (engine and modules stand-ins)
        with one document changed, some files left out or others in their
        place (files: name in the package -> file), compressed otherwise
        (methods: glob -> method), or one file damaged (damage: (name,
        member attribute, value)), or the member list edited (edit: members
        -> members, for names and members the builder does not write)."""
        extra = template_modules(self.tmp)
        extra["l64/Runvex.bin"] = program_stand_in(self.tmp / "Runvex.bin")
        extra.update(files or {})
        members = pkgbuilder.collect_payload(TEMPLATE, extra=extra, methods=methods)
        if replace is not None:
            document, old, new = replace
            pkgbuilder.find(members, document).data = changed(documents_of(TEMPLATE), document, old, new)[document]
        if damage is not None:
            member, attribute, value = damage
            setattr(pkgbuilder.find(members, member), attribute, value)
        members = [m for m in members if m.name_bytes.decode() not in leave_out]
        if edit is not None:
            members = edit(members)
        return pkgbuilder.write_package("/usr/bin/true", members, self.tmp / name)

    def test_source_folders_checker_is_given_the_reader_the_build_made(self):
        # The checker of the project's source folder has no reader beside
        # it: without --reader it names where the build made one, and with
        # the one the guide names it checks.
        package = self.package("reader.BIN")
        self.assertFalse((CHECKER.parent / program_reading.READER_NAME).exists())
        alone = subprocess.run([sys.executable, str(CHECKER), "--schemas", str(SCHEMAS), str(package)],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(alone.returncode, 1, alone.stdout + alone.stderr)
        self.assertIn(f"--reader build/{program_reading.BUILT_READER})", alone.stdout + alone.stderr)
        guide = (SRC / "docs" / "module-kit.md").read_text()
        self.assertIn(f"modulekit/tools/validate_package.py --reader build/{program_reading.BUILT_READER} ", guide)
        if not READER.is_file():
            self.skipTest(f"{READER} is missing (the kit's document reader)")
        self.assertEqual(READER, BIN / program_reading.BUILT_READER)
        given = subprocess.run([sys.executable, str(CHECKER), "--schemas", str(SCHEMAS), "--reader", str(READER),
                                str(package)], capture_output=True, text=True, timeout=60)
        self.assertNotIn("document reader", given.stdout + given.stderr)
        self.assertIn(" validates", given.stdout)

    def test_source_folders_checker_takes_names_as_the_kits(self):
        # The source folder's checker, given the reader, takes a module's
        # name as the run's layout gives it, as the kit's does: the
        # inventory module named by its place in the package, l64/, which
        # a run has moved up, is refused with the same line.
        if not READER.is_file():
            self.skipTest(f"{READER} is missing (the kit's document reader)")
        package = self.package("l64.BIN", replace=("config.xml", '"./libexample_inventory.so"',
                                                   '"./l64/libexample_inventory.so"'))
        # the reader named from the folder the build folder lies in, as the
        # guide names it from the project folder
        checked = subprocess.run([sys.executable, str(CHECKER), "--schemas", str(SCHEMAS), "--reader",
                                  str(READER.relative_to(BIN.parent)), str(package)], capture_output=True, text=True,
                                 timeout=60, cwd=BIN.parent)
        self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
        self.assertEqual(problem_lines(checked.stdout), [
            f"{package}: config.xml CONTEXT_TYPE 'EXAMPLE_DEVICE' INV_MODULE names './l64/libexample_inventory.so', "
            f"which the extraction folder lacks: the package program moves the content of l64/ up into it before any "
            f"run, so the package's l64/libexample_inventory.so lies there as libexample_inventory.so "
            f"('./libexample_inventory.so')"])

    def test_names_as_the_package_program_takes_them(self):
        # Every member is taken under its name's normal form, the later of
        # two of one name; the files the documents name must be where a run
        # looks for them, stored as files, not symbolic links.
        update, image = "l64/libexample_update.so", "payload/example_firmware.img"

        def dotted(members):
            for m in members:
                m.name = "./" + m.name
            return [Member("./", mode=0o40755)] + members

        def renamed(old, new):
            def edit(members):
                pkgbuilder.find(members, old).name = new
                return members
            return edit

        def later(name, source):
            def edit(members):
                return members + [Member(name, pkgbuilder.find(members, source).data)]
            return edit

        def image_at_top(members):
            pkgbuilder.find(members, "package.xml").data = changed(
                documents_of(TEMPLATE), "package.xml", f'filename="{image}"', 'filename="example_firmware.img"'
            )["package.xml"]
            return members

        def inventory_in_payload(members):
            pkgbuilder.find(members, "l64/libexample_inventory.so").name = "payload/libexample_inventory.so"
            pkgbuilder.find(members, "config.xml").data = changed(
                documents_of(TEMPLATE), "config.xml", '"./libexample_inventory.so"',
                '"./payload/libexample_inventory.so"')["config.xml"]
            return members

        def linked(members):
            pkgbuilder.find(members, update).mode = 0o120777
            pkgbuilder.find(members, update).data = b"libexample_update.so.1"
            return members

        copy = ("RVXConfig.xml", "<CopyRequired>0<", "<CopyRequired>1<")
        as_link = ("a symbolic link (to 'libexample_update.so.1') that the package program extracts as a file "
                   "holding that text")
        # (package options, the problem lines' parts; none: valid)
        cases = {
            "every name after \"./\", as bsdtar writes them": (dict(edit=dotted), ()),
            "module stored as ./l64//": (dict(edit=renamed(update, "./l64//libexample_update.so")), ()),
            "image stored as payload/./": (dict(edit=renamed(image, "payload/./example_firmware.img")), ()),
            "the inventory module later under the update module's name": (
                dict(edit=later("./" + update, "l64/libexample_inventory.so")),
                (f"UPDATE_INTERFACE names 'UpdateExampleDevice', which {update} does not export",)),
            "image left out": (dict(leave_out=(image,)),
                               (f"package.xml Device '100001' Image names '{image}', which the package lacks",)),
            "image of CopyRequired 1 named at the top": (
                dict(replace=copy, edit=image_at_top), ()),
            "image of CopyRequired 1 named in payload/": (
                dict(replace=copy),
                (f"Image names '{image}', which is no longer there when the update runs: RVXConfig.xml's "
                 f"CopyRequired has the content of payload/ moved up",)),
            "inventory module of CopyRequired 1 named in payload/": (
                dict(replace=copy, edit=lambda members: inventory_in_payload(image_at_top(members))),
                ("INV_MODULE names './payload/libexample_inventory.so', which is no longer there when the update "
                 "runs",)),
            "image of CopyRequired 1 in payload/payload/, named in payload/": (
                dict(replace=copy, edit=renamed(image, "payload/payload/example_firmware.img")),
                (f"Image names '{image}', which is nowhere when the update runs: RVXConfig.xml's CopyRequired has the "
                 f"package program move the content of payload/ up into the extraction folder before it, and "
                 f"payload/{image} into payload/ itself, which it removes after the move",)),
            "payload file of CopyRequired 1 named like a top file": (
                dict(replace=copy, edit=lambda members: image_at_top(members) + [Member("payload/Version.txt", b"")]),
                ("payload/Version.txt is named like Version.txt, which lies at the top of the extraction folder as "
                 "Version.txt: RVXConfig.xml's CopyRequired has the content of payload/ moved up there before the "
                 "update, never over a file, so every update stops",)),
            "update module stored as a symbolic link": (
                dict(edit=linked),
                (f"UPDATE_MODULE names './libexample_update.so', which the package holds as {update}, {as_link}",
                 f"{update} cannot be loaded, not a shared library")),
        }
        # The lines docs/module-kit.md quotes whole.
        quoted = ("image left out", "update module stored as a symbolic link")
        for number, (label, (options, parts)) in enumerate(cases.items()):
            with self.subTest(label):
                package = self.package(f"names{number}.BIN", **options)
                valid, problems = self.validate(package)
                self.assertEqual(valid, not parts, problems)
                self.assertEqual(len(problems), len(parts), problems)
                for part, line in zip(parts, problems):
                    self.assertIn(part, line)
                if label in quoted:
                    self.assertIn(f'"{problems[0].removeprefix(f"{package}: ")}"', guide_text(),
                                  "docs/module-kit.md quotes the line")

    def validate(self, package):
        """validate() on a package file: (valid, the problem lines)."""
        lines = io.StringIO()
        with contextlib.redirect_stdout(lines):
            valid = validate_package.validate(package, SCHEMAS)
        return valid, problem_lines(lines.getvalue())

    def test_every_file_of_a_package_is_read_and_checked(self):
        shared_library(self.tmp, "libhelper.so", "int helper_value(void) { return 1; }\n")
        modules = {
            "plain": shared_library(self.tmp, "plain.so", PLAIN_CXX_MODULE, compiler="g++"),
            "servers": shared_library(self.tmp, "servers.so", SERVER_LIBRARIES_CALL, *SERVER_LIBRARIES),
            "helper": shared_library(self.tmp, "helper.so", HELPER_CALL, f"-L{self.tmp}", "-lhelper"),
            "gettid": shared_library(self.tmp, "gettid.so", THREAD_ID),
        }
        update = "l64/libexample_update.so"
        tool = "l64/libhelper.so"
        thread_id = f"{tool} needs GLIBC_2.30 of libc.so.6 (gettid@GLIBC_2.30), newer than glibc 2.28"
        # a library the update module needs
        needed_tool = {update: modules["helper"], tool: modules["gettid"]}
        # (package options, the problem line; None: valid)
        cases = {
            "module of plain g++": (dict(files={update: modules["plain"]}),
                                    re.compile(rf"^\S+: {update} needs GLIBCXX_3\.4\.29 of libstdc\+\+\.so\.6 ")),
            "module needing only the servers' libraries": (dict(files={update: modules["servers"]}), None),
            "module needing a library the package carries": (
                dict(files={update: modules["helper"], "l64/libhelper.so": self.tmp / "libhelper.so"}), None),
            "library of glibc 2.30, deflated": (dict(files=needed_tool), thread_id),
            "library of glibc 2.30, Zstandard": (dict(files=needed_tool, methods={tool: "zstd"}), thread_id),
            "library of glibc 2.30 that nothing loads": (dict(files={"payload/tools/libhelper.so": modules["gettid"]}),
                                                         None),
            "every file Zstandard": (dict(methods={"*": "zstd"}), None),
            "Zstandard file damaged": (dict(methods={update: "zstd"}, damage=(update, "flip_data", True)),
                                       f"{update} cannot be read: its "),
            "Zstandard file cut short": (dict(methods={update: "zstd"}, damage=(update, "truncate_data", 20)),
                                         f"{update} cannot be read: its data is damaged"),
            "Zstandard window larger than the package program takes": (
                dict(methods={update: "zstd"}, damage=(update, "packed", large_window(modules["servers"]))),
                f"{update} cannot be read: its Zstandard data cannot be decoded: "),
            "deflated file with a wrong CRC": (dict(damage=("payload/example_firmware.img", "flip_crc", True)),
                                               DAMAGED_IMAGE),
            "stored file with a wrong CRC": (dict(methods={"payload/*": "stored"},
                                                  damage=("payload/example_firmware.img", "flip_crc", True)),
                                             DAMAGED_IMAGE),
            "bzip2 file with a wrong CRC": (dict(methods={"payload/*": "bzip2"},
                                                 damage=("payload/example_firmware.img", "flip_crc", True)),
                                            DAMAGED_IMAGE),
            "stored file cut short": (dict(methods={"payload/*": "stored"},
                                           damage=("payload/example_firmware.img", "truncate_data", 20)),
                                      "payload/example_firmware.img cannot be read: its data is damaged: it holds "
                                      "only 20 of the 52 bytes its entry gives"),
            "Zstandard file with a wrong CRC": (dict(methods={"payload/*": "zstd"},
                                                     damage=("payload/example_firmware.img", "flip_crc", True)),
                                                DAMAGED_IMAGE),
            "file in a method the package program does not extract": (
                dict(methods={update: "lzma"}, damage=(update, "encode_foreign", True)),
                f"{update} cannot be read: it is compressed with method 14, which the package program does not "
                f"extract (stored, deflate, bzip2, Zstandard)"),
        }
        for number, (label, (options, line)) in enumerate(cases.items()):
            with self.subTest(label):
                valid, problems = self.validate(self.package(f"{number}.BIN", **options))
                if line is None:
                    self.assertEqual((valid, problems), (True, []))
                    continue
                self.assertFalse(valid)
                self.assertEqual(len(problems), 1, problems)
                if isinstance(line, str):
                    self.assertIn(line, problems[0])
                else:
                    self.assertRegex(problems[0], line)

    def test_carried_libraries_count_where_a_run_loads_them(self):
        # The run loads every library from the extraction folder alone
        # (LD_LIBRARY_PATH "."), which holds the package's top folder and
        # l64/ moved up into it; there only an x86-64 shared object that
        # defines each version asked of it meets a need.
        helper = shared_library(self.tmp, "libhelper.so", "int helper_value(void) { return 1; }\n")
        needs_helper = shared_library(self.tmp, "helper.so", HELPER_CALL, f"-L{self.tmp}", "-lhelper")
        text = self.tmp / "notes.txt"
        text.write_text("not a library\n")
        relocatable = self.tmp / "helper.o"
        subprocess.run(["cc", "-c", "-fPIC", "-x", "c", "-", "-o", str(relocatable)],
                       input="int helper_value(void) { return 1; }\n", text=True, check=True, timeout=60)
        other_machine = self.tmp / "libhelper-aarch64.so"
        other_machine.write_bytes(helper.read_bytes()[:18] + struct.pack("<H", 183) + helper.read_bytes()[20:])
        newer_runtime = shared_library(self.tmp, "cxx30.so", NEWER_CXX_RUNTIME_CALL, "-lstdc++")
        debian11_runtime = debian11_library("libstdc++.so.6")
        debian11_threads = debian11_library("libpthread.so.0")
        # pthread_cond_clockwait of Debian 11's libpthread: GLIBC_2.30.
        clockwait = shared_library(self.tmp, "clockwait.so", STEADY_CLOCK_WAIT, "-x", "none", str(debian11_threads))
        update = "l64/libexample_update.so"
        outside = ("which not every server has and the package carries only as {}, where a run's loader does not "
                   "look: it searches the extraction folder alone")
        threads_line = (f"{update} needs GLIBC_2.30 of libpthread.so.0 (pthread_cond_clockwait@GLIBC_2.30), newer "
                        f"than glibc 2.28")
        # (files of the package besides the template's, the problem lines)
        cases = {
            "helper in l64/": ({update: needs_helper, "l64/libhelper.so": helper}, []),
            "helper at the top": ({update: needs_helper, "libhelper.so": helper}, []),
            "helper in l64/lib/": ({update: needs_helper, "l64/lib/libhelper.so": helper},
                                   [f"{update} needs libhelper.so, " + outside.format("l64/lib/libhelper.so")]),
            "helper in payload/": ({update: needs_helper, "payload/libhelper.so": helper},
                                   [f"{update} needs libhelper.so, " + outside.format("payload/libhelper.so")]),
            "helper in docs/lib/": ({update: needs_helper, "docs/lib/libhelper.so": helper},
                                    [f"{update} needs libhelper.so, " + outside.format("docs/lib/libhelper.so")]),
            "text file by the helper's name": (
                {update: needs_helper, "l64/libhelper.so": text},
                [f"{update} needs libhelper.so, which a run loads from the package's l64/libhelper.so: not an ELF "
                 f"shared object for x86-64, it is not an ELF file"]),
            "object file by the helper's name": (
                {update: needs_helper, "l64/libhelper.so": relocatable},
                [f"{update} needs libhelper.so, which a run loads from the package's l64/libhelper.so: not an ELF "
                 f"shared object for x86-64, it is a relocatable object (ET_REL), not a shared object"]),
            "helper of another machine": (
                {update: needs_helper, "l64/libhelper.so": other_machine},
                [f"{update} needs libhelper.so, which not every server has and the package carries as "
                 f"l64/libhelper.so, which the loader passes over: it is an ELF object for another machine than "
                 f"x86-64 (e_machine 183, 64-bit)"]),
            "Debian 11's C++ runtime beside a module of GCC 12's": (
                {update: newer_runtime, "l64/libstdc++.so.6": debian11_runtime},
                [f"{update} needs GLIBCXX_3.4.30 of libstdc++.so.6 (_ZSt21__glibcxx_assert_failPKciS0_S0_"
                 f"@GLIBCXX_3.4.30), which the package's l64/libstdc++.so.6, the libstdc++.so.6 a run loads, does "
                 f"not define (its newest GLIBCXX_ version is GLIBCXX_3.4.28)",
                 "l64/libstdc++.so.6 lies where a run's loader finds libstdc++.so.6, which the server's own "
                 "libraries load: it would be loaded in their place, and it lacks what they need of it "
                 "(GLIBCXX_3.4.30 (asked by Debian 12's libicuuc.so.72))",
                 # and the server's apt, which a package's command may start
                 "l64/libstdc++.so.6 lies where the server's own commands find libstdc++.so.6 (a run starts a "
                 "package's commands, and what they start, with LD_LIBRARY_PATH \".\", the extraction folder): it "
                 "would be loaded in place of the server's, and it lacks what they ask of it: "
                 "_ZSt28__throw_bad_array_new_lengthv@GLIBCXX_3.4.29 (asked by Debian 12's and 13's apt)"]),
            # glibc's libraries are the server's, whatever file of their name
            # the package carries.
            "libpthread's version": ({update: clockwait}, [threads_line]),
            "libpthread's version, a file of its name in l64/": (
                {update: clockwait, "l64/libpthread.so.0": text},
                ["l64/libpthread.so.0 lies where a run's loader finds libpthread.so.0: it would be loaded in place "
                 "of the server's, and glibc's libraries are always the server's", threads_line]),
            "libpthread's version, a file of its name in docs/": (
                {update: clockwait, "docs/libpthread.so.0": text}, [threads_line]),
            "module calling crypt()": ({update: shared_library(self.tmp, "crypt.so", CRYPT_CALL, "-lcrypt")}, []),
        }
        for number, (label, (files, lines)) in enumerate(cases.items()):
            with self.subTest(label):
                valid, problems = self.validate(self.package(f"libraries{number}.BIN", files=files))
                self.assertEqual((valid, len(problems)), (not lines, len(lines)), problems)
                for line in lines:
                    self.assertEqual(len([problem for problem in problems if line in problem]), 1, (line, problems))

    def test_update_is_judged_in_the_folder_after_the_move(self):
        # With CopyRequired the package program moves the content of
        # payload/ up into the extraction folder before the update: the
        # inventory is judged in the folder as extracted, the update (the
        # inventory modules again, the update modules, the commands) in the
        # folder after the move, where a file of payload/ stands where the
        # loaders look, and a file the run wrote before stands in the way.
        helper = shared_library(self.tmp, "libhelper.so", "int helper_value(void) { return 1; }\n")
        needs_helper = shared_library(self.tmp, "helper.so", HELPER_CALL, f"-L{self.tmp}", "-lhelper")
        inventory_needs_helper = shared_library(
            self.tmp, "inventory-helper.so", "int helper_value(void);\n"
            "int GetExampleInventory(void) { return helper_value(); }\n", f"-L{self.tmp}", "-lhelper")
        text = self.tmp / "notes.txt"
        text.write_text("not a library\n")
        update, inventory = "l64/libexample_update.so", "l64/libexample_inventory.so"
        modules = template_modules(self.tmp)
        moved = "in the update (RVXConfig.xml's CopyRequired has the package program move the content of payload/ up "
        lacks = ("which not every server has and the package carries only as payload/libhelper.so, where a run's "
                 "loader does not look")

        def only_in_payload(member):
            def edit(members):
                found = pkgbuilder.find(members, member)
                found.name = "payload/" + member.removeprefix("l64/")
                return copying_payload(members)
            return edit

        # label: (files of the package besides the template's, how its
        # members are edited, the problem lines)
        cases = {
            "the update module's library in payload/": ({update: needs_helper, "payload/libhelper.so": helper},
                                                        copying_payload, []),
            "the update module in payload/": ({}, only_in_payload(update), []),
            "the update module and its library in payload/": (
                {update: needs_helper, "payload/libhelper.so": helper}, only_in_payload(update), []),
            "the inventory module's library in payload/": (
                {inventory: inventory_needs_helper, "payload/libhelper.so": helper}, copying_payload,
                [f"{inventory} needs libhelper.so, {lacks}"]),
            "the inventory module in payload/": (
                {}, only_in_payload(inventory),
                ["INV_MODULE names './libexample_inventory.so', which the package lacks"]),
            "a text file by a glibc library's name in payload/": (
                {"payload/libpthread.so.0": text}, copying_payload,
                [moved + "into the extraction folder before it): payload/libpthread.so.0 lies where a run's loader "
                         "finds libpthread.so.0: it would be loaded in place of the server's"]),
            "Debian 11's C++ runtime in payload/": (
                {"payload/libstdc++.so.6": debian11_library("libstdc++.so.6")}, copying_payload,
                [moved + "into the extraction folder before it): payload/libstdc++.so.6 lies where a run's loader "
                         "finds libstdc++.so.6, which the server's own libraries load",
                 moved + "into the extraction folder before it): payload/libstdc++.so.6 lies where the server's own "
                         "commands find libstdc++.so.6"]),
            "the inventory's output in payload/": (
                {"payload/inv.xml": text}, copying_payload,
                ["payload/inv.xml is named like inv.xml, which the inventory (RVXConfig.xml's Inventory Plugin "
                 "Output) writes into the extraction folder before the update"]),
            "the validation in payload/": (
                {"payload/validation.xml": text}, copying_payload,
                ["payload/validation.xml is named like validation.xml, which the package program writes into the "
                 "extraction folder before the update"]),
            "a file of payload/ below a top file": (
                {"notes": text, "payload/notes/readme.txt": text}, copying_payload,
                ["payload/notes/readme.txt is moved up onto notes of the extraction folder, which is a file there"]),
            "a file of payload/ onto a top folder": (
                {"docs/readme.txt": text, "payload/docs": text}, copying_payload,
                ["payload/docs is moved up onto docs of the extraction folder, which is a folder there"]),
            "a folder of payload/ merged into a top folder": (
                {"docs/readme.txt": text, "payload/docs/more.txt": text}, copying_payload, []),
        }
        for number, (label, (files, edit, lines)) in enumerate(cases.items()):
            with self.subTest(label):
                files = {**modules, **files}
                valid, problems = self.validate(self.package(f"phases{number}.BIN", files=files, edit=edit))
                self.assertEqual((valid, len(problems)), (not lines, len(lines)), problems)
                for line in lines:
                    self.assertEqual(len([problem for problem in problems if line in problem]), 1, (line, problems))

    def test_probe_opens_the_update_in_the_folder_after_the_move(self):
        # The build's probe and sysroot: an inventory module whose load-time
        # code needs payload/vendor.cfg (present, as a file of payload/, with
        # its size alone) loads in the inventory, and with CopyRequired ends
        # the update's engine, which opens it again after the move; an update
        # module carried in payload/ loads there.
        target = library_rules.kit_target(BIN / "modulekit")
        if target.loader is None or target.loader.missing() is not None:
            self.skipTest("the build has no probe and sysroot (a build without a target sysroot)")
        needs_vendor = shared_library(self.tmp, "needs-vendor.so", (
            "#include <fcntl.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
            "__attribute__((constructor)) static void on_load(void)\n"
            "{ int fd = open(\"payload/vendor.cfg\", O_RDONLY);\n"
            "  if (fd < 0 || lseek(fd, 0, SEEK_END) != 2000000) abort(); }\n"
            "int GetExampleInventory(void) { return 0; }\n"))
        vendor = self.tmp / "vendor.cfg"
        vendor.write_bytes(b"\n" * 2000000)
        modules = template_modules(self.tmp)
        ends = ("in the update (RVXConfig.xml's CopyRequired has the package program move the content of payload/ up "
                "into the extraction folder before it): config.xml's ./libexample_inventory.so ends the engine's "
                f"process on {', '.join(loader.server for loader in target.loaders())} while the loader opens it "
                f"(killed by signal 6 (SIGABRT)")

        def update_in_payload(members):
            pkgbuilder.find(members, "l64/libexample_update.so").name = "payload/libexample_update.so"
            return copying_payload(members)

        # Load-time code that removes a file of payload/ in the inventory:
        # a stale log, which no server's check may miss (whichever takes
        # its turn first), or the update module, which the update's engine
        # then lacks after the move, as in a run's one folder.
        removes = {name: shared_library(self.tmp, f"removes-{name}.so", (
            "#include <unistd.h>\n"
            f"__attribute__((constructor)) static void on_load(void) {{ unlink(\"payload/{name}\"); }}\n"
            "int GetExampleInventory(void) { return 0; }\n")) for name in ("old.log", "libexample_update.so")}
        stale = self.tmp / "old.log"
        stale.write_text("stale\n")
        lacks_update = ("in the update (RVXConfig.xml's CopyRequired has the package program move the content of "
                        "payload/ up into the extraction folder before it): config.xml's ./libexample_update.so does "
                        f"not load on {', '.join(loader.server for loader in target.loaders())} ")

        # label: (files of the package besides the template's, how its
        # members are edited, the problem line)
        cases = {
            "without CopyRequired": ({"l64/libexample_inventory.so": needs_vendor}, None, None),
            "with CopyRequired": ({"l64/libexample_inventory.so": needs_vendor}, copying_payload, ends),
            "the update module in payload/": ({}, update_in_payload, None),
            "a stale payload/old.log removed in the inventory": (
                {"l64/libexample_inventory.so": removes["old.log"], "payload/old.log": stale}, copying_payload, None),
            "the update module removed from payload/ in the inventory": (
                {"l64/libexample_inventory.so": removes["libexample_update.so"]}, update_in_payload, lacks_update),
        }
        # the verdict the same in whatever order Python's sets are walked
        every_seed = {"a stale payload/old.log removed in the inventory",
                      "the update module removed from payload/ in the inventory"}
        for number, (label, (files, edit, line)) in enumerate(cases.items()):
            with self.subTest(label):
                package = self.package(f"probe-phases{number}.BIN", files={**modules, **files,
                                                                           "payload/vendor.cfg": vendor}, edit=edit)
                lines = io.StringIO()
                with contextlib.redirect_stdout(lines):
                    valid = validate_package.validate(package, SCHEMAS, target)
                problems = problem_lines(lines.getvalue())
                self.assertEqual((valid, len(problems)), (line is None, 0 if line is None else 1), problems)
                if line is not None:
                    self.assertIn(line, problems[0])
                for seed, output in (self.under_every_hash_seed(package) if label in every_seed else {}).items():
                    self.assertEqual(problem_lines(output), problems, f"PYTHONHASHSEED={seed}")

    @staticmethod
    def under_every_hash_seed(package):
        """The checker's output on a package with the build's kit, in a
        process of its own under each PYTHONHASHSEED 0 to 7 (which orders
        Python's sets)."""
        script = ("import sys\nfrom pathlib import Path\n"
                  f"sys.path[:0] = [{str(SRC / 'modulekit' / 'tools')!r}, {str(SRC / 'testing' / 'pkgbuilder')!r}]\n"
                  "import library_rules, program_reading, validate_package\n"
                  f"program_reading.given_reader = Path({str(READER)!r})\n"
                  f"validate_package.validate(Path({str(package)!r}), Path({str(SCHEMAS)!r}), "
                  f"library_rules.kit_target(Path({str(BIN / 'modulekit')!r})))\n")
        return {seed: subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                                     env=os.environ | {"PYTHONHASHSEED": str(seed)}).stdout for seed in range(8)}

    def test_searches_that_differ_between_servers_are_refused(self):
        # What a run's loader finds for a module differs between servers
        # where a search path is the server's (an absolute RPATH, which comes
        # before the extraction folder; $PLATFORM, expanded by the CPU) or
        # where a copy lies in a subfolder that some servers' loaders look
        # in first (glibc-hwcaps/ since glibc 2.33 by the CPU's level). A
        # RUNPATH comes after the extraction folder: where the library lies
        # there, the RUNPATH is never reached.
        helper = shared_library(self.tmp, "libhelper.so", "int helper_value(void) { return 1; }\n")
        update = "l64/libexample_update.so"

        def linked(name, *options):
            return shared_library(self.tmp, name, HELPER_CALL, f"-L{self.tmp}", "-lhelper", *options)

        server_rpath = linked("rpath.so", "-Wl,--disable-new-dtags,-rpath,/opt/fan/lib")
        platform_rpath = linked("platform.so", "-Wl,--disable-new-dtags,-rpath,$ORIGIN/$PLATFORM")
        platform_runpath = linked("platform-runpath.so", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/$PLATFORM")
        needs_helper = linked("helper.so")
        in_l64 = {"l64/libhelper.so": helper}
        # (files of the package besides the template's, the problem line; None: valid)
        cases = {
            "RPATH of the server's": (
                {update: server_rpath, **in_l64},
                f"{update} looks for libhelper.so in its RPATH '/opt/fan/lib': a folder of the server, searched "
                f"before the package's, so what a run loads differs between servers"),
            "RPATH with $PLATFORM": (
                {update: platform_rpath, **in_l64},
                f"{update} looks for libhelper.so in its RPATH '$ORIGIN/$PLATFORM': $PLATFORM, which the loader "
                f"expands by the server"),
            "RUNPATH with $PLATFORM, helper in l64/": ({update: platform_runpath, **in_l64}, None),
            "copy in glibc-hwcaps/x86-64-v3/": (
                {update: needs_helper, **in_l64, "l64/glibc-hwcaps/x86-64-v3/libhelper.so": helper},
                "l64/glibc-hwcaps/x86-64-v3/libhelper.so lies in glibc-hwcaps/x86-64-v3/ of the extraction folder"),
        }
        for number, (label, (files, line)) in enumerate(cases.items()):
            with self.subTest(label):
                valid, problems = self.validate(self.package(f"search{number}.BIN", files=files))
                self.assertEqual((valid, len(problems)), (line is None, 0 if line is None else 1), problems)
                if line is not None:
                    self.assertIn(line, problems[0])

    def check(self, *packages):
        return subprocess.run([sys.executable, str(CHECKER), "--schemas", str(SCHEMAS), "--reader", str(READER)]
                              + [str(p) for p in packages],
                              capture_output=True, text=True, timeout=60)

    def test_each_rule_of_the_loaders_search_has_a_case(self):
        # The hand-written search of the checker outside a kit, rule by rule:
        # RPATH (of the object and of the objects that loaded it, passed over
        # where the object has a RUNPATH), RUNPATH, $ORIGIN of an object in a
        # subfolder, one copy of a library per name in the engine, the
        # subfolders older glibc looks in first, the server's libz, objects
        # the loader refuses, names the loader does not take, and files no
        # run loads.
        versions = {age: self.tmp / f"{age}.map" for age in ("new", "old")}
        for age in versions:
            (self.tmp / age).mkdir()
        versions["new"].write_text("HELPER_2 { global: helper_value; local: *; };\n")
        versions["old"].write_text("HELPER_1 { global: helper_value; local: *; };\n")
        helper = {age: shared_library(self.tmp / age, "libhelper.so", "int helper_value(void) { return 1; }\n",
                                      f"-Wl,--version-script={versions[age]}") for age in versions}
        chain = shared_library(self.tmp / "new", "libchain.so", "int helper_value(void);\n"
                               "int chain_value(void) { return helper_value(); }\n", f"-L{self.tmp / 'new'}",
                               "-lhelper")
        subfolder_chain = shared_library(self.tmp, "libchain-origin.so", "int helper_value(void);\n"
                                         "int chain_value(void) { return helper_value(); }\n",
                                         f"-L{self.tmp / 'new'}", "-lhelper", "-Wl,--enable-new-dtags,-rpath,$ORIGIN")
        chain_call = "int chain_value(void);\nint UpdateExampleDevice(void) { return chain_value(); }\n"
        inventory_call = ("int helper_value(void);\nint GetExampleInventory(void) { return helper_value(); }\n"
                          "int UpdateExampleDevice(void) { return helper_value(); }\n")

        def linked(name, source, age, *options):
            return shared_library(self.tmp, name, source, f"-L{self.tmp / age}", *options)

        def both_paths(module):
            """The module with a RUNPATH beside its RPATH, both naming the
            same folders (its DT_BIND_NOW made a DT_RUNPATH)."""
            data = bytearray(module.read_bytes())
            dynamic = next(section for section in sections(data) if section[1] == 6)
            entries = range(dynamic[4], dynamic[4] + dynamic[5], 16)
            rpath = next(struct.unpack_from("<qQ", data, at)[1] for at in entries
                         if struct.unpack_from("<q", data, at)[0] == 15)
            flags = next(at for at in entries if struct.unpack_from("<q", data, at)[0] == 24)
            struct.pack_into("<qQ", data, flags, 29, rpath)
            module.write_bytes(bytes(data))
            return module

        update, inventory = "l64/libexample_update.so", "l64/libexample_inventory.so"
        rpath_old = linked("rpath-old.so", HELPER_CALL, "new", "-lhelper", "-Wl,--disable-new-dtags,-rpath,$ORIGIN/old")
        both = both_paths(linked("both.so", HELPER_CALL, "new", "-lhelper", "-Wl,-z,now",
                                 "-Wl,--disable-new-dtags,-rpath,$ORIGIN/old"))
        runpath_lib = linked("runpath-lib.so", HELPER_CALL, "new", "-lhelper",
                             "-Wl,--enable-new-dtags,-rpath,$ORIGIN/lib")
        chain_lib = shared_library(self.tmp, "chain-lib.so", chain_call, f"-L{self.tmp / 'new'}", "-lchain",
                                   "-Wl,--disable-new-dtags,-rpath,$ORIGIN/lib")
        chain_origin = shared_library(self.tmp, "chain-origin.so", chain_call, f"-L{self.tmp}", "-lchain-origin",
                                      "-Wl,--enable-new-dtags,-rpath,$ORIGIN/lib")
        own_copies = {
            inventory: linked("inventory-own.so", inventory_call, "old", "-lhelper",
                              "-Wl,--enable-new-dtags,-rpath,$ORIGIN/inv"),
            update: linked("update-own.so", HELPER_CALL, "new", "-lhelper",
                           "-Wl,--enable-new-dtags,-rpath,$ORIGIN/upd"),
            "l64/inv/libhelper.so": helper["old"], "l64/upd/libhelper.so": helper["new"]}
        versioned = linked("versioned.so", HELPER_CALL, "new", "-lhelper")
        plain = linked("plain.so", HELPER_CALL, "new", "-lhelper")
        zlib = shared_library(self.tmp, "zlib.so", ZLIB_CALL, "-x", "none", "/lib/x86_64-linux-gnu/libz.so.1")
        other_os, big_endian = bytearray(helper["new"].read_bytes()), bytearray(helper["new"].read_bytes())
        other_os[7], big_endian[5] = 9, 2
        (self.tmp / "other-os.so").write_bytes(other_os)
        (self.tmp / "big-endian.so").write_bytes(big_endian)
        # The ELF header of a 32-bit big-endian shared object (PowerPC), and
        # room for what the loader reads first: every server's loader passes
        # over it, as over any object of another class.
        (self.tmp / "big-endian-32.so").write_bytes(
            b"\x7fELF" + bytes([1, 2, 1]) + bytes(9) +
            struct.pack(">HHIIIIIHHHHHH", 3, 20, 1, 0, 0, 0, 0, 52, 32, 0, 40, 0, 0) + bytes(4096))
        # The ELF header alone of a 64-bit big-endian shared object
        # (PowerPC64), without program headers: the loader reads e_machine
        # first, in its own byte order, and passes over it.
        (self.tmp / "big-endian-64.so").write_bytes(
            b"\x7fELF" + bytes([2, 2, 1]) + bytes(9)
            + struct.pack(">HHIQQQIHHHHHH", 3, 21, 1, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0))
        (self.tmp / "zlib.map").write_text("ZLIB_1.2.0 { global: zlibVersion; local: *; };\n")
        old_zlib = shared_library(self.tmp, "libz.so.1", 'const char *zlibVersion(void) { return "1.2.0"; }\n',
                                  "-Wl,-soname,libz.so.1", f"-Wl,--version-script={self.tmp / 'zlib.map'}")
        unversioned = shared_library(self.tmp, "libhelper.so", "int helper_value(void) { return 1; }\n")
        by_server = {token: linked(f"server-{number}.so", HELPER_CALL, "new", "-lhelper",
                                   f"-Wl,--enable-new-dtags,-rpath,$ORIGIN/{token}")
                     for number, token in enumerate(("$LIB", "plat/$PLATFORM"))}
        # A module, the library it needs and a program started in a run,
        # each asking for an executable stack; a module without the program
        # header that says what it asks (an x86-64 object without one asks
        # for it).
        execstack = linked("execstack.so", HELPER_CALL, "new", "-lhelper", "-Wl,-z,execstack")
        execstack_helper = shared_library(self.tmp, "libhelper-execstack.so",
                                          "int helper_value(void) { return 1; }\n", "-Wl,-z,execstack")
        no_stack_header = bytearray(plain.read_bytes())
        phoff, = struct.unpack_from("<Q", no_stack_header, 0x20)
        size, count = struct.unpack_from("<HH", no_stack_header, 0x36)
        for at in range(phoff, phoff + size * count, size):
            if struct.unpack_from("<I", no_stack_header, at)[0] == 0x6474E551:
                struct.pack_into("<I", no_stack_header, at, 0)
        (self.tmp / "no-stack-header.so").write_bytes(no_stack_header)
        tool = self.tmp / "tool"
        subprocess.run(["cc", "-nostdlib", "-Wl,-e,tool_start", "-x", "c", "-", "-o", str(tool), f"-L{self.tmp}",
                        "-lhelper-execstack", "-Wl,-z,execstack"],
                       input="int helper_value(void);\nvoid tool_start(void) { helper_value(); }\n", text=True,
                       check=True, timeout=60)
        loads = "the libhelper.so a run loads, does not define"
        varying = "where the loader of some servers looks for libhelper.so first and of others not"
        asks = "asks the loader for an executable stack"
        # (files of the package besides the template's, the problem lines,
        # texts no line of the checker holds, a note it gives)
        cases = {
            "RPATH $ORIGIN/old": (
                {update: rpath_old, "l64/libhelper.so": helper["new"], "l64/old/libhelper.so": helper["old"]},
                [f"{update} needs HELPER_2 of libhelper.so (helper_value@HELPER_2), which the package's "
                 f"l64/old/libhelper.so, {loads}"], (), None),
            "RPATH passed over when RUNPATH is present": (
                {update: both, "l64/libhelper.so": helper["new"], "l64/old/libhelper.so": helper["old"]}, [], (),
                None),
            "RUNPATH $ORIGIN/lib": ({update: runpath_lib, "l64/lib/libhelper.so": helper["new"]}, [], (), None),
            "RPATH of the module for what its library needs": (
                {update: chain_lib, "l64/lib/libchain.so": chain, "l64/lib/libhelper.so": helper["new"]}, [],
                ("ship it directly",), None),
            "$ORIGIN of a library in a subfolder": (
                {update: chain_origin, "l64/lib/libchain-origin.so": subfolder_chain,
                 "l64/lib/libhelper.so": helper["new"]}, [], (), None),
            "each module with its own copy of a library": (
                own_copies, [f"{update} needs HELPER_2 of libhelper.so (helper_value@HELPER_2), which the package's "
                             f"l64/inv/libhelper.so, {loads}"], (), None),
            "older copy in l64/avx512_1/": (
                {update: versioned, "l64/libhelper.so": helper["new"], "l64/avx512_1/libhelper.so": helper["old"]},
                [f"l64/avx512_1/libhelper.so lies in avx512_1/ of the extraction folder (LD_LIBRARY_PATH \".\"), "
                 f"{varying}"], (), None),
            "only copy in l64/x86_64/": (
                {update: plain, "l64/x86_64/libhelper.so": helper["new"]},
                [f"l64/x86_64/libhelper.so lies in x86_64/ of the extraction folder (LD_LIBRARY_PATH \".\"), "
                 f"{varying}"], ("does not look",), None),
            "libz of the server": ({update: zlib}, [], (), None),
            "libz lacking what the server's libxml2 asks": (
                {"l64/libz.so.1": old_zlib},
                ["l64/libz.so.1 lies where a run's loader finds libz.so.1, which the server's own libraries load",
                 "l64/libz.so.1 lies where the server's own commands find libz.so.1"],
                ("C++ runtime",), None),
            "helper for another OS ABI": (
                {update: plain, "l64/libhelper.so": self.tmp / "other-os.so"},
                [f"{update} needs libhelper.so, which a run loads from the package's l64/libhelper.so: not an ELF "
                 f"shared object for x86-64, it is an ELF object for another operating system (EI_OSABI 9)"], (),
                None),
            "helper for a 64-bit big-endian machine": (
                {update: plain, "l64/libhelper.so": self.tmp / "big-endian.so"},
                [f"{update} needs libhelper.so, which a run loads from the package's l64/libhelper.so: not an ELF "
                 f"shared object for x86-64, it is a 64-bit big-endian ELF object, which the loader refuses: \"ELF "
                 f"file data encoding not little-endian\""], (), None),
            "libxml2.so.2 for a 32-bit big-endian machine": (
                {"l64/libxml2.so.2": self.tmp / "big-endian-32.so"}, [], (), None),
            "libxml2.so.2, the ELF header alone of a 64-bit big-endian machine": (
                {"l64/libxml2.so.2": self.tmp / "big-endian-64.so"}, [], (), None),
            "helper under another letter case": (
                {update: plain, "l64/libHelper.so": helper["new"]},
                [f"{update} needs libhelper.so (HELPER_2), which not every server has and the package does not "
                 f"carry: link it in, or ship it in l64/ (it carries l64/libHelper.so, which the loader does not "
                 f"take for libhelper.so: it opens a file by that exact name only"], (), None),
            "helper with one version number more": (
                {update: plain, "l64/libhelper.so.1": helper["new"]},
                ["(it carries l64/libhelper.so.1, which the loader does not take for libhelper.so"], (), None),
            "library nothing loads": (
                {"l64/libcurl.so.4": debian11_library("libstdc++.so.6")}, [], (),
                "note: l64/libcurl.so.4 is loaded by no program or module of the package"),
            "older copy in x86_64/ of the RUNPATH folder": (
                {update: runpath_lib, "l64/lib/libhelper.so": helper["new"],
                 "l64/lib/x86_64/libhelper.so": helper["old"]},
                [f"l64/lib/x86_64/libhelper.so lies in x86_64/ of lib/ (RUNPATH '$ORIGIN/lib'), {varying}"],
                ("loaded by no program",), None),
            "helper without versions for a module that asks one": (
                {update: versioned, "l64/libhelper.so": unversioned}, [], (), None),
            "a library of the server's own tools": (
                {"l64/libtinfo.so.6": helper["new"]},
                ["l64/libtinfo.so.6 lies where the server's own commands find libtinfo.so.6 (a run starts a "
                 "package's commands, and what they start, with LD_LIBRARY_PATH \".\", the extraction folder): it "
                 "would be loaded in place of the server's, and libtinfo.so.6 is a library of the server's own tools, "
                 "of which the checker does not know what they ask"], (), None),
            "RUNPATH $ORIGIN/$LIB": (
                {update: by_server["$LIB"], "l64/lib64/libhelper.so": helper["new"]},
                [f"{update} looks for libhelper.so in its RUNPATH '$ORIGIN/$LIB': $LIB, which the loader expands by "
                 f"the server"], ("loaded by no program",), None),
            "RUNPATH $ORIGIN/plat/$PLATFORM": (
                {update: by_server["plat/$PLATFORM"], "l64/plat/x86_64/libhelper.so": helper["new"]},
                [f"{update} looks for libhelper.so in its RUNPATH '$ORIGIN/plat/$PLATFORM': $PLATFORM, which the "
                 f"loader expands by the server"], ("loaded by no program",), None),
            "module linked with -z execstack": (
                {update: execstack, "l64/libhelper.so": helper["new"]},
                [f"{update} {asks} (its PT_GNU_STACK program header asks for one (PF_X)): the engine opens it with "
                 f"dlopen, and the loader of glibc 2.41 and newer (Debian 13) refuses that (\"cannot enable "
                 f"executable stack as shared object requires\"), so it does not load there; build it with "
                 f"-Wa,--noexecstack, or end each .S file with .section .note.GNU-stack,\"\",@progbits"], (), None),
            "module without a PT_GNU_STACK program header": (
                {update: self.tmp / "no-stack-header.so", "l64/libhelper.so": helper["new"]},
                [f"{update} {asks} (it has no PT_GNU_STACK program header, which on x86-64 asks for one)"], (),
                None),
            "library a module needs, linked with -z execstack": (
                {update: plain, "l64/libhelper.so": execstack_helper}, [f"l64/libhelper.so {asks}"], (), None),
            # The loader gives a program the stack it asks for, and so the
            # libraries it loads at its start.
            "program and its library linked with -z execstack": (
                {"l64/tool": tool, "l64/libhelper-execstack.so": execstack_helper}, [], (), None),
        }
        for number, (label, (files, lines, unsaid, note)) in enumerate(cases.items()):
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate(self.package(f"rules{number}.BIN", files=files), SCHEMAS)
                problems = problem_lines(out.getvalue())
                self.assertEqual((valid, len(problems)), (not lines, len(lines)), problems)
                for line in lines:
                    self.assertEqual(len([problem for problem in problems if line in problem]), 1, (line, problems))
                for text in unsaid:
                    self.assertNotIn(text, out.getvalue())
                if note is not None:
                    self.assertIn(note, out.getvalue())

    def test_documents_naming_files_in_another_spelling_are_refused(self):
        # The programs look for a file by its name exactly: another letter
        # case is a file the package lacks.
        for number, (old, new) in enumerate((("./libexample_update.so", "./LibExample_Update.so"),
                                             ("./libexample_inventory.so", "./libexample_inventory.SO"))):
            with self.subTest(new):
                valid, problems = self.validate(self.package(f"spelling{number}.BIN",
                                                             replace=("config.xml", old, new)))
                self.assertFalse(valid)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(f"names {new!r}, which the package lacks", problems[0])

    def test_a_kit_without_its_sysroot_cannot_decide(self):
        # A kit copied to where the sysroot it names is not: its checker
        # cannot load the modules, and says so rather than "valid".
        tools = self.tmp / "tools"
        tools.mkdir()
        (tools / "target-servers").write_text(f"glibc 2.28\nsysroot {self.tmp / 'gone'}\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            valid = validate_package.validate(self.package("nosysroot.BIN"), SCHEMAS, library_rules.kit_target(tools))
        self.assertFalse(valid)
        self.assertIn(f"cannot decide whether a run loads the modules: {self.tmp / 'gone'}/lib64/ld-linux-x86-64.so.2 "
                      f"is missing", out.getvalue())

    def test_install_scripts_the_kernel_does_not_start_are_refused(self):
        # The template's package with a PreInstall and a PostInstall command
        # each naming a script of its own: the package program starts it
        # itself, so the kernel must start it on every server. label:
        # (the PreInstall script, the PostInstall script, what the line
        # says of the one that does not start; None: valid)
        plugins = ('<Plugin type="4" description="PreInstall" timeout="60"><CliToStdout><Command>preinstall.sh'
                   '</Command></CliToStdout></Plugin><Plugin type="5" description="PostInstall" timeout="60">'
                   '<CliToStdout><Command>./tools/postinstall.sh -v</Command></CliToStdout></Plugin></Plugins>')
        works = b"#!/bin/sh\nexit 0\n"
        cases = {
            "scripts that start": (works, b"#!/usr/bin/env bash\nexit 0\n", None),
            "saved with CRLF": (works, b"#!/bin/sh\r\nexit 0\r\n",
                                "RVXConfig.xml Plugin 'PostInstall' Command names './tools/postinstall.sh', which "
                                "begins \"#!/bin/sh\\r\": its \"#!\" line ends in a carriage return"),
            "a byte-order mark": (b"\xef\xbb\xbf" + works, works,
                                  "RVXConfig.xml Plugin 'PreInstall' Command names 'preinstall.sh', which begins with "
                                  "a UTF-8 byte-order mark before its \"#!\" line"),
            "no #! line": (b"exit 0\n", works, "names 'preinstall.sh', which is neither an ELF program nor a script "
                                               "beginning with a \"#!\" line: the kernel does not start it (\"Exec "
                                               "format error\")"),
            "python3": (works, b"#!/usr/bin/python3\n",
                        "whose \"#!\" line (\"#!/usr/bin/python3\") needs \"/usr/bin/python3\", which Debian 11, "
                        "Debian 12, Debian 13 do not have: a server without it cannot start it"),
            "python3 found by env": (works, b"#!/usr/bin/env python3\n",
                                     "needs \"python3\", which env looks for in the run's PATH "),
        }
        for number, (label, (pre, post, line)) in enumerate(cases.items()):
            with self.subTest(label):
                (self.tmp / "pre").write_bytes(pre)
                (self.tmp / "post").write_bytes(post)
                package = self.package(f"scripts{number}.BIN", replace=("RVXConfig.xml", "</Plugins>", plugins),
                                       files={"preinstall.sh": self.tmp / "pre",
                                              "l64/tools/postinstall.sh": self.tmp / "post"})
                valid, problems = self.validate(package)
                self.assertEqual((valid, len(problems)), (line is None, 0 if line is None else 1), problems)
                if line is not None:
                    self.assertIn(line, problems[0])

    def test_a_carried_library_gives_a_command_what_the_loader_binds(self):
        # A server's command binds a symbol it asks at a version to the
        # library's definition at that version or at none (an unversioned
        # definition is taken for a versioned ask), one it asks without a
        # version to the default definition only.
        symbol = elf_versions.DynamicSymbol
        # label: (the carried library's symbol, the version asked, served)
        cases = {
            "at the version asked": (symbol("acl_set_fd", "ACL_1.0", True), "ACL_1.0", True),
            "at no version, asked at one": (symbol("acl_set_fd", None, True), "ACL_1.0", True),
            "at another version": (symbol("acl_set_fd", "ACL_1.1", True), "ACL_1.0", False),
            "at a version, asked without one": (symbol("acl_set_fd", "ACL_1.0", True), "", True),
            "a version other than the default, asked without one": (
                symbol("acl_set_fd", "ACL_1.0", True, hidden=True), "", False),
            "at no version, not the default one, asked at one": (
                symbol("acl_set_fd", None, True, hidden=True), "ACL_1.0", False),
            "asked of another library, not defined": (symbol("acl_set_fd", "ACL_1.0", False), "ACL_1.0", False),
        }
        for label, (defined, version, served) in cases.items():
            with self.subTest(label):
                self.assertEqual(server_commands.serves([defined], version, "acl_set_fd"), served)

    def test_modules_load_in_the_engines_order(self):
        # One run with -u: the inventory modules, then the update modules,
        # each by ascending Priority as the engine reads it, the first
        # context of a Priority only.
        config = ET.fromstring(
            '<CONTEXT><CONTEXT_TYPE name="b"><Priority value=" +2x"/><INV_MODULE value="./inv2.so"/>'
            '<UPDATE_MODULE value="./upd2.so"/></CONTEXT_TYPE>'
            '<CONTEXT_TYPE name="a"><Priority value="1"/><INV_MODULE value="./inv1.so"/>'
            '<UPDATE_MODULE value="upd1.exe -u"/></CONTEXT_TYPE>'
            '<CONTEXT_TYPE name="c"><Priority value="2"/><INV_MODULE value="./inv3.so"/></CONTEXT_TYPE>'
            '<CONTEXT_TYPE name="d"><INV_MODULE value="./inv0.so"/><UPDATE_MODULE value="./inv0.so"/>'
            '</CONTEXT_TYPE></CONTEXT>')
        self.assertEqual(loader_check.engine_order(config), ["./inv0.so", "./inv1.so", "./inv2.so", "./upd2.so"])

    def test_member_names_the_package_program_refuses(self):
        # A member that another tool (Python's zipfile) writes under the name
        # it is given, after the template package's: the checker refuses
        # the names that the package program's extraction refuses, with its
        # reason, and takes every other.
        reason = "Failed invalid Zip archive: Invalid file path"
        # name -> refused
        cases = {
            "../Version.txt": True,
            "/abs.txt": True,
            "payload/../../x.txt": True,
            "payload/a/../../../x.txt": True,
            "payload/..": True,
            ".": True,
            "./payload/./notes.txt": False,
            "payload/docs/../notes.txt": False,
            "payload//notes.txt": False,
            "payload/../": False,
        }
        self.assertTrue(PROBE.is_file(), f"{PROBE} missing: build the project first")
        for number, (name, refused) in enumerate(cases.items()):
            with self.subTest(name):
                package = self.package(f"name{number}.BIN")
                with zipfile.ZipFile(package, "a") as archive:
                    archive.writestr(zipfile.ZipInfo(name), b"notes\n")
                target = self.tmp / f"extracted{number}"
                target.mkdir()
                probe = subprocess.run([str(PROBE), str(package), str(target)], capture_output=True, text=True,
                                       timeout=60)
                self.assertEqual(probe.stdout.strip().endswith(reason), refused, probe.stdout)
                run = self.check(package)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(run.returncode, 1 if refused else 0, run.stdout + run.stderr)
                if refused:
                    named = problem_lines(run.stdout)
                    self.assertEqual(len(named), 1, run.stdout)
                    self.assertTrue(named[0].startswith(f"{package}: {name!r} cannot be extracted: "), named[0])
                    self.assertTrue(named[0].endswith(f'; every run stops there ("{reason}")'), named[0])
                    if name == "../Version.txt":
                        self.assertTrue(f'"{named[0][len(f"{package}: "):]}"' in guide_text(),
                                        "docs/module-kit.md quotes the line")

    def test_archive_made_by_another_tool(self):
        # docs/module-kit.md's other road: the template's payload folder with
        # the engine and the modules in its l64/, archived by Info-ZIP zip
        # (the image stored) and appended to a copy of the package program as
        # it is, or corrected with zip -A. Its documents are the template's
        # as they are, UTF-8 under the declaration of the UTF-16 form the
        # builder writes, which the programs read as UTF-8.
        guide = guide_text()
        self.assertIn("`cat updpkg payload.zip > MyFirmware_1.0.0.BIN`", guide)
        tree = self.tmp / "payload"
        shutil.copytree(TEMPLATE, tree)
        (tree / "l64").mkdir()
        for name, file in template_modules(self.tmp).items():
            shutil.copy(file, tree / name)
        program_stand_in(tree / "l64" / "Runvex.bin")
        zipped = subprocess.run(["zip", "-q", "-r", "-n", ".img", "../payload.zip", "."], cwd=tree,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(zipped.returncode, 0, zipped.stderr)
        program = Path("/usr/bin/true").read_bytes()
        appended = self.tmp / "Appended.BIN"
        appended.write_bytes(program + (self.tmp / "payload.zip").read_bytes())
        corrected = self.tmp / "Corrected.BIN"
        shutil.copy(appended, corrected)
        self.assertEqual(subprocess.run(["zip", "-q", "-A", str(corrected)], timeout=60).returncode, 0)
        for package in (appended, corrected):
            with self.subTest(package.name):
                run = self.check(package)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                for document in DOCUMENTS:
                    self.assertIn(f"{package}:{document} validates", run.stdout)

        # One byte of the stored image changed: unzip finds its CRC wrong,
        # and the checker names the file as the guide says.
        damaged = bytearray(corrected.read_bytes())
        with zipfile.ZipFile(corrected) as archive:
            image = archive.getinfo("payload/example_firmware.img")
        self.assertEqual(image.compress_type, zipfile.ZIP_STORED)
        damaged[image.header_offset + 30 + len(image.orig_filename) + len(image.extra) + 5] ^= 0x20
        broken = self.tmp / "Damaged.BIN"
        broken.write_bytes(bytes(damaged))
        tested = subprocess.run(["unzip", "-t", str(broken)], capture_output=True, text=True, timeout=60)
        self.assertIn("bad CRC", tested.stdout)
        run = self.check(broken)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(problem_lines(run.stdout),
                         [f"{broken}: {DAMAGED_IMAGE}"])
        self.assertTrue(f'("payload/fw.img {DAMAGED}"' in guide, "docs/module-kit.md quotes the line")

    def test_documents_are_read_as_the_programs_read_them(self):
        # In the encoding the byte-order mark names, UTF-8 without one; a
        # declared encoding counts only where the programs let it: a
        # single-byte one in package.xml and config.xml (the engine), none
        # in RVXConfig.xml. The programs read a package.xml or config.xml
        # whose text is not well formed with U+FFFD in place of each
        # ill-formed sequence, but not such an RVXConfig.xml.
        template = {name: (TEMPLATE / name).read_bytes() for name in DOCUMENTS}
        latin1_display = "Example Device Firmware, 1.1.0 \u00e9dition"

        def with_text(name, changes, encoding):
            """The template's documents with texts of one replaced and it
            encoded otherwise."""
            text = template[name].decode()
            for old, new in changes:
                assert old in text, old
                text = text.replace(old, new)
            return dict(template, **{name: text.encode(encoding)})

        accepted = {
            "the template's documents as they are": template,
            "the builder's UTF-16 forms": documents_of(TEMPLATE),
            "UTF-16BE with its mark": dict(template, **{"package.xml": pkgbuilder.to_utf16(template["package.xml"],
                                                                                         big_endian=True)}),
            "UTF-8 with its mark": dict(template, **{name: b"\xef\xbb\xbf" + data for name, data in template.items()}),
            "RVXConfig.xml as UTF-16": dict(template,
                                            **{"RVXConfig.xml": pkgbuilder.to_utf16(template["RVXConfig.xml"])}),
            "package.xml in a declared ISO-8859-1": with_text(
                "package.xml", [('encoding="UTF-16"', 'encoding="ISO-8859-1"'),
                                ("Example Device Firmware, 1.1.0", latin1_display)], "latin-1"),
            "package.xml not well formed in UTF-8": dict(template, **{"package.xml": template["package.xml"].replace(
                b"Example Device Firmware", b"Example Device Firmware \xe9")}),
        }
        refused = {
            "RVXConfig.xml not well formed in UTF-8": (
                dict(template, **{"RVXConfig.xml": template["RVXConfig.xml"].replace(
                    b"Operation successful.", b"Operation r\xe9ussie.", 1)}),
                "RVXConfig.xml: not well-formed UTF-8, which the package program does not read"),
            "RVXConfig.xml in a declared ISO-8859-1": (
                with_text("RVXConfig.xml", [('encoding="UTF-8"', 'encoding="ISO-8859-1"'),
                                            ("Operation successful.", "Op\u00e9ration r\u00e9ussie.")], "latin-1"),
                "RVXConfig.xml: not well-formed UTF-8"),
            "UTF-16 without its mark": (
                dict(template, **{"config.xml": pkgbuilder.to_utf16(template["config.xml"], bom=False)}),
                "config.xml: not well-formed XML"),
        }
        for label, documents in accepted.items():
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    valid = validate_package.validate_documents(label, documents, SCHEMAS)
                self.assertTrue(valid, out.getvalue())
        for label, (documents, line) in refused.items():
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertFalse(validate_package.validate_documents(label, documents, SCHEMAS))
                self.assertIn(f"{label}:{line}", out.getvalue())

    def test_selective_update_separator_other_than_a_comma(self):
        feature = ('<FeatureSet><Feature name="SelectiveUpdate"><commandLine value="-su=" separator="{}"/>'
                   '</Feature></FeatureSet></RVXConfig>')
        semicolon = self.package("semicolon.BIN", ("RVXConfig.xml", "</RVXConfig>", feature.format(";")))
        run = self.check(semicolon)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(f"\n{semicolon}:RVXConfig.xml: Feature 'SelectiveUpdate' joins the names of a -su= list "
                      "with ';': the package program checks the names, and the engine takes them, separated by ',' "
                      "only, so a list of two or more names would select no device; give its commandLine element "
                      'separator=","\n', run.stdout)
        comma = self.check(self.package("comma.BIN", ("RVXConfig.xml", "</RVXConfig>", feature.format(","))))
        self.assertEqual(comma.returncode, 0, comma.stdout + comma.stderr)

    def test_bad_input_is_one_line(self):
        not_a_package = self.tmp / "notes.txt"
        not_a_package.write_text("not a package\n")
        (self.tmp / "short").write_bytes(b"\x7fELF")
        # (input, the line that names the problem)
        cases = {
            "missing file": (self.tmp / "nothere.BIN", "nothere.BIN: no such file"),
            "folder": (self.tmp, "a folder, not a package file"),
            "not a package": (not_a_package, "not a package file"),
            "malformed XML": (self.package("malformed.BIN", ("config.xml", "</CONTEXT_TYPE>", "</CONTEXT>")),
                              "config.xml: not well-formed XML: mismatched tag"),
            "missing document": (self.package("nodoc.BIN", leave_out=("RVXConfig.xml",)), "RVXConfig.xml missing"),
            "missing module": (self.package("nomodule.BIN", leave_out=("l64/libexample_update.so",)),
                               "UPDATE_MODULE names './libexample_update.so', which the package lacks"),
            "letter prefix": (self.package("prefix.BIN", ("package.xml", 'vendorVersion="1.1.0"',
                                                          'vendorVersion="v1.1.0"')),
                              "vendorVersion 'v1.1.0' begins with the letter prefix 'v'"),
            "letter prefix after a separator": (self.package("prefix2.BIN", ("package.xml", 'vendorVersion="1.1.0"',
                                                                             'vendorVersion="ver.3.5.0"')),
                                                "vendorVersion 'ver.3.5.0' begins with the letter prefix 'ver'"),
            "misspelt entry": (self.package("entry.BIN", ("config.xml", '"UpdateExampleDevice"',
                                                          '"UpdateExampleDevise"')),
                               "UPDATE_INTERFACE names 'UpdateExampleDevise', which l64/libexample_update.so "
                               "does not export (it exports: UpdateExampleDevice)"),
            "module needing glibc 2.30": (
                self.package("clockwait.BIN", files={"l64/libexample_update.so": shared_library(
                    self.tmp, "clockwait.so", STEADY_CLOCK_WAIT)}),
                "l64/libexample_update.so needs GLIBC_2.30 of libc.so.6 (pthread_cond_clockwait@GLIBC_2.30)"),
            "engine cut short": (self.package("short.BIN", files={"l64/Runvex.bin": self.tmp / "short"}),
                                 "l64/Runvex.bin cannot be read as an ELF object"),
        }
        for label, (given, line) in cases.items():
            with self.subTest(label):
                run = self.check(given)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                named = [text for text in (run.stdout + run.stderr).splitlines() if line in text]
                self.assertEqual(len(named), 1, run.stdout + run.stderr)
        complete = self.check(self.package("complete.BIN"))
        self.assertEqual(complete.returncode, 0, complete.stdout + complete.stderr)



# A library with an initial-exec TLS block of {size} bytes ({model}: the
# model of the block).
TLS_BLOCK = ('__thread char tls_block[{size}] __attribute__((tls_model("{model}")));\n'
             'int tls_value(void) {{ return tls_block[0]; }}\n')


class StaticTls(unittest.TestCase):
    """The static TLS the engine has for what it opens, server by server."""

    def test_blocks_are_placed_in_each_servers_room(self):
        every = ("Debian 11", "Debian 12", "Debian 13")
        # label: (the sizes of the blocks the engine opens, in its order;
        # the servers where each is refused)
        cases = {
            "1,648 bytes": ([1648], [()]),
            "the servers' room": ([1664], [()]),
            "a byte more than the servers' room": ([1665], [every]),
            "1,700 bytes": ([1700], [every]),
            "1,720 bytes": ([1720], [every]),
            "1,721 bytes": ([1721], [every]),
            "two blocks of 816 bytes": ([816, 816], [(), ()]),
            "two blocks of 840 bytes": ([840, 840], [(), every]),
            "a block refused on a server takes no room there": ([1700, 1600], [every, ()]),
            "a global-dynamic block of 4,000 bytes": ([-4000], [()]),
        }
        with tempfile.TemporaryDirectory(prefix="tls-test-") as scratch:
            for label, (sizes, refused) in cases.items():
                with self.subTest(label):
                    data = {}
                    for number, size in enumerate(sizes):
                        model = "global-dynamic" if size < 0 else "initial-exec"
                        library = shared_library(Path(scratch), f"lib{number}.so",
                                                 TLS_BLOCK.format(size=abs(size), model=model))
                        data[f"l64/lib{number}.so"] = library.read_bytes()
                    lines = list(library_rules.static_tls_problems(list(data), data))
                    expected = [(member, servers) for member, servers in zip(data, refused) if servers]
                    self.assertEqual(len(lines), len(expected), lines)
                    for line, (member, servers) in zip(lines, expected):
                        self.assertTrue(line.startswith(f"{member} does not load on {', '.join(servers)}: "), line)
                        self.assertIn("cannot allocate memory in static TLS block", line)

    def test_the_room_left_is_rounded_to_the_blocks_alignment(self):
        # The loader puts a block at the highest place of its alignment that
        # holds it: below it, what is left is rounded down to that alignment
        # (less the block's first byte's place in it).
        block = elf_versions.TlsBlock
        # label: (free bytes, the block, the bytes left; None: refused)
        cases = {
            "aligned to 1": (1664, block(10, 1, 0), 1654),
            "aligned to 16": (1664, block(10, 16, 0), 1648),
            "aligned to 16, beginning 4 bytes in": (1664, block(10, 16, 4), 1652),
            "aligned to 64, the room's own alignment": (1664, block(100, 64, 0), 1536),
            "a byte larger than the room": (1664, block(1665, 1, 0), None),
            "aligned to 128": (1664, block(16, 128, 0), None),
        }
        for label, (free, tls, left) in cases.items():
            with self.subTest(label):
                self.assertEqual(library_rules.static_tls_left(free, tls), left)

    def test_a_block_of_a_larger_alignment_loads_nowhere(self):
        # 16 bytes aligned to 128: no loader places it in the static TLS
        # (aligned to 64), whatever its room; the rule names the servers
        # whose own loader the kit lacks, the others' loaders say it.
        source = ('__thread char tls_block[16] __attribute__((tls_model("initial-exec"), aligned(128)));\n'
                  'int tls_value(void) { return tls_block[0]; }\n')
        every = tuple(library_rules.STATIC_TLS_ROOMS)
        with tempfile.TemporaryDirectory(prefix="tls-test-") as scratch:
            data = {"l64/lib0.so": shared_library(Path(scratch), "lib0.so", source).read_bytes()}
            for decided, refused in (((), every), (every[:1], every[1:]), (every, ())):
                with self.subTest(decided=decided):
                    lines = list(library_rules.static_tls_problems(list(data), data, decided=decided))
                    self.assertEqual([line.split(":")[0] for line in lines],
                                     [f"l64/lib0.so does not load on {', '.join(refused)}"] if refused else [])

    def test_probe_has_room_for_what_every_server_places(self):
        # Each server's loader keeps static TLS for the probe for a block of
        # the largest server's room: what the rule lets through, no loader
        # refuses, so what one refuses, the engine's refuses too.
        loaders = library_rules.kit_target(BIN / "modulekit").loaders()
        if not loaders or loaders[0].missing() is not None:
            self.skipTest("the build has no probe and sysroot (a build without a target sysroot)")
        with tempfile.TemporaryDirectory(prefix="tls-test-") as scratch:
            size = max(library_rules.STATIC_TLS_ROOMS.values())
            module = shared_library(Path(scratch), "libexample_inventory.so",
                                    TLS_BLOCK.format(size=size, model="initial-exec")
                                    + "int GetExampleInventory(void) { return 0; }\n")
            data = {"l64/libexample_inventory.so": module.read_bytes()}
            layout = {"libexample_inventory.so": "l64/libexample_inventory.so"}
            lookups = [("./libexample_inventory.so", "GetExampleInventory")]
            verdicts = loader_check.run_probes(loaders, [(lookups, layout)],
                                               loader_check.ProbeFiles(lambda member, out: out.write(data[member])))
            for loader, (verdict,) in zip(loaders, verdicts):
                self.assertEqual((verdict.failed, verdict.ended, verdict.not_started, verdict.missing),
                                 ({}, None, None, {}), loader.server)


# The head of the C sources of ChildStartRoads.
ROADS_HEAD = """#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wordexp.h>
extern char **environ;
int __libc_system(const char *command);
FILE *_IO_popen(const char *command, const char *mode);
static char *const words[] = {"true", NULL};
static int start(void *unused) { (void)unused; return 0; }
static char stack[4096];
"""


class ChildStartRoads(unittest.TestCase):
    """The note on a module that starts children in a way the engine's
    process-start calls do not reach."""

    def test_each_road_is_noted_and_the_engines_calls_are_not(self):
        # label: (the body of a function of the module; the roads the note
        # names, each by the words it begins with; none: no note)
        cases = {
            "system, popen, posix_spawn, fork and execve: the engine's": (
                "pid_t pid; posix_spawn(&pid, \"/bin/true\", 0, 0, words, environ); pclose(popen(\"true\", \"r\"));\n"
                "if (fork() == 0) execve(\"/bin/true\", words, environ); return system(\"true\");", []),
            "the C library's own system": ("return __libc_system(\"true\");", ["__libc_system ("]),
            "the C library's own popen": ("return _IO_popen(\"true\", \"r\") != NULL;", ["_IO_popen ("]),
            "wordexp": ("wordexp_t w; return wordexp(\"$(true)\", &w, 0);", ["wordexp ("]),
            "_Fork": ("return _Fork();", ["_Fork ("]),
            "dlvsym": ("return dlvsym(RTLD_DEFAULT, \"system\", \"GLIBC_2.2.5\") != NULL;", ["dlvsym ("]),
            "dlsym of the C library's popen": ("return dlsym(RTLD_NEXT, \"popen\") != NULL;",
                                               ["dlsym, and its data holds the name popen ("]),
            "dlsym of another name": ("return dlsym(RTLD_DEFAULT, \"GetFanInventory\") != NULL;", []),
            "vfork and the execve system call": (
                "if (vfork() == 0) { syscall(SYS_execve, \"/bin/true\", words, environ); _exit(127); } return 0;",
                ["vfork and syscall ("]),
            "clone and the execve system call": (
                "syscall(SYS_execve, \"/bin/true\", words, environ);\n"
                "return clone(start, stack + sizeof stack, 0, NULL);", ["clone and syscall ("]),
            "vfork and the engine's execve": (
                "if (vfork() == 0) { execve(\"/bin/true\", words, environ); _exit(127); } return 0;", []),
            "a system call without vfork or clone": ("return syscall(SYS_getpid) > 0;", []),
            "two roads in one note": ("wordexp_t w; return wordexp(\"$(true)\", &w, 0) + _Fork();",
                                      ["wordexp (", "_Fork ("]),
        }
        with tempfile.TemporaryDirectory(prefix="roads-test-") as scratch:
            for number, (label, (body, roads)) in enumerate(cases.items()):
                with self.subTest(label):
                    source = ROADS_HEAD + f"int fan_start(void) {{\n{body}\n}}\n"
                    member = f"l64/libfan{number}.so"
                    data = {member: shared_library(Path(scratch), f"libfan{number}.so", source, "-ldl").read_bytes()}
                    lines = list(library_rules.child_start_notes([member], data))
                    if not roads:
                        self.assertEqual(lines, [])
                        continue
                    self.assertEqual(len(lines), 1, lines)
                    head = f"note: {member} imports "
                    self.assertTrue(lines[0].startswith(head), lines[0])
                    named = lines[0][len(head):].split(": a child the engine's process starts so")[0].split("; ")
                    self.assertEqual(len(named), len(roads), lines[0])
                    for said, road in zip(named, roads):
                        self.assertTrue(said.startswith(road), said)
                    self.assertIn("keeps SIGTERM, SIGHUP and SIGPIPE ignored", lines[0])
                    self.assertIn(f'"{library_rules.CHILD_START_SECTION}"', lines[0])

    def test_the_guide_has_the_section_the_note_names(self):
        self.assertIn(f"### {library_rules.CHILD_START_SECTION} ", guide_text())


class LargeFileReading(unittest.TestCase):
    """Files larger than 1 MiB, read from the package in positioned reads:
    their bytes as the package holds them, and each fault named as
    zipfile's reading names it."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="large-file-test-")
        self.addCleanup(scratch.cleanup)
        self.tmp = Path(scratch.name)

    @staticmethod
    def read(package: Path, through_zipfile: bool = False) -> object:
        """The image of the package as read() gives it, or its fault."""
        with contextlib.ExitStack() as held:
            files = held.enter_context(package_reader.package_files(package))
            if through_zipfile:
                held.enter_context(unittest.mock.patch.object(package_reader.PackageFiles, "_streamed",
                                                              return_value=None))
            try:
                return files.read("payload/fw.img", elf_versions.is_elf)
            except package_reader.MemberError as exc:
                return str(exc)

    def test_each_fault_is_named_as_zipfiles_reading_names_it(self):
        image = b"".join(random.Random(3).randbytes(4096) + b"fan curve %d\n" % i * 300 for i in range(300))
        program = elf_versions.ELF_MAGIC + image
        # label: (method, bytes, what is changed: nothing, a byte of the
        # data, the CRC of the entry; what read() gives: the bytes of a
        # program, None for another file, a fault)
        cases = {"stored": (zipfile.ZIP_STORED, image, None, None),
                 "deflated": (zipfile.ZIP_DEFLATED, image, None, None),
                 "a deflated program": (zipfile.ZIP_DEFLATED, program, None, program),
                 "stored, a byte of the data changed": (zipfile.ZIP_STORED, image, "data", str),
                 "deflated, a byte of the data changed": (zipfile.ZIP_DEFLATED, image, "data", str),
                 "deflated, the entry's CRC changed": (zipfile.ZIP_DEFLATED, image, "crc", str)}
        for number, (label, (method, data, change, expected)) in enumerate(cases.items()):
            with self.subTest(label):
                package = self.tmp / f"{number}.BIN"
                with zipfile.ZipFile(package, "w", method) as archive:
                    archive.writestr("payload/fw.img", data)
                    info = archive.getinfo("payload/fw.img")
                whole = bytearray(package.read_bytes())
                if change == "data":
                    whole[info.header_offset + 30 + len(info.filename) + info.compress_size // 2] ^= 0x5a
                elif change == "crc":
                    entry = whole.rindex(b"PK\x01\x02")
                    whole[entry + 16:entry + 20] = struct.pack("<I", info.CRC ^ 1)
                package.write_bytes(whole)
                found = self.read(package)
                self.assertEqual(found, self.read(package, through_zipfile=True))
                with package_reader.package_files(package) as files:
                    streamed = files._streamed(files.members["payload/fw.img"], elf_versions.is_elf)
                self.assertEqual(streamed is None, change is not None, "read in positioned reads")
                if expected is str:
                    self.assertIsInstance(found, str)
                else:
                    self.assertEqual(found, expected)


class ProbeReport(unittest.TestCase):
    """What the checker makes of its probe: the report it writes on a
    descriptor of its own, line by line, and how its process ended."""

    def test_each_module_is_loaded_failed_or_named_as_the_end(self):
        folder = Path("/scratch/run")
        loader = loader_check.Loader(Path("/kit/sysroot"), Path("/kit/tools"))
        lost = loader_check.LOST_STATUS
        # label: (report, exit status, standard error's last line,
        # (failed, ended, not_started, ended_after[, user, lost])[, the
        # probe's mark of a lost report])
        cases = {
            "modules loaded as root": ("user\t0\nloading\t./a.so\nloaded\t./a.so\ndone\n", 0, "",
                                       ({}, None, None, None, 0, False)),
            "the report lost while a module loads": (
                "user\t1000\nloading\t./a.so\nloaded\t./a.so\nloading\t./b.so\n", lost, "",
                ({}, ("./b.so", f"exit status {lost}"), None, None, 1000, True), True),
            "the report lost before any module": ("user\t0\n", lost, "", ({}, None, None, None, 0, True), True),
            "the status of a lost report from a module, with no line of the probe's": (
                "loading\t./a.so\n", lost, "", ({}, ("./a.so", f"exit status {lost}"), None, None, None, False)),
            "the status of a lost report from a module's load-time code, the report whole": (
                "user\t0\nloading\t./a.so\n", lost, "", ({}, ("./a.so", f"exit status {lost}"), None, None, 0, False)),
            "the engine's debug log closed": (
                "user\t0\nloading\t./a.so\nclosed\t./a.so\t3\nloaded\t./a.so\ndone\n", 0, "",
                ({}, None, None, None, 0, False)),
            "every module loaded": ("loading\t./a.so\nloaded\t./a.so\ndone\n", 0, "", ({}, None, None, None)),
            "a module refused": (
                "loading\t./a.so\nfailed\t./a.so\t/scratch/run/a.so: undefined symbol: f\ndone\n", 0, "",
                ({"./a.so": "a.so: undefined symbol: f"}, None, None, None)),
            "exit status 0 while a module loads": (
                "loading\t./a.so\nloaded\t./a.so\nloading\t./b.so\n", 0, "",
                ({}, ("./b.so", "exit status 0"), None, None)),
            "an abort after a refusal": (
                "loading\t./a.so\nfailed\t./a.so\tr\nloading\t./b.so\n", -6, "/scratch/run/b.so: bad",
                ({"./a.so": "r"}, ("./b.so", "killed by signal 6 (SIGABRT): b.so: bad"), None, None)),
            "the probe does not start": (
                "", 127, "module_probe: error while loading shared libraries: /scratch/run/libxml2.so.2: bad",
                ({}, None, "module_probe: error while loading shared libraries: libxml2.so.2: bad", None)),
            "a crash after the last module": (
                "loading\t./a.so\nloaded\t./a.so\ndone\n", -11, "",
                ({}, None, None, "killed by signal 11 (SIGSEGV)")),
        }
        for label, (report, status, error, expected, *marked) in cases.items():
            with self.subTest(label):
                run = loader_check.ProbeRun(report, loader_check.ended_how(status), status, error, bool(marked))
                verdict = loader_check.read_verdict(run, loader, folder)
                self.assertEqual((verdict.failed, verdict.ended, verdict.not_started, verdict.ended_after,
                                  verdict.user, verdict.lost)[:len(expected)], expected)
                self.assertEqual(verdict.closed, {"./a.so": 3} if "closed" in report else {})

    def test_probe_ending_is_looked_for_every_millisecond(self):
        # Once the probe's standard error is at its end, its end comes
        # within moments: the checker looks for it every millisecond (its
        # report's FIFO, which it holds open itself, never comes to an end).
        waits = []
        select = loader_check.select.select

        def recorded(read, write, error, timeout):
            waits.append((len(read), timeout))
            return select(read, write, error, timeout)

        with tempfile.TemporaryDirectory() as scratch, \
                unittest.mock.patch.object(loader_check.select, "select", recorded):
            report = Path(scratch) / "report"
            run = loader_check.watch_probe(["/bin/sh", "-c", "exec 2>&-; sleep 0.2"], Path(scratch),
                                           loader_check.RUN_ENVIRONMENT, report)
        self.assertEqual(run.status, 0)
        # the waits once standard error has ended (its pipe dropped; the
        # report and standard output stay)
        ending = [timeout for pipes, timeout in waits if pipes < waits[0][0]]
        self.assertTrue(ending, waits)
        self.assertEqual(set(ending), {loader_check.ENDING_POLL_SECONDS}, waits)
        self.assertLessEqual(max(ending), 0.001, waits)

    def test_what_the_probe_started_is_ended_and_not_waited_for(self):
        # A stand-in for the probe: it reports on the FIFO it is given,
        # leaves a process holding its descriptors and aborts.
        script = ('printf "loading\\t./a.so\\n" > "$1"; sleep 300 & echo $! > holder; echo "a.so: gone" >&2; '
                  'kill -ABRT $$')
        with tempfile.TemporaryDirectory() as scratch, \
                unittest.mock.patch.object(loader_check, "PROBE_SECONDS", 30):
            report = Path(scratch) / "report"
            run = loader_check.watch_probe(["/bin/sh", "-c", script, "sh", str(report)], Path(scratch),
                                           loader_check.RUN_ENVIRONMENT, report)
            holder = Path("/proc") / (Path(scratch) / "holder").read_text().strip()
        self.assertEqual((run.report, run.status, run.error), ("loading\t./a.so\n", -6, "a.so: gone"))
        for _ in range(100):
            if not holder.exists() or (holder / "stat").read_text().split()[2] == "Z":
                break
            time.sleep(0.1)
        else:
            self.fail(f"{holder}: still running")


class FirstLineAsTheKernelReadsIt(unittest.TestCase):
    """A program's first bytes as the kernel's exec reads them to start it
    (script_rules.first_line), and the interpreters a "#!" line names
    against the programs the supported servers were measured to have."""

    def test_each_first_line_as_the_kernel_takes_it(self):
        # label: (the file's first bytes, the interpreter's name, its
        # argument, what the kernel refuses it for (None: it starts it))
        long_name = b"/" + b"a" * 200
        cases = {
            "a shell script": (b"#!/bin/sh\nexit 0\n", b"/bin/sh", None, None),
            "an ELF program": (b"\x7fELF\x02\x01\x01", None, None, None),
            "CRLF line ends": (b"#!/bin/sh\r\nexit 0\r\n", b"/bin/sh\r", None, None),
            "CRLF after an argument": (b"#!/bin/sh -e\r\n", b"/bin/sh", b"-e\r", None),
            "blanks around": (b"#! \t/bin/sh \t -e -x \t\nexit\n", b"/bin/sh", b"-e -x", None),
            "a tab before the argument": (b"#!/usr/bin/env\tpython3\n", b"/usr/bin/env", b"python3", None),
            "one line without its newline": (b"#!/bin/sh", b"/bin/sh", None, None),
            "a NUL ends the name": (b"#!/bin/sh\0 -e\n", b"/bin/sh", None, None),
            "a byte-order mark before #!": (b"\xef\xbb\xbf#!/bin/sh\n", None, None, "byte-order mark"),
            "no #! line": (b"echo fan\n", None, None, "neither an ELF program nor a script"),
            "an empty file": (b"", None, None, "neither an ELF program nor a script"),
            "#! alone": (b"#!\nexit 0\n", None, None, "names no interpreter"),
            "#! alone, the whole file": (b"#!", None, None, "names no interpreter"),
            "#! and blanks": (b"#!" + b" " * 300, None, None, "names no interpreter"),
            "a name longer than the kernel reads": (b"#!/" + b"a" * 300, None, None, "does not end within the 256"),
            "a line longer than 127 bytes": (b"#!" + long_name + b" -e\n", long_name, b"-e", None),
            "an argument longer than 127 bytes": (b"#!/bin/sh " + b"x" * 200 + b"\n", b"/bin/sh", b"x" * 200, None),
            "an argument the kernel cuts": (b"#!/bin/sh " + b"x" * 300 + b"\n", b"/bin/sh", b"x" * 245, None),
        }
        for label, (head, interpreter, argument, refused) in cases.items():
            with self.subTest(label):
                start = script_rules.first_line(head)
                self.assertEqual((start.interpreter, start.argument), (interpreter, argument), start)
                self.assertEqual(start.elf, head.startswith(b"\x7fELF"))
                if refused is None:
                    self.assertIsNone(start.refused)
                else:
                    self.assertIn(refused, start.refused)

    def test_interpreters_against_the_servers_programs(self):
        # What a "#!" line needs, judged against the measured servers
        # (server-libraries.json): label: (the script, the files of the
        # package beside it, what the line says (None: it starts on every
        # server))
        servers = library_rules.server_libraries()
        cases = {
            "/bin/sh": (b"#!/bin/sh\n", {}, None),
            "/bin/bash": (b"#!/bin/bash -e\n", {}, None),
            "/usr/bin/perl": (b"#!/usr/bin/perl -w\n", {}, None),
            "env bash": (b"#!/usr/bin/env bash\n", {}, None),
            "env -S with words": (b"#!/usr/bin/env -S bash -e\n", {}, None),
            "/usr/bin/python3": (b"#!/usr/bin/python3\n", {},
                                 "needs \"/usr/bin/python3\", which Debian 11, Debian 12, Debian 13 do not have"),
            "python3 in /usr//bin": (b"#!/usr//bin/python3\n", {}, "Debian 11, Debian 12, Debian 13 do not have"),
            "env python3": (b"#!/usr/bin/env python3\n", {},
                            "needs \"python3\", which env looks for in the run's PATH "
                            "(/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) and Debian 11, Debian 12, "
                            "Debian 13 do not have: on a server without it env ends with exit status 127"),
            "env -S python3": (b"#!/usr/bin/env -S python3 -u\n", {}, "needs \"python3\", which env looks for"),
            "env with two words": (b"#!/usr/bin/env bash -e\n", {}, "gives env \"bash -e\" as one word"),
            "env without a program": (b"#!/usr/bin/env\n", {}, "gives env no program"),
            "an interpreter outside the PATH's folders": (b"#!/opt/fan/bin/python\n", {},
                                                          "known in the folders of a run's PATH alone"),
            "a path with .. after a link": (b"#!/bin/../usr/bin/env bash\n", {},
                                            "needs \"/bin/../usr/bin/env\", which Debian 11, Debian 12, Debian 13 do "
                                            "not have"),
            "a path with .. after /usr": (b"#!/usr/../bin/sh\n", {}, None),
            "a path with .. after an unknown folder": (b"#!/opt/fan/../../bin/sh\n", {},
                                                       "whose \"..\" component follows a folder the checker does not "
                                                       "know"),
            "the package's own interpreter": (b"#!tools/run\n", {"tools/run": b"#!/bin/sh\n"}, None),
            "the package's own interpreter, itself saved with CRLF": (
                b"#!tools/run\n", {"tools/run": b"#!/bin/sh\r\n"},
                "names \"tools/run\": the package's tools/run, which begins \"#!/bin/sh\\r\""),
            "an interpreter the package lacks": (b"#!tools/run\n", {},
                                                 "which the kernel looks for from the working folder"),
            "five scripts": (b"#!a\n", {"a": b"#!b\n", "b": b"#!c\n", "c": b"#!d\n", "d": b"#!/bin/sh\n"}, None),
            "scripts too deep": (b"#!a\n", {"a": b"#!b\n", "b": b"#!c\n", "c": b"#!d\n", "d": b"#!e\n",
                                            "e": b"#!/bin/sh\n"},
                                 "deeper than the kernel starts"),
            "a CR after a #! argument": (b"#!/bin/sh -e\r\n", {},
                                         "its \"#!\" line ends in a carriage return (the file was saved with CRLF line "
                                         "ends), and the kernel starts \"/bin/sh\" with the argument \"-e\\r\""),
            "CRLF": (b"#!/bin/sh\r\n", {}, "the interpreter's name, \"/bin/sh\\r\", and no server has"),
        }
        for label, (script, others, line) in cases.items():
            with self.subTest(label):
                files = {"script": script, **others}
                judge = script_rules._Judge(lambda name: name if name in files else None,
                                            lambda name, size: files[name][:size] if name in files else None, servers)
                problem = judge.problem("script")
                if line is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(line, problem or "")


if __name__ == "__main__":
    unittest.main()
