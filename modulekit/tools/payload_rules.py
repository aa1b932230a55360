"""The documents of a package against its payload: every file they name
is a file of the package where the programs look for it, every image is
there when the update runs, every library module exports the entry named
beside it; and the layout a run makes of the package's files. Part of
validate_package.py.
"""

import dataclasses
import posixpath
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Callable, Container, Iterable, Mapping, Optional

import elf_versions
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


def engine_word(value: str) -> str:
    """The first word of a module element's value as the engine takes it
    to tell a library from a program: after the blanks (" ") it begins
    with, up to the next blank."""
    return value.lstrip(" ").split(" ", 1)[0]


def module_file(value: str) -> str:
    """The file the engine opens or starts for a module element's value,
    as it takes the value: a library module (by engine_word) it opens by
    the whole value, blanks and all; a module it runs as a program the
    shell starts in the engine's folder, by its first word (the value
    whole where it begins with white space: the shell then starts that
    folder itself)."""
    if library_module(engine_word(value)) or value[:1].isspace():
        return value
    return first_word(value)


def blanks_note(name: str, found: Callable[[str], Optional[str]]) -> str:
    """Where a name the programs take whole names no file only by the
    white space around it: "; the white space around it is part of the
    name: without it, it names <member>"; else ""."""
    member = found(name.strip()) if name != name.strip() else None
    if member is None:
        return ""
    return f"; the white space around it is part of the name: without it, it names {member}"


def backslash_note(name: str, found: Callable[[str], Optional[str]]) -> str:
    """Where a name holding a backslash names no file only by it: "; a
    backslash is part of a file's name on a server ... it names
    <member>"; else ""."""
    member = found(name.replace("\\", "/")) if "\\" in name else None
    if member is None:
        return ""
    return (f"; a backslash is part of a file's name on a server, no folder separator: with \"/\" in its place, it "
            f"names {member}")


def shown(name: str) -> str:
    """A file name as a line shows it bare: quoted where it holds a
    character that would not show as itself (a line feed)."""
    return name if name.isprintable() else repr(name)


def refused_program(name: str) -> bool:
    """Whether the package program refuses to start a command whose first
    word is name: one with a ".." component (a program outside the
    extraction folder)."""
    return ".." in name.split("/")


def started_program(word: str) -> Optional[str]:
    """The path in the extraction folder of the program the package program
    starts for a command's first word ("./" + the word: "Runvex.bin",
    "./Runvex.bin" and "/Runvex.bin" all name Runvex.bin there); None
    where it refuses the word (refused_program) or there is none."""
    if not word or refused_program(word):
        return None
    return zipwriter.normal_name("./" + word) or None


def named_files(rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                package: Optional[ET.Element] = None) -> Iterable[tuple[str, str]]:
    """(document and element, file name) of every file the two documents
    name that a run reads: the programs and commands the package program
    starts, the modules the engine loads or runs (package: package.xml's
    root, for unread_values)."""
    for where, name, _ in named_files_by_phase(rvxconfig, config, package):
        yield where, name


# What the engine opens in each of its runs: the inventory with "-i" its
# inventory modules, the update with "-u" its inventory modules again, then
# its update modules.
INVENTORY = "inventory"
UPDATE = "update"
MODULE_PHASES = {"INV_MODULE": (INVENTORY, UPDATE), "UPDATE_MODULE": (UPDATE,)}
# The plug-in the package program runs before it moves payload/; it runs
# every other one (PreInstall, Execution, PostInstall ...) after.
INVENTORY_PLUGIN = "Inventory"


def named_files_by_phase(rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                         package: Optional[ET.Element] = None) -> Iterable[tuple[str, str, tuple[str, ...]]]:
    """named_files, each with the runs of the engine or the package
    program's actions that look for it (INVENTORY, UPDATE)."""
    if rvxconfig is not None:
        for where, name, phases, unread, _ in plugin_values(rvxconfig, package):
            if not unread:
                yield where, name, phases
    if config is not None:
        for context in config.iter("CONTEXT_TYPE"):
            for key, phases in MODULE_PHASES.items():
                for element in context.iter(key):
                    yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {key}",
                           module_file(element.get("value", "")), phases)


# The package types whose runs with -x start the UnInstall plug-in's
# command (package.xml's ComponentType), where RVXConfig.xml has the
# feature that allows it; no run of another package starts it.
UNINSTALL_TYPES = ("DRVR", "APAC")
UNINSTALL_FEATURE = "UnInstallSupported"
UNINSTALL_PLUGIN = "UnInstall"
# The plug-ins whose CliToStdout Command is the one a run starts: the
# install phases' (an update's PreInstall and PostInstall, -x's UnInstall).
INSTALL_PHASE_PLUGINS = ("PreInstall", "PostInstall", UNINSTALL_PLUGIN)
# Why no run reads a value of RVXConfig.xml's plug-ins: by the element
# (a Command by the element that holds it) and the plug-in, "*" for
# every plug-in; a value of no row is one some run reads. The UnInstall
# plug-in's CliToStdout Command is read only where uninstall_runs.
_STARTFILE_WHY = ("no run starts it: a run given --passthrough= starts the Inventory plug-in's Startfile (a check "
                  "with -c) or the Execution plug-in's (an update), and no other")
_INSTALL_FILE_WHY = ("it is the plug-in's {element} Command, and no run starts it: the package program starts the "
                     "PreInstall, PostInstall and UnInstall plug-ins' CliToStdout Command alone")
UNREAD_VALUES = {
    **{("Startfile", plugin): _STARTFILE_WHY for plugin in INSTALL_PHASE_PLUGINS},
    ("Module", "*"): "no run reads it: the package program loads or starts no plug-in's Module",
    ("CliforceToStdout", "*"): ("it is the plug-in's CliforceToStdout Command, and no run starts it: the package "
                                "program starts no plug-in's CliforceToStdout Command"),
    **{("CliToStdout", plugin): ("it is the plug-in's CliToStdout Command, and no run starts it: the inventory "
                                 "starts the Inventory plug-in's CliToFile Command, an update the Execution "
                                 "plug-in's CliToFile Command (CliforceToFile with -f), or the Startfile given "
                                 "--passthrough=") for plugin in ("Inventory", "Execution")},
    ("CliforceToFile", "Inventory"): ("it is the plug-in's CliforceToFile Command, and no run starts it: every "
                                      "inventory, forced (-f) or not, starts the Inventory plug-in's CliToFile "
                                      "Command"),
    **{(element, plugin): _INSTALL_FILE_WHY.format(element=element)
       for plugin in INSTALL_PHASE_PLUGINS for element in ("CliToFile", "CliforceToFile")},
    ("CliToStdout", UNINSTALL_PLUGIN): (
        f"no run starts it: the package program starts the UnInstall plug-in's command only with -x, and only for a "
        f"driver or an application package (package.xml's ComponentType {' or '.join(UNINSTALL_TYPES)}) whose "
        f"RVXConfig.xml has the {UNINSTALL_FEATURE} feature"),
}


def unread_why(element: str, plugin: str, uninstall: bool) -> str:
    """Why no run reads a value of a plug-in (UNREAD_VALUES; element: the
    value's, or the one holding a Command; uninstall: whether a run starts
    the UnInstall plug-in's command, uninstall_runs); "" where one does."""
    if element == "CliToStdout" and plugin == UNINSTALL_PLUGIN and uninstall:
        return ""
    return UNREAD_VALUES.get((element, plugin)) or UNREAD_VALUES.get((element, "*"), "")


def plugin_values(rvxconfig: ET.Element, package: Optional[ET.Element] = None
                  ) -> Iterable[tuple[str, str, tuple[str, ...], str, tuple[str, ...]]]:
    """(where, file name, phases, why no run reads it: "" where one does,
    the words a Command gives its program after the name) of every file
    RVXConfig.xml's plug-ins name (package: package.xml's root, which
    says whether a run starts the UnInstall plug-in's command)."""
    uninstall = uninstall_runs(rvxconfig, package)
    for plugin in rvxconfig.iter("Plugin"):
        slot = plugin.get("description", "")
        where = f"RVXConfig.xml Plugin {slot!r}"
        phases = (INVENTORY,) if slot == INVENTORY_PLUGIN else (UPDATE,)
        for element, kind, text in plugin_elements(plugin):
            # a run starts the Startfile followed by the text of
            # --passthrough=, split at white space, and a Command split so:
            # its first word
            name = text.strip() if kind == "Module" else first_word(text)
            words = tuple(text.split()[1:]) if kind == "Command" else ()
            yield f"{where} {kind}", name, phases, unread_why(element, slot, uninstall), words


def plugin_elements(plugin: ET.Element) -> Iterable[tuple[str, str, str]]:
    """(element, kind, text) of each value of a plug-in that names a file:
    its Startfile ("Startfile", "Startfile"), each Command by the element
    that holds it ("CliToFile", "Command"), each Module ("Module",
    "Module")."""
    for startfile in plugin.iter("Startfile"):
        yield "Startfile", "Startfile", startfile.text or ""
    for holder in plugin:
        for command in holder.iter("Command"):
            yield holder.tag, "Command", command.text or ""
    for module in plugin.iter("Module"):
        yield "Module", "Module", module.text or ""


# The element whose Command every update starts for each plug-in of an
# install phase (the one value of it UNREAD_VALUES has no row for), and
# when: a plug-in without it starts nothing in any run.
INSTALL_PHASE_COMMANDS = {"PreInstall": ("CliToStdout", "before the update"),
                          "PostInstall": ("CliToStdout", "after the update")}


def check_install_plugins(label: str, rvxconfig: Optional[ET.Element]) -> bool:
    """Every PreInstall and PostInstall plug-in, as the package program
    reads RVXConfig.xml (rvxconfig: program_reading.rvxconfig_root), has
    the Command every update starts for it (INSTALL_PHASE_COMMANDS): one
    without it as the program reads it (no such element, an empty one, or
    one holding a CDATA section, a comment or blanks alone, which the
    program reads as nothing), with only values no run reads (a CliToFile
    Command shaped like the Inventory plug-in's) or none, starts nothing,
    and every update goes on without a line on it, with --stoponfailure
    too."""
    ok = True
    for plugin in rvxconfig.iter("Plugin") if rvxconfig is not None else ():
        slot = plugin.get("description", "")
        if slot not in INSTALL_PHASE_COMMANDS:
            continue
        element, when = INSTALL_PHASE_COMMANDS[slot]
        if plugin.findtext(f"{element}/Command"):
            continue
        values = [(tag, kind, text) for tag, kind, text in plugin_elements(plugin) if text.strip()]
        has = ", ".join(f"its {tag} {text!r}" if kind != "Command" else f"its {tag} Command {text!r}"
                        for tag, kind, text in values)
        print(f"{label}: RVXConfig.xml Plugin {slot!r} starts nothing: it has no {element} Command as the package "
              f"program reads it, the one command a run starts for the plug-in (every update, {when})"
              f"{f', and no run reads what it has ({has})' if values else ''}: every update goes on without it "
              f"and says nothing of it, with --stoponfailure too; give its command as "
              f"<{element}><Command>...</Command></{element}>, in plain text (the program reads a CDATA section, a "
              f"comment and blanks alone as nothing)")
        ok = False
    return ok


def uninstall_runs(rvxconfig: ET.Element, package: Optional[ET.Element]) -> bool:
    """Whether a run with -x starts the UnInstall plug-in's command: a
    package of UNINSTALL_TYPES (taken as one where package.xml's root is
    not given) with RVXConfig.xml's UNINSTALL_FEATURE."""
    if not any(feature.get("name") == UNINSTALL_FEATURE for feature in rvxconfig.iter("Feature")):
        return False
    types = [element.get("value", "") for element in package.findall("ComponentType")] if package is not None else []
    return package is None or (types[-1] if types else "") in UNINSTALL_TYPES


def unread_values(rvxconfig: Optional[ET.Element], package: Optional[ET.Element] = None
                  ) -> Iterable[tuple[str, str, str]]:
    """(where, file name, why) of each file RVXConfig.xml's plug-ins name
    that no run reads (UNREAD_VALUES), which no check refuses (package:
    package.xml's root)."""
    if rvxconfig is None:
        return
    for where, name, _, why, _ in plugin_values(rvxconfig, package):
        if why:
            yield where, name, why


def note_unread_values(label: str, rvxconfig: Optional[ET.Element], package: Optional[ET.Element]) -> None:
    """A note on each file a plug-in names that no run reads
    (unread_values): it is not checked. Nothing is said of one that a
    value a run reads names too (the template's CliToStdout Commands name
    the engine its CliToFile Commands start): the checks judge it there."""
    judged = {name for _, name, _ in named_files_by_phase(rvxconfig, None, package)}
    for where, name, why in unread_values(rvxconfig, package):
        if name and name not in judged:
            print(f"{label}: note: {where} names {name!r}: {why}, so the checker does not judge it")


def payload_member(name: str, members: Container[str]) -> Optional[str]:
    """The file of the package that a file name, as the programs look for it
    in the extraction folder, stands for; None when the package lacks it.
    Names are compared in the normal form the package program gives member
    names ("./x" is "x") and taken as the run's layout gives them
    (run_layout): moved up after the extraction, a file of l64/ takes the
    place of one of the same name at the top, and "l64/x" names a file of
    l64/l64/ alone."""
    path = zipwriter.normal_name(name)
    if not path:
        return None
    for member in (PROGRAM_FOLDER + path, path):
        if member in members and run_path(member) == path:
            return member
    return None


# What a line on a program named by an absolute path the package lacks adds.
SYSTEM_PROGRAM_NOTE = ("; the package program starts a command's program as \"./\" followed by its name, in the "
                       "extraction folder, so it never starts a program of the server's")


def lacking(name: str, members: Container[str], later: bool = False, program: bool = False) -> str:
    """Why the extraction folder lacks the file a name (payload_member
    found none) stands for, as a line goes on after the name: "which the
    package lacks (neither x nor l64/x)" (later: "..., where the inventory
    looks, before payload/ is moved up"); for a name of a file of l64/ by
    its place in the package, where that file lies instead; for a program
    named by an absolute path (program), that no program of the server's
    is ever started."""
    member = zipwriter.normal_name(name)
    if member and member.startswith(PROGRAM_FOLDER) and member in members:
        path = run_path(member)
        return (f"which the extraction folder lacks: the package program moves the content of {PROGRAM_FOLDER} up "
                f"into it before any run, so the package's {member} lies there as {path} ('./{path}')")
    system = program and name.startswith("/")
    bare = (started_program(name) if system else None) or name.removeprefix("./")
    return (f"which the package lacks (neither {shown(bare)} nor {shown(PROGRAM_FOLDER + bare)}"
            f"{', where the inventory looks, before payload/ is moved up' if later else ''})"
            f"{SYSTEM_PROGRAM_NOTE if system else ''}")


# The runs that start a plug-in's Startfile (the Inventory plug-in's and
# the update's; no run starts another's), followed by the text of
# --passthrough= in place of its configured command, and how they end
# where it names no program of the package.
PASSTHROUGH_RUNS = {
    "Inventory": ("every check with -c --passthrough=", "Inventory collection failed"),
    "Execution": ("every update with --passthrough=", "Update execution failed"),
}


# RVXConfig.xml's feature that has a silent update with -f start the
# Execution plug-in's CliToFile Command, as one without -f; an interactive
# update starts its CliforceToFile Command all the same.
DISABLE_FORCE_FEATURE = "DisableForceUpdate"


def empty_forced_command(output: str, disabled: bool) -> str:
    """What fails where the Execution plug-in has no CliforceToFile Command
    as the package program reads it (output: its Output; disabled: whether
    RVXConfig.xml has DISABLE_FORCE_FEATURE): the runs that start it start
    nothing and read the Output, which nothing writes."""
    runs = (f"every interactive update (with RVXConfig.xml's {DISABLE_FORCE_FEATURE} a silent update with -f starts "
            f"the CliToFile Command, as one without -f)" if disabled else
            "every forced update (-f), and every interactive one,")
    if not output:
        # the run takes the extraction folder itself for the document
        return (f"{runs} starts nothing and fails: the plug-in has no CliforceToFile Output either, so it reads no "
                f"document (\"Failed to open  file\" in its debug log)")
    return (f"{runs} starts nothing, finds no document {output!r} and fails (\"Failed to open {output} file\" in its "
            f"debug log)")


# The elements of a plug-in the package program reads; one of another name
# it ignores.
PLUGIN_ELEMENTS = ("Startfile", "CliToStdout", "CliToFile", "CliforceToStdout", "CliforceToFile", "Module", "Messages")


def check_plugin_slips(label: str, rvxconfig: Optional[ET.Element]) -> bool:
    """No plug-in of RVXConfig.xml as written (rvxconfig: its root, not the
    package program's reading) has an element named like one the package
    program reads but for its case or a letter (CliForceToFile): the
    program ignores it, so the plug-in lacks that element in every run."""
    ok = True
    for plugin in rvxconfig.iter("Plugin") if rvxconfig is not None else ():
        for element in plugin:
            tag = element.tag if isinstance(element.tag, str) else ""
            if tag in PLUGIN_ELEMENTS:
                continue
            near = [name for name in PLUGIN_ELEMENTS if letter_slip(tag, name)]
            if near:
                print(f"{label}: RVXConfig.xml Plugin {plugin.get('description', '')!r} has an element {tag!r}, which "
                      f"the package program does not read: the element it reads is spelt {near[0]}, its case too, so "
                      f"for every run the plug-in has no {near[0]}")
                ok = False
    return ok


def letter_slip(name: str, meant: str) -> bool:
    """Whether a name misses the one meant only by its case and at most one
    letter (one changed, left out or added)."""
    name, meant = name.lower(), meant.lower()
    if name == meant:
        return True
    if abs(len(name) - len(meant)) > 1:
        return False
    at = next((i for i, (a, b) in enumerate(zip(name, meant)) if a != b), min(len(name), len(meant)))
    return name[at + 1:] == meant[at + 1:] or name[at:] == meant[at + 1:] or name[at + 1:] == meant[at:]


def passthrough_runs(where: str) -> str:
    """Which runs start the Startfile a line names (where: "RVXConfig.xml
    Plugin 'Inventory' Startfile"), as the line's end says it: "; every
    check with -c --passthrough= ... fails ..."; "" for a Startfile no
    run starts."""
    for slot, (runs, failed) in PASSTHROUGH_RUNS.items():
        if where == f"RVXConfig.xml Plugin {slot!r} Startfile":
            return f"; {runs} starts it, and fails (\"{failed}\")"
    return ""


# The plug-in whose Startfile a run given --passthrough= starts in each
# phase, and the documents the package program writes what it prints to
# its standard output into (Output.xml, and an update's CliToFile Output
# too), in place of those the program wrote itself, and then reads.
PASSTHROUGH_STARTS = {INVENTORY: "Inventory", UPDATE: "Execution"}
PASSTHROUGH_OUTPUT = "Output.xml"


def passthrough_start(rvxconfig: Optional[ET.Element], phase: str) -> Optional[tuple[str, str, str]]:
    """(the plug-in, the first word of its Startfile, the documents its
    standard output becomes) of the program a run given --passthrough=
    starts in a phase; None where the plug-in has no Startfile."""
    slot = PASSTHROUGH_STARTS[phase]
    for plugin in rvxconfig.iter("Plugin") if rvxconfig is not None else ():
        startfile = first_word(plugin.findtext("Startfile", "")) if plugin.get("description") == slot else ""
        if startfile:
            output = (plugin.findtext("CliToFile/Output", "") or "") if phase == UPDATE else ""
            documents = PASSTHROUGH_OUTPUT + (f" and {output!r} (the plug-in's CliToFile Output)" if output else "")
            return slot, startfile, documents
    return None


def engine_printed(shown: str, servers: str) -> str:
    """What the engine's process prints (shown: escaped, one line) as the
    modules load or as it ends, as a line says it."""
    return (f"on {servers} the engine's process prints {shown} to its standard output as the loader opens the "
            f"modules or as it ends (load-time code: a constructor, a destructor, an exit handler of a module or of "
            f"a library it loads)")


def passthrough_printed_line(start: tuple[str, str, str], engine: bool, shown: str, servers: str) -> str:
    """The line of a package whose engine's process printed shown (escaped,
    one line) to its standard output as the modules loaded or as it ended,
    for the runs given --passthrough= that start the plug-in's Startfile
    (start: passthrough_start): the package program writes that into the
    document it then reads, which it cannot read. engine: whether the
    Startfile is the engine (else whether it starts the engine is not
    known, and the line is a note's)."""
    slot, startfile, documents = start
    runs, failed = PASSTHROUGH_RUNS[slot]
    printed = engine_printed(shown, servers)
    if not engine:
        return (f"RVXConfig.xml Plugin {slot!r} Startfile {startfile!r}: {printed}; where the Startfile starts the "
                f"engine with its standard output, {runs} fails (\"{failed}\"): the package program writes what it "
                f"prints there into {documents}, the document it then reads; the checker does not see what the "
                f"Startfile starts")
    return (f"RVXConfig.xml Plugin {slot!r} Startfile {startfile!r}: {printed}, and {runs} starts the engine by it: "
            f"the package program writes what it prints there into {documents}, the document it then reads in place "
            f"of the one the engine wrote with -o, so {runs} fails (\"{failed}\"); a module and the libraries it "
            f"loads must print nothing to standard output")


def check_payload(label: str, rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                  members: set[str], links: Mapping[str, str] = {}, package: Optional[ET.Element] = None) -> bool:
    """Every file the documents name that a run reads is a file of the
    extraction folder in each run that looks for it: the inventory's in the
    folder as extracted, the update's (and its commands') in the folder
    after payload/ is moved up (run_phases); a note on each that no run
    reads (package: package.xml's root, for unread_values)."""
    ok = True
    phases = run_phases(members, rvxconfig)
    # one folder for the whole run stands for both phases
    by_name = {INVENTORY: phases[0], UPDATE: phases[-1]}
    note_unread_values(label, rvxconfig, package)
    for where, name, used_by in named_files_by_phase(rvxconfig, config, package):
        program = where.endswith((" Command", " Startfile"))
        if program and refused_program(name):
            print(f"{label}: {where} names {name!r} as the program to start, which the package program refuses: "
                  f"it starts no program whose name has a \"..\" component{passthrough_runs(where)}")
            ok = False
            continue
        if not name or (name.startswith("/") and not program):
            continue
        # a program: "./" + its name, in the extraction folder
        found = [phase_member(by_name[phase], (started_program(name) or name) if program else name, members)
                 for phase in used_by]
        if not found[0]:
            # the first run that looks for it, or every run, lacks it
            note = blanks_note(name, lambda name: phase_member(by_name[used_by[0]], name, members))
            print(f"{label}: {where} names {name!r}, {lacking(name, members, any(found), program)}{note}"
                  f"{passthrough_runs(where)}")
            ok = False
        elif not all(found):
            print(f"{label}: {where} names {name!r}, which is no longer there when the update runs: RVXConfig.xml's "
                  f"CopyRequired has the content of {IMAGE_FOLDER} moved up into the extraction folder before it"
                  f"{passthrough_runs(where)}")
            ok = False
        elif (member := next(member for member in found if member)) in links:
            print(f"{label}: {where} names {name!r}, which the package holds as {member}, "
                  f"{as_link(links[member])}{passthrough_runs(where)}")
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


class Layout(dict):
    """Path in the extraction folder -> the file of the package that lies
    there, with the way back (path_of)."""

    def path_of(self, member: str) -> Optional[str]:
        """Where a file of the package lies in this folder; None where it
        does not (another of its name lies there, or it was moved away)."""
        if not hasattr(self, "_paths"):
            self._paths = {member: path for path, member in self.items()}
        return self._paths.get(member)


def run_layout(members: Iterable[str]) -> Layout:
    """Path in the extraction folder -> the file of the package that lies
    there in a run: the package's top, with the content of l64/ (its
    subfolders too) moved up over it. A new Layout at each call (the
    last one worked out is kept: the checks ask for the same package's
    again, in another order, which matters only where two files of it
    take one path)."""
    members = list(members)
    known = _LAST_LAYOUT.get(frozenset(members))
    if known is not None:
        return Layout(known)
    layout = Layout()
    for member in sorted(members, key=lambda member: member.startswith(PROGRAM_FOLDER)):
        layout[posixpath.normpath(run_path(member))] = member
    _LAST_LAYOUT.clear()
    if len(layout) == len(members):
        _LAST_LAYOUT[frozenset(members)] = Layout(layout)
    return layout


_LAST_LAYOUT: dict[frozenset, Layout] = {}


def run_path(member: str) -> str:
    """Where a file of the package lies in the extraction folder: the
    content of l64/ (its subfolders too) moved up to its top."""
    return member[len(PROGRAM_FOLDER):] if member.startswith(PROGRAM_FOLDER) else member


def update_folder(members: Iterable[str], copy: bool) -> Layout:
    """The files of the extraction folder when the update runs (path -> the
    member it comes from): the run's layout, and when copy is set, payload/
    moved up after it (moved_away: what is nowhere then)."""
    members = list(members)
    images = {member: member.removeprefix(IMAGE_FOLDER) for member in members
              if copy and member.startswith(IMAGE_FOLDER)}
    layout = run_layout(member for member in members if member not in images)
    layout.update({path: member for member, path in images.items() if not moved_away(member)})
    return layout


def moved_away(member: str) -> bool:
    """Whether the move of payload/ leaves a file of the package nowhere:
    one of payload/payload/, which the package program moves into
    payload/ itself (the folder it moves from, which it removes after)."""
    return member.startswith(IMAGE_FOLDER + IMAGE_FOLDER)


def file_names(layout: Mapping[str, str]) -> dict[str, list[str]]:
    """File name -> the paths in the extraction folder that end in it
    (kept with a Layout, which is not changed once the checks read it)."""
    known = getattr(layout, "_names", None)
    if known is not None:
        return known
    index: dict[str, list[str]] = {}
    for path in layout:
        index.setdefault(posixpath.basename(path), []).append(path)
    if isinstance(layout, Layout):
        layout._names = index
    return index


@dataclasses.dataclass(frozen=True)
class Phase:
    """One part of a run, with the extraction folder as it is then: the
    inventory (the engine with "-i" and its inventory modules, the
    Inventory plug-in's commands) in the folder as extracted; the update
    (the engine with "-u", the inventory modules again and the update
    modules, the other plug-ins' commands and what they start) in the
    folder after payload/ is moved up. Without CopyRequired both see one
    folder, and one phase stands for both."""
    name: str                 # INVENTORY or UPDATE
    layout: Layout            # path -> member
    module_keys: tuple        # the module elements of config.xml whose modules the engine opens
    moved: bool = False       # the folder after the content of payload/ was moved up into it

    def problem(self, line: str) -> str:
        """A problem found in this phase, as its line says where."""
        return f"{MOVED_PREFIX}{line}" if self.moved else line


# How a line names a problem of the folder after the move.
MOVED_PREFIX = (f"in the update (RVXConfig.xml's CopyRequired has the package program move the content of "
                f"{IMAGE_FOLDER} up into the extraction folder before it): ")


def run_phases(members: Iterable[str], rvxconfig: Optional[ET.Element]) -> list[Phase]:
    """The phases of a run whose folders differ: one without CopyRequired,
    else the inventory's and the update's."""
    members = list(members)
    if not copy_required(rvxconfig):
        return [Phase(UPDATE, run_layout(members), tuple(MODULE_PHASES))]
    return [Phase(INVENTORY, run_layout(members), ("INV_MODULE",)),
            Phase(UPDATE, update_folder(members, copy=True), tuple(MODULE_PHASES), moved=True)]


def phase_member(phase: Phase, name: str, members: Container[str]) -> Optional[str]:
    """The file of the package a file name stands for in a phase's folder
    (payload_member), None where the phase's folder lacks it: after the
    move, a file of payload/ is found where it was moved to."""
    member = payload_member(name, members)
    if not phase.moved:
        return member
    if member is not None and not member.startswith(IMAGE_FOLDER):
        return member
    path = zipwriter.normal_name(name)
    return phase.layout.get(path) if path else None


# The files a run writes into the extraction folder before the move of
# payload/: the package program's SMBIOS and system inventories and its
# validation, besides the Inventory plug-in's own output (RVXConfig.xml's
# Output).
RUN_WRITTEN = ("smbios_inv.xml", "sp_inv.xml", "validation.xml")


def written_before_move(rvxconfig: Optional[ET.Element]) -> dict[str, str]:
    """File name -> what writes it, of the files a run writes into the
    extraction folder before payload/ is moved up."""
    written = dict.fromkeys(RUN_WRITTEN, "the package program")
    for plugin in rvxconfig.iter("Plugin") if rvxconfig is not None else ():
        if plugin.get("description") == INVENTORY_PLUGIN:
            for output in plugin.iter("Output"):
                path = zipwriter.normal_name(output.text or "")
                if path:
                    written[path] = "the inventory (RVXConfig.xml's Inventory Plugin Output)"
    return written


# The package program's marker that has the engine keep a debug log, which
# it puts into the extraction folder before each of the engine's runs.
DEBUG_MARKER = "zelpdebuglog"
# What the package program starts the engine with in each phase when
# RVXConfig.xml names no command: the plug-in's CliToFile Command.
ENGINE_PLUGINS = {INVENTORY: "Inventory", UPDATE: "Execution"}
DEFAULT_ENGINE_COMMANDS = {INVENTORY: "Runvex.bin -i -o inv.xml", UPDATE: "Runvex.bin -u -o update.xml"}
# What the engine writes, started by the default command: its document and
# its debug log (the package program's marker there).
DEFAULT_ENGINE_FILES = {INVENTORY: ("inv.xml", "debug_inv.log"), UPDATE: ("update.xml", "debug_update.log")}


def engine_command(rvxconfig: Optional[ET.Element], phase: str) -> Optional[ET.Element]:
    """The CliToFile element of the phase's plug-in (the command of an
    update not forced), as program_reading.rvxconfig_root gives it; None
    where RVXConfig.xml names none."""
    holder = None
    for plugin in rvxconfig.iter("Plugin") if rvxconfig is not None else ():
        if plugin.get("description") == ENGINE_PLUGINS[phase]:
            holder = plugin.find("CliToFile")
    return holder


def engine_arguments(rvxconfig: Optional[ET.Element], phase: str) -> list[str]:
    """The arguments the package program gives the engine in a phase (an
    update that is not forced): the words after the first of the phase's
    plug-in's CliToFile Command, as the program's own reading gives them
    (program_reading.rvxconfig_root's "words"); the default command's where
    RVXConfig.xml names none."""
    holder = engine_command(rvxconfig, phase)
    if holder is None:
        return DEFAULT_ENGINE_COMMANDS[phase].split()[1:]
    return holder.get("words", "").split(" ")[1:]


def engine_files(rvxconfig: Optional[ET.Element], phase: str) -> tuple[str, str]:
    """The document and the debug log the engine writes in a phase, as the
    engine's own command-line reader takes the words it is started with
    (rvxconfig_root's "engine_output", "" for its standard output, and
    "engine_log"); the default command's where RVXConfig.xml names none."""
    holder = engine_command(rvxconfig, phase)
    if holder is None:
        return DEFAULT_ENGINE_FILES[phase]
    return holder.get("engine_output", ""), holder.get("engine_log", "")


def written_before_update(rvxconfig: Optional[ET.Element]) -> dict[str, str]:
    """File name -> what writes it, of the files a run has put into the
    extraction folder when the update's engine starts: those written
    before the move, the inventory engine's debug log and the package
    program's debug marker."""
    written = written_before_move(rvxconfig)
    for name in engine_files(rvxconfig, INVENTORY):
        if zipwriter.normal_name(name):
            written.setdefault(zipwriter.normal_name(name), "the inventory's engine")
    written.setdefault(DEBUG_MARKER, "the package program")
    return written


def parent_folders(path: str) -> list[str]:
    """The folders a path lies below: "a/b/c" -> ["a", "a/b"]."""
    return [path[:i] for i, c in enumerate(path) if c == "/"]


def check_copied_images(label: str, rvxconfig: Optional[ET.Element], members: Iterable[str]) -> bool:
    """With CopyRequired, no file of payload/ is named like a file already
    in the extraction folder when it is moved up (one of the package's, one
    a run wrote there before, or a folder), nor lies below a name that is a
    file there: the move never replaces one, and the run stops."""
    if not copy_required(rvxconfig):
        return True
    ok = True
    members = list(members)
    at_top = update_folder(members, copy=False)
    written = written_before_move(rvxconfig)
    folders = {folder for path in [*at_top, *written] for folder in parent_folders(path)}
    for member in sorted(members):
        moved = member.removeprefix(IMAGE_FOLDER)
        if not member.startswith(IMAGE_FOLDER):
            continue
        parents = parent_folders(moved)
        blocking = next((path for path in parents if path in at_top or path in written), None)
        if moved in at_top:
            print(f"{label}: {member} is named like {at_top[moved]}, which lies at the top of the extraction "
                  f"folder as {moved}: RVXConfig.xml's CopyRequired has the content of {IMAGE_FOLDER} moved up "
                  f"there before the update, never over a file, so every update stops")
            ok = False
        elif moved in written:
            print(f"{label}: {member} is named like {moved}, which {written[moved]} writes into the extraction "
                  f"folder before the update: RVXConfig.xml's CopyRequired has the content of {IMAGE_FOLDER} moved "
                  f"up there after that, never over a file, so every update stops (\"Moving the payload folder's "
                  f"content into ... failed: ... exists\")")
            ok = False
        elif moved in folders or blocking is not None:
            other = moved if moved in folders else blocking
            print(f"{label}: {member} is moved up onto {other} of the extraction folder, which is a "
                  f"{'folder' if moved in folders else 'file'} there: RVXConfig.xml's CopyRequired has the content "
                  f"of {IMAGE_FOLDER} moved up before the update, never over a file, so every update stops")
            ok = False
    return ok


# Why a line refuses an image name package.xml gives that misses the file
# only by its spelling, though no program of a run opens it.
IMAGE_NAME_NOTE = ("; no program of a run opens it by this name (the device's update module reads its image by a name "
                   "of its own), but package.xml gives it as the file of the device's image, which the package must "
                   "hold by that name")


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
    members = set(members)
    copy = copy_required(rvxconfig)
    there = update_folder(members, copy)
    for where, name in package_images(package):
        path = zipwriter.normal_name(name)
        if name.startswith("/") or path is None:
            continue
        member = there.get(path)
        if member is None and copy and IMAGE_FOLDER + path in members and moved_away(IMAGE_FOLDER + path):
            print(f"{label}: {where} names {name!r}, which is nowhere when the update runs: RVXConfig.xml's "
                  f"CopyRequired has the package program move the content of {IMAGE_FOLDER} up into the extraction "
                  f"folder before it, and {IMAGE_FOLDER}{path} into {IMAGE_FOLDER} itself, which it removes after "
                  f"the move")
            ok = False
        elif member is None and path in members:
            print(f"{label}: {where} names {name!r}, which is no longer there when the update runs: RVXConfig.xml's "
                  f"CopyRequired has the content of {IMAGE_FOLDER} moved up into the extraction folder before it")
            ok = False
        elif member is None:
            def near(name: str) -> Optional[str]:
                return there.get(zipwriter.normal_name(name) or "")
            note = blanks_note(name, near) or backslash_note(name, near)
            print(f"{label}: {where} names {name!r}, which the package lacks{note}{IMAGE_NAME_NOTE if note else ''}")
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
                   module_file(module.get("value", "")), entry.get("value", ""))


def exported_symbols(library: Path) -> set[str]:
    """The names a shared library's file exports (exports)."""
    try:
        data = library.read_bytes()
    except OSError as exc:
        raise CheckError(f"not a shared library: {exc.strerror}") from None
    return exports(data)


def exports(data: bytes) -> set[str]:
    """The names a shared library exports: the functions and data its
    dynamic symbol table defines, as nm -D --defined-only of binutils lists
    them but for version names; CheckError when it cannot be read as an
    ELF object."""
    if not elf_versions.is_elf(data[:4]):
        raise CheckError("not a shared library: it is no ELF object")
    try:
        symbols = elf_versions.dynamic_symbols(data)
    except elf_versions.ElfError as exc:
        raise CheckError(f"not a shared library: {exc}") from None
    return {symbol.name for symbol in symbols if symbol.defined and not symbol.absolute}


def check_entries(label: str, config: Optional[ET.Element], members: set[str],
                  read_member: Callable[[str], bytes]) -> bool:
    """Every library module that config.xml names and the package holds
    exports the entry function named beside it: the engine looks it up by
    that name and skips the module without it. A module that cannot be read
    (MemberError) is left to the check of the package's files."""
    if config is None:
        return True
    ok = True
    exported: dict[str, object] = {}
    for where, name, entry in module_entries(config):
        path = zipwriter.normal_name(name)
        member = payload_member(name, members)
        # an update module carried in payload/, found there after the move
        member = member or (IMAGE_FOLDER + path if path and IMAGE_FOLDER + path in members else None)
        if not entry or member is None or name.startswith("/") or not library_module(name):
            continue
        if member not in exported:
            try:
                exported[member] = exports(read_member(member))
            except MemberError:
                exported[member] = None
            except CheckError as exc:
                exported[member] = str(exc)
        found = exported[member]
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
