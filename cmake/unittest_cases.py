"""The test cases of a Python test script, for registering each as a ctest
test of its own, and the check that every one of them is registered.

    python3 unittest_cases.py --list SCRIPT
        prints Class.method of every test method of the script's test
        classes, one a line, read from its source without running it (at
        configure time): the classes that derive from unittest.TestCase, or
        from such a class of the same script, with the test methods they
        inherit from the script's own classes.

    python3 unittest_cases.py MODULE CASE...
        imports the module as unittest loads it and exits 1, naming them,
        when it has test cases that are not among the given ones (each a
        Class or a Class.method): a class that derives from a test class of
        another module, a test made at import time. Such a case would
        otherwise never run.
"""

import ast
import sys
import unittest


def base_names(node: ast.ClassDef) -> list:
    """The names the class's bases are written with (the last part of a
    dotted name)."""
    names = []
    for base in node.bases:
        if isinstance(base, ast.Attribute):
            names.append(base.attr)
        elif isinstance(base, ast.Name):
            names.append(base.id)
    return names


def listed_cases(script: str) -> list:
    """Class.method of every test method of the script, in source order."""
    with open(script, encoding="utf-8") as source:
        tree = ast.parse(source.read(), script)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def is_test_class(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        return any(base == "TestCase" or is_test_class(base, seen + (name,)) for base in base_names(node))

    def methods(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return []
        own = [item.name for item in node.body
               if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")]
        inherited = [m for base in base_names(node) for m in methods(base, seen + (name,)) if m not in own]
        return own + inherited

    return [f"{name}.{method}" for name in classes if is_test_class(name) for method in methods(name)]


def loaded_cases(module: str) -> set:
    """Class.method of every test unittest loads from the module."""
    def flat(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from flat(test)
            else:
                yield test
    loaded = unittest.defaultTestLoader.loadTestsFromName(module)
    return {test.id().removeprefix(module + ".") for test in flat(loaded)}


def main(argv: list) -> int:
    if len(argv) == 3 and argv[1] == "--list":
        print("\n".join(listed_cases(argv[2])))
        return 0
    if len(argv) >= 2 and not argv[1].startswith("-"):
        module, registered = argv[1], argv[2:]
        unregistered = sorted(case for case in loaded_cases(module)
                              if case not in registered and case.split(".")[0] not in registered)
        if unregistered:
            print(f"{module}: test cases no ctest test runs (write them as methods of a class that derives "
                  f"from unittest.TestCase in the script itself): " + ", ".join(unregistered))
            return 1
        print(f"{module}: each of its test cases is run by a ctest test")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
