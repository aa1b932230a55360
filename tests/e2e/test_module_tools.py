"""What an update module's tool ends with reaches the update's result, as
the C library gives it to a module in any program: the raw status of a
tool the module runs through std::system, through popen and pclose, or
through popen and fclose (the C library's fclose of a popen stream waits
for the shell and gives its status, as pclose does). A module that checks
its tool's status fails the update when the tool fails (exit 1, "Update
execution failed"); a query's stream closed with fclose before the tool
shifts no later status and leaves no process behind. The test update
module runs the tools (testing/modules/scenario.h, "query" and "tool") and
records each raw status and how many children the engine then has."""

import unittest

import test_interactive

MARKS = "/var/lib/corvane/marks"
TOOLS = f"{MARKS}/tools"
RESULT = "result match=* update=0 status=0 version=1.2.0\n"
RUN = f'"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n'


def tool(via, command):
    return f'tool via={via} cmd="{command}" out={TOOLS}\n'


# The module's work before its result lines: the lines it then records
# (via, raw status; no child left after any), the run's exit status and its
# console's last words.
CASES = {
    "tools that succeed, each way": (
        tool("system", "exit 0") + tool("popen", "echo flashed; exit 0") + tool("fclose", "exit 0"),
        [("system", 0), ("popen", 0), ("fclose", 0)], 0, "Execution completed successfully."),
    "a tool that fails through system": (tool("system", "exit 3"), [("system", 3 << 8)], 1,
                                         "Update execution failed"),
    "a tool killed by a signal through system": (tool("system", "kill -TERM $$"), [("system", 15)], 1,
                                                 "Update execution failed"),
    "a tool that fails through popen and pclose": (tool("popen", "echo flashing; exit 3"), [("popen", 3 << 8)], 1,
                                                   "Update execution failed"),
    "a tool that fails through popen and fclose": (tool("fclose", "exit 3"), [("fclose", 3 << 8)], 1,
                                                   "Update execution failed"),
    # a query read and closed with fclose, then the flash tool
    "a query closed with fclose, then a tool that fails": (
        'query cmd="echo 1.0.0"\n' + tool("popen", "exit 3"), [("popen", 3 << 8)], 1, "Update execution failed"),
    "a query closed with fclose, then a tool that succeeds": (
        'query cmd="exit 5"\n' + tool("popen", "echo flashed"), [("popen", 0)], 0,
        "Execution completed successfully."),
    "three queries closed with fclose, then a tool that fails through fclose": (
        'query cmd="echo 1"\nquery cmd="echo 2"\nquery cmd="exit 4"\n' + tool("fclose", "exit 3"),
        [("fclose", 3 << 8)], 1, "Update execution failed"),
}


class ModuleToolStatus(test_interactive.InteractiveCase):
    """A module's tool's status, as the C library gives it, decides the
    update's result."""

    def test_the_status_of_a_modules_tool_reaches_the_result(self):
        for name, (work, seen, status, last_words) in CASES.items():
            with self.subTest(name):
                pkg = self.package(update=work + RESULT)
                r = self.h.run_script(RUN, pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                out = r.read_text(f"{MARKS}/out.txt")
                self.assertIn(f"rc={status}\n", r.stdout, r.describe() + out)
                self.assertIn(last_words, out, out)
                recorded = r.read_text(TOOLS) if r.exists(TOOLS) else ""
                self.assertEqual(recorded, "".join(f"tupd tool via={via} status={raw} children=0\n"
                                                   for via, raw in seen), recorded)
                self.assertEqual(self.temp_folders(r), [])


if __name__ == "__main__":
    unittest.main()
