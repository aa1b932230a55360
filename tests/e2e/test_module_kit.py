"""docs/module-kit.md's section "Writing a device module", followed word for word:
its `sh` blocks run in order in a scratch folder (standing in for the
firmware maker's home, with the project's build at ./build), which installs
the module kit, builds the template's modules against it, makes the package
and checks its documents; the runs of its first `console` block then go
through the end-to-end harness, one after the other on the same machine,
and the harness command lines of its second run as they stand. The
section's XML examples must be the template's files. The other road of
"Making a package of your own" (the payload folder archived by zip and
appended with cat) is taken with the template too, checked and run.

A maker's own module, written from the section against the installed kit:
a fan controller whose version lives in a file, built with CMake and with
pkg-config, packaged, checked and run through the harness the way the
section shows, exporting its entries only and, with its timed waits,
needing no glibc newer than the oldest servers have; then the mistakes
makers make, each of which must be named where the section says (by the
checker, the support log, the compiler or the linker). The libraries the
module needs, carried in the package or the server's, found as the loader
searches (RPATH, the extraction folder with the subfolders older glibc
looks in first, RUNPATH), and libraries of the server's own carried in the
package: each package is checked and run in minimal Debian 11 and 12
roots, and the runs end as the checker says. So does a package whose
post-install command starts the server's cp with a libacl.so.1 of the
maker's carried, in the Debian 11, 12 and 13 roots, and packages whose
install commands name scripts the kernel starts or does not (CRLF line
ends, a byte-order mark, no "#!" line, python3, which no minimal server
has). So do packages of the
template whose member names, files and links the programs take otherwise
than they are written (names after "./", a name given twice, a linked
payload folder, an image left out or moved onto a top file, a module
stored as a link), run in the Debian 11 root.

The kit-only build of the section is followed in test_kit_only_build.py."""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import foreign_elf
import pkgharness
import server_libraries
import target_server

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "modulekit" / "tools"))
import library_rules  # noqa: E402
import package_reader  # noqa: E402
import payload_rules  # noqa: E402

SRC = pkgharness.SOURCE_DIR
BIN = pkgharness.BINARY_DIR
SECTION = "## Writing a device module"
TEMPLATE_PAYLOAD = SRC / "modulekit" / "template" / "payload"
# The document each XML example shows, by its root element.
EXAMPLE_FILES = {"CONTEXT": "config.xml", "RVXConfig": "RVXConfig.xml", "SoftwareComponent": "package.xml"}
# One line of a console block: "# <command>   exit status <n>: ..."
RUN_LINE = re.compile(r"^# (\S.*?)\s{2,}exit status (\d+)")
STATE = "/var/lib/corvane/example-device/firmware.version"
LOG = "/var/log/corvane/updatepackage/log/ExampleDevice_1.1.0.txt"
TEMPLATE_PACKAGE = "~/ExampleDevice_1.1.0.BIN"
TEMPLATE_MACHINE = "~/example-machine"

# The maker's fan controller: one library with both entries. Its firmware
# is a version text in a state file; FAN_BUS_FAILS makes the update entry
# throw, as a module does whose device stops answering, and
# FAN_IMAGE_REQUIRED as one does whose firmware image is not where it reads
# it; FAN_PRINTS has its inventory entry print a line to standard output,
# as a module does that tells what it probes.
FAN_SOURCE = r'''
#include <corvane/DeviceModule.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>

namespace {
constexpr const char *kComponentID = "100101";
constexpr const char *kStateFile = "/var/lib/corvane/fan-controller/version";
#ifndef FAN_IMAGE
#define FAN_IMAGE "payload/fan_controller.img"
#endif
constexpr const char *kImage = FAN_IMAGE;

std::string first_word(const char *path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// The fan takes a moment to restart on its new firmware: the bus is taken
// for at most a second, then nothing signals the wait, which ends at its
// deadline (the steady clock's timed waits of the C++ library).
void let_the_fan_settle()
{
    static std::timed_mutex bus;
    const std::unique_lock<std::timed_mutex> hold(bus, std::chrono::seconds(1));
    std::mutex settling;
    std::condition_variable settled;
    std::unique_lock<std::mutex> lock(settling);
    settled.wait_for(lock, std::chrono::milliseconds(20));
}
} // namespace

CORVANE_MODULE_ENTRY int GetFanInventory(std::vector<CDeviceInfo *> &devices, std::vector<std::string> &,
                                         std::vector<SPCIInfo> &)
{
#ifdef FAN_PRINTS
    std::printf("probing example device 0\n");
#endif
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
#ifdef FAN_IMAGE_REQUIRED
        if (!image)
            throw std::runtime_error(std::string("no firmware image ") + kImage);
#endif
        std::string header;
        std::getline(image, header);
        std::smatch match;
        if (!std::regex_match(header, match, std::regex("FAN-FIRMWARE ([0-9]+(\\.[0-9]+)*)"))) {
#ifdef FAN_IMAGE_REQUIRED
            fan->setStatus(1);
            fan->setUpdateStatus(1);
            fan->setErrorMsg(std::string("Operation failed. No firmware image in ") + kImage);
#endif
            continue;
        }
        const std::string version = match[1];
        ::mkdir("/var/lib/corvane/fan-controller", 0755);
        std::ofstream(kStateFile) << version << "\n";
        let_the_fan_settle();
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
FAN_LOG = "/var/log/corvane/updatepackage/log/FanController_2.0.0.txt"
FAN_ENTRIES = {"GetFanInventory", "UpdateFanController"}
# A library of the maker's own that the fan controller needs, and what the
# controller may need besides: crypt() of the server's libxcrypt
# (XCRYPT_2.0), and GCC 12's C++ runtime (GLIBCXX_3.4.30, which Debian 11's,
# of GCC 10, lacks).
FAN_HELPER = "int fan_helper_value(void) { return 1; }\n"
# What the controller links against for GCC 12's function alone (the kit
# links the rest of the C++ runtime in): a library by the C++ runtime's name
# that defines it at its version.
CXX_RUNTIME_30 = ('void fan_assert_fail(void) __asm__("_ZSt21__glibcxx_assert_failPKciS0_S0_");\n'
                  'void fan_assert_fail(void) {}\n')
CXX_RUNTIME_30_VERSIONS = "GLIBCXX_3.4.30 { global: _ZSt21__glibcxx_assert_failPKciS0_S0_; local: *; };\n"
FAN_NEEDS = r'''extern "C" int fan_helper_value();
#ifdef FAN_CHAIN
extern "C" int fan_chain_value();
#endif
#ifdef FAN_EXTRA
extern "C" int fan_helper_extra();
#endif
#ifdef FAN_ZSTD
extern "C" int ZSTD_defaultCLevel();
#endif
#ifdef FAN_DL_FIND_OBJECT
extern "C" int _dl_find_object(void *address, void *result);
#endif
#ifdef FAN_ZLIB
extern "C" unsigned long compressBound(unsigned long size);
#endif
#ifdef FAN_CRYPT
extern "C" char *crypt(const char *phrase, const char *setting);
#endif
#ifdef FAN_CXX_RUNTIME_30
extern "C" void fan_assert_fail(const char *file, int line, const char *function, const char *condition);
__asm__(".symver fan_assert_fail,_ZSt21__glibcxx_assert_failPKciS0_S0_@GLIBCXX_3.4.30");
#endif
#ifdef FAN_TLS
#ifndef FAN_TLS_ALIGN
#define FAN_TLS_ALIGN 1
#endif
__thread char fan_block[FAN_TLS] __attribute__((tls_model("initial-exec"), aligned(FAN_TLS_ALIGN)));
#endif
__attribute__((visibility("hidden"))) int fan_needs()
{
#ifdef FAN_TLS
    fan_block[0] = 1;
#endif
#ifdef FAN_CRYPT
    if (crypt("fan", "$5$fan") == nullptr)
        return 0;
#endif
#ifdef FAN_CXX_RUNTIME_30
    fan_assert_fail("fan.cpp", 1, "fan_needs", "0");
#endif
#ifdef FAN_ZLIB
    if (compressBound(1) == 0)
        return 0;
#endif
#ifdef FAN_EXTRA
    if (fan_helper_extra() == 0)
        return 0;
#endif
#ifdef FAN_ZSTD
    if (ZSTD_defaultCLevel() == 0)
        return 0;
#endif
#ifdef FAN_DL_FIND_OBJECT
    if (_dl_find_object(nullptr, nullptr) == 0)
        return 0;
#endif
#ifdef FAN_CHAIN
    return fan_chain_value();
#else
    return fan_helper_value();
#endif
}
'''
# What the fan controller may take from the server's own libraries besides
# the C library: libudev and libsystemd (udev_new@LIBUDEV_183,
# sd_booted@LIBSYSTEMD_209), or a vendor's C++ SDK that the package carries
# and that needs the server's C++ runtime; or the C library's wordexp, whose
# command substitution starts a shell the engine's calls do not reach.
FAN_SERVER_NEEDS = r'''#ifdef FAN_SDK
extern "C" int fan_helper_value();
#endif
#ifdef FAN_UDEV
extern "C" void *udev_new(void);
extern "C" void *udev_unref(void *udev);
#endif
#ifdef FAN_SYSTEMD
extern "C" int sd_booted(void);
#endif
#ifdef FAN_SYSTEMD_LACKS
extern "C" int sd_fan_state(void);
#endif
#ifdef FAN_WORDEXP
#include <wordexp.h>
#endif
__attribute__((visibility("hidden"))) int fan_needs()
{
#ifdef FAN_WORDEXP
    wordexp_t words;
    if (wordexp("$(echo fan)", &words, 0) != 0)
        return 0;
    wordfree(&words);
#endif
#ifdef FAN_SYSTEMD_LACKS
    if (sd_fan_state() < 0)
        return 0;
#endif
#ifdef FAN_UDEV
    udev_unref(udev_new());
#endif
#ifdef FAN_SYSTEMD
    if (sd_booted() < -1)
        return 0;
#endif
#ifdef FAN_SDK
    return fan_helper_value();
#else
    return 1;
#endif
}
'''
# What the fan controller links against to need a function no libsystemd
# has, at a version every server's has: a library by libsystemd's name that
# defines it there.
SYSTEMD_LACKING = "int sd_fan_state(void) { return 0; }\n"
SYSTEMD_LACKING_VERSIONS = "LIBSYSTEMD_209 { global: sd_fan_state; local: *; };\n"
FAN_SDK = r'''#include <string>
extern "C" int fan_helper_value()
{
    std::string name("fan");
    name += "-sdk";
    return static_cast<int>(name.size());
}
'''
# An assembly routine whose file does not say that it needs no executable
# stack (no .note.GNU-stack section): binutils only warns, and the module
# asks for one.
FAN_ASSEMBLY = """    .text
    .globl fan_assembly_value
    .type fan_assembly_value, @function
fan_assembly_value:
    movl $1, %eax
    ret
"""
# A vendor tool without the C library, started by a post-install command:
# it ends with status 0 when the library it needs gives it 1.
FAN_TOOL_LIBRARY = "int fan_tool_value(void) { return 1; }\n"
FAN_TOOL = """int fan_tool_value(void);
void fan_tool_start(void)
{
    long status = fan_tool_value() == 1 ? 0 : 1;
    __asm__ volatile("syscall" : : "a"(60L), "D"(status));
    for (;;) {
    }
}
"""
TOOL_RAN = "Postinstall Command : status : exit status: 0\n"
# The helper with an initial-exec TLS block, which the loader places in the
# static TLS space that it keeps for libraries opened later.
FAN_HELPER_TLS = ('__thread char fan_helper_block[{size}] __attribute__((tls_model("initial-exec")));\n'
                  "int fan_helper_value(void) {{ return fan_helper_block[0] + 1; }}\n")
# The helper with 16 bytes of initial-exec TLS of a larger alignment than
# the static TLS's (64), which no loader places there.
FAN_HELPER_TLS_ALIGNED = ('__thread char fan_helper_block[16] __attribute__((tls_model("initial-exec"), '
                          'aligned({align})));\n'
                          "int fan_helper_value(void) {{ return fan_helper_block[0] + 1; }}\n")
# A module whose inventory entry is exported only at a version that is not
# its default (GetFanInventory@V1), which dlsym does not return.
FAN_HIDDEN_ENTRY = ("int fan_inventory_v1(void *devices) { (void)devices; return 0; }\n"
                    '__asm__(".symver fan_inventory_v1,GetFanInventory@V1");\n'
                    "int UpdateFanController(void *devices) { (void)devices; return 0; }\n")
FAN_HIDDEN_VERSIONS = "V1 { global: GetFanInventory; UpdateFanController; local: *; };\n"
# A module of nothing but the library it needs, which holds its entries.
FAN_ENTRIES_ELSEWHERE = "int fan_controller_in_another_library(void) { return 0; }\n"
# A library of the maker's that the module needs and that needs the helper
# in turn (the loading chain).
FAN_CHAIN = "int fan_helper_value(void);\nint fan_chain_value(void) { return fan_helper_value(); }\n"
# The helper with one more function and no symbol versions, as many
# libraries are: a module built against it, given the helper without it.
FAN_HELPER_EXTRA = FAN_HELPER + "int fan_helper_extra(void) { return 2; }\n"
# The helper as a library with symbol versions: the one the module is linked
# against, and an older copy, whose function is of an older version.
FAN_HELPER_VERSIONS = {"new": "FANHELPER_2.0 { global: fan_helper_value; local: *; };\n",
                       "old": "FANHELPER_1.0 { global: fan_helper_value; local: *; };\n"}
# A helper that calls a function of glibc 2.34 (linked against this
# machine's C library), which Debian 11's glibc 2.31 lacks.
FAN_HELPER_GLIBC_2_34 = ("#include <pthread.h>\n"
                         "int fan_helper_value(void) { pthread_key_t key; return pthread_key_create(&key, 0) == 0; }\n")
# A zlib by the server's zlib's name that lacks what the server's libxml2
# asks of it (ZLIB_1.2.2.3, ZLIB_1.2.3.3).
OLD_ZLIB = 'const char *zlibVersion(void) { return "1.2.0"; }\n'
# A firmware tool's stand-in for zlib: the two functions the tool calls,
# without symbol versions.
ZLIB_STAND_IN = ('const char *zlibVersion(void) { return "1.2.11"; }\n'
                 'unsigned long crc32(unsigned long crc, const unsigned char *data, unsigned length)\n'
                 '{ while (length--) crc = (crc << 1) ^ *data++; return crc; }\n')
OLD_ZLIB_VERSIONS = "ZLIB_1.2.0 { global: zlibVersion; local: *; };\n"
# The Debian roots each package of the table runs in, by the name the
# checker's lines give them.
TABLE_ROOTS = {"bullseye": "Debian 11", "bookworm": "Debian 12", "trixie": "Debian 13"}
# How the checker's line names them all, where each one's loader says the
# same.
EVERY_SERVER = ", ".join(TABLE_ROOTS.values())
# Load-time code of a module (a constructor), which a run's engine runs in
# its process when it opens the module, in the extraction folder with the
# environment a run gives it: FAN_LOAD_EXITS ends the process with exit
# status 0, FAN_LOAD_ABORTS aborts it, FAN_LOAD_READS needs the package's
# Version.txt and $HOME, FAN_LOAD_SILENCES sends standard output to
# /dev/null, FAN_LOAD_HOLDS starts a process that keeps the engine's
# descriptors for a long time and writes its id to FAN_HOLDER_FILE;
# FAN_LOAD_BESIDE_EXE and FAN_LOAD_BESIDE_ARGV0 abort unless the package's
# Version.txt lies beside the running program, found from /proc/self/exe or
# from argv[0], FAN_LOAD_ROOT aborts unless it runs as root, FAN_LOAD_LOG
# points descriptors 3-9 at a log of its own;
# FAN_LOAD_NEEDS_PAYLOAD aborts without the package's payload/vendor.cfg,
# FAN_LOAD_READS_PAYLOAD unless its text is FAN_VENDOR_CFG's,
# FAN_LOAD_READS_TABLE unless the last byte of the package's fan_table.bin
# is FAN_TABLE's, FAN_LOAD_ARGUMENTS unless the engine's
# arguments hold -i or -u, FAN_LOAD_NEEDS_INVENTORY without the inventory's
# inv.xml; FAN_LOAD_CLOSES_ALL closes every descriptor above 2
# (close_range), FAN_LOAD_CLOSES_LOW descriptors 3-1023.
# What load-time code leaves in the extraction folder, which no other
# server's check may see: FAN_LOAD_REMOVES_STALE removes payload/old.log,
# FAN_LOAD_REWRITES writes payload/vendor.cfg's text back (opened "r+"),
# aborting unless it is FAN_VENDOR_CFG's, FAN_LOAD_TOUCHES sets
# Version.txt's times and aborts unless it reads a word of it,
# FAN_LOAD_MAPS maps payload/state.bin shared and aborts unless its first
# byte is 1 (SIGBUS where the file is empty), FAN_LOAD_REMOVES_UPDATE
# removes payload/libfan_update.so, FAN_LOAD_HANDS_ON writes "bus=3" into
# payload/vendor.cfg in the inventory (-i) and aborts in the update (-u)
# unless vendor.cfg says so; each passes over a file it does not find (the
# update's after the move), and FAN_LOAD_WAITS waits 2.5 s after it.
# FAN_UNLOAD_PRINTS prints a line to standard output as the module is
# unloaded at the process's end (a destructor).
FAN_LOAD = r"""#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The folder of a path ("." for a bare name).
std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void beside(const std::string &program)
{
    if (!std::ifstream(folder_of(program) + "/Version.txt"))
        std::abort();
}

// Whether the engine's arguments hold the word.
[[maybe_unused]] bool started_with(const char *word)
{
    std::ifstream arguments("/proc/self/cmdline");
    for (std::string argument; std::getline(arguments, argument, '\0');)
        if (argument == word)
            return true;
    return false;
}

__attribute__((constructor)) void fan_on_load()
{
#if defined(FAN_LOAD_EXITS)
    std::exit(0);
#elif defined(FAN_LOAD_ABORTS)
    std::abort();
#elif defined(FAN_LOAD_READS)
    std::ifstream version("Version.txt");
    std::string word;
    const char *home = std::getenv("HOME");
    if (!(version >> word) || home == nullptr || *home != '/')
        std::abort();
#elif defined(FAN_LOAD_SILENCES)
    ::dup2(::open("/dev/null", O_WRONLY), 1);
#elif defined(FAN_LOAD_NEEDS_PAYLOAD)
    if (!std::ifstream("payload/vendor.cfg"))
        std::abort();
#elif defined(FAN_LOAD_HOLDS)
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::sleep(300);
        ::_exit(0);
    }
    std::FILE *file = std::fopen(FAN_HOLDER_FILE, "w");
    std::fprintf(file, "%d\n", static_cast<int>(holder));
    std::fclose(file);
#elif defined(FAN_LOAD_BESIDE_EXE)
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        std::abort();
    beside(exe);
#elif defined(FAN_LOAD_BESIDE_ARGV0)
    std::string argv0;
    std::getline(std::ifstream("/proc/self/cmdline"), argv0, '\0');
    beside(argv0);
#elif defined(FAN_LOAD_ROOT)
    if (::geteuid() != 0)
        std::abort();
#elif defined(FAN_LOAD_LOG)
    const int log = ::open("fan-load.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (int descriptor = 3; descriptor <= 9; ++descriptor)
        ::dup2(log, descriptor);
#elif defined(FAN_LOAD_READS_PAYLOAD)
    std::string text;
    std::getline(std::ifstream("payload/vendor.cfg"), text);
    if (text != "bus=2")
        std::abort();
#elif defined(FAN_LOAD_READS_TABLE)
    std::ifstream table("fan_table.bin", std::ios::binary);
    table.seekg(-1, std::ios::end);
    if (table.get() != 0x5a)
        std::abort();
#elif defined(FAN_LOAD_ARGUMENTS)
    std::ifstream arguments("/proc/self/cmdline");
    bool phase = false;
    for (std::string word; std::getline(arguments, word, '\0');)
        phase = phase || word == "-i" || word == "-u";
    if (!phase)
        std::abort();
#elif defined(FAN_LOAD_NEEDS_INVENTORY)
    if (!std::ifstream("inv.xml"))
        std::abort();
#elif defined(FAN_LOAD_CLOSES_ALL)
    ::syscall(436 /* close_range, newer than the sysroot's headers */, 3U, ~0U, 0U);
#elif defined(FAN_LOAD_CLOSES_LOW)
    for (int descriptor = 3; descriptor <= 1023; ++descriptor)
        ::close(descriptor);
#elif defined(FAN_LOAD_REMOVES_STALE)
    ::unlink("payload/old.log");
#elif defined(FAN_LOAD_REWRITES)
    if (std::FILE *file = std::fopen("payload/vendor.cfg", "r+")) {
        char text[16] = {};
        if (std::fgets(text, sizeof text, file) == nullptr || std::strcmp(text, "bus=2\n") != 0)
            std::abort();
        std::rewind(file);
        std::fputs(text, file);
        std::fclose(file);
    }
#elif defined(FAN_LOAD_TOUCHES)
    ::utimensat(AT_FDCWD, "Version.txt", nullptr, 0);
    std::ifstream version("Version.txt");
    std::string word;
    if (!(version >> word))
        std::abort();
#elif defined(FAN_LOAD_MAPS)
    const int state = ::open("payload/state.bin", O_RDWR);
    if (state >= 0) {
        void *mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, state, 0);
        if (mapped == MAP_FAILED)
            std::abort();
        volatile unsigned char *bytes = static_cast<unsigned char *>(mapped);
        if (bytes[0] != 1)
            std::abort();
        bytes[0] = 1;
        ::munmap(mapped, 4096);
        ::close(state);
    }
#elif defined(FAN_LOAD_REMOVES_UPDATE)
    ::unlink("payload/libfan_update.so");
#elif defined(FAN_LOAD_HANDS_ON)
    if (started_with("-i")) {
        if (std::FILE *file = std::fopen("payload/vendor.cfg", "r+")) {
            std::fputs("bus=3\n", file);
            std::fclose(file);
        }
    } else {
        std::string text;
        std::getline(std::ifstream("vendor.cfg"), text);
        if (text != "bus=3")
            std::abort();
    }
#endif
#if defined(FAN_LOAD_WAITS)
    ::usleep(2500000);
#endif
}

#if defined(FAN_UNLOAD_PRINTS)
__attribute__((destructor)) void fan_on_unload()
{
    std::printf("fan controller unloaded\n");
}
#endif
} // namespace
"""
# What a run's output says when the engine cannot start.
ENGINE_FAILED = "Inventory collection failed"
# Files of the package that load-time code reads: FAN_LOAD_READS_PAYLOAD's
# and FAN_LOAD_READS_TABLE's (1 MiB, the most of a file the checker's probe
# holds the bytes of).
FAN_VENDOR_CFG = "bus=2\n"
FAN_TABLE = b"\0" * ((1 << 20) - 1) + b"\x5a"
# A post-install command that starts the server's cp, as a run starts it:
# in the extraction folder with LD_LIBRARY_PATH ".".
POST_INSTALL_PLUGIN = """  <Plugin type="5" description="PostInstall" timeout="60">
      <CliToStdout><Command>postinstall.sh</Command></CliToStdout>
    </Plugin>
  </Plugins>"""
POST_INSTALL = "#!/bin/sh\ncp payload/fan_controller.img /var/lib/corvane/fan-controller/image.copy\n"
# The functions of a libacl.so.1 of the maker's that return a pointer; its
# others return -1. Each fails as without ACL support (ENOTSUP), which cp
# takes for a file system without ACLs.
ACL_POINTER_FUNCTIONS = {"acl_dup", "acl_from_mode", "acl_from_text", "acl_get_fd", "acl_get_file", "acl_init",
                         "acl_to_any_text", "acl_to_text"}
# Install commands that name a script of the package, which the package
# program starts itself (no shell): the plug-in of each, and the scripts as
# makers save them. Each run stops at a failed one (--stoponfailure).
SCRIPT_PLUGINS = {
    "PreInstall": ('  <Plugin type="4" description="PreInstall" timeout="60">\n'
                   '      <CliToStdout><Command>preinstall.sh</Command></CliToStdout>\n    </Plugin>\n'),
    "PostInstall": ('  <Plugin type="5" description="PostInstall" timeout="60">\n'
                    '      <CliToStdout><Command>postinstall.sh</Command></CliToStdout>\n    </Plugin>\n'),
}
SCRIPT_WORKS = b"#!/bin/sh\necho fan controller $0\n"
SCRIPTS = {"saved with CRLF": SCRIPT_WORKS.replace(b"\n", b"\r\n"),
           "with a byte-order mark": b"\xef\xbb\xbf" + SCRIPT_WORKS,
           "without a #! line": SCRIPT_WORKS.split(b"\n", 1)[1],
           "for /usr/bin/python3": b"#!/usr/bin/python3\nprint('fan controller')\n",
           "for python3 found by env": b"#!/usr/bin/env python3\nprint('fan controller')\n"}
SCRIPT_OPTIONS = "-q -f --stoponfailure"
# How a run names an install command that fails and stops it, and the
# start of its support log's line for one whose program the kernel does not
# start (the package program names the reason after it).
SCRIPT_FAILED = "{} command failed: "
NOT_STARTED = "Failed to create process. Error : "
UPDATE_STARTED = "Executing update..."
# A library the maker ships beside the module, and a module that calls a
# function the library lacks (the maker's header declares it).
FAN_BUS_SOURCE = 'extern "C" int fan_bus_open() { return 3; }\n'
FAN_BUS_MODULE = r'''
#include <corvane/DeviceModule.h>

extern "C" int fan_bus_open();
extern "C" int fan_bus_read(int bus);

CORVANE_MODULE_ENTRY int UpdateFanController(std::vector<CDeviceInfo *> &)
{
    return fan_bus_read(fan_bus_open());
}
'''
FAN_BUS_CMAKE = '''cmake_minimum_required(VERSION 3.25)
project(fan_bus LANGUAGES CXX)
find_package(CorvaneModuleKit 1 REQUIRED)
add_library(fanbus SHARED fanbus.cpp)
add_library(fan_bus_module MODULE fan_bus_module.cpp)
target_link_libraries(fan_bus_module PRIVATE fanbus CorvaneModuleKit::DeviceModule)
'''
# Every C++ facility that docs/module-kit.md names as reaching a C library
# function newer than glibc 2.28, for which the kit brings stand-ins.
STEADY_CLOCK_MODULE = r'''
#include <corvane/DeviceModule.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <shared_mutex>

CORVANE_MODULE_ENTRY int UpdateFanController(std::vector<CDeviceInfo *> &)
{
    using namespace std::chrono;
    const auto soon = steady_clock::now() + milliseconds(1);
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    std::condition_variable changed;
    changed.wait_for(lock, milliseconds(1));
    changed.wait_until(lock, soon);
    std::condition_variable_any any_changed;
    any_changed.wait_for(lock, milliseconds(1));
    std::timed_mutex timed;
    std::recursive_timed_mutex recursive;
    std::shared_timed_mutex shared;
    const bool taken = timed.try_lock_for(milliseconds(1)) && recursive.try_lock_until(soon) &&
                       shared.try_lock_shared_for(milliseconds(1)) && shared.try_lock_for(milliseconds(1));
    std::mt19937 random;
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> exponential;
    const double curve = std::exp(normal(random)) + std::exp2(0.5) + std::log(exponential(random)) +
                         std::log2(3.0) + std::pow(1.5, 2.5);
    return taken && curve > 0 ? 0 : 1;
}
'''
# A module that calls a C library function of glibc 2.30 for which the kit
# has no stand-in: the compile stops at the module's call, with the reason.
THREAD_ID_MODULE = r'''
#include <corvane/DeviceModule.h>

#include <unistd.h>

CORVANE_MODULE_ENTRY int UpdateFanController(std::vector<CDeviceInfo *> &)
{
    return ::gettid() > 0 ? 0 : 1;
}
'''
THREAD_ID_REASON = ("gettid needs GLIBC_2.30, newer than glibc 2.28 of the oldest servers, where a module that "
                    "calls it does not load: call an older function or the system call instead")
THREAD_ID_CALL = re.compile(r"fan_thread\.cpp:8:\d+: error: call to .gettid. declared with attribute error: "
                            + re.escape(THREAD_ID_REASON))
# One that takes the function's address, which g++ does not refuse: the link
# stops, the linker giving the reason at the module's reference (its source
# line, compiled with debug information) and the undefined name of the kit's
# refusal.
THREAD_ID_ADDRESS_MODULE = r'''
#include <corvane/DeviceModule.h>

#include <unistd.h>

static pid_t (*volatile thread_id)() = &::gettid;

CORVANE_MODULE_ENTRY int UpdateFanController(std::vector<CDeviceInfo *> &)
{
    return thread_id() > 0 ? 0 : 1;
}
'''
THREAD_ID_REFERENCE = re.compile(r"fan_thread\.cpp:6: warning: " + re.escape(THREAD_ID_REASON))
THREAD_ID_REFUSAL = "undefined reference to `gettid_needs_GLIBC_2.30_newer_than_glibc_2.28'"
THREAD_ID_LINK_REFUSAL = re.compile(r"/lib/libcorvane_devicemodule\.a\(gettid\.cpp\.o\): in function `gettid':\n"
                                    r"gettid\.cpp:\(\.text\+0x[0-9a-f]+\): " + re.escape(THREAD_ID_REFUSAL))
THREAD_ID_CMAKE = '''cmake_minimum_required(VERSION 3.25)
project(fan_thread LANGUAGES CXX)
find_package(CorvaneModuleKit 1 REQUIRED)
add_library(fan_thread MODULE fan_thread.cpp)
target_compile_options(fan_thread PRIVATE -g)
target_link_libraries(fan_thread PRIVATE CorvaneModuleKit::DeviceModule)
'''
# A glibc version newer than 2.28 in a line of the checker.
NEWER_GLIBC = re.compile(r"needs GLIBC_2\.(29|[3-9][0-9]) of ")
# What g++ prints when DeviceInfo.h stops a build whose record layout would
# differ (docs/module-kit.md quotes both), for builds this machine can make.
LAYOUT_ERRORS = ('error: #error "CDeviceInfo layout: ', "error: static assertion failed: CDeviceInfo layout: ")
LAYOUT_BUILDS = {"old string ABI": "-D_GLIBCXX_USE_CXX11_ABI=0", "debug containers": "-D_GLIBCXX_DEBUG",
                 "packed structures": "-fpack-struct"}


def section_text():
    """The section's text."""
    text = (SRC / "docs" / "module-kit.md").read_text()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    return text[start:end if end >= 0 else len(text)]


def section_blocks():
    """(language, text) of every fenced block of the section, in order."""
    return re.findall(r"^```(\w+)\n(.*?)^```$", section_text(), re.M | re.S)


def is_kit_only_build(text):
    """Whether an `sh` block is the section's build of only what the kit
    needs (it configures the project's build folder)."""
    return "cmake -S . -B build " in text


def maker_steps(blocks):
    """The section's `sh` blocks a maker runs after a build of the
    project, in order, as one script."""
    return "set -euo pipefail\n" + "".join(text for lang, text in blocks
                                           if lang == "sh" and not is_kit_only_build(text))


def hash_seed_env(seed):
    """The environment that gives Python the hash seed (which orders its
    sets), where one is given."""
    return {} if seed is None else {"PYTHONHASHSEED": str(seed)}


def console_runs(blocks):
    """(command, exit status) of every line of each console block."""
    runs = []
    for lang, text in blocks:
        if lang == "console":
            lines = [RUN_LINE.match(line) for line in text.splitlines()]
            assert lines and all(lines), "every console line is a run with its exit status"
            runs.append([(m.group(1), int(m.group(2))) for m in lines])
    return runs


def require_what_the_guide_needs():
    """Skips unless the guide can be followed here: as root, with the
    harness's tools and the programs built."""
    pkgharness.require_root()
    for built in (pkgharness.package_program(), BIN / "engine" / "Runvex.bin"):
        if not built.is_file():
            raise unittest.SkipTest(f"{built} missing: build the project first")


def makers_home():
    """A new maker's home, in which the project folder's build and test
    equipment are at hand as the guide's commands expect them; the
    environment of the maker's shell in it."""
    home = Path(tempfile.mkdtemp(prefix="module-kit-"))
    (home / "build").symlink_to(BIN)
    (home / "testing").symlink_to(SRC / "testing")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
           "CORVANE_SOURCE_DIR": str(SRC), "CORVANE_BINARY_DIR": str(BIN)}
    for name in pkgharness.PASS_ENV:
        if name in os.environ:
            env[name] = os.environ[name]
    return home, env


def maker_shell(home, environment, script, **kw):
    """A script run by bash in the maker's home, in the maker's environment
    (kw: env, more variables; and subprocess.run's words)."""
    return subprocess.run(["bash", "-c", script], cwd=home, env=dict(environment, **kw.pop("env", {})),
                          capture_output=True, text=True, timeout=600, **kw)


def follow_the_guide(home, env):
    """The section's steps in the maker's home: the kit installed in
    ~/corvane-module-kit, the template's modules built and its package made
    and checked."""
    return maker_shell(home, env, maker_steps(section_blocks()))


# Where the tests' ctest fixture keeps a record of the home in which it
# followed the guide once for all of them (module_kit_home.py).
SHARED_HOME_RECORD = "CORVANE_MODULE_KIT_HOME"


def shared_home():
    """The home in which the guide was followed for all the tests, and the
    steps' outcome, where ctest's fixture made one; else None."""
    record = os.environ.get(SHARED_HOME_RECORD)
    if not record or not Path(record).is_file():
        return None
    made = json.loads(Path(record).read_text())
    if "returncode" not in made:
        return None
    return Path(made["home"]), subprocess.CompletedProcess(made["args"], made["returncode"], made["stdout"],
                                                           made["stderr"])


class ModuleKitFromTheGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_what_the_guide_needs()
        cls.blocks = section_blocks()
        cls.server_runs, cls.harness_runs = console_runs(cls.blocks)
        cls.home, cls.env = makers_home()
        shared = shared_home()
        if shared is None:
            cls.steps = follow_the_guide(cls.home, cls.env)
            cls.kit = cls.home / "corvane-module-kit"
        else:
            # What the guide's steps made (the kit, the template's folder
            # and package) is the shared home's; what a test makes is its
            # own home's. The kit is named by its own path, where a copy
            # or du takes the folder rather than a link.
            made, cls.steps = shared
            for entry in made.iterdir():
                if entry.name == "fan":
                    # the fan controller's folder, in which the tests write
                    shutil.copytree(entry, cls.home / entry.name, symlinks=True)
                elif not (cls.home / entry.name).exists():
                    (cls.home / entry.name).symlink_to(entry)
            cls.kit = made / "corvane-module-kit"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    @classmethod
    def shell(cls, script, **kw):
        return maker_shell(cls.home, cls.env, script, **kw)

    def harness_command(self, package, machine):
        """The section's harness command line for another package and
        state folder."""
        command = self.harness_runs[0][0]
        self.assertIn(TEMPLATE_PACKAGE, command)
        self.assertIn(TEMPLATE_MACHINE, command)
        return command.replace(TEMPLATE_PACKAGE, package).replace(TEMPLATE_MACHINE, machine).rsplit(" -", 1)[0]

    def test_guide_states_the_installed_kits_size(self):
        # As du -sh gives it (MiB, rounded up), within a tenth: the kit of a
        # build with the servers' roots, whose loaders and libraries it
        # carries.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        stated = re.search(r"The installed kit takes about (\d+) MB \(`du -sh \"\$kit\"`\)",
                           " ".join(section_text().split()))
        self.assertIsNotNone(stated, "the guide states the kit's size")
        if not (self.kit / "share" / "corvane-module-kit" / "tools" / "servers").is_dir():
            self.skipTest("a kit built without the servers' roots")
        used = subprocess.run(["du", "-sm", str(self.kit)], capture_output=True, text=True, check=True)
        size = int(used.stdout.split()[0])
        self.assertLessEqual(abs(size - int(stated.group(1))), size / 10, f"the kit takes {size} MB")

    def test_xml_examples_are_the_template_files(self):
        # whole documents; a fragment (a plug-in to add) is not a file
        examples = [text for lang, text in self.blocks if lang == "xml" and text.startswith("<?xml")]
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
            # The kit's checker refuses what needs a newer glibc than that,
            # and loads the modules with the loader of the kit's sysroot.
            target = library_rules.kit_target(self.kit / "share/corvane-module-kit/tools")
            self.assertEqual((target.glibc, target.any_version), (glibc, frozenset()))
            self.assertIsNone(target.loader.missing())
        self.assertEqual(library_rules.DEFAULT_OLDEST_GLIBC, target_server.documented_glibc())
        # Each exports its entry, the one symbol docs/module-kit.md names.
        for module in sorted((self.home / "example-device").glob("**/*.so")):
            with self.subTest(str(module.relative_to(self.home))):
                entry = "GetExampleInventory" if "inventory" in module.name else "UpdateExampleDevice"
                self.assertEqual(payload_rules.exported_symbols(module), {entry})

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

    def test_unzip_lists_what_went_into_a_package(self):
        # docs/module-kit.md's "Making a package of your own" names the
        # command that lists a package's files without running it.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        guide = (SRC / "docs" / "module-kit.md").read_text()
        making = " ".join(guide[guide.index("## Making a package of your own"):guide.index(SECTION)].split())
        named = re.search(r"`([a-z]+(?: -[a-z]+)*) MyFirmware_1\.0\.0\.BIN` lists what went in", making)
        self.assertIsNotNone(named, "the guide names a command that lists what went into a package")
        listed = self.shell(f"{named.group(1)} {TEMPLATE_PACKAGE}")
        self.assertEqual((listed.returncode, listed.stderr), (0, ""))
        package = self.home / TEMPLATE_PACKAGE.removeprefix("~/")
        members = package_reader.read_package(package)[1]
        self.assertIn("l64/libexample_update.so", members)
        for member in members:
            self.assertIn(member, listed.stdout)

    def test_archive_made_by_another_tool_updates(self):
        # docs/module-kit.md's other road, taken with the template: its
        # payload folder as it is, with the engine and the modules in its
        # l64/, archived with the guide's zip command and appended to a copy
        # of the package program with its cat command. The documents go in
        # as the folder holds them (UTF-8 under the declaration of their
        # UTF-16 form), which the programs and the checker read as UTF-8.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        guide = (SRC / "docs" / "module-kit.md").read_text()
        making = " ".join(guide[guide.index("## Making a package of your own"):guide.index(SECTION)].split())
        patterns = (r"`(cd my_payload && zip [^`]*)`", r"`(cat updpkg payload\.zip > MyFirmware_1\.0\.0\.BIN)`")
        commands = [re.search(pattern, making) for pattern in patterns]
        self.assertTrue(all(commands), "the guide gives the commands of the other road")
        folder = self.home / "my_payload"
        shutil.copytree(self.home / "example-device" / "payload", folder)
        (folder / "l64").mkdir()
        shutil.copy(self.kit / "libexec/corvane-module-kit/Runvex.bin", folder / "l64")
        for module in ("libexample_inventory.so", "libexample_update.so"):
            shutil.copy(self.home / "example-device" / "build" / module, folder / "l64")
        shutil.copy(self.kit / "libexec/corvane-module-kit/updpkg", self.home / "updpkg")
        for command in commands:
            made = self.shell(command.group(1))
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        package = "~/MyFirmware_1.0.0.BIN"
        with zipfile.ZipFile(self.home / "MyFirmware_1.0.0.BIN") as archive:
            self.assertTrue(archive.read("package.xml").startswith(b"<?xml"))
        checked = self.check(package)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        command = self.harness_command(package, "~/zip-machine")
        statuses = [self.shell(f"{command} -q").returncode for _ in range(2)]
        self.assertEqual(statuses, [0, 3])
        self.assertEqual((self.home / "zip-machine" / STATE.lstrip("/")).read_text(), "1.1.0\n")

    def test_pkg_config_line_builds_under_a_prefix_with_a_blank(self):
        # The guide's pkg-config build, its kit installed under a prefix
        # with a blank.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        block = next(text for lang, text in self.blocks if lang == "sh" and "pkg-config --cflags" in text)
        module = "~/example-device/libexample_inventory.so"
        self.assertIn(f"-o {module} ", block)
        built = self.shell('kit=~/"kit with a blank" && cmake --install build --prefix "$kit" > /dev/null\n'
                           + block.replace(f"-o {module} ", "-o ~/libexample_inventory_blank.so "))
        self.assertEqual(built.returncode, 0, built.stdout[-2000:] + built.stderr[-2000:])
        self.assertEqual(payload_rules.exported_symbols(self.home / "libexample_inventory_blank.so"),
                         {"GetExampleInventory"})

    def test_large_window_figures_stand_in_one_guide(self):
        guides = {name: " ".join((SRC / "docs" / name).read_text().split()) for name in ("operators.md", "module-kit.md")}
        self.assertEqual([name for name, text in guides.items() if "zstd --long=27" in text], ["operators.md"])
        self.assertIn('[operators.md](operators.md), "Time and memory a run takes"', guides["module-kit.md"])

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

    def require_copy(self, payload):
        """RVXConfig.xml's CopyRequired 1 in a payload folder: the package
        program moves the content of payload/ up into the extraction folder
        after the inventory, before the update."""
        rvx = payload / "RVXConfig.xml"
        text = rvx.read_text()
        self.assertIn("<CopyRequired>0</CopyRequired>", text)
        rvx.write_text(text.replace("<CopyRequired>0</CopyRequired>", "<CopyRequired>1</CopyRequired>"))
        return payload

    def fan_package(self, name, payload, module, *more, modes=()):
        """Makes the package with the kit's builder, as the guide shows
        (more: further "file=member" to add; modes: "member=octal mode",
        0120777 storing the file as a symbolic link to its text)."""
        kit = self.kit
        adds = [f"{kit}/libexec/corvane-module-kit/Runvex.bin=l64/Runvex.bin"]
        if module is not None:
            adds.append(f"{module}=l64/libfan_controller.so")
        adds += more
        build = self.shell(f'"{kit}/share/corvane-module-kit/tools/pkgbuilder.py" '
                           f'--program "{kit}/libexec/corvane-module-kit/updpkg" --payload "{payload}" '
                           + " ".join([*(f'--add "{a}"' for a in adds), *(f'--mode "{m}"' for m in modes)])
                           + f' --output ~/{name}')
        self.assertEqual(build.returncode, 0, build.stderr)
        return f"~/{name}"

    def check(self, package, hash_seed=None, road="kit"):
        """The checker run on a package (hash_seed: Python's, which orders
        its sets, else a random one; road: the installed kit's checker, or
        "source": the project folder's, given the reader its build made)."""
        return self.shell(self.checker_line(road, "", package), env=hash_seed_env(hash_seed))

    def check_as_user(self, package, hash_seed=None, road="kit"):
        """The checker run by an ordinary user (nobody), as the guide
        advises, on a package it can read."""
        self.home.chmod(0o755)
        return self.shell(self.checker_line(road, "setpriv --reuid=nobody --regid=nogroup --clear-groups ", package),
                          env=hash_seed_env(hash_seed))

    def checker_line(self, road, prefix, package):
        """The shell line that runs a road's checker on a package (prefix:
        before the checker's words): the installed kit's, or the project
        folder's with --reader, in the words docs/module-kit.md gives it,
        from a copy of what of the project folder and its build it reads
        (which nobody can read wherever the checkout lies)."""
        if road == "kit":
            return f'{prefix}"{self.kit}/share/corvane-module-kit/tools/validate_package.py" {package}'
        words = re.search(r"^\s*(modulekit/tools/validate_package\.py --reader build/\S+) "
                          r"~/ExampleDevice_1\.1\.0\.BIN$", section_text(), re.M)
        self.assertIsNotNone(words, "the guide gives the source folder's checker with --reader")
        project = self.home / "project"
        if not project.is_dir():
            for folder in ("modulekit/tools", "modulekit/schema", "testing/pkgbuilder"):
                shutil.copytree(SRC / folder, project / folder, ignore=shutil.ignore_patterns("__pycache__"))
            reader = words.group(1).split()[-1]
            (project / reader).parent.mkdir(parents=True)
            shutil.copy(BIN / reader.removeprefix("build/"), project / reader)
        return f"cd {project} && {prefix}{words.group(1)} {package}"

    def run_with_private_mounts(self, script):
        """Runs the script in a mount namespace of its own, so that what it
        mounts goes with it; its steps keep their results in files."""
        ran = self.shell(f"unshare --mount --propagation private bash -c {shlex.quote(script)}")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)

    def pkg_config_build(self, output, *flags, after="", source="fan_controller.cpp"):
        """The fan controller built with pkg-config (flags before the kit's,
        after: flags after them; source: its source or object in the fan
        folder)."""
        fan = self.home / "fan"
        return self.shell(f'g++ -std=c++17 -shared -fPIC -fvisibility=hidden {" ".join(flags)} -o "{output}" '
                          f'"{fan}/{source}" $(pkg-config --cflags --libs corvane-device-module) {after}',
                          env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})

    def fan_module(self):
        """The fan controller built with pkg-config as the guide shows, once
        for the tests that only package it."""
        module = self.home / "fan" / "libfan_controller_ok.so"
        if not module.is_file():
            self.write_fan_sources()
            built = self.pkg_config_build(module)
            self.assertEqual(built.returncode, 0, built.stderr)
        return module

    def fan_object(self, image=None):
        """The fan controller's object, compiled once with the kit's flags,
        for the tables' modules, which differ only in what they link
        (image: where its update reads the firmware image, else
        payload/)."""
        name = "fan_controller.o" if image is None else "fan_controller_image.o"
        if not (self.home / "fan" / name).is_file():
            self.write_fan_sources()
            where = "" if image is None else f"-DFAN_IMAGE='\"{image}\"' "
            built = self.shell(f'cd fan && g++ -std=c++17 -fPIC -fvisibility=hidden -c -o {name} fan_controller.cpp '
                               f'{where}$(pkg-config --cflags corvane-device-module)',
                               env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
            self.assertEqual(built.returncode, 0, built.stderr)
        return name

    def write_fan_sources(self):
        fan = self.home / "fan"
        fan.mkdir(exist_ok=True)
        (fan / "fan_controller.cpp").write_text(FAN_SOURCE)
        (fan / "CMakeLists.txt").write_text(FAN_CMAKE)
        return fan

    def assertNeedsNoNewerGlibc(self, module):
        """Linked by the kit, a module needs nothing a server with the
        oldest glibc lacks (the sanitizer build's kit links against the
        build machine's C library)."""
        if not pkgharness.sanitizer_build():
            self.assertEqual(target_server.problems(module, target_server.documented_glibc()), [])

    def test_own_module_built_with_cmake_and_pkg_config_updates(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        fan = self.write_fan_sources()
        built = self.shell(f'cmake -S "{fan}" -B "{fan}/build" -DCMAKE_PREFIX_PATH="{self.kit}" '
                           f'&& cmake --build "{fan}/build"')
        self.assertEqual(built.returncode, 0, built.stdout[-2000:] + built.stderr[-2000:])
        # Its entries and nothing else: no template instance of std::regex.
        self.assertEqual(payload_rules.exported_symbols(fan / "build" / "libfan_controller.so"), FAN_ENTRIES)
        self.assertNeedsNoNewerGlibc(fan / "build" / "libfan_controller.so")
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
        self.assertEqual(payload_rules.exported_symbols(pkg_config_module), FAN_ENTRIES)
        self.assertNeedsNoNewerGlibc(pkg_config_module)
        package = self.fan_package("FanController_2.0.0_pc.BIN", payload, pkg_config_module)
        run = self.shell(f"{self.harness_command(package, '~/fan-machine-pc')} -q")
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])
        self.assertEqual((self.home / "fan-machine-pc" / FAN_STATE).read_text(), "2.0.0\n")

    def test_makers_mistakes_are_named_where_the_readme_says(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        fan = self.write_fan_sources()
        module = self.fan_module()

        with self.subTest("version with a letter prefix"):
            payload = self.fan_payload("fan-prefixed", [("package.xml", 'vendorVersion="2.0.0"',
                                                         'vendorVersion="v2.0.0"')])
            checked = self.check(self.fan_package("FanPrefixed.BIN", payload, module))
            self.assertEqual(checked.returncode, 1)
            self.assertIn("vendorVersion 'v2.0.0' begins with the letter prefix 'v'", checked.stdout)

        with self.subTest("misspelt entry"):
            payload = self.fan_payload("fan-misspelt", [("config.xml", 'value="UpdateFanController"',
                                                         'value="UpdateFanControler"')])
            checked = self.check(self.fan_package("FanMisspelt.BIN", payload, module))
            self.assertEqual(checked.returncode, 1)
            if pkgharness.sanitizer_build():
                # that build's kit opens no module with a server's loader:
                # the entry is judged by what the module exports
                self.assertIn("UPDATE_INTERFACE names 'UpdateFanControler', which l64/libfan_controller.so does "
                              "not export (it exports: GetFanInventory, UpdateFanController)", checked.stdout)
            else:
                self.assertIn("UPDATE_INTERFACE names 'UpdateFanControler', which l64/libfan_controller.so does "
                              "not export on Debian 11, Debian 12, Debian 13: ", checked.stdout)
                self.assertIn("\"Failed to locate UpdateInterface() function\"; it exports: GetFanInventory, "
                              "UpdateFanController)", checked.stdout)

        with self.subTest("module left out of the package"):
            checked = self.check(self.fan_package("FanNoModule.BIN", self.fan_payload("fan-nomodule"), None))
            self.assertEqual(checked.returncode, 1)
            self.assertIn("INV_MODULE names './libfan_controller.so', which the package lacks", checked.stdout)

        with self.subTest("module linked without the kit's flags"):
            # Against this machine's C library, without the kit's sysroot.
            if not pkgharness.sanitizer_build():
                by_hand = fan / "libfan_controller_by_hand.so"
                built = self.shell(f'g++ -std=c++17 -shared -fPIC -o "{by_hand}" -I"{self.kit}/include" '
                                   f'"{fan}/fan_controller.cpp" "{self.kit}/lib/libcorvane_devicemodule.a"')
                self.assertEqual(built.returncode, 0, built.stderr)
                checked = self.check(self.fan_package("FanByHand.BIN", self.fan_payload("fan-by-hand"), by_hand))
                self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
                refused = [line for line in checked.stdout.splitlines() if NEWER_GLIBC.search(line)]
                self.assertTrue(refused, checked.stdout)
                self.assertTrue(all(line.startswith(f"{self.home}/FanByHand.BIN: l64/libfan_controller.so needs ")
                                    for line in refused), refused)
                # and the C++ runtime of this machine's compiler, newer than
                # the oldest servers' (GCC 8's)
                self.assertRegex(checked.stdout, r"l64/libfan_controller\.so needs GLIBCXX_3\.4\.\d+ of "
                                                 r"libstdc\+\+\.so\.6 \(.*\), newer than the libstdc\+\+ of GCC 8")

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

        # The error the guide quotes is the compiler's first.
        text = " ".join(section_text().split())
        for form in LAYOUT_ERRORS:
            self.assertIn(f"`{form.rstrip()}`", text)
        for label, flag in LAYOUT_BUILDS.items():
            with self.subTest(f"layout error: {label}"):
                refused = self.pkg_config_build(fan / "libfan_controller_layout.so", flag)
                self.assertNotEqual(refused.returncode, 0)
                first = next(line for line in refused.stderr.splitlines() if " error: " in line)
                self.assertTrue(any(form in first for form in LAYOUT_ERRORS), first)

    def test_carried_libraries_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # The fan controller needs a library of the maker's own, or one of
        # the server's, or the package carries a library of the server's
        # own. Each package is checked, then all run in minimal Debian 11,
        # 12 and 13 roots at once: the checker's verdict is the runs' ("valid"
        # where every run updates; else its line, and the runs end with
        # exit status 5 and the loader's reason where the engine cannot load
        # the module, 1 where the engine cannot start at all).
        fan = self.sources_for_the_roots()
        (fan / "fan_needs.cpp").write_text(FAN_NEEDS)
        (fan / "notes.txt").write_text("not a library\n")
        helpers = {}
        library = self.maker_library
        helpers["plain"] = library("helper", FAN_HELPER)
        for age, versions in FAN_HELPER_VERSIONS.items():
            (fan / f"{age}.map").write_text(versions)
            helpers[age] = library(f"helper-{age}", FAN_HELPER, f'-Wl,--version-script="{fan}/{age}.map"')
        helpers["glibc-2.34"] = library("helper-glibc", FAN_HELPER_GLIBC_2_34)
        other_os = fan / "helper-other-os.so"
        other_os.write_bytes(helpers["plain"].read_bytes()[:7] + bytes([9]) + helpers["plain"].read_bytes()[8:])
        (fan / "zlib.map").write_text(OLD_ZLIB_VERSIONS)
        old_zlib = library("zlib", OLD_ZLIB, "-Wl,-soname,libz.so.1", f'-Wl,--version-script="{fan}/zlib.map"',
                           name="libz.so.1")
        (fan / "runtime30").mkdir()
        (fan / "runtime30" / "runtime.c").write_text(CXX_RUNTIME_30)
        (fan / "runtime30" / "runtime.map").write_text(CXX_RUNTIME_30_VERSIONS)
        runtime30 = fan / "runtime30" / "libstdc++.so.6"
        built = self.shell(f'cc -shared -fPIC -o "{runtime30}" -Wl,-soname,libstdc++.so.6 '
                           f'-Wl,--version-script="{fan}/runtime30/runtime.map" "{fan}/runtime30/runtime.c"')
        self.assertEqual(built.returncode, 0, built.stderr)
        helpers["extra"] = library("helper-extra", FAN_HELPER_EXTRA)
        helpers["chain"] = library("chain", FAN_CHAIN, f"-L{helpers['new'].parent} -lfanhelper", name="libfanchain.so")
        big_endian = fan / "helper-big-endian.so"
        big_endian.write_bytes(helpers["plain"].read_bytes()[:5] + bytes([2]) + helpers["plain"].read_bytes()[6:])
        # The ELF header alone of a 64-bit big-endian PowerPC64 shared
        # object, without program headers.
        powerpc_header = fan / "powerpc64-header.so"
        powerpc_header.write_bytes(b"\x7fELF" + bytes([2, 2, 1]) + bytes(9) +
                                   struct.pack(">HHIQQQIHHHHHH", 3, 21, 1, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0))
        # Libraries of the Debian roots: libzstd of Debian 11 and 13 (it has
        # no symbol versions), ICU's common library of Debian 12.
        from_roots = fan / "roots"
        for suite, member in (("bullseye", "libzstd.so.1.4.8"), ("trixie", "libzstd.so.1.5.7"),
                              ("bookworm", "libicuuc.so.72.1")):
            (from_roots / suite).mkdir(parents=True)
            unpacked = subprocess.run(["tar", "-xf", target_server.minimal_root_tarball(suite), "-C",
                                       from_roots / suite, f"./usr/lib/x86_64-linux-gnu/{member}"],
                                      capture_output=True, text=True)
            self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        zstd = {suite: from_roots / suite / "usr/lib/x86_64-linux-gnu" / name
                for suite, name in (("bullseye", "libzstd.so.1.4.8"), ("trixie", "libzstd.so.1.5.7"))}
        plain, new = f"-L{helpers['plain'].parent}", f"-L{helpers['new'].parent}"
        fan_object = self.fan_object()
        chain = f"-DFAN_CHAIN -L{helpers['chain'].parent} -Wl,--no-as-needed -lfanchain"
        modules = {}
        for name, flags in {"helper": plain, "crypt": f"{plain} -DFAN_CRYPT /lib/x86_64-linux-gnu/libcrypt.so.1",
                            "runtime": f'{plain} -DFAN_CXX_RUNTIME_30 "{runtime30}"',
                            "zlib": f"{plain} -DFAN_ZLIB /lib/x86_64-linux-gnu/libz.so.1",
                            "runpath": f"{plain} -Wl,--enable-new-dtags,-rpath,'$ORIGIN/lib'",
                            "versioned": new, "rpath": f"{new} -Wl,--disable-new-dtags,-rpath,'$ORIGIN/old'",
                            "inventory": f"-L{helpers['old'].parent} -Wl,--enable-new-dtags,-rpath,'$ORIGIN/inv'",
                            "update": f"{new} -Wl,--enable-new-dtags,-rpath,'$ORIGIN/upd'",
                            "extra": f"-L{helpers['extra'].parent} -DFAN_EXTRA",
                            "zstd": f'{plain} -DFAN_ZSTD "{zstd["trixie"]}"'}.items():
            modules[name] = fan / f"libfan_controller_{name}.so"
            built = self.pkg_config_build(modules[name], f'"{fan}/fan_needs.cpp"', flags,
                                          "-Wl,--no-as-needed -lfanhelper", source=fan_object)
            self.assertEqual(built.returncode, 0, built.stderr)
        for name, flags in {"chain-rpath": f"{chain} -Wl,--disable-new-dtags,-rpath,'$ORIGIN/old'",
                            "chain-lib": f"{chain} -Wl,--disable-new-dtags,-rpath,'$ORIGIN/lib'"}.items():
            modules[name] = fan / f"libfan_controller_{name}.so"
            built = self.pkg_config_build(modules[name], f'"{fan}/fan_needs.cpp"', flags, source=fan_object)
            self.assertEqual(built.returncode, 0, built.stderr)
        # What a maker tries when GCC 12's unwinder, linked in with
        # -static-libgcc, asks for glibc 2.35's _dl_find_object: -z undefs.
        modules["undefs"] = fan / "libfan_controller_undefs.so"
        built = self.pkg_config_build(modules["undefs"], f'"{fan}/fan_needs.cpp"', plain, "-DFAN_DL_FIND_OBJECT",
                                      "-Wl,--no-as-needed -lfanhelper", after="-Wl,-z,undefs", source=fan_object)
        self.assertEqual(built.returncode, 0, built.stderr)
        debian11_runtime = pkgharness.CACHE_DIR / "sysroot/bullseye/usr/lib/x86_64-linux-gnu/libstdc++.so.6"
        debian11_icu = pkgharness.CACHE_DIR / "sysroot/bullseye/usr/lib/x86_64-linux-gnu/libicuuc.so.67"
        debian12_icu = from_roots / "bookworm/usr/lib/x86_64-linux-gnu/libicuuc.so.72.1"
        module, needs = "l64/libfan_controller.so", "l64/libfan_controller.so needs"
        helper, new_helper, old_helper = (f"{helpers[age]}" for age in ("plain", "new", "old"))
        in_l64 = f"{helper}=l64/libfanhelper.so"
        payload = self.fan_payload("fan-libraries")
        # The inventory module and another update module, each with the
        # helper in the folder its RUNPATH names.
        two_modules = {"payload": self.fan_payload("fan-two-modules", [
            ("config.xml", '<UPDATE_MODULE value="./libfan_controller.so"/>',
             '<UPDATE_MODULE value="./libfan_update.so"/>')]),
            "module": "./libfan_update.so", "console": "Update execution failed"}
        unused = "is loaded by no program or module of the package"
        # Older glibc looks in avx512_1/ first on an Intel CPU with AVX-512
        # (not a Xeon Phi's).
        cpu = set(Path("/proc/cpuinfo").read_text().split())
        avx512 = {"GenuineIntel", "avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"} <= cpu
        avx512 = avx512 and "avx512er" not in cpu
        # label: (module, the files added, the checker's line (None: valid),
        # the exit status of the run on each root, the reason the runs give:
        # the loader's in the support log where the module does not load,
        # ENGINE_FAILED in the output where the engine does not start; and
        # optionally a dict of: the payload folder, the module that does not
        # load and the console's line, a line the checker gives a valid one)
        cases = {
            "helper in l64/": (modules["helper"], [in_l64], None, (0, 0, 0), None),
            "helper at the top": (modules["helper"], [f"{helper}=libfanhelper.so"], None, (0, 0, 0), None),
            "crypt() of the server's libcrypt": (modules["crypt"], [in_l64], None, (0, 0, 0), None),
            "helper missing": (modules["helper"], [], f"{needs} libfanhelper.so, which not every server has and the "
                               f"package does not carry", (5, 5, 5), "libfanhelper.so: cannot open shared object file"),
            "helper in l64/lib/": (modules["helper"], [f"{helper}=l64/lib/libfanhelper.so"],
                                   f"{needs} libfanhelper.so, which not every server has and the package carries "
                                   f"only as l64/lib/libfanhelper.so, where a run's loader does not look",
                                   (5, 5, 5), "libfanhelper.so: cannot open shared object file"),
            "text file by the helper's name": (
                modules["helper"], [f"{helper}=payload/libfanhelper.so", f"{fan}/notes.txt=l64/libfanhelper.so"],
                f"{needs} libfanhelper.so, which a run loads from the package's l64/libfanhelper.so: not an "
                f"ELF shared object for x86-64, it is not an ELF file", (5, 5, 5), "file too short"),
            "helper needing GLIBC_2.34": (
                modules["helper"], [f"{helpers['glibc-2.34']}=l64/libfanhelper.so"],
                "l64/libfanhelper.so needs GLIBC_2.34 of libc.so.6 (pthread_key_create@GLIBC_2.34), newer than "
                "glibc 2.28", (5, 0, 0), "version `GLIBC_2.34' not found"),
            "Debian 11's C++ runtime beside a module of GCC 12's": (
                modules["runtime"], [in_l64, f"{debian11_runtime}=l64/libstdc++.so.6"],
                f"{needs} GLIBCXX_3.4.30 of libstdc++.so.6 (_ZSt21__glibcxx_assert_failPKciS0_S0_"
                f"@GLIBCXX_3.4.30), which the package's l64/libstdc++.so.6, the libstdc++.so.6 a run loads, does "
                f"not define", (5, 1, 5), "version `GLIBCXX_3.4.30' not found"),
            # Every run's LD_LIBRARY_PATH "." comes first for the server's own
            # libraries too (libxml2 and what it loads).
            "Debian 11's C++ runtime beside the module": (
                modules["helper"], [in_l64, f"{debian11_runtime}=l64/libstdc++.so.6"],
                "l64/libstdc++.so.6 lies where a run's loader finds libstdc++.so.6, which the server's own libraries "
                "load: it would be loaded in their place, and it lacks what they need of it (GLIBCXX_3.4.30 (asked "
                "by Debian 12's libicuuc.so.72))", (0, 1, 0), None),
            "zlib without ZLIB_1.2.3.3": (
                modules["helper"], [in_l64, f"{old_zlib}=l64/libz.so.1"],
                "l64/libz.so.1 lies where a run's loader finds libz.so.1, which the server's own libraries load: it "
                "would be loaded in their place, and it lacks what they need of it (ZLIB_1.2.2.3 (asked by Debian "
                "11's libxml2.so.2), ZLIB_1.2.3.3 (asked by Debian 11's libxml2.so.2);", (1, 1, 1), None),
            # The loader's search: the module's RPATH, the extraction folder
            # with the subfolders older glibc looks in first, its RUNPATH.
            "RUNPATH $ORIGIN/lib, helper in l64/lib/": (
                modules["runpath"], [f"{helper}=l64/lib/libfanhelper.so"], None, (0, 0, 0), None),
            "RPATH $ORIGIN/old with an older copy": (
                modules["rpath"], [f"{new_helper}=l64/libfanhelper.so", f"{old_helper}=l64/old/libfanhelper.so"],
                f"{needs} FANHELPER_2.0 of libfanhelper.so (fan_helper_value@FANHELPER_2.0), which the package's "
                f"l64/old/libfanhelper.so, the libfanhelper.so a run loads, does not define", (5, 5, 5),
                "version `FANHELPER_2.0' not found"),
            "older copy in l64/tls/": (
                modules["versioned"], [f"{new_helper}=l64/libfanhelper.so", f"{old_helper}=l64/tls/libfanhelper.so"],
                "l64/tls/libfanhelper.so lies in tls/ of the extraction folder (LD_LIBRARY_PATH \".\"), where the "
                "loader of some servers looks for libfanhelper.so first and of others not", (5, 5, 0),
                "version `FANHELPER_2.0' not found"),
            "only copy in l64/x86_64/": (
                modules["helper"], [f"{helper}=l64/x86_64/libfanhelper.so"],
                "l64/x86_64/libfanhelper.so lies in x86_64/ of the extraction folder (LD_LIBRARY_PATH \".\"), where "
                "the loader of some servers looks for libfanhelper.so first and of others not", (0, 0, 5),
                "libfanhelper.so: cannot open shared object file"),
            "helper for another OS ABI": (
                modules["helper"], [f"{other_os}=l64/libfanhelper.so"],
                f"{needs} libfanhelper.so, which a run loads from the package's l64/libfanhelper.so: not an ELF "
                f"shared object for x86-64, it is an ELF object for another operating system (EI_OSABI 9)",
                (5, 5, 5), "ELF file OS ABI invalid"),
            "helper for a 64-bit big-endian machine": (
                modules["helper"], [f"{big_endian}=l64/libfanhelper.so"],
                f"{needs} libfanhelper.so, which a run loads from the package's l64/libfanhelper.so: not an ELF "
                f"shared object for x86-64, it is a 64-bit big-endian ELF object", (5, 5, 5),
                "ELF file data encoding not little-endian"),
            "zlib of the server": (modules["zlib"], [in_l64], None, (0, 0, 0), None),
            "ELF header of a PowerPC64 object alone as libxml2.so.2": (
                modules["helper"], [in_l64, f"{powerpc_header}=l64/libxml2.so.2"], None, (0, 0, 0), None),
            "helper under another letter case": (
                modules["helper"], [f"{helper}=l64/libFanHelper.so"],
                f"{needs} libfanhelper.so, which not every server has and the package does not carry: link it in, "
                f"or ship it in l64/ (it carries l64/libFanHelper.so, which the loader does not take for "
                f"libfanhelper.so", (5, 5, 5), "libfanhelper.so: cannot open shared object file"),
            # The loading chain: a library without RUNPATH is searched for in
            # the RPATH of every object that loaded it, up to the program.
            "RPATH $ORIGIN/old of the module that loads the library": (
                modules["chain-rpath"], [f"{helpers['chain']}=l64/libfanchain.so", f"{new_helper}=l64/libfanhelper.so",
                                         f"{old_helper}=l64/old/libfanhelper.so"],
                "l64/libfanchain.so needs FANHELPER_2.0 of libfanhelper.so (fan_helper_value@FANHELPER_2.0), which "
                "the package's l64/old/libfanhelper.so, the libfanhelper.so a run loads, does not define",
                (5, 5, 5), "version `FANHELPER_2.0' not found (required by ./libfanchain.so)"),
            "RPATH $ORIGIN/lib, the library and what it needs in l64/lib/": (
                modules["chain-lib"], [f"{helpers['chain']}=l64/lib/libfanchain.so",
                                       f"{new_helper}=l64/lib/libfanhelper.so"], None, (0, 0, 0), None),
            # One copy of a library per name in the engine: the update module
            # binds to the inventory module's.
            "each module with its own copy of the helper": (
                modules["inventory"], [f"{modules['update']}=l64/libfan_update.so",
                                       f"{old_helper}=l64/inv/libfanhelper.so",
                                       f"{new_helper}=l64/upd/libfanhelper.so"],
                "l64/libfan_update.so needs FANHELPER_2.0 of libfanhelper.so (fan_helper_value@FANHELPER_2.0), which "
                "the package's l64/inv/libfanhelper.so, the libfanhelper.so a run loads, does not define",
                (1, 1, 1), "version `FANHELPER_2.0' not found", two_modules),
            # Symbols without versions: the library a run loads must define
            # each one the module takes from it.
            "unversioned helper without a function the module calls": (
                modules["extra"], [in_l64], "./libfan_controller.so: undefined symbol: fan_helper_extra", (5, 5, 5),
                "undefined symbol: fan_helper_extra"),
            "Debian 11's libzstd beside a module built against Debian 13's": (
                modules["zstd"], [in_l64, f"{zstd['bullseye']}=l64/libzstd.so.1"],
                "./libfan_controller.so: undefined symbol: ZSTD_defaultCLevel", (5, 5, 5),
                "undefined symbol: ZSTD_defaultCLevel"),
            "glibc 2.35's _dl_find_object, linked with -z undefs": (
                modules["undefs"], [in_l64], "./libfan_controller.so: undefined symbol: _dl_find_object", (5, 0, 0),
                "undefined symbol: _dl_find_object"),
            # What no run loads is not refused.
            "libcurl that only the package program loads": (
                modules["helper"], [in_l64, "/usr/lib/x86_64-linux-gnu/libcurl.so.4=l64/libcurl.so.4"], None,
                (0, 0, 0), None, {"said": f"l64/libcurl.so.4 {unused}"}),
            "Debian 11's ICU common library alone": (
                modules["helper"], [in_l64, f"{debian11_icu}=l64/libicuuc.so.67"], None, (0, 0, 0), None),
            "Debian 12's ICU common library alone": (
                modules["helper"], [in_l64, f"{debian12_icu}=l64/libicuuc.so.72"], None, (0, 0, 0), None),
        }
        if avx512:
            cases["older copy in l64/avx512_1/"] = (
                modules["versioned"],
                [f"{new_helper}=l64/libfanhelper.so", f"{old_helper}=l64/avx512_1/libfanhelper.so"],
                "l64/avx512_1/libfanhelper.so lies in avx512_1/ of the extraction folder (LD_LIBRARY_PATH \".\"), "
                "where the loader of some servers looks for libfanhelper.so first and of others not", (5, 5, 0),
                "version `FANHELPER_2.0' not found")
        self.assertCheckedAsRun(payload, cases)

    def maker_library(self, folder, source, *flags, name="libfanhelper.so"):
        """Builds a shared library of the maker's in a folder of its own in
        the fan folder."""
        folder = self.home / "fan" / folder
        folder.mkdir()
        (folder / "lib.c").write_text(source)
        built = self.shell(f'cc -shared -fPIC -O2 -o "{folder / name}" "{folder}/lib.c" ' + " ".join(flags))
        self.assertEqual(built.returncode, 0, built.stderr)
        return folder / name

    def test_what_newer_servers_loaders_refuse_ends_as_the_checker_says(self):
        # What the loaders of the servers refuse where Debian 11's, which the
        # kit links against, opens it: glibc 2.41 (Debian 13) does not open
        # with dlopen a library that asks for an executable stack (a module,
        # an update module, a library a module needs), though it starts a
        # program that asks for one; and the engine has room for a module's
        # initial-exec TLS block of 1,664 bytes on each server.
        # Each package is checked, then run in minimal Debian 11, 12 and 13
        # roots at once: the checker's verdict is the runs'.
        fan = self.sources_for_the_roots()
        (fan / "fan_needs.cpp").write_text(FAN_NEEDS)
        (fan / "fan_asm.S").write_text(FAN_ASSEMBLY)
        fan_object, plain = self.fan_object(), "-Wl,--no-as-needed -lfanhelper"
        helpers = {name: self.maker_library(f"helper-{name}", source, *flags) for name, (source, *flags) in {
            "plain": (FAN_HELPER,), "execstack": (FAN_HELPER, "-Wl,-z,execstack"),
            "tls": (FAN_HELPER_TLS.format(size=1700),), "tls 1648": (FAN_HELPER_TLS.format(size=1648),),
            "tls 816": (FAN_HELPER_TLS.format(size=816),),
            "tls aligned 128": (FAN_HELPER_TLS_ALIGNED.format(align=128),),
            "tls aligned 4096": (FAN_HELPER_TLS_ALIGNED.format(align=4096),),
            "icu": (FAN_HELPER, "-Wl,-soname,libicuuc.so.72")}.items()}
        modules = {}
        for name, (flags, after) in {"plain": ("", ""), "assembly": (f'"{fan}/fan_asm.S"', ""),
                                     "execstack": ("", "-Wl,-z,execstack"), "tls": ("-DFAN_TLS=1700", ""),
                                     "small tls": ("-DFAN_TLS=1500", ""), "tls 1648": ("-DFAN_TLS=1648", ""),
                                     "tls 816": ("-DFAN_TLS=816", ""),
                                     "tls aligned 128": ("-DFAN_TLS=16 -DFAN_TLS_ALIGN=128", ""),
                                     "tls aligned 4096": ("-DFAN_TLS=16 -DFAN_TLS_ALIGN=4096", ""),
                                     "entries": ("", "-Wl,-soname,libfanentries.so")}.items():
            modules[name] = fan / f"libfan_controller_{name.replace(' ', '_')}.so"
            built = self.pkg_config_build(modules[name], f'"{fan}/fan_needs.cpp"', flags,
                                          f"-L{helpers['plain'].parent} {plain}", after=after, source=fan_object)
            self.assertEqual(built.returncode, 0, built.stderr)
        in_l64 = {name: f"{helper}=l64/libfanhelper.so" for name, helper in helpers.items()}
        # The engine's lookup of the entries: the fan controller as a library
        # that a module of nothing else needs; a module whose inventory entry
        # has a version that is not its default; the fan controller without
        # section headers, which the loader does not read.
        (fan / "entries").mkdir()
        shutil.copy(modules["entries"], fan / "entries" / "libfanentries.so")
        entries_elsewhere = self.maker_library("elsewhere", FAN_ENTRIES_ELSEWHERE, f'-L"{fan}/entries"',
                                               "-Wl,--no-as-needed -lfanentries", name="libfan_controller.so")
        (fan / "hidden.map").write_text(FAN_HIDDEN_VERSIONS)
        hidden_entry = self.maker_library("hidden", FAN_HIDDEN_ENTRY, f'-Wl,--version-script="{fan}/hidden.map"',
                                          name="libfan_controller.so")
        without_sections = fan / "libfan_controller_without_sections.so"
        header = bytearray(modules["plain"].read_bytes())
        struct.pack_into("<Q", header, 0x28, 0)     # e_shoff
        struct.pack_into("<HHH", header, 0x3A, 0, 0, 0)     # e_shentsize, e_shnum, e_shstrndx
        without_sections.write_bytes(header)
        payload = self.fan_payload("fan-newer-loaders")
        two_modules = {"payload": self.fan_payload("fan-newer-loaders-update", [
            ("config.xml", '<UPDATE_MODULE value="./libfan_controller.so"/>',
             '<UPDATE_MODULE value="./libfan_update.so"/>')]),
            "module": "./libfan_update.so", "console": "Update execution failed"}
        # A vendor tool that a post-install command starts, and the library
        # it needs, both asking for an executable stack.
        tool_library = self.maker_library("tool", FAN_TOOL_LIBRARY, "-Wl,-z,execstack", name="libfantool.so")
        (fan / "tool" / "tool.c").write_text(FAN_TOOL)
        built = self.shell(f'cc -nostdlib -Wl,-e,fan_tool_start -o "{fan}/tool/fan_tool" "{fan}/tool/tool.c" '
                           f'-L"{fan}/tool" -lfantool -Wl,-z,execstack')
        self.assertEqual(built.returncode, 0, built.stderr)
        tool = {"payload": self.fan_payload("fan-newer-loaders-tool"), "log": TOOL_RAN}
        rvx = tool["payload"] / "RVXConfig.xml"
        rvx.write_text(rvx.read_text().replace("  </Plugins>", POST_INSTALL_PLUGIN))
        (tool["payload"] / "postinstall.sh").write_text("#!/bin/sh\n./fan_tool\n")
        (tool["payload"] / "postinstall.sh").chmod(0o755)
        refused = "cannot enable executable stack as shared object requires"
        no_room = "cannot allocate memory in static TLS block"
        not_loaded = "config.xml's ./libfan_controller.so does not load on {} when the engine opens the package's"
        # label: as in assertCheckedAsRun
        cases = {
            # Debian 13's own loader says so.
            "assembly routine without .note.GNU-stack": (
                modules["assembly"], [in_l64["plain"]], not_loaded.format("Debian 13"), (0, 0, 5), refused,
                {"said": refused}),
            "module linked with -z execstack": (
                modules["execstack"], [in_l64["plain"]], not_loaded.format("Debian 13"), (0, 0, 5), refused,
                {"said": f"{refused}: Invalid argument (build it with -Wa,--noexecstack"}),
            "update module linked with -z execstack": (
                modules["plain"], [in_l64["plain"], f"{modules['execstack']}=l64/libfan_update.so"],
                "config.xml's ./libfan_update.so does not load on Debian 13 when", (0, 0, 1), refused,
                {**two_modules, "said": refused}),
            "library the module needs, linked with -z execstack": (
                modules["plain"], [in_l64["execstack"]], not_loaded.format("Debian 13"), (0, 0, 5), refused,
                {"said": f"libfanhelper.so: {refused}"}),
            "vendor tool and its library linked with -z execstack": (
                modules["plain"], [in_l64["plain"], f"{tool_library}=l64/libfantool.so",
                                   f"{fan}/tool/fan_tool=l64/fan_tool"], None, (0, 0, 0), None, tool),
            # Each server's room, server by server.
            "initial-exec TLS block of 1,700 bytes in the module": (
                modules["tls"], [in_l64["plain"]],
                # (its block holds the C++ runtime's thread-local data too)
                f"l64/libfan_controller.so does not load on {EVERY_SERVER}: its initial-exec TLS block of ",
                (5, 5, 5), no_room),
            "initial-exec TLS block of 1,700 bytes in the library it needs": (
                modules["plain"], [in_l64["tls"]],
                f"l64/libfanhelper.so does not load on {EVERY_SERVER}: its initial-exec TLS block of 1,700 bytes "
                f"does not fit in the static TLS the engine has for what it opens (1,664 bytes on Debian 11, 1,664 "
                f"bytes on Debian 12, 1,664 bytes on Debian 13), and the loader refuses it (\"{no_room}\")",
                (5, 5, 5), no_room),
            "initial-exec TLS block of 1,500 bytes": (modules["small tls"], [in_l64["plain"]], None, (0, 0, 0), None),
            "initial-exec TLS block of 1,648 bytes in the module": (
                modules["tls 1648"], [in_l64["plain"]], None, (0, 0, 0), None),
            "initial-exec TLS block of 1,648 bytes in the library it needs": (
                modules["plain"], [in_l64["tls 1648"]], None, (0, 0, 0), None),
            "two initial-exec TLS blocks of 816 bytes, in the module and the library it needs": (
                modules["tls 816"], [in_l64["tls 816"]], None, (0, 0, 0), None),
            # A block of a larger alignment than the static TLS's, whatever
            # its size: each server's loader refuses it.
            **{f"16 bytes of initial-exec TLS aligned to {align} in {where}": (
                modules[f"tls aligned {align}"] if where == "the module" else modules["plain"],
                [in_l64["plain" if where == "the module" else f"tls aligned {align}"]],
                not_loaded.format(EVERY_SERVER), (5, 5, 5), no_room, {"said": no_room})
               for align in (128, 4096) for where in ("the module", "the library it needs")},
            # Debian 12's libxml2 loads ICU's common library from the
            # extraction folder (LD_LIBRARY_PATH "."), and binds what it takes
            # of it, which has no symbol versions, as soon as it reads.
            "stand-in libicuuc.so.72 without ICU's functions": (
                modules["plain"], [in_l64["plain"], f"{helpers['icu']}=l64/libicuuc.so.72"],
                "the engine does not start on Debian 12 with the package's files in its extraction folder",
                (0, 1, 0), None, {"said": "undefined symbol: UCNV_TO_U_CALLBACK_STOP_72"}),
            # The entries as the engine looks them up: dlsym in the handle of
            # the module it opened.
            "inventory entry exported only at a version that is not its default": (
                hidden_entry, [], f"config.xml CONTEXT_TYPE 'FAN_CONTROLLER' INV_INTERFACE names 'GetFanInventory', "
                                  f"which l64/libfan_controller.so does not export on {EVERY_SERVER}",
                (5, 5, 5), "Failed to locate InvInterface() function GetFanInventory", {"module": None}),
            "entries defined in the library the module needs": (
                entries_elsewhere, [in_l64["plain"], f"{modules['entries']}=l64/libfanentries.so"], None,
                (0, 0, 0), None),
            "module without section headers": (without_sections, [in_l64["plain"]], None, (0, 0, 0), None),
        }
        self.assertCheckedAsRun(payload, cases, as_user=True)

    def test_what_modules_take_from_the_servers_own_libraries_ends_as_the_checker_says(self):
        # Each server's own libraries, whole: every supported server's base
        # system loads the C++ runtime, libudev and libsystemd, and each
        # server's loader opens the modules with its own. Checked as root and
        # as an ordinary user, then run in minimal Debian 11, 12 and 13 roots.
        fan = self.sources_for_the_roots()
        (fan / "fan_server_needs.cpp").write_text(FAN_SERVER_NEEDS)
        # The vendor's SDK, built against the kit's sysroot with the C++
        # runtime shared, as a vendor builds it.
        sysroot = pkgharness.CACHE_DIR / "sysroot" / "bullseye"
        (fan / "sdk").mkdir()
        (fan / "sdk" / "sdk.cpp").write_text(FAN_SDK)
        sdk = fan / "sdk" / "libfanhelper.so"
        built = self.shell(f'g++ -shared -fPIC -O2 --sysroot="{sysroot}" -B"{sysroot}/usr/lib/x86_64-linux-gnu/" '
                           f'-L"{sysroot}/lib/x86_64-linux-gnu" -L"{sysroot}/usr/lib/x86_64-linux-gnu" '
                           f'-o "{sdk}" "{fan}/sdk/sdk.cpp"')
        self.assertEqual(built.returncode, 0, built.stderr)
        (fan / "lacking-systemd.map").write_text(SYSTEMD_LACKING_VERSIONS)
        lacking = self.maker_library("lacking", SYSTEMD_LACKING, "-Wl,-soname,libsystemd.so.0",
                                     f'-Wl,--version-script="{fan}/lacking-systemd.map"', name="libsystemd.so.0")
        modules = {}
        for name, flags in {"sdk": f'-DFAN_SDK -L"{sdk.parent}" -Wl,--no-as-needed -lfanhelper',
                            "udev": "-DFAN_UDEV -Wl,--no-as-needed /lib/x86_64-linux-gnu/libudev.so.1",
                            "systemd": "-DFAN_SYSTEMD -Wl,--no-as-needed /lib/x86_64-linux-gnu/libsystemd.so.0",
                            "lacking": f'-DFAN_SYSTEMD_LACKS -Wl,--no-as-needed "{lacking}"',
                            "wordexp": "-DFAN_WORDEXP"}.items():
            modules[name] = fan / f"libfan_controller_{name}.so"
            built = self.pkg_config_build(modules[name], f'"{fan}/fan_server_needs.cpp"', flags,
                                          source=self.fan_object())
            self.assertEqual(built.returncode, 0, built.stderr)
        payload = self.fan_payload("fan-server-libraries")
        # label: as in assertCheckedAsRun
        cases = {
            "vendor C++ SDK in l64/ that needs the server's C++ runtime": (
                modules["sdk"], [f"{sdk}=l64/libfanhelper.so"], None, (0, 0, 0), None),
            "module that needs the server's libudev": (modules["udev"], [], None, (0, 0, 0), None),
            "module that needs the server's libsystemd": (modules["systemd"], [], None, (0, 0, 0), None),
            # Each server's loader binds it with that server's libsystemd.
            "module that needs a function no libsystemd has": (
                modules["lacking"], [],
                f"config.xml's ./libfan_controller.so does not load on {EVERY_SERVER} when the engine opens the "
                f"package's modules in its order (./libfan_controller.so): ./libfan_controller.so: undefined symbol: "
                f"sd_fan_state, version LIBSYSTEMD_209", (5, 5, 5), "undefined symbol: sd_fan_state"),
            # The module starts a shell through wordexp, which the engine's
            # calls do not reach: the run updates, and the checker notes it.
            "module that expands a command substitution with wordexp": (
                modules["wordexp"], [], None, (0, 0, 0), None,
                {"said": "note: l64/libfan_controller.so imports wordexp (a command substitution it expands starts "
                         "its shell inside the C library, where no call or fork handler of the engine's runs, on "
                         "Debian 11, 12 and 13): a child the engine's process starts so keeps SIGTERM, SIGHUP and SIGPIPE ignored "
                         "as the engine has them"}),
        }
        self.assertCheckedAsRun(payload, cases, as_user=True)

    def assertCheckedAsRun(self, payload, cases, as_user=False, seeds=None):
        """Makes and checks the package of each case (label: (module, the
        files added, the checker's line or None, the exit status on each of
        the TABLE_ROOTS, the runs' reason (a dict by suite where the roots'
        runs end otherwise)[, a dict of: "payload" folder,
        "module" that does not load (None: the run fails without a module
        that does not load, its reason in its output or support log),
        "console" line, "said": the checker's line on a valid one, "note":
        the checker's note on what it cannot see, which stands for the
        runs' failure on a valid one, "log": a line of every run's support
        log, "options": the run's, "-q -f" unless given, "source": checked
        by the source folder's checker too])), then runs them all in each of the
        TABLE_ROOTS at once, each run forced on its root's one machine: the
        checker's verdict, its line and the runs' ends are the case's, and
        "valid" goes with an update on every root, or with a note that says
        what the checker did not see. as_user: the checker gives the same
        verdict run as an ordinary user too; seeds: Python's hash seeds each
        row is checked under (as root, and as an ordinary user), else the
        row's own. The folder of what each root's runs left, by suite."""
        packages, steps = [], ""
        for number, (label, (built, adds, line, statuses, _, *more)) in enumerate(cases.items()):
            more = more[0] if more else {}
            self.assertEqual(len(statuses), len(TABLE_ROOTS), label)
            self.assertEqual(line is None, statuses == (0,) * len(TABLE_ROOTS) or "note" in more,
                             f"{label}: valid where every run updates, or noted where the checker cannot see")
            with self.subTest(f"checked: {label}"):
                package = self.fan_package(f"FanLibraries{number}.BIN", more.get("payload", payload), built, *adds)
                packages.append(self.home / package.removeprefix("~/"))
                # each check of a row under another of Python's hash seeds
                # 0 to 7 (the row's number as root, four more as nobody):
                # across the tables, the verdicts are the runs' under every
                # one of them
                row = (number % 8, (number + 4) % 8)
                roads = ("kit", "source") if more.get("source") else ("kit",)
                checks = [self.check(package, seed, road) for seed in (seeds or row[:1]) for road in roads] + (
                    [self.check_as_user(package, seed, road) for seed in (seeds or row[1:]) for road in roads]
                    if as_user else [])
                for checked in checks:
                    self.assertEqual(checked.returncode, 0 if line is None else 1, checked.stdout + checked.stderr)
                    for said in (line, more.get("said"), more.get("note")):
                        if said is not None:
                            self.assertIn(said, checked.stdout)
                    self.assertNotIn("load-time code ran as user", checked.stdout)
            steps += f"step run{number} /root/FanLibraries{number}.BIN {more.get('options', '-q -f')}\n"
        folders = self.run_in_table_roots("minroot-libraries-", packages, steps)
        for number, (label, (_, _, _, statuses, reason, *more)) in enumerate(cases.items()):
            more = more[0] if more else {}
            for (suite, server), status in zip(TABLE_ROOTS.items(), statuses):
                with self.subTest(f"run on {server}: {label}"):
                    results = folders[suite]
                    out = (results / f"run{number}.out").read_text(errors="replace")
                    self.assertEqual((results / f"run{number}.rc").read_text().strip(), str(status), out[-2000:])
                    if "log" in more:
                        log = (results / "support" / f"FanLibraries{number}.log").read_text(errors="replace")
                        self.assertIn(more["log"], log)
                    if status == 0:
                        continue
                    self.assertIn(more.get("console", ENGINE_FAILED if status == 1 else ""), out)
                    if status == 5 or "console" in more:
                        log = (results / "support" / f"FanLibraries{number}.log").read_text(errors="replace")
                        module = more.get("module", "./libfan_controller.so")
                        said = reason[suite] if isinstance(reason, dict) else reason
                        if module is None:
                            err = (results / f"run{number}.err").read_text(errors="replace")
                            self.assertIn(said, out + err + log)
                            continue
                        self.assertIn(f"Failed to load library {module}: ", log)
                        self.assertIn(said, log)
        return folders

    def sources_for_the_roots(self):
        """The fan controller's sources, for packages built with the kit
        and run in the minimal roots; skips where those runs cannot be
        made."""
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        if pkgharness.sanitizer_build():
            self.skipTest("sanitizer build: its kit links modules against this machine's C library")
        if shutil.which("debootstrap") is None:
            self.skipTest("debootstrap is not installed (scripts/install-deps.sh)")
        return self.write_fan_sources()

    def run_in_table_roots(self, prefix, packages, steps):
        """Runs the steps in a fresh copy of each of the TABLE_ROOTS at
        once, the packages in its /root, and keeps the support logs the runs
        left; the folder of what each root's runs left, by suite."""
        steps += 'cp -r "$R/var/log/corvane/updatepackage/log/support" "$OUT/support" 2>/dev/null || true\n'
        work = Path(tempfile.mkdtemp(prefix=prefix, dir="/var/tmp"))
        if not pkgharness.KEEP:
            self.addCleanup(shutil.rmtree, work, True)
        with concurrent.futures.ThreadPoolExecutor(len(TABLE_ROOTS)) as pool:
            runs = {suite: pool.submit(self.run_in_root, suite, work / suite, packages, steps)
                    for suite in TABLE_ROOTS}
        for done in runs.values():
            run = done.result()
            self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-2000:])
        return {suite: work / suite / "results" for suite in TABLE_ROOTS}

    def acl_library(self, folder, asked, leave_out=()):
        """A libacl.so.1 of the maker's that defines, at their versions, the
        symbols asked of it (version -> names), but those left out."""
        folder.mkdir()
        names = {version: sorted(set(symbols) - set(leave_out)) for version, symbols in asked.items()}
        source = "#include <errno.h>\n#include <stddef.h>\n" + "".join(
            f"void *{name}(void) {{ errno = ENOTSUP; return NULL; }}\n" if name in ACL_POINTER_FUNCTIONS else
            f"long {name}(void) {{ errno = ENOTSUP; return -1; }}\n"
            for version in names for name in names[version])
        script, older = "", ""
        for version in sorted(names, key=library_rules.version_key):
            local = "" if older else "local: *; "
            script += f"{version} {{ global: {'; '.join(names[version])}; {local}}} {older};\n"
            older = version
        (folder / "acl.c").write_text(source)
        (folder / "acl.map").write_text(script)
        built = self.shell(f'cc -shared -fPIC -O2 -o "{folder}/libacl.so.1" -Wl,-soname,libacl.so.1 '
                           f'-Wl,--version-script="{folder}/acl.map" "{folder}/acl.c"')
        self.assertEqual(built.returncode, 0, built.stderr)
        return folder / "libacl.so.1"

    def test_carried_libraries_end_in_the_servers_commands_as_the_checker_says(self):
        # A package's post-install command starts the server's cp, which the
        # run's LD_LIBRARY_PATH "." has load a libacl.so.1 the package
        # carries in place of the server's: one of the maker's that lacks
        # acl_set_fd, or one that defines every symbol the servers' commands
        # ask of it (as server-libraries.json holds them). Each package is
        # checked, then run in minimal Debian 11, 12 and 13 roots at once:
        # the checker refuses the first, and Debian 13's cp (bound at start)
        # ends "symbol lookup error" (status 127); the second is valid and
        # its cp copies everywhere. A failed post-install command does not
        # change -q's exit status (0): the package program's documented
        # behaviour without --stoponfailure.
        fan = self.sources_for_the_roots()
        module = self.fan_module()
        # What the kit's data holds, with what the roots at hand ask besides
        # (roots of a point release the data has not measured yet)
        data = json.loads((self.kit / "share/corvane-module-kit/tools/server-libraries.json").read_text())
        target_server.prepare_minimal_roots()
        asked = {}
        for server in server_libraries.merge(data, server_libraries.measured())["servers"]:
            for version, by_command in server["commands"]["libacl.so.1"].items():
                for names in by_command.values():
                    asked.setdefault(version, set()).update(names.split())
        self.assertIn("acl_set_fd", asked["ACL_1.0"])
        payload = self.fan_payload("fan-commands")
        rvx = payload / "RVXConfig.xml"
        rvx.write_text(rvx.read_text().replace("  </Plugins>", POST_INSTALL_PLUGIN))
        (payload / "postinstall.sh").write_text(POST_INSTALL)
        (payload / "postinstall.sh").chmod(0o755)
        # label: (the libacl.so.1 carried in l64/, the checker's line (None:
        # valid), the post-install command's status on each root)
        cases = {
            "libacl.so.1 without acl_set_fd": (
                self.acl_library(fan / "acl-lacking", asked, leave_out={"acl_set_fd"}),
                "l64/libacl.so.1 lies where the server's own commands find libacl.so.1 (a run starts a package's "
                "commands, and what they start, with LD_LIBRARY_PATH \".\", the extraction folder): it would be "
                "loaded in place of the server's, and it lacks what they ask of it: acl_set_fd@ACL_1.0 (asked by "
                "Debian 11's, 12's and 13's cp)", (0, 0, 127)),
            "libacl.so.1 with what the commands ask": (self.acl_library(fan / "acl-whole", asked), None, (0, 0, 0)),
        }
        packages, steps = [], ""
        for number, (label, (library, line, statuses)) in enumerate(cases.items()):
            self.assertEqual(line is None, not any(statuses), f"{label}: valid where every run's commands work")
            with self.subTest(f"checked: {label}"):
                package = self.fan_package(f"FanCommands{number}.BIN", payload, module,
                                           f"{library}=l64/libacl.so.1")
                packages.append(self.home / package.removeprefix("~/"))
                checked = self.check(package)
                self.assertEqual(checked.returncode, 0 if line is None else 1, checked.stdout + checked.stderr)
                if line is not None:
                    self.assertIn(line, checked.stdout)
            steps += f"step commands{number} /root/FanCommands{number}.BIN -q -f\n"
        folders = self.run_in_table_roots("minroot-commands-", packages, steps)
        for number, (label, (_, _, statuses)) in enumerate(cases.items()):
            for (suite, server), status in zip(TABLE_ROOTS.items(), statuses):
                with self.subTest(f"run on {server}: {label}"):
                    results = folders[suite]
                    out = (results / f"commands{number}.out").read_text(errors="replace")
                    self.assertEqual((results / f"commands{number}.rc").read_text().strip(), "0", out[-2000:])
                    log = (results / "support" / f"FanCommands{number}.log").read_text(errors="replace")
                    self.assertIn(f"Postinstall Command : status : exit status: {status}\n", log)
                    if status:
                        self.assertIn("symbol lookup error: cp: undefined symbol: acl_set_fd, version ACL_1.0", log)

    @staticmethod
    def run_in_root(suite, work, packages, steps):
        # The tables' verdicts are a server's loader's: the checking heap's
        # preload, which no server has, takes static TLS of its own, and
        # moves the engine's room for the modules' initial-exec TLS from a
        # server's 1,664 bytes (to 1,720 on Debian 12, 1,696 on Debian 13).
        work.mkdir()
        return target_server.run_in_minimal_root(suite, work, packages, FAN_LOG, steps, checking_heap=False)

    def test_names_and_named_files_end_on_debian_11_as_the_checker_says(self):
        # Packages of the template made as makers make them: names another
        # tool writes ("./x"), a name given twice, a payload folder linked
        # from elsewhere, a file the documents name left out, moved onto
        # another or stored as a link. Each is checked, then run in a
        # minimal Debian 11 root: the checker's verdict is the runs'.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        if pkgharness.sanitizer_build():
            self.skipTest("sanitizer build: its programs need this machine's sanitizer runtime")
        if shutil.which("debootstrap") is None:
            self.skipTest("debootstrap is not installed (scripts/install-deps.sh)")
        sys.path.insert(0, str(SRC / "testing" / "pkgbuilder"))
        import pkgbuilder
        import zipwriter

        kit, built = self.kit / "libexec/corvane-module-kit", self.home / "example-device" / "build"
        programs = {"l64/Runvex.bin": kit / "Runvex.bin",
                    "l64/libexample_inventory.so": built / "libexample_inventory.so",
                    "l64/libexample_update.so": built / "libexample_update.so"}
        image = "payload/example_firmware.img"

        def payload(name, rvx_copy=False, image_folder=None):
            """The template's payload folder (CopyRequired 1, its image
            folder a link to image_folder, or without the image)."""
            folder = self.home / "names" / name
            shutil.copytree(self.home / "example-device" / "payload", folder)
            if rvx_copy:
                rvx = folder / "RVXConfig.xml"
                rvx.write_text(rvx.read_text().replace("<CopyRequired>0<", "<CopyRequired>1<"))
            if image_folder is not None:
                shutil.rmtree(folder / "payload")
                if image_folder:
                    (folder / "payload").symlink_to(image_folder)
            return folder

        def builder(name, folder, adds=programs):
            """The kit's builder, as the guide runs it."""
            made = self.shell(f'"{self.kit}/share/corvane-module-kit/tools/pkgbuilder.py" --program "{kit}/updpkg" '
                              f'--payload "{folder}" ' + " ".join(f'--add "{src}={dest}"' for dest, src in adds.items())
                              + f" --output ~/{name}")
            self.assertEqual(made.returncode, 0, made.stderr)

        def written(name, edit):
            """The builder's members, edited, written by the ZIP writer
            (names and links the builder does not write)."""
            members = edit(pkgbuilder.collect_payload(payload(name), extra=programs))
            pkgbuilder.write_package(kit / "updpkg", members, self.home / name)

        def bsdtar(name):
            """bsdtar's zip of the payload folder with the programs in its
            l64/, appended to a copy of the package program."""
            folder = payload(name)
            (folder / "l64").mkdir()
            for dest, src in programs.items():
                shutil.copy(src, folder / dest)
            made = self.shell(f'cd "{folder}" && bsdtar --format zip -cf ../{name}.zip . '
                              f'&& cat "{kit}/updpkg" ../{name}.zip > ~/{name} && chmod 755 ~/{name}')
            self.assertEqual(made.returncode, 0, made.stderr)

        def later(members):
            # an older build under the inventory module's name, given again
            return members + [zipwriter.Member("./l64/libexample_inventory.so", programs[
                "l64/libexample_update.so"].read_bytes())]

        def linked(members):
            # the update module as zip -y stores a build tree's link
            link = pkgbuilder.find(members, "l64/libexample_update.so")
            link.mode, link.data = 0o120777, b"libexample_update.so.1"
            return members + [zipwriter.Member("l64/libexample_update.so.1", programs[
                "l64/libexample_update.so"].read_bytes(), mode=0o100755)]

        firmware = self.home / "names" / "firmware"
        firmware.mkdir(parents=True)
        shutil.copy(self.home / "example-device" / "payload" / image, firmware)
        # (how the package is made, the checker's lines (none: valid), the
        # runs (options, exit status, a line of the console's))
        cases = {
            "module added as ./l64/": (
                lambda n: builder(n, payload(n), {("./" if dest.endswith("update.so") else "") + dest: src
                                                  for dest, src in programs.items()}), (), [("-q -f", 0, None)]),
            "bsdtar's zip of the folder": (bsdtar, (), [("-q -f", 0, None),
                                                        ("-q -v", 0, "First release of the example firmware.")]),
            "image folder linked from a build tree": (
                lambda n: builder(n, payload(n, image_folder=firmware)), (), [("-q -f", 0, None)]),
            "an older module later as ./l64/": (
                lambda n: written(n, later),
                ("INV_INTERFACE names 'GetExampleInventory', which l64/libexample_inventory.so does not export",),
                [("-q -f", 5, None)]),
            "image left out": (
                lambda n: builder(n, payload(n, image_folder="")),
                (f"Image names '{image}', which the package lacks",), [("-q -f", 1, None)]),
            "payload file named like a top file, CopyRequired 1": (
                lambda n: builder(n, payload(n, rvx_copy=True), {**programs, "payload/Version.txt": SRC / "README.md"}),
                ("payload/Version.txt is named like Version.txt", "is no longer there when the update runs"),
                [("-q -f", 1, "Moving the payload folder's content into ")]),
            "update module stored as a link": (
                lambda n: written(n, linked),
                ("UPDATE_MODULE names './libexample_update.so', which the package holds as l64/libexample_update.so, "
                 "a symbolic link (to 'libexample_update.so.1')",), [("-q -f", 1, "Update execution failed")]),
        }
        packages, steps = [], ""
        for number, (label, (make, lines, runs)) in enumerate(cases.items()):
            name = f"Names{number}.BIN"
            with self.subTest(f"checked: {label}"):
                make(name)
                packages.append(self.home / name)
                checked = self.check(f"~/{name}")
                self.assertEqual(checked.returncode, 1 if lines else 0, checked.stdout + checked.stderr)
                for line in lines:
                    self.assertIn(line, checked.stdout)
            for run, (options, _, _) in enumerate(runs):
                steps += f"step names{number}-{run} /root/{name} {options}\n"
        work = Path(tempfile.mkdtemp(prefix="minroot-names-", dir="/var/tmp"))
        if not pkgharness.KEEP:
            self.addCleanup(shutil.rmtree, work, True)
        run = target_server.run_in_minimal_root("bullseye", work, packages, LOG, steps)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-2000:])
        for number, (label, (_, lines, runs)) in enumerate(cases.items()):
            for run, (options, status, line) in enumerate(runs):
                with self.subTest(f"run on Debian 11: {label} {options}"):
                    out = (work / "results" / f"names{number}-{run}.out").read_text(errors="replace")
                    rc = (work / "results" / f"names{number}-{run}.rc").read_text().strip()
                    self.assertEqual(rc, str(status), out[-2000:])
                    self.assertEqual(status == 0, not lines, "the checker's verdict is the runs'")
                    if line is not None:
                        self.assertIn(line, out)

    def test_missing_modules_end_as_the_guide_says(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        module = self.fan_module()
        text = " ".join(section_text().split())
        self.assertIn('"no such file, or it cannot be read" for a module file the package lacks', text)
        # (config.xml's module element, the missing file, the console's line,
        # the exit status, as the guide states them)
        cases = {
            "inventory module": ("INV_MODULE", "libfan_inventory.so",
                                 "This Update Package is not compatible with your system Configuration", 5),
            "update module": ("UPDATE_MODULE", "libfan_update.so", "Update execution failed", 1),
        }
        self.assertIn('exit status 5. An update module that is missing', text)
        self.assertIn('ends in "Update execution failed" and exit status 1', text)
        for label, (element, missing, line, status) in cases.items():
            with self.subTest(label):
                payload = self.fan_payload(f"fan-no-{element}", [
                    ("config.xml", f'<{element} value="./libfan_controller.so"/>', f'<{element} value="./{missing}"/>')])
                package = self.fan_package(f"FanNo{element}.BIN", payload, module)
                run = self.shell(f"{self.harness_command(package, f'~/fan-machine-no-{element}')} -q")
                self.assertEqual(run.returncode, status, run.stdout[-3000:])
                self.assertIn(line, run.stdout)
                support = self.home / f"fan-machine-no-{element}/var/log/corvane/updatepackage/log/support"
                log = (support / f"FanNo{element}.log").read_text(errors="replace")
                self.assertIn(f"Failed to load library ./{missing}: ./{missing}: no such file, or it cannot be read",
                              log)

    def load_time_module(self, name, *flags, source="fan_load.cpp"):
        """The fan controller with load-time code (FAN_LOAD's flags)."""
        fan = self.home / "fan"
        (fan / "fan_load.cpp").write_text(FAN_LOAD)
        module = fan / f"libfan_controller_{name}.so"
        built = self.pkg_config_build(module, f'"{fan}/{source}"', *flags, source=self.fan_object())
        self.assertEqual(built.returncode, 0, built.stderr)
        return module

    def test_load_time_code_ends_on_debian_11_12_and_13_as_the_checker_says(self):
        # The checker loads the modules in a copy of the extraction folder
        # with the environment of a run, and hears from its probe whatever
        # a module's load-time code does to standard output or the process.
        fan = self.sources_for_the_roots()
        (fan / "fan_needs.cpp").write_text(FAN_NEEDS)
        for folder, source in (("load-helper", FAN_HELPER), ("load-helper-extra", FAN_HELPER_EXTRA)):
            (fan / folder).mkdir(exist_ok=True)
            (fan / folder / "lib.c").write_text(source)
            built = self.shell(f'cc -shared -fPIC -o "{fan / folder}/libfanhelper.so" "{fan / folder}/lib.c"')
            self.assertEqual(built.returncode, 0, built.stderr)
        helper = f"{fan / 'load-helper'}/libfanhelper.so=l64/libfanhelper.so"
        modules = {name: self.load_time_module(name, flag) for name, flag in (
            ("exits", "-DFAN_LOAD_EXITS"), ("aborts", "-DFAN_LOAD_ABORTS"), ("reads", "-DFAN_LOAD_READS"),
            ("silences", "-DFAN_LOAD_SILENCES"), ("beside exe", "-DFAN_LOAD_BESIDE_EXE"),
            ("beside argv0", "-DFAN_LOAD_BESIDE_ARGV0"), ("root", "-DFAN_LOAD_ROOT"), ("log", "-DFAN_LOAD_LOG"),
            ("reads payload", "-DFAN_LOAD_READS_PAYLOAD"), ("reads table", "-DFAN_LOAD_READS_TABLE"),
            ("arguments", "-DFAN_LOAD_ARGUMENTS"), ("needs inventory", "-DFAN_LOAD_NEEDS_INVENTORY"),
            ("closes all", "-DFAN_LOAD_CLOSES_ALL"), ("closes low", "-DFAN_LOAD_CLOSES_LOW"))}
        (fan / "vendor.cfg").write_text(FAN_VENDOR_CFG)
        (fan / "fan_table.bin").write_bytes(FAN_TABLE)
        # An update module that needs fan_helper_extra, which the package's
        # helper lacks.
        modules["extra"] = fan / "libfan_controller_needs_extra.so"
        built = self.pkg_config_build(modules["extra"], f'"{fan}/fan_needs.cpp"', "-DFAN_EXTRA",
                                      f'-L"{fan}/load-helper-extra" -Wl,--no-as-needed -lfanhelper',
                                      source=self.fan_object())
        self.assertEqual(built.returncode, 0, built.stderr)
        payload = self.fan_payload("fan-load-time")
        two_modules = self.fan_payload("fan-load-time-two", [
            ("config.xml", '<UPDATE_MODULE value="./libfan_controller.so"/>',
             '<UPDATE_MODULE value="./libfan_update.so"/>')])
        order = "(./libfan_controller.so, ./libfan_update.so)"
        ends = (f"config.xml's ./libfan_controller.so ends the engine's process on {EVERY_SERVER} while the loader "
                f"opens it")

        def before_refused_update(inventory):
            """An inventory module whose load-time code must hide nothing of
            the verdict on the update module after it, which lacks a symbol."""
            return (inventory, [helper, f"{modules['extra']}=l64/libfan_update.so"],
                    f"config.xml's ./libfan_update.so does not load on {EVERY_SERVER} when the engine opens the "
                    f"package's "
                    f"modules in its order {order}: ./libfan_update.so: undefined symbol: fan_helper_extra",
                    (1, 1, 1), "undefined symbol: fan_helper_extra",
                    {"payload": two_modules, "module": "./libfan_update.so", "console": "Update execution failed"})

        closes = (f"config.xml's ./libfan_controller.so closes the engine's descriptor 3 on {EVERY_SERVER} while the "
                  f"loader opens it: the engine holds its debug log (debug_inv.log) there")
        unreadable = {"console": "The result document inv.xml in ", "module": None}
        cases = {
            "constructor that exits 0": (modules["exits"], [], f"{ends} (exit status 0)", (1, 1, 1), None),
            # What a run's engine has that load-time code may read: every
            # file of up to 1 MiB with its bytes, payload/ too; its
            # arguments; the files the inventory's run wrote, in the update.
            "constructor that checks the text of payload/vendor.cfg": (
                modules["reads payload"], [f"{fan}/vendor.cfg=payload/vendor.cfg"], None, (0, 0, 0), None),
            "constructor that checks the last byte of a table of 1 MiB": (
                modules["reads table"], [f"{fan}/fan_table.bin=fan_table.bin"], None, (0, 0, 0), None),
            "constructor that wants -i or -u among the engine's arguments": (
                modules["arguments"], [], None, (0, 0, 0), None),
            "update module whose constructor needs the inventory's inv.xml": (
                modules["reads"], [f"{modules['needs inventory']}=l64/libfan_update.so"], None, (0, 0, 0), None,
                {"payload": two_modules}),
            # The engine's debug log is on descriptor 3 while it opens the
            # modules: closed, the engine writes its log lines into the
            # next file it opens there, its result document.
            "constructor that closes every descriptor above 2": (
                modules["closes all"], [], closes, (1, 1, 1), "cannot be read", unreadable),
            "constructor that closes descriptors 3-1023": (
                modules["closes low"], [], closes, (1, 1, 1), "cannot be read", unreadable),
            "constructor that aborts": (modules["aborts"], [], f"{ends} (killed by signal 6 (SIGABRT)", (1, 1, 1),
                                        None),
            "constructor that reads Version.txt and $HOME": (modules["reads"], [], None, (0, 0, 0), None),
            # The engine's identity: its path and name in the extraction
            # folder, root's user id, its descriptors.
            "constructor that finds Version.txt beside /proc/self/exe": (
                modules["beside exe"], [], None, (0, 0, 0), None),
            "constructor that finds Version.txt beside argv[0]": (modules["beside argv0"], [], None, (0, 0, 0), None),
            "constructor that aborts unless it runs as root": (modules["root"], [], None, (0, 0, 0), None),
            "inventory module pointing descriptors 3-9 at its own log, update module lacking a symbol":
                before_refused_update(modules["log"]),
            "inventory module sending standard output to /dev/null, update module lacking a symbol":
                before_refused_update(modules["silences"]),
            "inventory module lacking a symbol, update module that aborts": (
                modules["extra"], [helper, f"{modules['aborts']}=l64/libfan_update.so"],
                f"config.xml's ./libfan_controller.so does not load on {EVERY_SERVER} when the engine opens the "
                f"package's modules in its order (./libfan_controller.so): ./libfan_controller.so: undefined symbol: "
                f"fan_helper_extra",
                (5, 5, 5), "undefined symbol: fan_helper_extra",
                {"payload": two_modules, "said": "config.xml's ./libfan_update.so ends the engine's process on "
                                                 f"{EVERY_SERVER} while the loader opens it (killed by signal 6 "
                                                 f"(SIGABRT)"}),
        }
        # What load-time code leaves in the extraction folder (files of
        # payload/ and the top removed, written back, touched, mapped shared),
        # on every check as in a run: the update's after the inventory's,
        # with CopyRequired after the package program moves payload/ up
        # (one file in both, what the inventory removed gone), and no other
        # server's, whether the servers take turns or one waits.
        for name, *flags in (("removes stale", "-DFAN_LOAD_REMOVES_STALE"),
                             ("removes stale and waits", "-DFAN_LOAD_REMOVES_STALE", "-DFAN_LOAD_WAITS"),
                             ("rewrites", "-DFAN_LOAD_REWRITES"), ("touches", "-DFAN_LOAD_TOUCHES"),
                             ("maps", "-DFAN_LOAD_MAPS"), ("removes update", "-DFAN_LOAD_REMOVES_UPDATE"),
                             ("hands on", "-DFAN_LOAD_HANDS_ON")):
            modules[name] = self.load_time_module(name, *flags)
        (fan / "old.log").write_text("stale\n")
        (fan / "state.bin").write_bytes(b"\1" * 4096)
        moved_image = [("package.xml", 'filename="payload/fan_controller.img"', 'filename="fan_controller.img"')]
        copying = {"payload": self.require_copy(self.fan_payload("fan-load-time-moved", moved_image))}
        copying_two = self.require_copy(self.fan_payload("fan-load-time-moved-two", moved_image + [
            ("config.xml", '<UPDATE_MODULE value="./libfan_controller.so"/>',
             '<UPDATE_MODULE value="./libfan_update.so"/>')]))
        stale, vendor = f"{fan}/old.log=payload/old.log", f"{fan}/vendor.cfg=payload/vendor.cfg"
        state = f"{fan}/state.bin=payload/state.bin"
        cases |= {
            "constructor that removes a stale payload/old.log, CopyRequired 1": (
                modules["removes stale"], [stale], None, (0, 0, 0), None, copying),
            "constructor that removes a stale payload/old.log, then waits 2.5 s": (
                modules["removes stale and waits"], [stale], None, (0, 0, 0), None),
            "constructor that writes payload/vendor.cfg's text back": (
                modules["rewrites"], [vendor], None, (0, 0, 0), None),
            "constructor that writes payload/vendor.cfg's text back, CopyRequired 1": (
                modules["rewrites"], [vendor], None, (0, 0, 0), None, copying),
            "constructor that sets Version.txt's times": (modules["touches"], [], None, (0, 0, 0), None),
            "constructor that sets Version.txt's times, CopyRequired 1": (
                modules["touches"], [], None, (0, 0, 0), None, copying),
            "constructor that maps payload/state.bin shared": (modules["maps"], [state], None, (0, 0, 0), None),
            "constructor that maps payload/state.bin shared, CopyRequired 1": (
                modules["maps"], [state], None, (0, 0, 0), None, copying),
            "inventory's constructor writing payload/vendor.cfg, the update's reading it after the move": (
                modules["hands on"], [vendor], None, (0, 0, 0), None, copying),
            "inventory's constructor removing the update module from payload/, CopyRequired 1": (
                modules["removes update"], [f"{modules['reads']}=payload/libfan_update.so"],
                "in the update (RVXConfig.xml's CopyRequired has the package program move the content of payload/ "
                f"up into the extraction folder before it): config.xml's ./libfan_update.so does not load on "
                f"{EVERY_SERVER} ", (1, 1, 1), "no such file, or it cannot be read",
                {"payload": copying_two, "module": "./libfan_update.so", "console": "Update execution failed"}),
        }
        self.assertCheckedAsRun(payload, cases, as_user=True)

    def test_update_after_the_move_ends_on_debian_11_12_and_13_as_the_checker_says(self):
        # RVXConfig.xml's CopyRequired 1: the package program moves the
        # content of payload/ up into the extraction folder after the
        # inventory, before the update, where the update's engine (which
        # opens the inventory modules again) and its commands load their
        # libraries from, and where the update module finds its image. Each
        # package is checked, then run in minimal Debian 11, 12 and 13 roots
        # at once: the checker's verdict is the runs'.
        fan = self.sources_for_the_roots()
        (fan / "fan_needs.cpp").write_text(FAN_NEEDS)
        (fan / "fan_load.cpp").write_text(FAN_LOAD)
        fan_object = self.fan_object(image="fan_controller.img")
        helper = self.maker_library("moved-helper", FAN_HELPER)
        stand_in = self.maker_library("zlib-stand-in", ZLIB_STAND_IN, "-Wl,-soname,libz.so.1", name="libz.so.1")
        (fan / "vendor.cfg").write_text("bus=2\n")
        modules = {}
        for name, flags in {"plain": (), "helper": (f'"{fan}/fan_needs.cpp"', f"-L{helper.parent}",
                                                    "-Wl,--no-as-needed -lfanhelper"),
                            "needs payload": (f'"{fan}/fan_load.cpp"', "-DFAN_LOAD_NEEDS_PAYLOAD")}.items():
            modules[name] = fan / f"libfan_controller_moved_{name.replace(' ', '_')}.so"
            built = self.pkg_config_build(modules[name], *flags, source=fan_object)
            self.assertEqual(built.returncode, 0, built.stderr)
        # the update failing without its image in payload/
        modules["image required"] = fan / "libfan_controller_image_required.so"
        built = self.pkg_config_build(modules["image required"], "-DFAN_IMAGE_REQUIRED")
        self.assertEqual(built.returncode, 0, built.stderr)
        moved_image = [("package.xml", 'filename="payload/fan_controller.img"', 'filename="fan_controller.img"')]
        payload = self.fan_payload("fan-moved", moved_image)
        two_modules = self.fan_payload("fan-moved-two", moved_image + [
            ("config.xml", '<UPDATE_MODULE value="./libfan_controller.so"/>',
             '<UPDATE_MODULE value="./libfan_update.so"/>')])
        # The image in payload/payload/, which the move puts into payload/
        # itself and removes with it.
        nested = self.fan_payload("fan-moved-nested")
        (nested / "payload" / "payload").mkdir()
        (nested / "payload" / "fan_controller.img").rename(nested / "payload" / "payload" / "fan_controller.img")
        for folder in (payload, two_modules, nested):
            self.require_copy(folder)
        debian11_runtime = pkgharness.CACHE_DIR / "sysroot/bullseye/usr/lib/x86_64-linux-gnu/libstdc++.so.6"
        moved = "in the update (RVXConfig.xml's CopyRequired has the package program move the content of payload/ up "
        update_failed = {"console": "Update execution failed", "module": None}
        # label: as in assertCheckedAsRun
        cases = {
            "a firmware tool's stand-in libz.so.1 in payload/": (
                modules["plain"], [f"{stand_in}=payload/libz.so.1"],
                f"{moved}into the extraction folder before it): the engine does not start on {EVERY_SERVER} with the "
                f"package's files in its extraction folder: ", (1, 1, 1), "undefined symbol: ", update_failed),
            "Debian 11's C++ runtime in payload/": (
                modules["plain"], [f"{debian11_runtime}=payload/libstdc++.so.6"],
                f"{moved}into the extraction folder before it): payload/libstdc++.so.6 lies where a run's loader "
                f"finds libstdc++.so.6", (0, 1, 0), "GLIBCXX_3.4.30", update_failed),
            "an inventory module whose load-time code needs payload/vendor.cfg": (
                modules["needs payload"], [f"{fan}/vendor.cfg=payload/vendor.cfg"],
                f"{moved}into the extraction folder before it): config.xml's ./libfan_controller.so ends the engine's "
                f"process on {EVERY_SERVER} while the loader opens it (killed by signal 6 (SIGABRT)", (1, 1, 1), "",
                update_failed),
            "payload/inv.xml, named like the inventory's output": (
                modules["plain"], [f"{fan}/vendor.cfg=payload/inv.xml"],
                "payload/inv.xml is named like inv.xml, which the inventory (RVXConfig.xml's Inventory Plugin Output) "
                "writes into the extraction folder before the update", (1, 1, 1),
                "Moving the payload folder's content into ",
                {"console": "Moving the payload folder's content into ", "module": None}),
            "the image only in payload/payload/, named payload/fan_controller.img": (
                modules["image required"], [],
                "package.xml Device '100101' Image names 'payload/fan_controller.img', which is nowhere when the "
                "update runs", (1, 1, 1), "no firmware image payload/fan_controller.img",
                dict(update_failed, payload=nested)),
            "the update module in payload/": (
                modules["plain"], [f"{modules['plain']}=payload/libfan_update.so"], None, (0, 0, 0), None,
                {"payload": two_modules}),
            "the update module and the library it needs in payload/": (
                modules["plain"],
                [f"{modules['helper']}=payload/libfan_update.so", f"{helper}=payload/libfanhelper.so"],
                None, (0, 0, 0), None, {"payload": two_modules}),
        }
        self.assertCheckedAsRun(payload, cases, as_user=True)

    def test_documents_as_the_package_program_reads_them_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # RVXConfig.xml as the package program's own reader takes it, which
        # the checker reads it with: a CDATA section it ignores, a
        # namespace prefix it passes over (and one without its declaration,
        # which it cannot read), two byte-order marks. Each
        # package is checked, as root and as an ordinary user, then run in
        # minimal Debian 11, 12 and 13 roots at once: the checker's verdict
        # is the runs'.
        fan = self.sources_for_the_roots()
        module = fan / "libfan_controller_image_required.so"
        built = self.pkg_config_build(module, "-DFAN_IMAGE_REQUIRED")
        self.assertEqual(built.returncode, 0, built.stderr)
        copy, inventory = "<CopyRequired>0</CopyRequired>", "<Command>Runvex.bin -i -o inv.xml</Command>"

        def payload(folder, old, new, marks=b""):
            """The fan controller's payload, its RVXConfig.xml edited."""
            made = self.fan_payload(folder)
            rvx = made / "RVXConfig.xml"
            text = rvx.read_text()
            self.assertIn(old, text)
            rvx.write_bytes(marks + text.replace(old, new).encode())
            return made

        ignored = "holds a CDATA section ({!r}), which the package program ignores"
        # label: as in assertCheckedAsRun
        cases = {
            "CopyRequired in a CDATA section": (
                module, [], "package.xml Device '100101' Image names 'payload/fan_controller.img', which is no longer "
                "there when the update runs", (1, 1, 1), "no firmware image payload/fan_controller.img",
                {"payload": payload("fan-cdata-copy", copy, "<CopyRequired><![CDATA[0]]></CopyRequired>"),
                 "console": "Update execution failed", "module": None,
                 "said": "RVXConfig.xml: note: CopyRequired " + ignored.format("0")}),
            "the Inventory plug-in's command in a CDATA section": (
                module, [], "RVXConfig.xml: the Inventory plug-in has no CliToFile Command as the package program "
                "reads it", (1, 1, 1), None,
                {"payload": payload("fan-cdata-command", inventory,
                                    "<Command><![CDATA[Runvex.bin -i -o inv.xml]]></Command>"),
                 "said": "RVXConfig.xml: note: Plugin 'Inventory' CliToFile/Command "
                         + ignored.format("Runvex.bin -i -o inv.xml")}),
            "the update's command in a CDATA section, an update not forced": (
                module, [], "RVXConfig.xml: the Execution plug-in has no CliToFile Command as the package program "
                "reads it", (1, 1, 1), "Failed to open update.xml file",
                {"payload": payload("fan-cdata-update", "<Command>Runvex.bin -u -o update.xml</Command>",
                                    "<Command><![CDATA[Runvex.bin -u -o update.xml]]></Command>"),
                 "console": "Update execution failed", "module": None, "options": "-q"}),
            "CopyRequired with a namespace prefix": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("fan-namespace-prefix", copy,
                                    '<r:CopyRequired xmlns:r="urn:example:fan">0</r:CopyRequired>')}),
            "CopyRequired with a namespace prefix not declared": (
                module, [], "RVXConfig.xml: the package program cannot read it (line ", (1, 1, 1), None,
                {"payload": payload("fan-undeclared-prefix", copy, "<r:CopyRequired>0</r:CopyRequired>")}),
            "RVXConfig.xml beginning with two byte-order marks": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("fan-two-marks", copy, copy, b"\xef\xbb\xbf" * 2)}),
        }
        self.assertCheckedAsRun(cases["CopyRequired with a namespace prefix"][5]["payload"], cases, as_user=True)

    def test_values_and_command_lines_as_the_programs_take_them_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # Values as the programs take them, whole (blanks around a module's,
        # an entry's and an output's name), and the command lines the
        # package program starts the engine with as the engine's own reader
        # takes them, against the document the package program then reads:
        # each package is checked, as root and as an ordinary user, then run
        # in minimal Debian 11, 12 and 13 roots at once: the checker's
        # verdict is the runs'.
        fan = self.sources_for_the_roots()
        module = fan / "libfan_controller_image_required.so"
        built = self.pkg_config_build(module, "-DFAN_IMAGE_REQUIRED")
        self.assertEqual(built.returncode, 0, built.stderr)
        inventory = "<Command>Runvex.bin -i -o inv.xml</Command>"
        update, forced = "<Command>Runvex.bin -u -o update.xml</Command>", "<Command>Runvex.bin -u -f -o update.xml</Command>"
        inventory_pair = "-o inv.xml</Command>\n        <Output>inv.xml<"
        inv_module = '<INV_MODULE value="./libfan_controller.so"/>'
        made = iter(range(100))

        def payload(document, old, new, files=()):
            """The fan controller's payload, one of its documents edited
            (files: more files of the payload, by their paths in it)."""
            folder = self.fan_payload(f"fan-command-line{next(made)}")
            edited = folder / document
            text = edited.read_text()
            self.assertIn(old, text)
            edited.write_text(text.replace(old, new))
            for name in files:
                (folder / name).parent.mkdir(parents=True, exist_ok=True)
                (folder / name).write_text("kept\n")
            return folder

        lacks = "INV_MODULE names {!r}, which the package lacks"
        said = "RVXConfig.xml: Plugin {!r} {} Command {!r}: "
        updated = "Update execution failed"
        # the inventory's engine updates the device, and its document lists none
        incompatible = "This Update Package is not compatible with your system Configuration"
        # label: as in assertCheckedAsRun; the updates not forced first,
        # while the device is at its old version
        cases = {
            "the update collecting the inventory": (
                module, [], said.format("Execution", "CliToFile", "Runvex.bin -i -o update.xml")
                + "the engine takes no -u", (1, 1, 1), updated,
                {"payload": payload("RVXConfig.xml", update, "<Command>Runvex.bin -i -o update.xml</Command>"),
                 "options": "-q", "console": updated, "module": None}),
            "the update without -o": (
                module, [], said.format("Execution", "CliToFile", "Runvex.bin -u") + "the engine is given no -o",
                (1, 1, 1), updated,
                {"payload": payload("RVXConfig.xml", update, "<Command>Runvex.bin -u</Command>"),
                 "options": "-q", "console": updated, "module": None}),
            "the inventory module after a blank": (
                module, [], lacks.format(" ./libfan_controller.so"), (5, 5, 5), "no such file",
                {"payload": payload("config.xml", inv_module, '<INV_MODULE value=" ./libfan_controller.so"/>'),
                 "module": " ./libfan_controller.so"}),
            "the inventory module before a blank": (
                module, [], lacks.format("./libfan_controller.so "), (5, 5, 5), "no such file",
                {"payload": payload("config.xml", inv_module, '<INV_MODULE value="./libfan_controller.so "/>'),
                 "module": "./libfan_controller.so "}),
            "the inventory module after a line feed": (
                module, [], lacks.format("\n./libfan_controller.so"), (5, 5, 5), "Failed to load library",
                {"payload": payload("config.xml", inv_module, '<INV_MODULE value="&#10;./libfan_controller.so"/>'),
                 "module": None}),
            "the inventory entry before a blank": (
                module, [], "INV_INTERFACE names 'GetFanInventory ', which ", (5, 5, 5),
                "Failed to locate InvInterface() function",
                {"payload": payload("config.xml", '"GetFanInventory"', '"GetFanInventory "'), "module": None}),
            "the inventory's output before a blank": (
                module, [], said.format("Inventory", "CliToFile", "Runvex.bin -i -o inv.xml")
                + "the engine writes its document to 'inv.xml' (-o) and the package program reads 'inv.xml '",
                (1, 1, 1), None, {"payload": payload("RVXConfig.xml", "<Output>inv.xml<", "<Output>inv.xml <")}),
            "the inventory updating": (
                module, [], said.format("Inventory", "CliToFile", "Runvex.bin -u -o inv.xml")
                + "the engine updates (-u) where the run asks for its inventory", (5, 5, 5), incompatible,
                {"payload": payload("RVXConfig.xml", inventory, "<Command>Runvex.bin -u -o inv.xml</Command>"),
                 "console": incompatible, "module": None}),
            "the inventory's output another file": (
                module, [], said.format("Inventory", "CliToFile", "Runvex.bin -i -o inventory.xml")
                + "the engine writes its document to 'inventory.xml' (-o) and the package program reads 'inv.xml'",
                (1, 1, 1), None,
                {"payload": payload("RVXConfig.xml", inventory, "<Command>Runvex.bin -i -o inventory.xml</Command>")}),
            "an option the engine refuses": (
                module, [], said.format("Inventory", "CliToFile", "Runvex.bin -i -q -o inv.xml")
                + "the engine refuses the argument '-q'", (1, 1, 1), None,
                {"payload": payload("RVXConfig.xml", inventory, "<Command>Runvex.bin -i -q -o inv.xml</Command>")}),
            "the inventory's output in a folder the package lacks": (
                module, [], said.format("Inventory", "CliToFile", "Runvex.bin -i -o out/inv.xml")
                + "the engine writes its document to 'out/inv.xml', in a folder 'out' the extraction folder lacks",
                (1, 1, 1), None,
                {"payload": payload("RVXConfig.xml", inventory_pair,
                                    "-o out/inv.xml</Command>\n        <Output>out/inv.xml<")}),
            "the inventory's output in a folder the package has": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("RVXConfig.xml", inventory_pair,
                                    "-o out/inv.xml</Command>\n        <Output>out/inv.xml<", ["out/README"])}),
            "the forced update's output misspelt": (
                module, [], said.format("Execution", "CliforceToFile", "Runvex.bin -u -f -o updte.xml")
                + "the engine writes its document to 'updte.xml' (-o) and the package program reads 'update.xml'",
                (1, 1, 1), updated,
                {"payload": payload("RVXConfig.xml", forced, "<Command>Runvex.bin -u -f -o updte.xml</Command>"),
                 "console": updated, "module": None}),
            "the inventory's output redirected": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("RVXConfig.xml", inventory, "<Command>Runvex.bin -i &gt; inv.xml</Command>")}),
            "the engine named after ./": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("RVXConfig.xml", "<Command>Runvex.bin -", "<Command>./Runvex.bin -")}),
            "the engine named after /": (
                module, [], None, (0, 0, 0), None,
                {"payload": payload("RVXConfig.xml", "<Command>Runvex.bin -", "<Command>/Runvex.bin -")}),
            "the engine named after ../": (
                module, [], "RVXConfig.xml Plugin 'Inventory' Command names '../Runvex.bin' as the program to "
                "start, which the package program refuses", (1, 1, 1), None,
                {"payload": payload("RVXConfig.xml", inventory, "<Command>../Runvex.bin -i -o inv.xml</Command>")}),
        }
        self.assertCheckedAsRun(cases["the engine named after ./"][5]["payload"], cases, as_user=True)

    def test_redirects_startfiles_and_names_as_the_runs_use_them_end_on_debian_11_12_and_13_as_the_checker_says(
            self):
        # What the engine and its modules print where a command redirects
        # (the document the package program reads), the Startfile each
        # --passthrough= run starts, and a module named by its place in the
        # package (l64/, which a run has moved up) on the source folder's
        # checker as on the kit's: each package is checked, as root and as
        # an ordinary user under Python's hash seeds 0 and 5, then run in
        # minimal Debian 11, 12 and 13 roots at once: the checker's verdict
        # is the runs', a redirect noted where it cannot see what decides.
        fan = self.sources_for_the_roots()
        quiet = self.fan_module()
        printing = fan / "libfan_controller_prints.so"
        built = self.pkg_config_build(printing, "-DFAN_PRINTS")
        self.assertEqual(built.returncode, 0, built.stderr)
        made = iter(range(100))

        def payload(document, old, new):
            """The fan controller's payload, one of its documents edited."""
            folder = self.fan_payload(f"fan-roads{next(made)}")
            edited = folder / document
            text = edited.read_text()
            self.assertIn(old, text)
            edited.write_text(text.replace(old, new))
            return folder

        inventory_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -i<"
        update_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -u<"
        check_road, update_road = "every check with -c --passthrough=", "every update with --passthrough="
        # a check with -c --passthrough=, interactive and silent
        check, update = "-c '--passthrough=-i -o inv.xml'", "-q -f '--passthrough=-u -o update.xml'"
        silent_check = f"-q {check}"
        no_start = ("RVXConfig.xml: the {} plug-in has no Startfile as the package program reads it: {} starts the "
                    "option's text alone, its first word as the program, which no run has (\"Failed to create "
                    "process\"), and fails (\"{}\")")
        collection, execution = "Inventory collection failed", "Update execution failed"
        redirected = payload("RVXConfig.xml", "<Command>Runvex.bin -i -o inv.xml</Command>",
                             "<Command>Runvex.bin -i &gt; inv.xml</Command>")
        # label: as in assertCheckedAsRun
        cases = {
            "a module printing, the inventory redirected": (
                printing, [], None, (1, 1, 1), "cannot be read (line 1, column 1: Start tag expected",
                {"payload": redirected, "module": None, "console": collection,
                 "note": "RVXConfig.xml: note: Plugin 'Inventory' CliToFile Command 'Runvex.bin -i > inv.xml' "
                         "redirects: the package program writes everything the command prints to its standard "
                         "output into 'inv.xml', the document it then reads"}),
            "a module printing, the inventory written with -o": (printing, [], None, (0, 0, 0), None),
            "a module printing at unload, the inventory redirected": (
                self.load_time_module("unload_prints", "-DFAN_UNLOAD_PRINTS"), [],
                "RVXConfig.xml: Plugin 'Inventory' CliToFile Command 'Runvex.bin -i > inv.xml' redirects, and on "
                f"{EVERY_SERVER} the engine's process prints \"fan controller unloaded\\x0a\" to its standard "
                "output", (1, 1, 1), "cannot be read (line 1",
                {"payload": redirected, "module": None, "console": collection}),
            "the template's Startfiles, an update with --passthrough=": (
                quiet, [], None, (0, 0, 0), None, {"options": update}),
            "the template's Startfiles, a check with -c --passthrough=": (
                quiet, [], None, (0, 0, 0), None, {"options": check}),
            "the template's Startfiles, a silent check with -c --passthrough=": (
                quiet, [], None, (0, 0, 0), None, {"options": silent_check}),
            "no Execution Startfile, an update with --passthrough=": (
                quiet, [], no_start.format("Execution", update_road, execution), (1, 1, 1), "Failed to create process",
                {"payload": payload("RVXConfig.xml", update_start, update_start.replace(
                    "<Startfile>Runvex.bin</Startfile>", "")), "options": update, "console": execution,
                 "module": None}),
            "no Inventory Startfile, a check with -c --passthrough=": (
                quiet, [], no_start.format("Inventory", check_road, collection), (1, 1, 1), "Failed to create process",
                {"payload": payload("RVXConfig.xml", inventory_start, inventory_start.replace(
                    "<Startfile>Runvex.bin</Startfile>", "")), "options": check, "console": collection,
                 "module": None}),
            "the Inventory Startfile naming no file, a check with -c --passthrough=": (
                quiet, [], "RVXConfig.xml Plugin 'Inventory' Startfile names 'Runvex', which the package lacks "
                f"(neither Runvex nor l64/Runvex); {check_road} starts it, and fails (\"{collection}\")", (1, 1, 1),
                "Failed to create process",
                {"payload": payload("RVXConfig.xml", inventory_start, inventory_start.replace(
                    ">Runvex.bin</Startfile>", ">Runvex</Startfile>")), "options": silent_check,
                 "console": collection, "module": None}),
            "the inventory module named by its place in the package, l64/": (
                quiet, [], "INV_MODULE names './l64/libfan_controller.so', which the extraction folder lacks: the "
                "package program moves the content of l64/ up into it before any run, so the package's "
                "l64/libfan_controller.so lies there as libfan_controller.so ('./libfan_controller.so')", (5, 5, 5),
                "no such file", {"payload": payload("config.xml", '<INV_MODULE value="./libfan_controller.so"/>',
                                                    '<INV_MODULE value="./l64/libfan_controller.so"/>'),
                                 "module": "./l64/libfan_controller.so", "source": True}),
        }
        self.assertCheckedAsRun(self.fan_payload("fan-roads"), cases, as_user=True, seeds=(0, 5))

    def script_payload(self, folder, scripts):
        """The fan controller's payload with install commands, each naming a
        script of the package (scripts: plug-in -> the script's bytes)."""
        payload = self.fan_payload(folder)
        rvx = payload / "RVXConfig.xml"
        text = rvx.read_text()
        self.assertIn("  </Plugins>", text)
        rvx.write_text(text.replace("  </Plugins>", "".join(SCRIPT_PLUGINS[plugin] for plugin in scripts)
                                    + "  </Plugins>"))
        for plugin, script in scripts.items():
            (payload / f"{plugin.lower()}.sh").write_bytes(script)
            (payload / f"{plugin.lower()}.sh").chmod(0o755)
        return payload

    def test_install_scripts_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # PreInstall and PostInstall commands naming a script of the
        # package, which the package program starts itself, with no shell:
        # the kernel starts it by its "#!" line or not at all. Saved with
        # CRLF line ends, with a UTF-8 byte-order mark before "#!", without
        # a "#!" line, or for python3 (by its path, or found by env), which
        # no minimal Debian server has; and scripts that work. Each package
        # is checked as root and as an ordinary user under Python's hash
        # seeds 0 and 5, then run with --stoponfailure in minimal Debian 11,
        # 12 and 13 roots at once: the checker's verdict is the runs'. A
        # PreInstall command that fails ends the run (1) before any update,
        # a PostInstall one after it (20).
        self.sources_for_the_roots()
        module = self.fan_module()

        def failed(plugin, kind, line, started=False):
            """A row: the plug-in's script of the kind, refused with line,
            which never starts (or started, fails) on every root."""
            label = f"the {plugin} script {kind}"
            folder = "fan-script-" + re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-")
            reason = f"{plugin.lower().capitalize()} Command : status : exit status: 127" if started else NOT_STARTED
            return label, (module, [], line, (1, 1, 1) if plugin == "PreInstall" else (20, 20, 20), reason,
                           {"payload": self.script_payload(folder, {plugin: SCRIPTS[kind]}),
                            "console": SCRIPT_FAILED.format(plugin), "module": None, "options": SCRIPT_OPTIONS})

        post = "RVXConfig.xml Plugin 'PostInstall' Command names 'postinstall.sh', "
        pre = "RVXConfig.xml Plugin 'PreInstall' Command names 'preinstall.sh', "
        crlf = "which begins \"#!/bin/sh\\r\": its \"#!\" line ends in a carriage return"
        no_line = ("which is neither an ELF program nor a script beginning with a \"#!\" line: the kernel does not "
                   "start it (\"Exec format error\")")
        # label: as in assertCheckedAsRun
        cases = dict([
            failed("PostInstall", "saved with CRLF", post + crlf),
            failed("PreInstall", "saved with CRLF", pre + crlf),
            failed("PostInstall", "with a byte-order mark",
                   post + "which begins with a UTF-8 byte-order mark before its \"#!\" line"),
            failed("PostInstall", "without a #! line", post + no_line),
            failed("PreInstall", "without a #! line", pre + no_line),
            failed("PostInstall", "for /usr/bin/python3",
                   post + "whose \"#!\" line (\"#!/usr/bin/python3\") needs \"/usr/bin/python3\", which Debian 11, "
                   "Debian 12, Debian 13 do not have"),
            failed("PostInstall", "for python3 found by env",
                   post + "whose \"#!\" line (\"#!/usr/bin/env python3\") needs \"python3\", which env looks for "
                   "in the run's PATH", started=True),
            ("the PreInstall and PostInstall scripts that work", (
                module, [], None, (0, 0, 0), None,
                {"payload": self.script_payload("fan-script-works", dict.fromkeys(SCRIPT_PLUGINS, SCRIPT_WORKS)),
                 "log": "Postinstall Command : status : exit status: 0\n", "options": SCRIPT_OPTIONS})),
        ])
        folders = self.assertCheckedAsRun(None, cases, as_user=True, seeds=(0, 5))
        # A PreInstall command that fails stops the run before the update;
        # scripts that work run before and after it.
        for number, label in enumerate(cases):
            for suite, server in TABLE_ROOTS.items():
                with self.subTest(f"the update on {server}: {label}"):
                    out = (folders[suite] / f"run{number}.out").read_text(errors="replace")
                    self.assertEqual(UPDATE_STARTED in out, "PreInstall script" not in label, out[-2000:])
                    if "work" in label:
                        log = (folders[suite] / "support" / f"FanLibraries{number}.log").read_text(errors="replace")
                        self.assertIn("Preinstall Command : status : exit status: 0\n", log)

    def test_programs_the_kernel_or_the_shell_will_not_run_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # Install commands whose program the kernel does not start (an ELF
        # program for AArch64, a dynamic 32-bit x86 one) or whose script
        # the shell reads otherwise than written (CRLF below an LF "#!"
        # line, two option words the kernel gives as one, a carriage return
        # after the argument); five nested scripts, which start; the
        # Execution plug-in's Startfile as a script, started by every update
        # with --passthrough=; an empty CliforceToFile Command, which every
        # forced update starts. Each package is checked as root and as an
        # ordinary user under Python's hash seeds 0 and 5, then run in
        # minimal Debian 11, 12 and 13 roots at once: the checker's verdict
        # is the runs'.
        self.sources_for_the_roots()
        module = self.fan_module()
        made = iter(range(100))
        update_start = "<Startfile>Runvex.bin</Startfile>\n      <CliToStdout>\n        <Command>Runvex.bin -u<"

        def edited(old, new):
            """The fan controller's payload, its RVXConfig.xml edited."""
            folder = self.fan_payload(f"fan-kernel{next(made)}")
            rvx = folder / "RVXConfig.xml"
            text = rvx.read_text()
            self.assertIn(old, text)
            rvx.write_text(text.replace(old, new))
            return folder

        def install(plugin, program, line, status=None, more=None):
            """A row: the plug-in's program (more: further files of the
            payload), refused with line, which never starts (status None)
            or ends with that exit status on every root, or (line None)
            runs."""
            folder = self.script_payload(f"fan-kernel{next(made)}", {plugin: program})
            for name, data in (more or {}).items():
                (folder / name).write_bytes(data)
                (folder / name).chmod(0o755)
            if line is None:
                return (module, [], None, (0, 0, 0), None,
                        {"payload": folder, "log": f"{plugin.capitalize()} Command : status : exit status: 0\n",
                         "options": SCRIPT_OPTIONS})
            reason = (NOT_STARTED if status is None else
                      f"{plugin.lower().capitalize()} Command : status : exit status: {status}")
            return (module, [], line, (1, 1, 1) if plugin == "PreInstall" else (20, 20, 20), reason,
                    {"payload": folder, "console": SCRIPT_FAILED.format(plugin), "module": None,
                     "options": SCRIPT_OPTIONS})

        def startfile(script, line):
            """A row: the Execution plug-in's Startfile update.sh, which
            every update with --passthrough= starts."""
            folder = edited(update_start, update_start.replace(">Runvex.bin</Startfile>", ">update.sh</Startfile>"))
            (folder / "update.sh").write_bytes(script)
            (folder / "update.sh").chmod(0o755)
            options = {"options": "-q -f '--passthrough=-u -o update.xml'"}
            if line is None:
                return module, [], None, (0, 0, 0), None, {"payload": folder, **options}
            return (module, [], line, (1, 1, 1), NOT_STARTED,
                    {"payload": folder, "console": "Update execution failed", "module": None, **options})

        post = "RVXConfig.xml Plugin 'PostInstall' Command names 'postinstall.sh', "
        pre = "RVXConfig.xml Plugin 'PreInstall' Command names 'preinstall.sh', "
        starts_engine = b'#!/bin/sh\nexec ./Runvex.bin "$@"\n'
        nest = {f"nest{i}.sh": f"#!nest{i + 1}.sh\n".encode() for i in range(1, 4)}
        nest["nest4.sh"] = SCRIPT_WORKS
        empty_forced = edited("<Command>Runvex.bin -u -f -o update.xml</Command>", "<Command/>")
        # label: as in assertCheckedAsRun
        cases = {
            "the PostInstall program an AArch64 ELF program": install(
                "PostInstall", foreign_elf.elf64_header(foreign_elf.EM_AARCH64),
                post + "which is an ELF program for AArch64 (64-bit), not for x86-64: the kernel does not start it "
                "(\"Exec format error\")"),
            "the PreInstall program a dynamic 32-bit x86 program": install(
                "PreInstall", foreign_elf.elf32_program(foreign_elf.I386_LOADER),
                pre + "which is an ELF program for 32-bit x86 (ELFCLASS32) that needs the loader "
                "\"/lib/ld-linux.so.2\", which no supported server has"),
            "the PostInstall script with CRLF below its LF #! line": install(
                "PostInstall", b"#!/bin/sh\nset -e\r\necho fan controller $0\r\n",
                post + "which begins \"#!/bin/sh\", a script for sh, whose line 2 (\"set -e\\r\") ends in a carriage "
                "return", 2),
            "the PostInstall script for /bin/sh -e -u": install(
                "PostInstall", b"#!/bin/sh -e -u\necho fan controller $0\n",
                post + "whose \"#!\" line (\"#!/bin/sh -e -u\") gives \"/bin/sh\" the argument \"-e -u\": the kernel "
                "gives the shell everything after the interpreter's name as one word", 2),
            "the PostInstall script with a CR after its #! argument": install(
                "PostInstall", b"#!/bin/sh -e\r\necho fan controller $0\r\n",
                post + "which begins \"#!/bin/sh -e\\r\": its \"#!\" line ends in a carriage return", 2),
            "the PostInstall script the first of five nested scripts": install(
                "PostInstall", b"#!nest1.sh\n", None, more=nest),
            "the Execution Startfile a script saved with CRLF": startfile(
                starts_engine.replace(b"\n", b"\r\n"),
                "RVXConfig.xml Plugin 'Execution' Startfile names 'update.sh', which begins \"#!/bin/sh\\r\": its "
                "\"#!\" line ends in a carriage return"),
            "the Execution Startfile a script that starts the engine": startfile(starts_engine, None),
            "an empty CliforceToFile Command": (
                module, [], "RVXConfig.xml: the Execution plug-in has no CliforceToFile Command as the package "
                "program reads it: every forced update (-f), and every interactive one, starts nothing", (1, 1, 1),
                "Failed to open update.xml file",
                {"payload": empty_forced, "module": None, "console": "Update execution failed"}),
        }
        folders = self.assertCheckedAsRun(None, cases, as_user=True, seeds=(0, 5))
        # The sh the checker asked answered as the servers' sh answers.
        number = list(cases).index("the PostInstall script for /bin/sh -e -u")
        said = self.check(self.home / f"FanLibraries{number}.BIN", 0).stdout
        for suite, server in TABLE_ROOTS.items():
            with self.subTest(f"sh's answer on {server}"):
                log = (folders[suite] / "support" / f"FanLibraries{number}.log").read_text(errors="replace")
                self.assertIn("Illegal option -", log)
                self.assertIn("answers \"/bin/sh: 0: Illegal option - \"", said)

    def test_script_lines_and_interpreter_words_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # PostInstall scripts whose lines a server's shell reads otherwise
        # than written (a carriage return in a here-document, in a quoted
        # string, at the end of CRLF echo and exit lines, alone on a line,
        # after "set -e" under bash and under sh, after "exit 0" under bash;
        # a byte-order mark opening line 2; a NUL byte on a bash script's
        # line 2), and "#!" lines giving rbash, awk and python3 two words,
        # which the kernel hands over as one; programs that read no script
        # as the interpreter (sleep, cat with and without the command's
        # words, yes), bash's -c on the "#!" line, an alias of "{" that bash
        # does not expand and two it does, and parentheses nested deeper
        # than Debian 11's bash reads. Each package is checked as root and
        # as an ordinary user under Python's hash seeds 0 and 5, then run
        # with --stoponfailure in minimal Debian 11, 12 and 13 roots at
        # once: refused where the script's shell or interpreter fails (or
        # never ends: the plug-in's time limit cuts it), with its words, and
        # valid (with a note) where every run ends 0. A PostInstall command
        # that fails ends the run with 20.
        self.sources_for_the_roots()
        module = self.fan_module()
        made = iter(range(100))
        post = "RVXConfig.xml Plugin 'PostInstall' Command names 'postinstall.sh', "
        # The PostInstall time limit of the scripts that never end on a
        # server, far above the time those that end on another take there
        # (0.3 s at most), and what the runs say of the command it cut.
        limit = 3
        cut = f"killed at its time limit of {limit} seconds"

        def row(script, line, statuses=(20, 20, 20), status=None, note=None, words="", seconds=None):
            """A row: the PostInstall script, refused with line where its
            run fails (status: the script's exit status, or how the run
            names its end, by root in a tuple where they differ; None: it
            never starts), or valid with the note (words: the command's
            after the script's name; seconds: the plug-in's time limit)."""
            folder = self.script_payload(f"fan-lines{next(made)}", {"PostInstall": script})
            rvx = folder / "RVXConfig.xml"
            if words:
                rvx.write_text(rvx.read_text().replace("<Command>postinstall.sh<", f"<Command>postinstall.sh {words}<"))
            if seconds is not None:
                rvx.write_text(rvx.read_text().replace('description="PostInstall" timeout="60"',
                                                       f'description="PostInstall" timeout="{seconds}"'))
            # a line about the script's lines names its first line and
            # shell, one about its "#!" line the command alone
            first = script.split(b"\n", 1)[0].decode()
            words = first.rsplit("/", 1)[1].split()
            shell = words[-1] if words[0] == "env" else words[0]
            begins = post + f"which begins \"{first}\", a script for {shell}, "

            def named(said):
                return (post if said.startswith("whose \"#!\" line") else begins) + said

            def ended(end):
                return "Postinstall Command : status : " + (end if isinstance(end, str) else f"exit status: {end}")

            if line is None:
                return (module, [], None, (0, 0, 0), None,
                        {"payload": folder, "log": "Postinstall Command : status : exit status: 0\n",
                         "said": named(note), "options": SCRIPT_OPTIONS})
            reason = (NOT_STARTED if status is None else
                      dict(zip(TABLE_ROOTS, map(ended, status))) if isinstance(status, tuple) else ended(status))
            return (module, [], named(line), statuses, reason,
                    {"payload": folder, "console": SCRIPT_FAILED.format("PostInstall"), "module": None,
                     "options": SCRIPT_OPTIONS})

        works = b"echo fan controller $0\n"
        # label: as in assertCheckedAsRun
        cases = {
            "a carriage return in a here-document": row(
                b"#!/bin/sh\ncat <<EOF\nfan controller\r\nEOF\n" + works, None,
                note="whose line 3 (\"fan controller\\r\") ends in a carriage return within a here-document's or a "
                     "quoted string's data"),
            "a carriage return in a quoted string": row(
                b"#!/bin/sh\necho \"fan\r\ncontroller\"\n" + works, None,
                note="whose line 2 (\"echo \"fan\\r\") ends in a carriage return within a here-document's or a "
                     "quoted string's data"),
            "echo and exit 0 lines saved with CRLF under sh": row(
                b"#!/bin/sh\necho fan controller\r\nexit 0\r\n", None,
                note="whose line 2 (\"echo fan controller\\r\") ends in a carriage return"),
            "a lone carriage return line": row(
                b"#!/bin/sh\n" + works + b"\r\nexit 0\n", None,
                note="whose line 3 (\"\\r\") ends in a carriage return (the lines below its \"#!\" line were saved "
                     "with CRLF line ends), which the shell takes as part of the line's last word: "
                     "the line run at its own line number, with the script's other lines the shell reads so and its \"set\" lines alone, this machine's /bin/sh answers \"<script>: 3: \\r: not found\" and "
                     "goes on"),
            "set -e with a carriage return under env bash": row(
                b"#!/usr/bin/env bash\nset -e\r\n" + works, None,
                note="whose line 2 (\"set -e\\r\") ends in a carriage return (the lines below its \"#!\" line were "
                     "saved with CRLF line ends), which the shell takes as part of the line's last word: "
                     "the line run at its own line number, with the script's other lines the shell reads so and its \"set\" lines alone, this machine's bash answers \"<script>: line 2: set: -\\r: invalid option\" "
                     "and goes on"),
            "a byte-order mark opening line 2": row(
                b"#!/bin/sh\n\xef\xbb\xbfecho fan\n" + works, None,
                note="whose line 2 (\"\\ufeffecho fan\") begins with a UTF-8 byte-order mark, which the shell takes "
                     "as part of the command's name: the line run at its own line number, with the script's other lines the shell reads so and its \"set\" lines alone, this machine's /bin/sh answers "
                     "\"<script>: 2: \\ufeffecho: not found\" and goes on"),
            "set -e with a carriage return under sh": row(
                b"#!/bin/sh\nset -e\r\n" + works,
                "whose line 2 (\"set -e\\r\") ends in a carriage return "
                "(the lines below its \"#!\" line were saved with CRLF line ends), which the shell takes as part of "
                "the line's last word: the line run at its own line number, with the script's other lines the shell reads so and its \"set\" lines alone, as the kernel starts the script, "
                "this machine's /bin/sh answers \"<script>: 2: set: Illegal option -\\r\" and ends with a failure", status=2),
            "exit 0 with a carriage return under bash": row(
                b"#!/bin/bash\n" + works + b"exit 0\r\n",
                "whose line 3 (\"exit 0\\r\") ends in a carriage return (the lines below its \"#!\" line were saved "
                "with CRLF line ends), which the shell takes as part of the line's last word: the line run at its own line number, with the script's other lines the shell reads so and its \"set\" lines alone, as "
                "the kernel starts the script, this machine's /bin/bash answers \"<script>: line 3: exit: 0\\r: "
                "numeric argument required\" and ends with a failure; the script's last command", status=2),
            "a NUL byte on a bash script's line 2": row(
                b"#!/bin/bash\necho fan\0\n" + works,
                "whose line 2 (\"echo fan\\x00\") holds a NUL byte within the first 80 bytes bash reads to tell a "
                "binary file: bash 5.2 (Debian 12 and 13)", statuses=(0, 20, 20), status=126),
            "two option words for rbash": row(
                b"#!/bin/rbash -e -u\n" + works,
                "whose \"#!\" line (\"#!/bin/rbash -e -u\") gives \"/bin/rbash\" the argument \"-e -u\": the kernel "
                "gives the shell everything after the interpreter's name as one word, which it takes as one word of "
                "options, the blank in it being none: asked so, this machine's /bin/rbash answers \"/bin/rbash: - : "
                "invalid option\"", status=1),
            "two option words for awk": row(
                b"#!/usr/bin/awk -v x=1 -f\nBEGIN { print \"fan controller\" }\n",
                "whose \"#!\" line (\"#!/usr/bin/awk -v x=1 -f\") gives \"/usr/bin/awk\" the argument \"-v x=1 -f\": "
                "the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: asked so, this machine's /usr/bin/awk answers "
                "\"awk: improper assignment: -v  x=1 -f\"", status=2),
            "a lone carriage return after set -e": row(
                b"#!/bin/sh\nset -e\n\r\n" + works,
                "whose line 3 (\"\\r\") ends in a carriage return", status=127),
            "a byte-order mark alone after set -e": row(
                b"#!/bin/sh\nset -e\n\xef\xbb\xbf\n" + works,
                "whose line 3 (\"\\ufeff\") begins with a UTF-8 byte-order mark", status=127),
            "a carriage return in data under bash --": row(
                b"#!/bin/bash --\ncat <<EOF >/dev/null\nfan\r\nEOF\n" + works, None,
                note="whose line 3 (\"fan\\r\") ends in a carriage return within a here-document's"),
            "a carriage return in data under sh -": row(
                b"#!/bin/sh -\ncat <<EOF >/dev/null\nfan\r\nEOF\n" + works, None,
                note="whose line 3 (\"fan\\r\") ends in a carriage return within a here-document's"),
            "extended patterns turned on, a carriage return in data": row(
                b"#!/bin/bash\nshopt -s extglob\ncase fan in @(fan|pump)) ;; esac\ncat <<EOF >/dev/null\nfan\r\nEOF\n"
                + works, None, note="whose line 5 (\"fan\\r\") ends in a carriage return within a here-document's"),
            "bash --rcfile": row(
                b"#!/bin/bash --rcfile\n" + works,
                "whose \"#!\" line (\"#!/bin/bash --rcfile\") gives \"/bin/bash\" the option \"--rcfile\": bash takes "
                "the next word, the script's path, as the start-up file", status=2, words="--stage post"),
            "env -S bash --init-file": row(
                b"#!/usr/bin/env -S bash --init-file\n" + works,
                "whose \"#!\" line (\"#!/usr/bin/env -S bash --init-file\") gives \"bash\" the option \"--init-file\": "
                "bash takes the next word", status=2,
                words="--stage post"),
            "perl -w -Mstrict": row(
                b"#!/usr/bin/perl -w -Mstrict\nprint \"fan controller\\n\";\n",
                "whose \"#!\" line (\"#!/usr/bin/perl -w -Mstrict\") gives \"/usr/bin/perl\" the argument \"-w -Mstrict\": "
                "the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: not asked (the argument names code or a file), every server's perl answers "
                "\"Too late for", status=255),
            "perl -w -mstrict": row(
                b"#!/usr/bin/perl -w -mstrict\nprint \"fan controller\\n\";\n",
                "whose \"#!\" line (\"#!/usr/bin/perl -w -mstrict\") gives \"/usr/bin/perl\" the argument \"-w -mstrict\": "
                "the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: not asked (the argument names code or a file), every server's perl answers "
                "\"Too late for", status=255),
            "awk -v x=1 --exec": row(
                b"#!/usr/bin/awk -v x=1 --exec\nBEGIN { print \"fan controller\" }\n",
                "whose \"#!\" line (\"#!/usr/bin/awk -v x=1 --exec\") gives \"/usr/bin/awk\" the argument \"-v x=1 "
                "--exec\": the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: asked so, this machine's /usr/bin/awk answers \"awk: improper "
                "assignment", status=2),
            "awk -E -v": row(
                b"#!/usr/bin/awk -E -v\nBEGIN { print \"fan controller\" }\n",
                "whose \"#!\" line (\"#!/usr/bin/awk -E -v\") gives \"/usr/bin/awk\" the argument \"-E -v\": "
                "the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: not asked (the argument names code or a file), every server's awk answers", status=2),
            "awk -W version -f": row(
                b"#!/usr/bin/awk -W version -f\nBEGIN { print \"fan controller\" }\n",
                "whose \"#!\" line (\"#!/usr/bin/awk -W version -f\") gives \"/usr/bin/awk\" the argument \"-W version "
                "-f\": the kernel gives the interpreter everything after the interpreter's name as one word, which it takes "
                "as one word of options, the blank in it being none: not asked (the argument names code or a file), every server's awk answers",
                status=2),
            "two option words for python3": row(
                b"#!/usr/bin/python3 -u -E\nprint('fan controller')\n",
                "whose \"#!\" line (\"#!/usr/bin/python3 -u -E\") needs \"/usr/bin/python3\", which Debian 11, Debian "
                "12, Debian 13 do not have", status=None),
            "sleep as the interpreter": row(
                b"#!/bin/sleep\n" + works,
                "whose \"#!\" line (\"#!/bin/sleep\") names \"/bin/sleep\", which reads no script: the kernel starts "
                "it with the script's path as its words, and sleep takes the script's path as a time interval "
                "(\"invalid time interval\", exit status 1), so the command fails in every run", status=1),
            "cat as the interpreter": row(
                b"#!/bin/cat\n" + works, None,
                note="whose \"#!\" line (\"#!/bin/cat\") names \"/bin/cat\", which reads no script: the kernel starts "
                     "it with the script's path as its words, and cat prints the script and ends with exit status 0, "
                     "so none of its commands runs"),
            "cat as the interpreter with the command's words": row(
                b"#!/bin/cat\n" + works,
                "whose \"#!\" line (\"#!/bin/cat\") names \"/bin/cat\", which reads no script: the kernel starts "
                "it with the script's path, \"--stage\", \"post\" as its words, and cat takes \"--stage\" for an "
                "option it does not have (\"unrecognized option\", exit status 1)", status=1, words="--stage post"),
            "cat as the interpreter with a long option of its own": row(
                b"#!/bin/cat\n" + works, None, words="--number",
                note="whose \"#!\" line (\"#!/bin/cat\") names \"/bin/cat\", which reads no script: the kernel starts "
                     "it with the script's path, \"--number\" as its words, and cat prints the script and ends with "
                     "exit status 0"),
            "yes as the interpreter": row(
                b"#!/usr/bin/yes\n" + works,
                "whose \"#!\" line (\"#!/usr/bin/yes\") names \"/usr/bin/yes\", which reads no script: the kernel "
                "starts it with the script's path as its words, which yes prints again and again, so the command "
                "never ends until its time limit", status=cut, seconds=limit),
            # bash -c runs the script's path as a command: it starts the
            # script again in its own process, without end
            "bash -c": row(
                b"#!/bin/bash -c\n" + works,
                "whose \"#!\" line (\"#!/bin/bash -c\") gives \"/bin/bash\" the option \"-c\": with -c the shell "
                "takes the next word, the script's path, as the command to run, which starts the script again, and "
                "that start again, so the command never ends until its time limit", status=cut, seconds=limit),
            "an alias of { that bash does not expand": row(
                b"#!/bin/bash\nalias begin='{'\nbegin echo fan\n}\ncat <<EOF >/dev/null\nfan\r\nEOF\n" + works,
                "which /bin/bash does not read as a script: asked to read it without running any command of it "
                "(\"-n\"), this machine's /bin/bash answers \"<script>: line 4: syntax error near unexpected token "
                "`}'\" (its line 4: \"}\"), so the script fails before its first command in every run", status=2),
            "an alias of { with expand_aliases": row(
                b"#!/bin/bash\nshopt -s expand_aliases\nalias begin='{'\nbegin\necho fan controller\r\n}\n" + works,
                None, note="whose line 5 (\"echo fan controller\\r\") ends in a carriage return"),
            "an alias of { under bash --posix": row(
                b"#!/bin/bash --posix\nalias begin='{'\nbegin\necho fan controller\r\n}\n" + works,
                None, note="whose line 4 (\"echo fan controller\\r\") ends in a carriage return"),
            "20,000 nested ( ) with a carriage return in data": row(
                b"#!/bin/bash\n" + b"(" * 20_000 + b":" + b")" * 20_000 + b"\ncat <<EOF >/dev/null\nfan\r\nEOF\n" + works,
                "whose parentheses nest 20,000 deep: Debian 11's bash 5.1 ends with SIGSEGV reading a script nested "
                "deeper than 19,000", statuses=(20, 0, 0), status="signal: 11 (SIGSEGV)"),
            # Debian 11's bash 5.1 starts a shell for each "$(" and has not
            # ended at the limit; bash 5.2 ends reading the script
            "3,000 nested $( ) with a carriage return in data": row(
                b"#!/bin/bash\necho " + b"$(" * 3_000 + b":" + b")" * 3_000 + b"\ncat <<EOF >/dev/null\nfan\r\nEOF\n"
                + works,
                "which /bin/bash does not finish reading: asked to read it without running any command of it "
                "(\"-n\"), this machine's /bin/bash ends with SIGSEGV before it answers, as the run's shell ends "
                "reading the same script", status=(cut, "signal: 11 (SIGSEGV)", "signal: 11 (SIGSEGV)"),
                seconds=limit),
        }
        folders = self.assertCheckedAsRun(None, cases, as_user=True, seeds=(0, 5))
        # The interpreter the checker asked answered as each server's own:
        # its words are in the support log of every run it fails.
        number = list(cases).index("two option words for python3")
        said = self.check(self.home / f"FanLibraries{number}.BIN", 0).stdout
        self.assertIn("where a server has it, it fails too: the kernel gives it the argument \"-u -E\" as one word, "
                      "and asked so, this machine's /usr/bin/python3 answers \"Unknown option: - \"", said)
        for label, words in (("set -e with a carriage return under sh", "set: Illegal option -"),
                             ("two option words for rbash", "/bin/rbash: - : invalid option"),
                             ("two option words for awk", "awk: improper assignment: -v  x=1 -f"),
                             ("exit 0 with a carriage return under bash", "numeric argument required"),
                             ("sleep as the interpreter", "invalid time interval"),
                             ("cat as the interpreter", "Postinstall Command : standard output : #!/bin/cat"),
                             ("cat as the interpreter with the command's words", "unrecognized option '--stage'"),
                             ("an alias of { that bash does not expand", "syntax error near unexpected token `}'")):
            number = list(cases).index(label)
            for suite, server in TABLE_ROOTS.items():
                with self.subTest(f"the words on {server}: {label}"):
                    log = (folders[suite] / "support" / f"FanLibraries{number}.log").read_text(errors="replace")
                    self.assertIn(words, log)

    def test_x86_64_programs_the_kernel_or_its_loader_will_not_start_end_on_debian_11_12_and_13_as_the_checker_says(
            self):
        # Install commands whose program is built for x86-64 here with gcc
        # but that the kernel or its loader does not start as a program: an
        # object file, a shared library, a program naming a loader under
        # /opt that no server has, one naming Debian 11's loader carried in
        # payload/ (which loads Debian 11's C library only); a static PIE,
        # which starts by its own code. Each package is checked as root and as an ordinary user,
        # then run in minimal Debian 11, 12 and 13 roots at once: the
        # checker's verdict is the runs', and the support log of a program
        # whose loader is missing names the loader.
        self.sources_for_the_roots()
        module = self.fan_module()
        programs = self.home / "fan-programs"
        programs.mkdir(exist_ok=True)
        (programs / "main.c").write_text("int main(void) { return 0; }\n")
        (programs / "library.c").write_text("int fan_speed(void) { return 3; }\n")
        loader = "/opt/vendor/ld-linux-x86-64.so.2"
        for name, words in {"object": ["-c", "main.c"], "library": ["-shared", "-fPIC", "library.c"],
                            "static_pie": ["-static-pie", "main.c"],
                            "opt_loader": ["main.c", f"-Wl,--dynamic-linker={loader}"]}.items():
            built = subprocess.run(["gcc", *words, "-o", name], cwd=programs, capture_output=True, text=True,
                                   timeout=120)
            self.assertEqual(built.returncode, 0, built.stderr)
        # A program linked by the kit for Debian 11 that names Debian 11's
        # loader carried in payload/ (the kit's sysroot's).
        (programs / "main.cpp").write_text("int main() { return 0; }\n")
        built = self.shell(f'cd "{programs}" && g++ -o carried_loader main.cpp '
                           f'$(pkg-config --libs corvane-device-module) -Wl,--dynamic-linker=payload/ld.so',
                           env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
        self.assertEqual(built.returncode, 0, built.stderr)
        debian_11_loader = (Path(self.kit) / "share/corvane-module-kit/tools/sysroot/lib64/ld-linux-x86-64.so.2"
                            ).resolve().read_bytes()
        made = iter(range(100))

        def install(name, line, status, reason=None, loader=None):
            """A row: the PostInstall command's program built as name (with
            loader: payload/ld.so), refused with line and never started
            (reason None) or ending on each root (status: one, or one for
            each) as reason says, or (line None) run."""
            folder = self.script_payload(f"fan-x86-64-{next(made)}",
                                         {"PostInstall": (programs / name).read_bytes()})
            if loader is not None:
                (folder / "payload" / "ld.so").write_bytes(loader)
                (folder / "payload" / "ld.so").chmod(0o755)
            if line is None:
                return (module, [], None, (0, 0, 0), None,
                        {"payload": folder, "log": "Postinstall Command : status : exit status: 0\n",
                         "options": SCRIPT_OPTIONS})
            statuses = status if isinstance(status, tuple) else (status,) * 3
            return (module, [], line, statuses, reason or NOT_STARTED,
                    {"payload": folder, "console": SCRIPT_FAILED.format("PostInstall"), "module": None,
                     "options": SCRIPT_OPTIONS})

        post = "RVXConfig.xml Plugin 'PostInstall' Command names 'postinstall.sh', "
        cases = {
            "the PostInstall program an object file": install(
                "object", post + "which is a relocatable object (ET_REL), not a program: the kernel does not start "
                "it (\"Exec format error\")", 20, NOT_STARTED + "Exec format error"),
            "the PostInstall program a shared library": install(
                "library", post + "which is a shared library, not a program: it names no loader (PT_INTERP) and its "
                "entry point (0x0) lies in none of its executable segments, so the kernel starts it where it has "
                "no code and it ends at once (SIGSEGV", 20, "Postinstall Command : status : signal: 11 (SIGSEGV)"),
            "the PostInstall program naming a loader under /opt": install(
                "opt_loader", post + f"which names the loader \"{loader}\" (its PT_INTERP), which no supported server "
                "has: the kernel does not start it there (\"No such file or directory\")", 20,
                NOT_STARTED + f"No such file or directory: it names the loader \"{loader}\" (its PT_INTERP), which "
                "cannot be found"),
            "the PostInstall program a static PIE": install("static_pie", None, 0),
            # Debian 12's and 13's C library asks its loader for GLIBC_2.35
            "the PostInstall program naming Debian 11's loader carried in payload/": install(
                "carried_loader", post + "which names the loader \"payload/ld.so\" (its PT_INTERP), the package's "
                "payload/ld.so, which does not define GLIBC_2.35, which the C library (libc.so.6) of Debian 12, "
                "Debian 13 asks of its loader", (0, 20, 20),
                "payload/ld.so: version `GLIBC_2.35' not found (required by /lib/x86_64-linux-gnu/libc.so.6)",
                debian_11_loader),
        }
        self.assertCheckedAsRun(None, cases, as_user=True, seeds=(0, 5))
        # The library a command starts is no unused one.
        number = list(cases).index("the PostInstall program a shared library")
        self.assertNotIn("unused", self.check(self.home / f"FanLibraries{number}.BIN", 0).stdout)

    def test_loaders_commands_read_as_nothing_and_the_c_library_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # PostInstall commands whose program, linked by the kit for Debian
        # 11, names its loader otherwise than the linker wrote it: the
        # name's NUL made an "X" (the kernel: "Exec format error"), a
        # second PT_INTERP naming libc.so.6 (the loader takes the last one's
        # name as its own, and the C library for itself), a loader carried
        # in payload/ stored as a symbolic link to the servers' loader (the
        # package program extracts a file of the link's text: "Input/output
        # error"); a second PT_INTERP naming the loader again, which changes
        # nothing. PostInstall commands the package program reads as
        # nothing (written as CDATA, empty, blank, a comment only): every
        # update starts nothing and goes on. A script whose "#!" line
        # names the C library, which starts as a program and ends with
        # exit status 0. Each package is checked by the installed kit as
        # root and as an ordinary user under Python's hash seeds 0 and 5,
        # then run with --stoponfailure in minimal Debian 11, 12 and 13
        # roots at once: the checker's verdict is the runs'.
        self.sources_for_the_roots()
        module = self.fan_module()
        programs = self.home / "fan-loaders"
        programs.mkdir(exist_ok=True)
        (programs / "main.cpp").write_text("int main() { return 0; }\n")
        for name, flags in {"program": "", "carried": " -Wl,--dynamic-linker=payload/ld.so"}.items():
            built = self.shell(f'cd "{programs}" && g++ -o {name} main.cpp $(pkg-config --libs corvane-device-module)'
                               f"{flags}", env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
            self.assertEqual(built.returncode, 0, built.stderr)
        program = (programs / "program").read_bytes()
        loader = b"/lib64/ld-linux-x86-64.so.2"
        made = iter(range(100))

        def post_install(data, files=None, command=None):
            """The payload whose PostInstall command names data, a file of
            the package (files: further files; command: the Command's
            content in place of its name)."""
            folder = self.script_payload(f"fan-loaders-{next(made)}", {"PostInstall": data})
            for name, content in (files or {}).items():
                (folder / name).write_bytes(content)
                (folder / name).chmod(0o755)
            if command is not None:
                rvx = folder / "RVXConfig.xml"
                text = rvx.read_text()
                self.assertIn("<Command>postinstall.sh</Command>", text)
                rvx.write_text(text.replace("<Command>postinstall.sh</Command>", f"<Command>{command}</Command>"))
            return folder

        post = "RVXConfig.xml Plugin 'PostInstall' Command names 'postinstall.sh', "
        nothing = ("RVXConfig.xml Plugin 'PostInstall' starts nothing: it has no CliToStdout Command as the package "
                   "program reads it, the one command a run starts for the plug-in (every update, after the update)")
        ran = "Postinstall Command : status : exit status: 0\n"
        # label: (payload folder, member modes, the checker's line (None:
        # valid), the exit status on each root, what the runs' console,
        # standard error or support log says (None: the PostInstall command
        # never starts))
        cases = {
            "a loader's name without its NUL": (
                post_install(foreign_elf.without_nul(program, shorter=False)), (),
                post + f"which names the loader \"{loader.decode()}X\" (its PT_INTERP) by bytes that do not end with "
                "the NUL the kernel asks of the name (its last byte): the kernel does not start it (\"Exec format "
                "error\")", (20, 20, 20), NOT_STARTED + "Exec format error"),
            "a second PT_INTERP naming libc.so.6": (
                post_install(foreign_elf.with_second_interp(program, b"libc.so.6")), (),
                post + f"which names the loader \"{loader.decode()}\" (its first PT_INTERP) and \"libc.so.6\" in a "
                "later one: the kernel starts the first, and the loader takes the last one's name as its own, so it "
                "takes libc.so.6, which the program needs, for itself and never loads it", (20, 20, 20),
                "./postinstall.sh: libc.so.6: version `GLIBC_2.14' not found (required by ./postinstall.sh)"),
            "a second PT_INTERP naming the loader again": (
                post_install(foreign_elf.with_second_interp(program, loader)), (), None, (0, 0, 0), ran),
            "a loader in payload/ stored as a symbolic link": (
                post_install((programs / "carried").read_bytes(), {"payload/ld.so": loader}),
                ("payload/ld.so=120777",),
                post + "which names the loader \"payload/ld.so\" (its PT_INTERP), the package's payload/ld.so, "
                f"which is {len(loader)} bytes long (\"{loader.decode()}\"): the kernel reads a loader's ELF header "
                "(64 bytes) before it starts a program, and does not start it (\"Input/output error\")", (20, 20, 20),
                NOT_STARTED + "Input/output error"),
            **{f"a PostInstall command {how}": (post_install(SCRIPT_WORKS, command=content), (), nothing, (0, 0, 0),
                                                None)
               for how, content in (("written as CDATA", "<![CDATA[postinstall.sh]]>"), ("empty", ""),
                                    ("blank", "   "), ("holding only a comment", "<!-- postinstall.sh -->"))},
            "a script whose interpreter is the C library": (
                post_install(b"#!/lib/x86_64-linux-gnu/libc.so.6\necho fan controller\n"), (), None, (0, 0, 0),
                ran),
        }
        packages, steps = [], ""
        for number, (label, (folder, modes, line, _, _)) in enumerate(cases.items()):
            package = self.fan_package(f"FanLoaders{number}.BIN", folder, module, modes=modes)
            packages.append(self.home / package.removeprefix("~/"))
            for checked in (*(self.check(package, seed) for seed in (0, 5)),
                            *(self.check_as_user(package, seed) for seed in (0, 5))):
                with self.subTest(f"checked: {label}"):
                    self.assertEqual(checked.returncode, 0 if line is None else 1, checked.stdout + checked.stderr)
                    if line is not None:
                        self.assertIn(line, checked.stdout)
            steps += f"step run{number} /root/FanLoaders{number}.BIN {SCRIPT_OPTIONS}\n"
        folders = self.run_in_table_roots("minroot-loaders-", packages, steps)
        for number, (label, (_, _, line, statuses, said)) in enumerate(cases.items()):
            for (suite, server), status in zip(TABLE_ROOTS.items(), statuses):
                with self.subTest(f"run on {server}: {label}"):
                    results = folders[suite]
                    out = (results / f"run{number}.out").read_text(errors="replace")
                    err = (results / f"run{number}.err").read_text(errors="replace")
                    log = (results / "support" / f"FanLoaders{number}.log").read_text(errors="replace")
                    self.assertEqual((results / f"run{number}.rc").read_text().strip(), str(status), out[-2000:])
                    self.assertEqual(line is None, status == 0 and said is not None,
                                     "valid where every run starts the command and it succeeds")
                    if said is None:
                        # every update starts nothing, and goes on
                        self.assertNotIn("Postinstall Command", log)
                        continue
                    self.assertIn(said, out + err + log)
                    if status:
                        self.assertIn(SCRIPT_FAILED.format("PostInstall"), out)

    def test_values_no_road_reads_and_an_unread_manifest_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # Values of RVXConfig.xml that no run reads: the Startfiles of the
        # PreInstall, PostInstall and UnInstall plug-ins (a run given
        # --passthrough= starts the Inventory plug-in's or the update's
        # alone), one a CRLF script, one a case slip, one naming no file,
        # and in a firmware package the UnInstall plug-in's command naming
        # no file (-x runs it only in a driver or application package); the
        # commands no run starts (the update's CliforceToStdout naming the
        # CRLF script, the Inventory's CliToStdout and a PostInstall
        # CliToFile naming no file) and a plug-in's Module naming no file:
        # valid with a note, and every road runs; and a package.xml with an
        # internal entity, which the package program's reader refuses:
        # refused with the run's reason. Each package is checked as root
        # and as an ordinary user, then run in minimal Debian 11, 12 and 13
        # roots at once: the checker's verdict is the runs'.
        self.sources_for_the_roots()
        module = self.fan_module()
        payload = self.script_payload("fan-unread", dict.fromkeys(SCRIPT_PLUGINS, SCRIPT_WORKS))
        (payload / "preinstall-crlf.sh").write_bytes(SCRIPTS["saved with CRLF"])
        (payload / "preinstall-crlf.sh").chmod(0o755)
        rvx = payload / "RVXConfig.xml"
        text = rvx.read_text()
        for old, new in (("<CliToStdout><Command>preinstall.sh<",
                          "<Startfile>preinstall-crlf.sh</Startfile><CliToStdout><Command>preinstall.sh<"),
                         ("<CliToStdout><Command>postinstall.sh<",
                          "<Startfile>PostInstall.sh</Startfile><CliToStdout><Command>postinstall.sh<"),
                         ("<CliToStdout><Command>postinstall.sh</Command></CliToStdout>",
                          "<CliToStdout><Command>postinstall.sh</Command></CliToStdout>"
                          "<CliToFile><Command>inst -o post.xml</Command><Output>post.xml</Output></CliToFile>"),
                         ("<Command>Runvex.bin -u -f<", "<Command>preinstall-crlf.sh -u -f<"),
                         ("<Command>Runvex.bin -i<", "<Command>inventory.sh -i<"),
                         ("  </Plugins>", '  <Plugin type="3" description="UnInstall" timeout="60">\n'
                          "      <Startfile>inst</Startfile>\n"
                          "      <CliToStdout><Command>uninstall.sh</Command></CliToStdout>\n"
                          "      <Module>inst.so</Module>\n    </Plugin>\n"
                          "  </Plugins>")):
            self.assertIn(old, text)
            text = text.replace(old, new)
        rvx.write_text(text)
        unread = "RVXConfig.xml Plugin 'UnInstall' Command names 'uninstall.sh': no run starts it"
        entity = self.fan_payload("fan-entity")
        manifest = entity / "package.xml"
        text = manifest.read_text()
        declaration = '<?xml version="1.0" encoding="UTF-16"?>\n'
        self.assertTrue(text.startswith(declaration))
        manifest.write_text(declaration + '<!DOCTYPE SoftwareComponent [<!ENTITY fan "Fan Controller">]>\n'
                            + text[len(declaration):].replace("<SupportedDevices>", "<!-- &fan; -->\n"
                                                              "  <SupportedDevices>", 1))
        refusal = "line 2, column 30: entity declarations are not accepted"
        # label: as in assertCheckedAsRun
        cases = {
            f"values no road reads, {road}": (module, [], None, (0, 0, 0), None,
                                              {"payload": payload, "said": unread, "options": options})
            for road, options in (
                # first, on a device that has not the package's version yet
                ("an interactive update answered y", "<<< y"),
                ("an update with --stoponfailure", SCRIPT_OPTIONS),
                ("an update with --passthrough=", "-q -f '--passthrough=-u -o update.xml'"),
                ("a check with -c --passthrough=", "-c '--passthrough=-i -o inv.xml'"),
                ("a silent check with -c --passthrough=", "-q -c '--passthrough=-i -o inv.xml'"))}
        cases["a package.xml with an internal entity"] = (
            module, [], f"package.xml: the package program cannot read it ({refusal}): every run "
            "ends with exit status 5 (\"This Update Package is not compatible with your system Configuration\")",
            (5, 5, 5), refusal, {"payload": entity, "module": None})
        cases["values no road reads, an update with --stoponfailure"][5]["log"] = (
            "Postinstall Command : status : exit status: 0\n")
        self.assertCheckedAsRun(None, cases, as_user=True)

    def test_install_plugins_that_start_nothing_end_on_debian_11_12_and_13_as_the_checker_says(self):
        # A PreInstall and a PostInstall plug-in shaped like the Inventory
        # plug-in (a CliToFile Command and its Output), naming scripts the
        # package holds: no road reads them, so the checker refuses both,
        # naming CliToStdout, and every update road runs without them (exit
        # status 0 with --stoponfailure, not a line of them in the support
        # log). The guide's pre- and post-install plug-ins, added as it
        # shows: valid, and every update road starts both. Each package is
        # checked as root and as an ordinary user under Python's hash seeds
        # 0 and 5, then run on each road in minimal Debian 11, 12 and 13
        # roots at once.
        self.sources_for_the_roots()
        module = self.fan_module()
        fragments = [text for lang, text in self.blocks if lang == "xml" and text.startswith("<Plugin")]
        self.assertEqual(len(fragments), 1, "the guide shows a pre- and a post-install plug-in")
        shaped = "".join(f'<Plugin type="{kind}" description="{slot}" timeout="60">\n'
                         f"  <CliToFile>\n    <Command>{slot.lower()}.sh -o {slot[:-7].lower()}.xml</Command>\n"
                         f"    <Output>{slot[:-7].lower()}.xml</Output>\n  </CliToFile>\n</Plugin>\n"
                         for kind, slot in ((4, "PreInstall"), (5, "PostInstall")))
        payloads = {}
        for label, plugins in (("shaped like the Inventory plug-in", shaped), ("as the guide shows", fragments[0])):
            folder = self.fan_payload(f"fan-install-{len(payloads)}")
            rvx = folder / "RVXConfig.xml"
            rvx.write_text(rvx.read_text().replace("  </Plugins>", plugins + "  </Plugins>"))
            for name in ("preinstall.sh", "postinstall.sh"):
                (folder / name).write_bytes(SCRIPT_WORKS)
                (folder / name).chmod(0o755)
            payloads[label] = folder
        refused = ("RVXConfig.xml Plugin '{}' starts nothing: it has no CliToStdout Command as the package program "
                   "reads it, the one command a run starts for the plug-in (every update, {} the update), and no run "
                   "reads what it has (its CliToFile Command '{}.sh -o {}.xml')")
        said = {"shaped like the Inventory plug-in": [refused.format("PreInstall", "before", "preinstall", "pre"),
                                                      refused.format("PostInstall", "after", "postinstall", "post")],
                "as the guide shows": []}
        # the roads that start an install plug-in's command: first, on a
        # device that has not the package's version yet, an interactive
        # update
        roads = ("<<< y", SCRIPT_OPTIONS, f"{SCRIPT_OPTIONS} '--passthrough=-u -o update.xml'")
        packages, steps = [], ""
        for number, (label, folder) in enumerate(payloads.items()):
            package = self.fan_package(f"FanInstall{number}.BIN", folder, module)
            packages.append(self.home / package.removeprefix("~/"))
            for checked in (*(self.check(package, seed) for seed in (0, 5)),
                            *(self.check_as_user(package, seed) for seed in (0, 5))):
                with self.subTest(f"checked: {label}"):
                    self.assertEqual(checked.returncode, 1 if said[label] else 0, checked.stdout + checked.stderr)
                    for line in said[label]:
                        self.assertIn(line, checked.stdout)
            steps += "".join(f"step run{number}-{road} /root/FanInstall{number}.BIN {options}\n"
                             for road, options in enumerate(roads))
        folders = self.run_in_table_roots("minroot-install-", packages, steps)
        for number, label in enumerate(payloads):
            for suite, server in TABLE_ROOTS.items():
                with self.subTest(f"run on {server}: {label}"):
                    results = folders[suite]
                    for road in range(len(roads)):
                        out = (results / f"run{number}-{road}.out").read_text(errors="replace")
                        self.assertEqual((results / f"run{number}-{road}.rc").read_text().strip(), "0", out[-2000:])
                    log = (results / "support" / f"FanInstall{number}.log").read_text(errors="replace")
                    for phase in ("Preinstall", "Postinstall"):
                        self.assertEqual(log.count(f"{phase} Command : status : exit status: 0\n"),
                                         0 if said[label] else len(roads), log[-3000:])
                        if said[label]:
                            self.assertNotIn(f"{phase} Command", log)

    def test_what_modules_print_ends_the_passthrough_roads_on_debian_11_12_and_13_as_the_checker_says(self):
        # A module whose constructor prints a banner to standard output:
        # on the --passthrough= roads the package program writes what the
        # engine prints there into the document it reads, also where the
        # command line gives -o. The checker names those roads and the
        # bytes; -q updates, and every road given --passthrough= fails as
        # said. Checked as root and as an ordinary user under Python's hash
        # seeds 0 and 5, then run in minimal Debian 11, 12 and 13 roots.
        fan = self.sources_for_the_roots()
        (fan / "fan_banner.cpp").write_text(
            "#include <cstdio>\n\nnamespace {\n"
            "__attribute__((constructor)) void fan_banner() { std::printf(\"fan controller 2.0\\n\"); }\n"
            "} // namespace\n")
        module = fan / "libfan_controller_banner.so"
        built = self.pkg_config_build(module, f'"{fan}/fan_banner.cpp"', source=self.fan_object())
        self.assertEqual(built.returncode, 0, built.stderr)
        package = self.fan_package("FanBanner.BIN", self.fan_payload("fan-banner"), module)
        printed = (f"Startfile 'Runvex.bin': on {EVERY_SERVER} the engine's process prints \"fan controller "
                   f"2.0\\x0a\" to its standard output as the loader opens the modules or as it ends")
        said = [f"RVXConfig.xml Plugin 'Execution' {printed}",
                "every update with --passthrough= starts the engine by it: the package program writes what it prints "
                "there into Output.xml and 'update.xml' (the plug-in's CliToFile Output), the document it then reads",
                f"RVXConfig.xml Plugin 'Inventory' {printed}",
                "every check with -c --passthrough= starts the engine by it"]
        for checked in (*(self.check(package, seed) for seed in (0, 5)),
                        *(self.check_as_user(package, seed) for seed in (0, 5))):
            self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
            for line in said:
                self.assertIn(line, checked.stdout)
        # road: (options, exit status, what its output or support log says)
        update_failed = "Failed to read the execution document line 1, column 1"
        roads = {"-q": ("-q", 0, None),
                 "an update with --passthrough=": ("-q -f '--passthrough=-u -o update.xml'", 1, update_failed),
                 "an interactive update with --passthrough=": ("'--passthrough=-u -o update.xml' <<< y", 1,
                                                               update_failed),
                 "a check with -c --passthrough=": ("-c '--passthrough=-i -o inv.xml'", 1, ENGINE_FAILED),
                 "a silent check with -c --passthrough=": ("-q -c '--passthrough=-i -o inv.xml'", 1, ENGINE_FAILED)}
        steps = "".join(f"step run{number} /root/FanBanner.BIN {options}\n"
                        for number, (options, _, _) in enumerate(roads.values()))
        folders = self.run_in_table_roots("minroot-banner-", [self.home / "FanBanner.BIN"], steps)
        for suite, server in TABLE_ROOTS.items():
            log = (folders[suite] / "support" / "FanBanner.log").read_text(errors="replace")
            for number, (road, (_, status, reason)) in enumerate(roads.items()):
                with self.subTest(f"{road} on {server}"):
                    out = (folders[suite] / f"run{number}.out").read_text(errors="replace")
                    self.assertEqual((folders[suite] / f"run{number}.rc").read_text().strip(), str(status),
                                     out[-2000:])
                    if reason is not None:
                        self.assertIn(reason, out + log)

    def test_harness_runs_from_a_build_folder_of_another_name_as_the_guide_says(self):
        # A project folder whose build folder has another name than build/:
        # the guide's harness command with CORVANE_BINARY_DIR naming it, as
        # the guide says, runs the template's package; without it, the
        # harness looks in build/ and stops.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        stated = re.search(r"`(CORVANE_BINARY_DIR=\$PWD/(\S+) (python3 testing/harness/pkgharness\.py [^`]*))`",
                           " ".join(section_text().split()))
        self.assertIsNotNone(stated, "the guide names the harness's build folder where it is not build/")
        self.assertIn(TEMPLATE_MACHINE, stated.group(1))
        project = self.home / "project-elsewhere"
        project.mkdir()
        (project / "testing").symlink_to(SRC / "testing")
        (project / stated.group(2)).symlink_to(BIN)
        env = {name: value for name, value in self.env.items() if name != "CORVANE_BINARY_DIR"}
        env["CORVANE_SOURCE_DIR"] = str(project)
        for number, command in enumerate((stated.group(1), stated.group(3))):
            machine = f"~/elsewhere-machine{number}"
            ran = subprocess.run(["bash", "-c", command.replace(TEMPLATE_MACHINE, machine)], cwd=project, env=env,
                                 capture_output=True, text=True, timeout=600)
            with self.subTest("with CORVANE_BINARY_DIR" if number == 0 else "without it"):
                if number == 0:
                    self.assertEqual(ran.returncode, 0, ran.stdout[-2000:] + ran.stderr[-2000:])
                    state = self.home / machine.removeprefix("~/") / STATE.lstrip("/")
                    self.assertEqual(state.read_text(), "1.1.0\n")
                else:
                    self.assertNotEqual(ran.returncode, 0, ran.stdout[-2000:] + ran.stderr[-2000:])
                    self.assertIn("not built", ran.stdout + ran.stderr)

    def test_checker_ends_what_a_modules_load_time_code_started(self):
        # A constructor that starts a process holding the probe's
        # descriptors: the checker does not wait for it, and ends it.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        if pkgharness.sanitizer_build():
            self.skipTest("sanitizer build: its kit has no sysroot to load modules with")
        self.write_fan_sources()
        holder_file = self.home / "fan" / "holder.pid"
        module = self.load_time_module("holds", "-DFAN_LOAD_HOLDS", f"-DFAN_HOLDER_FILE='\"{holder_file}\"'")
        package = self.fan_package("FanHolds.BIN", self.fan_payload("fan-holds"), module)
        checked = self.shell(f'timeout 60 "{self.kit}/share/corvane-module-kit/tools/validate_package.py" {package}')
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        holder = int(holder_file.read_text())
        for _ in range(100):
            try:
                if "Z" in Path(f"/proc/{holder}/stat").read_text().split()[2]:
                    break
            except (FileNotFoundError, ProcessLookupError):  # ended and reaped
                break
            time.sleep(0.1)
        else:
            self.fail(f"the process {holder} that the module started is still running")

    def test_installed_kit_checks_on_any_machine(self):
        # The kit stands alone once installed: without the project folder,
        # its build and download cache (a private mount namespace puts empty
        # folders over them), with TMPDIR on a file system mounted noexec.
        # A kit copied onto such a file system (its checker run by python3)
        # says why it cannot decide.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        if pkgharness.sanitizer_build():
            self.skipTest("sanitizer build: its kit has no sysroot to load modules with")
        # (deeper folders first: a folder below another is hidden with it)
        gone = sorted({SRC.resolve(), BIN.resolve(), pkgharness.CACHE_DIR.resolve()}, key=lambda f: -len(f.parts))
        gone = " ".join(f'"{folder}"' for folder in gone)
        checker = "share/corvane-module-kit/tools/validate_package.py"
        script = (f'set -e; cd ~; mkdir -p noexec-tmp noexec-kit\n'
                  f'mount -t tmpfs -o noexec corvane-noexec noexec-tmp\n'
                  f'mount -t tmpfs -o noexec corvane-noexec noexec-kit\n'
                  f'cp -a "{self.kit}" noexec-kit/\n'
                  f'for folder in {gone}; do mount -t tmpfs corvane-gone "$folder"; done\n'
                  f'set +e\n'
                  f'TMPDIR=~/noexec-tmp "{self.kit}/{checker}" {TEMPLATE_PACKAGE} > installed.out 2>&1\n'
                  f'echo $? > installed.rc\n'
                  f'python3 noexec-kit/corvane-module-kit/{checker} {TEMPLATE_PACKAGE} > noexec.out 2>&1\n'
                  f'echo $? > noexec.rc\n')
        self.run_with_private_mounts(script)
        with self.subTest("TMPDIR noexec, the project folder gone"):
            out = (self.home / "installed.out").read_text()
            self.assertEqual((self.home / "installed.rc").read_text().strip(), "0", out)
            self.assertIn("config.xml validates", out)
        with self.subTest("the kit on a file system mounted noexec"):
            out = (self.home / "noexec.out").read_text()
            self.assertEqual((self.home / "noexec.rc").read_text().strip(), "1", out)
            # (the kit's document reader is the first of its programs it runs)
            self.assertIn("cannot read the documents as the programs read them on this machine: ", out)
            self.assertIn("its file system is mounted noexec", out)
            self.assertNotIn("Traceback", out)

    def test_installed_kit_checks_a_package_larger_than_a_small_tmpdir(self):
        # TMPDIR on a tmpfs of 20 MiB, with /var/tmp roomy: the fan
        # controller's package with a firmware image of 60 MB and 25 tables
        # of 1,000,000 bytes in a folder of their own. The probe's folder
        # holds the tables' bytes (25 MB, more than TMPDIR's room; load-time
        # code may read them) and the image's size alone; the checker passes
        # TMPDIR over for /var/tmp and decides.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        if pkgharness.sanitizer_build():
            self.skipTest("sanitizer build: its kit has no sysroot to load modules with")
        payload = self.fan_payload("fan-large")
        with open(payload / "payload" / "fan_controller_full.img", "wb") as image:
            for _ in range(60):
                image.write(os.urandom(1000000))
        (payload / "tables").mkdir()
        for number in range(25):
            (payload / "tables" / f"table_{number:02d}.bin").write_bytes(os.urandom(1000000))
        package = self.fan_package("FanLarge.BIN", payload, self.fan_module())
        checker = "share/corvane-module-kit/tools/validate_package.py"
        script = (f'set -e; cd ~; mkdir -p small-tmp\n'
                  f'mount -t tmpfs -o size=20m corvane-small small-tmp\n'
                  f'set +e\n'
                  f'TMPDIR=~/small-tmp timeout 600 "{self.kit}/{checker}" {package} > large.out 2>&1\n'
                  f'echo $? > large.rc\n'
                  f'ls -A small-tmp > small-tmp.left\n')
        self.run_with_private_mounts(script)
        out = (self.home / "large.out").read_text()
        self.assertEqual((self.home / "large.rc").read_text().strip(), "0", out)
        self.assertIn("config.xml validates", out)
        self.assertEqual((self.home / "small-tmp.left").read_text(), "", "the checker leaves nothing in TMPDIR")

    def test_template_builds_optimised_and_fortified(self):
        # The template's CMake steps as the guide gives them, into another
        # build folder, with the compile lines shown.
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        configure = next(line for lang, text in self.blocks if lang == "sh" for line in text.splitlines()
                         if line.startswith("cmake -S ~/example-device "))
        configure = configure.replace("~/example-device/build", "~/example-device/build-flags")
        built = self.shell(f'kit="{self.kit}"; {configure} && cmake --build ~/example-device/build-flags --verbose')
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        compiles = [line for line in built.stdout.splitlines() if " -c " in line and "example_device.cpp" in line]
        self.assertEqual(len(compiles), 2, built.stdout[-3000:])
        for line in compiles:
            self.assertIn(" -O2 ", line)
            # The sanitizer build's kit leaves the fortified functions out.
            if not pkgharness.sanitizer_build():
                self.assertIn(" -D_FORTIFY_SOURCE=2 ", line)

    def test_every_steady_clock_wait_needs_no_newer_glibc(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        fan = self.write_fan_sources()
        (fan / "fan_steady.cpp").write_text(STEADY_CLOCK_MODULE)
        module = fan / "libfan_steady.so"
        built = self.shell(f'g++ -std=c++17 -shared -fPIC -o "{module}" "{fan}/fan_steady.cpp" '
                           f'$(pkg-config --cflags --libs corvane-device-module)',
                           env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertNeedsNoNewerGlibc(module)
        # The guide names each facility the module uses.
        text = " ".join(section_text().split())
        for facility in ("std::condition_variable", "std::condition_variable_any", "std::timed_mutex",
                         "std::recursive_timed_mutex", "std::shared_timed_mutex", "`exp`", "`exp2`", "`log`",
                         "`log2`", "`pow`", "<random>"):
            self.assertIn(facility, text)

    def test_module_calling_a_newer_glibc_function_does_not_build(self):
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        guide = " ".join(section_text().split())
        for quoted in (THREAD_ID_REASON, THREAD_ID_REFUSAL):
            self.assertIn(quoted, guide)
        # (module, what names the refusal in the build's output); the
        # sanitizer build's kit links modules without -z defs.
        cases = {"call": (THREAD_ID_MODULE, [THREAD_ID_CALL])}
        if not pkgharness.sanitizer_build():
            cases["address"] = (THREAD_ID_ADDRESS_MODULE, [THREAD_ID_REFERENCE, THREAD_ID_LINK_REFUSAL])
        for name, (source, named) in cases.items():
            folder = self.home / f"fan-thread-{name}"
            folder.mkdir()
            (folder / "fan_thread.cpp").write_text(source)
            (folder / "CMakeLists.txt").write_text(THREAD_ID_CMAKE)
            cmake = self.shell(f'cmake -S "{folder}" -B "{folder}/build" -DCMAKE_PREFIX_PATH="{self.kit}" '
                               f'&& cmake --build "{folder}/build"')
            pkg_config = self.shell(f'cd "{folder}" && g++ -g -std=c++17 -shared -fPIC -o libfan_thread.so '
                                    f'fan_thread.cpp $(pkg-config --cflags --libs corvane-device-module)',
                                    env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
            for build, built in (("CMake", cmake), ("pkg-config", pkg_config)):
                with self.subTest(f"{name} with {build}"):
                    output = built.stdout + built.stderr
                    self.assertNotEqual(built.returncode, 0, output)
                    for pattern in named:
                        self.assertRegex(output, pattern)
                    # Nothing in it names the folder the kit was built in.
                    self.assertNotIn(str(BIN), output)
            self.assertFalse((folder / "libfan_thread.so").exists())
            self.assertFalse((folder / "build" / "libfan_thread.so").exists())

    def test_module_needing_a_symbol_its_library_lacks_does_not_link(self):
        # With CMake and pkg-config alike the link names the symbol; without
        # "-z defs" the module would link and the engine skip it on the
        # server (exit status 5). The sanitizer build's kit links without it.
        if pkgharness.sanitizer_build():
            self.skipTest("the sanitizer build's kit links modules without -z defs")
        self.assertEqual(self.steps.returncode, 0, self.steps.stderr[-3000:])
        bus = self.home / "fan-bus"
        bus.mkdir()
        (bus / "fanbus.cpp").write_text(FAN_BUS_SOURCE)
        (bus / "fan_bus_module.cpp").write_text(FAN_BUS_MODULE)
        (bus / "CMakeLists.txt").write_text(FAN_BUS_CMAKE)
        missing = "undefined reference to `fan_bus_read'"

        cmake = self.shell(f'cmake -S "{bus}" -B "{bus}/build" -DCMAKE_PREFIX_PATH="{self.kit}" '
                           f'&& cmake --build "{bus}/build"')
        self.assertNotEqual(cmake.returncode, 0)
        self.assertIn(missing, cmake.stdout + cmake.stderr)
        self.assertTrue((bus / "build" / "libfanbus.so").is_file())
        self.assertFalse((bus / "build" / "libfan_bus_module.so").exists())

        library = self.shell(f'g++ -shared -fPIC -o "{bus}/libfanbus.so" "{bus}/fanbus.cpp"')
        self.assertEqual(library.returncode, 0, library.stderr)
        pkg_config = self.shell(f'g++ -std=c++17 -shared -fPIC -o "{bus}/libfan_bus_module.so" '
                                f'"{bus}/fan_bus_module.cpp" -L"{bus}" -lfanbus '
                                f'$(pkg-config --cflags --libs corvane-device-module)',
                                env={"PKG_CONFIG_PATH": f"{self.kit}/lib/pkgconfig"})
        self.assertNotEqual(pkg_config.returncode, 0)
        self.assertIn(missing, pkg_config.stderr)
        self.assertFalse((bus / "libfan_bus_module.so").exists())


if __name__ == "__main__":
    unittest.main()
