"""The staging code never hands a variable text to a shell: every system()
or popen() call in staging/ takes a string literal as its command."""
import os
import re
import unittest

SOURCE = os.environ["CORVANE_SOURCE_DIR"]
CALL = re.compile(r"\b(?:std::)?(?:::)?(system|popen)\s*\(")


def shell_calls(text):
    """(function, first argument) of every system/popen call."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    for match in CALL.finditer(text):
        rest = text[match.end():]
        depth, arg = 0, ""
        for ch in rest:
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == "," and depth == 0:
                break
            arg += ch
        yield match.group(1), arg.strip()


def is_literal(arg):
    return re.fullmatch(r'(?:"(?:[^"\\]|\\.)*"\s*)+', arg) is not None


class ShellCalls(unittest.TestCase):
    def test_checker_sees_variable_arguments(self):
        calls = list(shell_calls('x = system(cmd.c_str()); popen("ls", "r"); // system(v)\n'))
        self.assertEqual(calls, [("system", "cmd.c_str()"), ("popen", '"ls"')])
        self.assertFalse(is_literal("cmd.c_str()"))
        self.assertTrue(is_literal('"sync"'))

    def test_staging_sources_use_literal_commands_only(self):
        found = []
        for folder, _, names in os.walk(os.path.join(SOURCE, "staging")):
            for name in names:
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for function, arg in shell_calls(f.read()):
                        if not is_literal(arg):
                            found.append(f"{os.path.relpath(path, SOURCE)}: {function}({arg})")
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
