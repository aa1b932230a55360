"""The server's own commands against the files a package carries.

The package program starts every command of a package (an install command
of RVXConfig.xml, the engine) in the extraction folder with LD_LIBRARY_PATH
".", and whatever such a command starts in turn (cp, sh ... of the server's
base system) inherits both: a file of the package that lies where their
loader looks, by the name of a library a server's command loads, is loaded
in place of the server's, and the command fails where it lacks a symbol the
command asks of it ("symbol lookup error: cp: undefined symbol: acl_set_fd,
version ACL_1.0", exit status 127).

What the base system's commands ask of the libraries they load was
measured on each supported server (server-libraries.json, "commands": by
library, version and command, the symbols; "commands load": the libraries
of the base system's own tools, by name only). A carried file by one of
those names is accepted only where it is passed over (an object of another
machine) or defines every symbol asked of it on every measured server; a
file by the name of one of the tools' own libraries is refused.

    wanted(servers) -> the library names whose carried files' symbols are read
    command_problems(layout, files, symbols, servers) -> problem lines
"""

import posixpath
from typing import Callable, Iterable, Iterator, Mapping, Optional

import elf_versions
from payload_rules import file_names

# How many of the missing symbols a problem line names.
NAMED_SYMBOLS = 8


def wanted(servers: Iterable) -> frozenset:
    """Every library name a supported server's commands load: a carried
    file by one of them is read for its symbols."""
    return frozenset(name for server in servers for name in (*server.commands, *server.commands_load))


def measured_on(servers: Iterable) -> str:
    """The servers the data was measured on, as a line names them:
    "Debian 11, 12 and 13"."""
    names = [server.name for server in servers]
    family = names[0].split()[0] if names else ""
    if all(name.split()[0] == family for name in names):
        names = [names[0]] + [name[len(family) + 1:] for name in names[1:]]
    return " and ".join(filter(None, (", ".join(names[:-1]), names[-1] if names else "")))


def serves(symbols: Iterable[elf_versions.DynamicSymbol], version: str, name: str) -> bool:
    """Whether a library that defines these symbols gives a command the
    symbol it asks (version "": asked without one), as the loader binds
    it: at that version, or at none; without a version, at the default
    one."""
    for symbol in symbols:
        if symbol.defined and symbol.name == name:
            if not version and not symbol.hidden:
                return True
            if version and (symbol.version == version or (symbol.version is None and not symbol.hidden)):
                return True
    return False


def _possessive(servers: list[str]) -> str:
    """["Debian 11", "Debian 13"] -> "Debian 11's and 13's"."""
    family = servers[0].split()[0]
    shown = [servers[0]] + [name[len(family) + 1:] if name.split()[0] == family else name for name in servers[1:]]
    shown = [f"{name}'s" for name in shown]
    return " and ".join(filter(None, (", ".join(shown[:-1]), shown[-1])))


def _missing(library: str, symbols: list[elf_versions.DynamicSymbol], servers: Iterable) -> list[str]:
    """Each symbol a server's command asks of the library that these
    symbols do not give it, with the servers and commands that ask it."""
    askers: dict[tuple[str, str], dict[str, list[str]]] = {}
    for server in servers:
        for version, by_command in server.commands.get(library, {}).items():
            for command, names in by_command.items():
                for name in names.split():
                    if not serves(symbols, version, name):
                        askers.setdefault((version, name), {}).setdefault(command, []).append(server.name)
    shown = []
    for (version, name), by_command in askers.items():
        who = ", ".join(f"{_possessive(names)} {command}" for command, names in by_command.items())
        shown.append(f"{name}{'@' + version if version else ''} (asked by {who})")
    if len(shown) > NAMED_SYMBOLS:
        shown[NAMED_SYMBOLS:] = [f"{len(shown) - NAMED_SYMBOLS} more"]
    return shown


def _found_by_commands(library: str, layout: Mapping[str, str], names: Mapping[str, list[str]],
                       varying: Callable[[str, str], Optional[str]]) -> list[tuple[str, str]]:
    """The files of the package where a command's loader finds the library
    through LD_LIBRARY_PATH ".", each with where: at the top of the
    extraction folder, or in a subfolder of it that some servers' loaders
    look in first (names: file name -> the paths of layout that end in
    it)."""
    found = []
    for path in sorted(names.get(library, ())):
        member = layout[path]
        subfolder = varying("", path)
        if posixpath.dirname(path) == "":
            found.append((member, "the extraction folder"))
        elif subfolder is not None:
            found.append((member, f"the extraction folder, whose {subfolder}/ the loader of some servers "
                                  f"searches first"))
    return found


def command_problems(layout: Mapping[str, str], files: Mapping[str, elf_versions.LibraryFile],
                     symbols: Mapping[str, list[elf_versions.DynamicSymbol]], servers: Iterable,
                     varying: Callable[[str, str], Optional[str]]) -> Iterator[str]:
    """The files of the package that a server's command, started by a
    package's command, loads in place of the server's library where they
    do not give it what it asks: one line for each, naming the file, the
    library, what it lacks, and the servers and commands that ask it.
    layout: path in the extraction folder -> member; files: every file as
    the loader takes it; symbols: the dynamic symbols of the members by a
    wanted() name; varying(folder, path): the subfolder some servers'
    loaders look in first that holds path, else None."""
    servers = list(servers)
    where = measured_on(servers)
    names = file_names(layout)
    for library in sorted(wanted(servers)):
        for member, folder in _found_by_commands(library, layout, names, varying):
            carried = files.get(member)
            if carried is None or carried.other_machine:
                continue
            start = (f"{member} lies where the server's own commands find {library} (a run starts a package's "
                     f"commands, and what they start, with LD_LIBRARY_PATH \".\", {folder}): it would be loaded "
                     f"in place of the server's")
            if not any(library in server.commands for server in servers):
                yield (f"{start}, and {library} is a library of the server's own tools, of which the checker does "
                       f"not know what they ask (measured on {where}); leave it out of the package")
            elif carried.problem is not None:
                yield (f"{start}, and it is no ELF shared object for x86-64: {carried.problem}; every command "
                       f"that loads {library} fails there; leave it out of the package")
            elif missing := _missing(library, symbols.get(member, []), servers):
                yield (f"{start}, and it lacks what they ask of it: {', '.join(missing)}, so such a command "
                       f"started by a package's command fails there; leave it out of the package, or give it "
                       f"every symbol they ask (measured on {where}; another server's commands may ask more)")
