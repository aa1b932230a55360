"""The loader's own verdict on a package's library modules: the kit's
Debian 11 sysroot's loader (glibc 2.31, which the kit links modules
against) starts the kit's module_probe, a stand-in for the engine, in a
scratch copy of the package's extraction folder, which opens the modules
as the engine opens them in a run with "-u": the inventory modules of
config.xml, then its update modules, each in ascending Priority, all in
one process, immediately bound. The loader applies every rule it has: the
search (the RPATH of the whole loading chain, LD_LIBRARY_PATH "." and its
subfolders, RUNPATH, $ORIGIN), one copy of a library per name in a
process, symbols with and without versions. The folders of the checking
machine are kept out of the search (an audit module), the sysroot's own
come after the extraction folder, standing in for a server's; the loader
keeps no more static TLS for the modules than a run's engine has. Its
reasons are shown as a run's: the engine for the probe, the server's
folders for the sysroot's. Loading a
module runs its load-time code on the checking machine, in the scratch
folder. Part of validate_package.py.
"""

import dataclasses
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Container, Iterator, Mapping, Optional

from payload_rules import first_word, library_module

PROBE = "module_probe"
# The engine the probe stands for, in a run's extraction folder.
ENGINE = "Runvex.bin"
AUDIT = "server_folders_audit.so"
LOADER = "lib64/ld-linux-x86-64.so.2"
# The sysroot's library folders, in the order a Debian server's loader
# searches its own.
SYSROOT_FOLDERS = ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu", "lib", "usr/lib")
# What the checker calls the servers the sysroot stands for.
SYSROOT_SERVER = "Debian 11"
# How long the probe may take: a module's load-time code that waits for
# ever is named, not waited for.
PROBE_SECONDS = 120
# The elements of a context, by the run that loads its module.
MODULE_KEYS = ("INV_MODULE", "UPDATE_MODULE")
# How the loader says it found a library nowhere: "<name>" before it.
NOT_FOUND = ": cannot open shared object file"
LARGEST_PRIORITY = 2**32 - 1
# The static TLS the probe's loader keeps for modules with initial-exec TLS
# blocks: as little as a run's engine has. The audit module's namespace
# makes the loader keep more than in a run, so the probe's optional part is
# 256 bytes, not 512. Measured (blocks of 16-byte alignment): the engine
# has room for a block of 1,664 bytes on Debian 11, 1,712 on Debian 12 and
# 1,696 on Debian 13; the probe has 1,632 this way (1,888 without the
# tunable). The loader rounds that space to 64 bytes, so the probe cannot
# have Debian 11's 1,664 exactly: it keeps to the side of refusing.
PROBE_TUNABLES = "glibc.rtld.optional_static_tls=256"


@dataclasses.dataclass(frozen=True)
class Loader:
    """The root whose loader and libraries stand for a server's (the
    kit's target sysroot), and the kit's probe and audit module."""
    sysroot: Path
    tools: Path

    def missing(self) -> Optional[str]:
        """What of it is not there, or None."""
        for path in (self.sysroot / LOADER, self.tools / PROBE, self.tools / AUDIT):
            if not path.is_file():
                return str(path)
        return None


def priority(text: Optional[str]) -> int:
    """A context's Priority as the engine reads it: blanks and a "+"
    skipped, the digits that follow (0 without any), at most 2^32-1."""
    text = (text or "").lstrip()
    text = text[1:] if text.startswith("+") else text
    digits = len(text) - len(text.lstrip("0123456789"))
    return min(int(text[:digits]), LARGEST_PRIORITY) if digits else 0


def engine_order(config: ET.Element) -> list[str]:
    """The library modules of config.xml in the order one run with "-u"
    opens them: the first context of each Priority, in ascending Priority,
    their inventory modules, then their update modules."""
    contexts: dict[int, dict[str, str]] = {}
    for context in config.iter("CONTEXT_TYPE"):
        values = {child.tag: child.get("value") for child in context}
        contexts.setdefault(priority(values.get("Priority")), values)
    order = []
    for key in MODULE_KEYS:
        for _, values in sorted(contexts.items()):
            name = first_word(values.get(key) or "")
            if name and library_module(name) and name not in order:
                order.append(name)
    return order


@dataclasses.dataclass
class Verdict:
    """What the probe saw: each module's failure (module -> the loader's
    reason), or why the engine would not start at all."""
    failed: dict = dataclasses.field(default_factory=dict)
    not_started: Optional[str] = None


def write_layout(folder: Path, layout: Mapping[str, str], data: Mapping[str, bytes]) -> None:
    """The ELF files of the run's extraction folder (path -> member),
    written into folder as a run has them."""
    for path, member in layout.items():
        if member in data:
            target = folder / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data[member])
            target.chmod(0o755)


def as_on_server(reason: str, loader: Loader, folder: Path) -> str:
    """A reason the probe's loader gave, as a maker reads it of a run: the
    scratch folder's paths as paths of the extraction folder, the probe
    named as the engine, the sysroot's files as the server's."""
    reason = reason.replace(str(folder) + "/", "")
    reason = reason.replace(str(loader.tools / PROBE), ENGINE)
    return reason.replace(str(loader.sysroot) + "/", "/")


def read_verdict(output: str, loader: Loader, folder: Path) -> Verdict:
    """The probe's lines as a Verdict, the reasons as a run's
    (as_on_server)."""
    verdict = Verdict()
    for line in output.splitlines():
        fields = line.split("\t")
        if fields[0] == "failed" and len(fields) == 3:
            verdict.failed[fields[1]] = as_on_server(fields[2], loader, folder)
    return verdict


def probe_command(loader: Loader, modules: list[str]) -> list[str]:
    """The command line that starts the probe on the modules: the
    sysroot's loader, its cache left out, the extraction folder first on
    its library path and the sysroot's folders after it, the audit module
    keeping the checking machine's own folders out."""
    library_path = ":".join(["."] + [str(loader.sysroot / sub) for sub in SYSROOT_FOLDERS])
    return [str(loader.sysroot / LOADER), "--inhibit-cache", "--library-path", library_path,
            "--audit", str(loader.tools / AUDIT), str(loader.tools / PROBE)] + modules


def run_probe(loader: Loader, modules: list[str], layout: Mapping[str, str], data: Mapping[str, bytes]) -> Verdict:
    """The probe's verdict on the modules (in the engine's order) over the
    run's extraction folder."""
    with tempfile.TemporaryDirectory(prefix="validate-load-") as scratch:
        folder = Path(scratch) / "run"
        folder.mkdir()
        write_layout(folder, layout, data)
        environment = {"PATH": "/usr/bin:/bin", "LANG": "C", "GLIBC_TUNABLES": PROBE_TUNABLES}
        try:
            run = subprocess.run(probe_command(loader, modules), cwd=folder, env=environment,
                                 capture_output=True, text=True, errors="replace", timeout=PROBE_SECONDS)
        except subprocess.TimeoutExpired:
            return Verdict(not_started=f"loading the modules did not end within {PROBE_SECONDS} s")
        verdict = read_verdict(run.stdout, loader, folder)
        if run.returncode != 0:
            reason = (run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1]
            verdict.not_started = as_on_server(reason, loader, folder)
        return verdict


def not_found(reason: str) -> Optional[str]:
    """The library a loader's reason says it found nowhere, or None."""
    name, found, _ = reason.partition(NOT_FOUND)
    return name if found and "/" not in name else None


def loader_problems(loader: Optional[Loader], config: Optional[ET.Element], layout: Mapping[str, str],
                    data: Mapping[str, bytes], servers_have: Container[str] = ()) -> Iterator[str]:
    """What the Debian 11 sysroot's loader refuses of the engine and the
    library modules config.xml names (data: the bytes of the package's ELF
    files), but a library every server has that the sysroot lacks
    (servers_have: the hand-written rules judge the need of it); a line
    saying it cannot decide when the sysroot, the probe or the audit
    module is missing. No loader (a checker outside a kit, as in the
    project's source folder): nothing."""
    modules = engine_order(config) if config is not None else []
    if not modules or loader is None:
        return
    missing = loader.missing()
    if missing is not None:
        yield (f"cannot decide whether a run loads the modules: {missing} is missing (the kit's checker opens them "
               f"with the loader of the sysroot the kit was built with; check the package with the kit of a build "
               f"whose download cache holds it)")
        return
    verdict = run_probe(loader, modules, layout, data)
    if verdict.not_started is not None:
        yield (f"the engine does not start on {SYSROOT_SERVER} with the package's files in its extraction folder: "
               f"{verdict.not_started}")
    for module, reason in verdict.failed.items():
        if not_found(reason) in servers_have:
            continue
        yield (f"config.xml's {module} does not load on {SYSROOT_SERVER} when the engine opens the package's modules "
               f"in its order ({', '.join(modules)}): {reason}")
