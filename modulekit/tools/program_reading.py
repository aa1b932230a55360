"""The documents as the programs read them: RVXConfig.xml by the package
program's own reader and config.xml's contexts by the engine's, through the
kit's reader document_values (built from the programs' readers), so that
the values the checks judge cannot differ from the programs'. What a maker
wrote that the package program ignores (a CDATA section in RVXConfig.xml)
is named. Part of validate_package.py.
"""

import json
import posixpath
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Container, Mapping, Optional

import payload_rules
from loader_check import ENGINE, code_unmappable
from package_reader import CheckError
from reading_shared import ENGINE_COMMANDS

READER_NAME = "document_values"
# Where a build of the project makes the reader, relative to its build
# folder: the checker of the source folder is given it with --reader.
BUILT_READER = f"modulekit/{READER_NAME}"
# The reader's bound: it reads two documents of at most a few MiB.
READER_SECONDS = 60
# The plug-ins of RVXConfig.xml by the slots the package program keeps
# them in, and the command-line elements of each.
PLUGIN_SLOTS = ("Inventory", "Execution", "UnInstall", "PreInstall", "PostInstall")
STDOUT_COMMANDS = {"cli_to_stdout": "CliToStdout", "cliforce_to_stdout": "CliforceToStdout"}
FILE_COMMANDS = {"cli_to_file": "CliToFile", "cliforce_to_file": "CliforceToFile"}
# The module elements of a context of config.xml, as the engine reads them.
CONTEXT_KEYS = ("INV_MODULE", "INV_INTERFACE", "UPDATE_MODULE", "UPDATE_INTERFACE")
# The folders a run makes its extraction folder in (a random UUID's name):
# /tmp, or /opt/corvane where /tmp is mounted noexec.
EXTRACTION_PARENTS = ("/tmp", "/opt/corvane")
# The commands a run starts, by plug-in and element: the Inventory
# plug-in's CliToFile Command in every run, the Execution plug-in's in every
# silent update not forced, its CliforceToFile Command in every forced one
# (-f) and every interactive one; what fails where it is empty.
STARTED_COMMANDS = {("Inventory", "cli_to_file"): "every run's inventory starts nothing and fails (\"Inventory "
                                                  "collection failed\")",
                    ("Execution", "cli_to_file"): "every update not forced (-f) starts nothing and fails (\"Update "
                                                  "execution failed\")",
                    ("Execution", "cliforce_to_file"): None}   # payload_rules.empty_forced_command


# The reader given with --reader; else the kit's, beside this tools folder.
given_reader: Optional[Path] = None


class CannotRead(Exception):
    """Why the kit's reader cannot run on this machine; its text ends the
    checker's line."""


def default_reader() -> Path:
    """The reader the checks use."""
    return given_reader or Path(__file__).resolve().parent / READER_NAME


def read_documents(documents: Mapping[str, bytes], reader: Path, scratch: Path) -> dict:
    """What the programs' readers take of RVXConfig.xml and config.xml
    (those present): the reader's JSON object, by document name.
    CannotRead where the reader cannot run here."""
    arguments = []
    for name, option in (("RVXConfig.xml", "--rvxconfig"), ("config.xml", "--config"), ("package.xml", "--package")):
        if name in documents:
            path = scratch / f"read-{name}"
            path.write_bytes(documents[name])
            arguments += [option, str(path.resolve())]
    if not arguments:
        return {}
    if not reader.is_file():
        raise CheckError(f"the kit's document reader {reader} is missing: install the kit whole, or give the reader "
                         f"with --reader (a build of the project makes it as {BUILT_READER} in its build folder: "
                         f"--reader build/{BUILT_READER})")
    unmappable = code_unmappable(reader)
    if unmappable is not None:
        raise CannotRead(f"{reader}: {unmappable}, from which the loader cannot map code; install the kit on a file "
                         f"system not mounted noexec")
    try:
        # in the scratch folder: the reader puts the engine's debug marker
        # into its working folder, as a run does (a reader given by a path
        # relative to this one is started by its whole path)
        run = subprocess.run([str(reader.absolute()), *arguments], capture_output=True, timeout=READER_SECONDS,
                             cwd=scratch)
    except subprocess.TimeoutExpired:
        raise CheckError(f"the kit's document reader {reader} did not end within {READER_SECONDS} s") from None
    except OSError as exc:
        raise CannotRead(f"{reader} cannot be started: {exc.strerror}") from None
    if run.returncode != 0:
        raise CheckError(f"the kit's document reader {reader} failed (exit status {run.returncode}): "
                         f"{run.stderr.decode(errors='replace').strip()}")
    try:
        return json.loads(run.stdout.decode("utf-8", "replace"))
    except ValueError as exc:
        raise CheckError(f"the kit's document reader {reader} printed no JSON: {exc}") from None


# -- RVXConfig.xml ---------------------------------------------------------------

def rvxconfig_root(record: Mapping) -> ET.Element:
    """The values the package program took of RVXConfig.xml, as a document
    of the elements the checks look at: CopyRequired "0" where the program
    does not move payload/ up, each plug-in slot it filled (described by its
    slot) with its start file, commands, outputs and modules, each feature
    it kept with its commandLine. A CliToFile or CliforceToFile element
    carries the words the program starts its Command with in its attribute
    "words" (joined by spaces; no word holds one), and what the engine's
    own reader takes of them, were the engine their program: the document
    it writes in "engine_output" ("": its standard output) and its debug
    log in "engine_log"; "redirected" "1" where a redirect token cut the
    Command (its standard output becomes its Output)."""
    root = ET.Element("RVXConfig")
    ET.SubElement(ET.SubElement(root, "Runtime"), "OperatingSystem").text = record["operating_system"]
    if not record["copy_required"]:
        ET.SubElement(root, "CopyRequired").text = "0"
    plugins = ET.SubElement(root, "Plugins")
    for slot in PLUGIN_SLOTS:
        values = record["plugins"][slot]
        if not any(values[key] for key in ("description", "startfile", "modules", *STDOUT_COMMANDS)) and not any(
                values[key]["command"] or values[key]["output"] for key in FILE_COMMANDS):
            continue
        plugin = ET.SubElement(plugins, "Plugin", description=slot)
        if values["startfile"]:
            ET.SubElement(plugin, "Startfile").text = values["startfile"]
        for key, element in STDOUT_COMMANDS.items():
            if values[key]:
                ET.SubElement(ET.SubElement(plugin, element), "Command").text = values[key]
        for key, element in FILE_COMMANDS.items():
            pair = values[key]
            if pair["command"] or pair["output"]:
                holder = ET.SubElement(plugin, element, words=" ".join(pair["words"]))
                if pair["redirected"]:
                    holder.set("redirected", "1")
                if "engine" in pair:
                    holder.set("engine_output", pair["engine"]["output"])
                    holder.set("engine_log", pair["engine"]["debug_log"])
                ET.SubElement(holder, "Command").text = pair["command"]
                ET.SubElement(holder, "Output").text = pair["output"]
        for module in values["modules"]:
            ET.SubElement(plugin, "Module").text = module
    for slot, values in record["features"].items():
        if values["name"]:
            feature = ET.SubElement(root, "Feature", name=values["name"])
            line = ET.SubElement(feature, "commandLine", value=values["command_line_value"])
            if values["command_line_extra"]:
                line.set("separator", values["command_line_extra"])
    return root


def element_name(section: Mapping) -> str:
    """Where a CDATA section lies, as a line names it: "Plugin 'Inventory'
    CliToFile/Command" for "/RVXConfig/Plugins/Plugin/CliToFile/Command" in
    the Inventory plug-in, "CopyRequired" for "/RVXConfig/CopyRequired"."""
    path = section["element"].strip("/").split("/")[1:]
    if "Plugin" in path:
        inside = path[path.index("Plugin") + 1:]
        return f"Plugin {section['plugin']!r}" + (f" {'/'.join(inside)}" if inside else "")
    return "/".join(path) or section["element"].strip("/")


# What every run does where the package program's reader stops at a
# document (an entity declaration, which the programs' readers refuse).
UNREADABLE_RUNS = {
    "RVXConfig.xml": "every run goes on without its plug-ins, and its inventory fails (\"Inventory collection "
                     "failed\")",
    "package.xml": "every run ends with exit status 5 (\"This Update Package is not compatible with your system "
                   "Configuration\")",
}


def unreadable_line(label: str, name: str, error: str) -> str:
    """The line of a document the package program's reader stops at, with
    the reader's reason, as every run's support log gives it."""
    return f"{label}:{name}: the package program cannot read it ({error}): {UNREADABLE_RUNS[name]}"


def package_unread(label: str, reading: Optional[Mapping]) -> bool:
    """Whether the package program's reader stops at package.xml (reading:
    its reading, None where it was not read); one line says so."""
    if reading is None or reading["read"]:
        return False
    print(unreadable_line(label, "package.xml", reading["error"]))
    return True


def rvxconfig_lines(label: str, reading: Mapping, encoding: str, declared: str = "") -> tuple[bool, list[str]]:
    """Whether the package program reads RVXConfig.xml (in the encoding
    its mark names), and the lines that say how: why it cannot (declared:
    what the line on a text not well formed adds of its XML declaration),
    which of its readings took it, each CDATA section it ignores."""
    if not reading["read"] and not reading["error"]:
        return False, [f"{label}:RVXConfig.xml: not well-formed {encoding}, which the package program does not "
                       f"read{declared}"]
    if not reading["read"]:
        return False, [unreadable_line(label, "RVXConfig.xml", reading["error"])]
    lines = []
    if reading["second_reading"]:
        lines.append(f"{label}:RVXConfig.xml: note: the package program reads it only in its second reading, of its "
                     f"text with every byte-order mark removed, which ignores CopyRequired (payload/ stays where it "
                     f"is), RebootRequired and RedfishRollbackRequired, the UnInstall, PreInstall and PostInstall "
                     f"plug-ins (the last plug-in not described \"Inventory\" is the update's) and the InstallPath "
                     f"feature; the checks below judge what it reads")
    for section in reading["ignored"]:
        lines.append(f"{label}:RVXConfig.xml: note: {element_name(section)} holds a CDATA section "
                     f"({section['text']!r}), which the package program ignores: it takes an element's plain text "
                     f"only; the checks below judge what it reads")
    return True, lines


def check_started_commands(label: str, record: Mapping) -> bool:
    """The commands a run starts from RVXConfig.xml's values (the Inventory
    plug-in's CliToFile Command, the update's CliToFile and CliforceToFile
    Command) are there as the package program reads them, and so are the
    Startfiles the runs given --passthrough= start in their place, followed
    by the option's text (payload_rules.PASSTHROUGH_RUNS)."""
    ok = True
    for (slot, key), consequence in STARTED_COMMANDS.items():
        pair = record["plugins"][slot][key]
        if not pair["words"]:
            disabled = (record.get("features", {}).get(payload_rules.DISABLE_FORCE_FEATURE, {}).get("name")
                        == payload_rules.DISABLE_FORCE_FEATURE)
            said = (consequence.format(output=pair["output"]) if consequence is not None else
                    payload_rules.empty_forced_command(pair["output"], disabled))
            print(f"{label}:RVXConfig.xml: the {slot} plug-in has no {ELEMENTS[key]} Command as the package program "
                  f"reads it: {said}")
            ok = False
    for slot, (runs, failed) in payload_rules.PASSTHROUGH_RUNS.items():
        if not record["plugins"][slot]["startfile"].split():
            print(f"{label}:RVXConfig.xml: the {slot} plug-in has no Startfile as the package program reads it: "
                  f"{runs} starts the option's text alone, its first word as the program, which no run has "
                  f"(\"Failed to create process\"), and fails (\"{failed}\")")
            ok = False
    return ok


# -- config.xml ------------------------------------------------------------------

def config_root(reading: Mapping) -> Optional[ET.Element]:
    """The contexts the engine took of config.xml (the first of each
    Priority, by ascending Priority), as a document of the elements the
    checks look at; None when the engine cannot read it."""
    if not reading["read"]:
        return None
    root = ET.Element("CONTEXT")
    for context in reading["contexts"]:
        element = ET.SubElement(root, "CONTEXT_TYPE", name=context["name"])
        ET.SubElement(element, "Priority", value=str(context["priority"]))
        for key in CONTEXT_KEYS:
            if context[key]:
                ET.SubElement(element, key, value=context[key])
    return root


# -- the engine's command lines ------------------------------------------------

ELEMENTS = {**FILE_COMMANDS, **STDOUT_COMMANDS}


def blanks_only(one: str, other: str) -> str:
    """", which differ only by their blanks ..." where two names do (the
    programs take each whole, blanks and all), else ""."""
    if one != other and one.strip() == other.strip():
        return ", which differ only by their blanks (the programs take each name whole, blanks and all)"
    return ""


def engine_command_problem(pair: Mapping, phase: str, folders: Container[str], consequence: str) -> Optional[str]:
    """What makes one of the engine's commands fail in every run, by what
    the engine's own command-line reader makes of the words the package
    program starts it with (pair["engine"]) against the document the
    package program then reads (pair["output"]), with what fails
    (consequence, unless the problem has its own), or where it writes
    outside the extraction folder (written_outside); None when nothing
    does. folders: the folders of the extraction folder when the command
    runs."""
    problem = engine_words_problem(pair, phase, folders)
    if problem is None:
        return written_outside(pair)
    if phase == payload_rules.INVENTORY and pair["engine"]["update"]:
        return problem
    return f"{problem}; {consequence}"


def engine_words_problem(pair: Mapping, phase: str, folders: Container[str]) -> Optional[str]:
    """engine_command_problem's problem, without what fails of it."""
    words, engine, output = pair["words"], pair["engine"], pair["output"]
    if not engine["accepted"]:
        at = int(engine["stopped_at"])
        if at >= len(words):
            refused = "a command line without an argument"
        elif words[at] == "-o" and at + 1 >= len(words):
            refused = "\"-o\" without a file name after it"
        else:
            refused = f"the argument {words[at]!r}"
        return f"the engine refuses {refused}: it prints its usage and ends with exit status 1"
    if phase == payload_rules.INVENTORY and engine["update"]:
        return ("the engine updates (-u) where the run asks for its inventory: every run's inventory writes the "
                "firmware before the package program has compared any version, and the document it then reads lists "
                "no device (\"This Update Package is not compatible with your system Configuration\")")
    if phase == payload_rules.UPDATE and not engine["update"]:
        return "the engine takes no -u, so it collects the inventory only and updates nothing"
    written = engine["output"]
    if not written and not pair["redirected"]:
        return (f"the engine is given no -o, so it writes its document to its standard output, which the package "
                f"program only logs; it reads {output!r}, which nothing writes")
    if not written and ("/" in output or ".." in output):
        return (f"the package program writes the command's standard output into no file named {output!r}: it "
                f"writes one only into the extraction folder itself (no \"/\" or \"..\" in its name)")
    written = written or output
    if not output or posixpath.normpath(written) != posixpath.normpath(output):
        return (f"the engine writes its document to {written!r} (-o) and the package program reads {output!r}"
                f"{blanks_only(written, output)}")
    folder = posixpath.dirname(posixpath.normpath(written))
    if folder and not written.startswith("/") and not climbs(written) and folder not in folders:
        return (f"the engine writes its document to {written!r}, in a folder {folder!r} the extraction folder "
                f"lacks when it runs: it cannot create the file there")
    return None


def note_redirected_commands(label: str, record: Mapping) -> None:
    """A note on each command a run starts the engine with (ENGINE_COMMANDS)
    that redirects: the package program cuts the command before the
    redirect token and writes all its standard output into the command's
    Output, the document it then reads, so whatever the program and what
    it loads print there becomes part of the document. The checker sees
    what the engine's modules print as they load and as the process ends
    (loader_check.printed_line), not what an entry prints in a run."""
    for slot, key, _, consequence in ENGINE_COMMANDS:
        pair = record["plugins"][slot][key]
        if not pair["words"] or not pair["redirected"]:
            continue
        engine = payload_rules.started_program(pair["words"][0]) == ENGINE
        printers = ("the engine, the modules it opens and the libraries they load" if engine
                    else "its program and whatever that starts and loads")
        seen = ("the kit's checker sees what is printed as the modules load and as the process ends, not what a "
                "module's entry prints in a run" if engine else "the checker does not see what they print")
        instead = (" (with -o in place of the redirect the engine writes the document itself, and what is printed "
                   "is only logged)" if engine else "")
        print(f"{label}:RVXConfig.xml: note: Plugin {slot!r} {ELEMENTS[key]} Command {pair['command']!r} redirects: "
              f"the package program writes everything the command prints to its standard output into "
              f"{pair['output']!r}, the document it then reads, so what {printers} print there (a module's "
              f"\"probing example device 0\") becomes part of it: where anything is printed there, {consequence}; "
              f"{seen}{instead}")


def climbs(name: str) -> bool:
    """Whether a relative file name climbs above the folder it is taken in."""
    return posixpath.normpath(name).split("/")[0] == ".."


def written_outside(pair: Mapping) -> Optional[str]:
    """Where the engine writes its document outside the extraction folder
    (its -o, relative, climbs above it): the file of the server's a run
    writes as root and leaves behind, which the run's removal of its
    folder does not reach; None where it writes none there."""
    written = pair["engine"]["output"]
    if not written or written.startswith("/") or not climbs(written):
        return None
    places = [posixpath.normpath(posixpath.join(parent, "<UUID>", written)) for parent in EXTRACTION_PARENTS]
    return (f"the engine writes its document to {written!r}, outside the extraction folder ({EXTRACTION_PARENTS[0]}"
            f"/<UUID>): a run writes the server's {places[0]} ({places[1]} where /tmp is mounted noexec) as root "
            f"and leaves it behind, where the run's removal of its folder does not reach")


def check_engine_commands(label: str, record: Mapping, rvxconfig: Optional[ET.Element],
                          members: Container[str]) -> bool:
    """Each command a run starts the engine with makes the engine do what
    the run then reads: its inventory where the inventory runs, its update
    where the update runs, into the document the package program reads
    (engine_command_problem). The engine is the program of a command whose
    first word, as the package program starts it ("./" + the word), names
    Runvex.bin in the extraction folder."""
    ok = True
    phases = payload_rules.run_phases(members, rvxconfig)
    folders = {phase.name: {folder for path in phase.layout for folder in payload_rules.parent_folders(path)}
               for phase in phases}
    for slot, key, phase, consequence in ENGINE_COMMANDS:
        pair = record["plugins"][slot][key]
        if not pair["words"] or payload_rules.started_program(pair["words"][0]) != ENGINE:
            continue
        problem = engine_command_problem(pair, phase, folders.get(phase, folders[phases[-1].name]), consequence)
        if problem is not None:
            print(f"{label}:RVXConfig.xml: Plugin {slot!r} {ELEMENTS[key]} Command {pair['command']!r}: {problem}")
            ok = False
    return ok
