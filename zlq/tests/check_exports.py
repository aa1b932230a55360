"""The engine program offers the ZLQ library classes and the process-start
calls its modules bind to (engine/ChildStartDefaults.h), and nothing else of
its own, in its dynamic symbol table."""

import os
import re
import subprocess
import unittest

BINARY_DIR = os.environ.get("CORVANE_BINARY_DIR", "build")
RUNVEX = os.path.join(BINARY_DIR, "engine", "Runvex.bin")

# One or more members of every exported class family.
REQUIRED = [
    "ZLQString::GetUTF8String[abi:cxx11]() const",
    "ZLQString::GetCString(char*, unsigned long&)",
    "ZLQString::ZLQString(char const*, ZLQString::ZLQCharEncodingType)",
    "ZLQString::~ZLQString()",
    "vtable for ZLQString",
    "operator==(char const*, ZLQString const&)",
    "operator+(ZLQString const&, wchar_t const*)",
    "operator+=(ZLQString&, char const*)",
    "ZLQFile::Exists() const",
    "ZLQFile::MakeDirectory(bool, ZLQErrorCodeEnum*)",
    "ZLQFileUtil::IsDirectory(ZLQString const&)",
    "ZLQFileUtil::CopyDirectory(ZLQFile const&, ZLQFile const&, bool, bool)",
    "ZLQTime::DateToString(ZLQString&, bool) const",
    "ZLQTime::CurrentTime()",
    "ZLQGUID::operator==(ZLQGUID const&) const",
    "ZLQLoggingOptions::SetApplicationName(ZLQString const&)",
    "ZLQLogger::Initialize(ZLQLoggingOptions const&)",
    "ZLQLogger::Log(ZLQString const&, ZLQString const&, long long, int, char const*, ...)",
    "ZLQLogger::Terminate()",
    "ZLQLogger::GetLockObject()",
    "ZLQLogger::mUserLogFile",
    "ZLQLogger::mInternalLogFile",
    "ZLQEnvironmentInfo::Initialize()",
    "ZLQEnvironmentInfo::GetOSName() const",
]

# The process-start calls the modules bind to, so that what they start
# gets the dispositions the engine set for itself as a plain program has
# them, and the calls that set a disposition (engine/ChildStartSignals.h).
PROCESS_START = {"posix_spawn", "posix_spawnp", "pidfd_spawn", "pidfd_spawnp", "system", "popen", "pclose",
                 "execve", "execv", "execvp", "execvpe", "execl", "execle", "execlp", "fexecve", "execveat",
                 "sigaction", "__sigaction", "signal", "bsd_signal", "ssignal", "sysv_signal", "__sysv_signal",
                 "sigset", "sigignore", "siginterrupt"}
# fclose too, so that a module's fclose of a popen stream waits for its
# shell as the C library's does (engine/ChildStartStreams.cpp).
PROCESS_START |= {"fclose"}

# Classes that stay inside the program.
FORBIDDEN = re.compile(
    r"\b(CIEController|CDeviceInfo|CLogger|CPlatformLayer|CLinuxImpl|CSoftwareComponentInfo"
    r"|ZLQLock|ZLQOperatingSystemVersion|ZLQLXOperatingSystemVersion|zlq::)"
    r"|ZLQLogger::mOptions")

# What a program always carries: start-up symbols and standard-library
# template instances (a function template instance is demangled with its
# return type first).
ALLOWED = re.compile(
    r"^((void|bool|char|int|unsigned|long) )?std::|^(typeinfo (name )?for std::|vtable for std::|_start$|_IO_stdin_used$|__bss_start$|_edata$"
    r"|_end$|__data_start$|data_start$|_init$|_fini$|__libc_csu_"
    # the version nodes of engine/child_start.map
    r"|GLIBC_2\.2\.5$|GLIBC_2\.15$"
    r"|__(asan|lsan|ubsan|sanitizer)_|__odr_asan)")

EXPORTED_CLASS = re.compile(
    r"ZLQ(String|File|FileUtil|Time|GUID|LoggingOptions|Logger|EnvironmentInfo|IPMIInterfaceImpl)\b")


def defined_dynamic_symbols():
    out = subprocess.run(["nm", "-D", "--defined-only", RUNVEX], check=True,
                         capture_output=True, text=True).stdout
    names = subprocess.run(["c++filt"], input=out, check=True, capture_output=True,
                           text=True).stdout
    symbols = set()
    for line in names.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            # a name's version (posix_spawn@@GLIBC_2.15) is not part of it
            symbols.add(re.sub(r"@@?[A-Z_0-9.]+$", "", parts[2]))
    return symbols


class ExportsTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(RUNVEX), RUNVEX + " is not built")
        self.symbols = defined_dynamic_symbols()

    def test_zlq_classes_are_exported(self):
        missing = [name for name in REQUIRED if name not in self.symbols]
        self.assertEqual(missing, [])

    def test_process_start_calls_are_exported(self):
        self.assertEqual(sorted(PROCESS_START - self.symbols), [])

    def test_posix_spawn_takes_the_callers_of_each_version(self):
        # the C library's two versions of posix_spawn and posix_spawnp
        # (the older runs a file exec refuses through /bin/sh), every other
        # call unversioned
        out = subprocess.run(["objdump", "-T", RUNVEX], check=True, capture_output=True, text=True).stdout
        versions = {}
        for m in re.finditer(r"\sDF \.text\s+\S+\s+(\(?[A-Za-z_0-9.]+\)?|)\s+(\S+)$", out, re.M):
            if m.group(2) in PROCESS_START:
                versions.setdefault(m.group(2), set()).add(m.group(1).strip("()"))
        for name in ("posix_spawn", "posix_spawnp"):
            self.assertEqual(versions.get(name), {"GLIBC_2.2.5", "GLIBC_2.15"}, name)
        self.assertEqual({name: v for name, v in versions.items() if name not in ("posix_spawn", "posix_spawnp")
                          and v != {"Base"}}, {})

    def test_nothing_else_is_exported(self):
        leaked = sorted(s for s in self.symbols if FORBIDDEN.search(s))
        self.assertEqual(leaked, [])
        foreign = sorted(s for s in self.symbols
                         if not EXPORTED_CLASS.search(s) and not ALLOWED.search(s) and s not in PROCESS_START)
        self.assertEqual(foreign, [])


if __name__ == "__main__":
    unittest.main()
