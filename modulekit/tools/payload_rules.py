"""The documents of a package against its payload: every file they name
is a file of the package where the programs look for it, every image is
there when the update runs, every library module exports the entry named
beside it; and the layout a run makes of the package's files. Part of
validate_package.py.
"""

import posixpath
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Callable, Container, Iterable, Mapping, Optional

from package_reader import CheckError, MemberError, as_link, zipwriter

# The engine's program folder is the extraction folder, into which the
# package program moves the content of l64.
PROGRAM_FOLDER = "l64/"
# The extensions (after the first ".") of a module the engine runs as a
# program; it loads any other module whose name holds a "." as a library.
COMMAND_EXTENSIONS = ("exe", "bin")
# The entry element that goes with each module element of config.xml.
ENTRY_OF = {"INV_MODULE": "INV_INTERFACE", "UPDATE_MODULE": "UPDATE_INTERFACE"}


# -- the documents against the payload ---------------------------------------

def first_word(command: str) -> str:
    words = command.split()
    return words[0] if words else ""


def named_files(rvxconfig: Optional[ET.Element], config: Optional[ET.Element]) -> Iterable[tuple[str, str]]:
    """(document and element, file name) of every file the two documents
    name: the programs and commands the package program starts, the modules
    the engine loads or runs."""
    if rvxconfig is not None:
        for plugin in rvxconfig.iter("Plugin"):
            where = f"RVXConfig.xml Plugin {plugin.get('description', '')!r}"
            for startfile in plugin.iter("Startfile"):
                yield f"{where} Startfile", (startfile.text or "").strip()
            for command in plugin.iter("Command"):
                yield f"{where} Command", first_word(command.text or "")
            for module in plugin.iter("Module"):
                yield f"{where} Module", (module.text or "").strip()
    if config is not None:
        for context in config.iter("CONTEXT_TYPE"):
            for key in ("INV_MODULE", "UPDATE_MODULE"):
                for element in context.iter(key):
                    yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {key}",
                           first_word(element.get("value", "")))


def payload_member(name: str, members: Container[str]) -> Optional[str]:
    """The file of the package that a file name, as the programs look for it
    in the extraction folder, stands for; None when the package lacks it.
    Names are compared in the normal form the package program gives member
    names ("./x" is "x"). Moved up after the extraction, a file of l64/
    takes the place of one of the same name at the top."""
    name = zipwriter.normal_name(name)
    if not name:
        return None
    for member in (PROGRAM_FOLDER + name, name):
        if member in members:
            return member
    return None


def in_payload(name: str, members: set[str]) -> bool:
    """Whether a file name, as the programs look for it in the extraction
    folder, is a file of the package. A name outside the extraction folder
    (absolute) is not the payload's to hold."""
    return name.startswith("/") or payload_member(name, members) is not None


def check_payload(label: str, rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                  members: set[str], links: Mapping[str, str] = {}) -> bool:
    ok = True
    for where, name in named_files(rvxconfig, config):
        if name and not in_payload(name, members):
            print(f"{label}: {where} names {name!r}, which the package lacks "
                  f"(neither {name.removeprefix('./')} nor {PROGRAM_FOLDER}{name.removeprefix('./')})")
            ok = False
        elif name and (member := payload_member(name, members)) in links:
            print(f"{label}: {where} names {name!r}, which the package holds as {member}, "
                  f"{as_link(links[member])}")
            ok = False
    return ok


# -- the files of the run's folder ---------------------------------------------

# The folder of the firmware images, whose content RVXConfig.xml's
# CopyRequired has the package program move up into the extraction folder
# before the update.
IMAGE_FOLDER = "payload/"



def copy_required(rvxconfig: Optional[ET.Element]) -> bool:
    """Whether the package program moves the content of payload/ up into
    the extraction folder before the update: unless a CopyRequired element
    of RVXConfig.xml says 0."""
    return rvxconfig is not None and not any((e.text or "") == "0" for e in rvxconfig.iter("CopyRequired"))


def run_layout(members: Iterable[str]) -> dict[str, str]:
    """Path in the extraction folder -> the file of the package that lies
    there in a run: the package's top, with the content of l64/ (its
    subfolders too) moved up over it."""
    layout = {}
    for member in sorted(members, key=lambda member: member.startswith(PROGRAM_FOLDER)):
        path = member[len(PROGRAM_FOLDER):] if member.startswith(PROGRAM_FOLDER) else member
        layout[posixpath.normpath(path)] = member
    return layout


def update_folder(members: Iterable[str], copy: bool) -> dict[str, str]:
    """The files of the extraction folder when the update runs (path -> the
    member it comes from): the run's layout, and when copy is set, payload/
    moved up after it."""
    members = list(members)
    images = {member: member.removeprefix(IMAGE_FOLDER) for member in members
              if copy and member.startswith(IMAGE_FOLDER)}
    layout = run_layout(member for member in members if member not in images)
    layout.update({path: member for member, path in images.items()})
    return layout


def check_copied_images(label: str, rvxconfig: Optional[ET.Element], members: Iterable[str]) -> bool:
    """With CopyRequired, no file of payload/ is named like a file already
    at the top of the extraction folder: the move never replaces one, and
    the run stops."""
    if not copy_required(rvxconfig):
        return True
    ok = True
    at_top = update_folder(members, copy=False)
    for member in sorted(members):
        moved = member.removeprefix(IMAGE_FOLDER)
        if member.startswith(IMAGE_FOLDER) and moved in at_top:
            print(f"{label}: {member} is named like {at_top[moved]}, which lies at the top of the extraction "
                  f"folder as {moved}: RVXConfig.xml's CopyRequired has the content of {IMAGE_FOLDER} moved up "
                  f"there before the update, never over a file, so every update stops")
            ok = False
    return ok


def package_images(package: ET.Element) -> Iterable[tuple[str, str]]:
    """(where, file name) of every firmware image package.xml names for the
    update (an Image not skipped)."""
    for device in package.iter("Device"):
        for image in device.iter("Image"):
            if image.get("filename") and image.get("skip", "false") != "true":
                yield f"package.xml Device {device.get('componentID', '')!r} Image", image.get("filename")


def check_images(label: str, package: Optional[ET.Element], rvxconfig: Optional[ET.Element],
                 members: Iterable[str], links: Mapping[str, str] = {}) -> bool:
    """Every image package.xml names is a file of the extraction folder when
    the update runs, where the device modules read it."""
    if package is None:
        return True
    ok = True
    copy = copy_required(rvxconfig)
    there = update_folder(members, copy)
    for where, name in package_images(package):
        path = zipwriter.normal_name(name)
        if name.startswith("/") or path is None:
            continue
        member = there.get(path)
        if member is None and path in members:
            print(f"{label}: {where} names {name!r}, which is no longer there when the update runs: RVXConfig.xml's "
                  f"CopyRequired has the content of {IMAGE_FOLDER} moved up into the extraction folder before it")
            ok = False
        elif member is None:
            print(f"{label}: {where} names {name!r}, which the package lacks")
            ok = False
        elif member in links:
            print(f"{label}: {where} names {name!r}, which the package holds as {member}, {as_link(links[member])}")
            ok = False
    return ok


# -- the entries against the modules -------------------------------------------

def library_module(name: str) -> bool:
    """Whether the engine loads the module of this name as a library: a name
    holding a "." whose extension (after the first ".") is not one of a
    program. One without a "." it runs as file(1) classifies it."""
    dot = name.find(".")
    return dot >= 0 and name[dot + 1:] not in COMMAND_EXTENSIONS


def module_entries(config: ET.Element) -> Iterable[tuple[str, str, str]]:
    """(where, module file name, entry name) of every module of config.xml
    with the entry function named beside it."""
    for context in config.iter("CONTEXT_TYPE"):
        for module_key, entry_key in ENTRY_OF.items():
            module, entry = context.find(module_key), context.find(entry_key)
            if module is None or entry is None:
                continue
            yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {entry_key}",
                   first_word(module.get("value", "")), entry.get("value", "").strip())


def exported_symbols(library: Path) -> set[str]:
    """The names a shared library exports (defined in its dynamic symbol
    table), as nm of binutils lists them; CheckError when nm cannot read it
    as one."""
    if shutil.which("nm") is None:
        raise CheckError("nm not found: install binutils")
    run = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", str(library)],
                         capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        reason = (run.stderr.strip().splitlines() or ["nm failed"])[-1].replace(str(library), library.name)
        raise CheckError(f"not a shared library: {reason}")
    names = set()
    for line in run.stdout.splitlines():
        fields = line.split()
        # "name type value size"; "A" lines are version names, and a name may
        # carry its version after "@".
        if len(fields) >= 2 and fields[1] not in ("A", "U", "w", "v"):
            names.add(fields[0].split("@")[0])
    return names


def check_entries(label: str, config: Optional[ET.Element], members: set[str],
                  read_member: Callable[[str], bytes]) -> bool:
    """Every library module that config.xml names and the package holds
    exports the entry function named beside it: the engine looks it up by
    that name and skips the module without it. A module that cannot be read
    (MemberError) is left to the check of the package's files."""
    if config is None:
        return True
    ok = True
    exports: dict[str, object] = {}
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for where, name, entry in module_entries(config):
            member = payload_member(name, members)
            if not entry or member is None or name.startswith("/") or not library_module(name):
                continue
            if member not in exports:
                library = Path(scratch) / f"{len(exports)}.so"
                try:
                    library.write_bytes(read_member(member))
                    exports[member] = exported_symbols(library)
                except MemberError:
                    exports[member] = None
                except CheckError as exc:
                    exports[member] = str(exc)
            found = exports[member]
            if found is None:
                continue
            if isinstance(found, str):
                print(f"{label}: {where} {entry!r}: {member} cannot be loaded, {found}")
                ok = False
            elif entry not in found:
                named = sorted(n for n in found if not n.startswith("_"))
                print(f"{label}: {where} names {entry!r}, which {member} does not export "
                      f"(it exports: {', '.join(named[:10]) or 'no function'}"
                      f"{', ...' if len(named) > 10 else ''})")
                ok = False
    return ok
