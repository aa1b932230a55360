"""What the checker's reading modules share (loader_check.py,
program_reading.py, script_rules.py), so that none imports another for it:
the one rule for showing outside bytes as a line, and the commands a run
may start the engine with. Part of validate_package.py.
"""

import payload_rules


def shown(text: bytes) -> str:
    """Bytes of a "#!" line as a line shows them, quoted: a carriage return
    as "\\r", a tab as "\\t", any other control character or byte that is
    no UTF-8 as "\\xNN"."""
    out = []
    for char in text.decode("utf-8", "surrogateescape"):
        if char == "\r":
            out.append("\\r")
        elif char == "\t":
            out.append("\\t")
        elif "\udc80" <= char <= "\udcff":
            out.append(f"\\x{ord(char) - 0xdc00:02x}")
        elif not char.isprintable() and char != " ":
            out.append(f"\\x{ord(char):02x}" if ord(char) < 0x100 else f"\\u{ord(char):04x}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


# The commands a run starts that the engine may be the program of: (plug-in
# slot, command element, the phase it runs in, what fails where the engine
# does not do what the run then reads). The package program reads the
# document at the command's own Output: the Inventory plug-in's after every
# inventory, the Execution plug-in's CliToFile Output after an update not
# forced, its CliforceToFile Output after a forced one (-f).
ENGINE_COMMANDS = (
    ("Inventory", "cli_to_file", payload_rules.INVENTORY,
     "every run's inventory fails (\"Inventory collection failed\")"),
    ("Execution", "cli_to_file", payload_rules.UPDATE,
     "every update not forced (-f) fails (\"Update execution failed\")"),
    ("Execution", "cliforce_to_file", payload_rules.UPDATE,
     "every forced update (-f) fails (\"Update execution failed\")"),
)
