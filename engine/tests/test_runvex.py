"""The engine program run as the package program runs it: copied into a
fresh folder and started there."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ["CORVANE_BINARY_DIR"]
SOURCE_DIR = os.environ["CORVANE_SOURCE_DIR"]
ENGINE = os.path.join(BINARY_DIR, "engine", "Runvex.bin")

with open(os.path.join(SOURCE_DIR, "engine", "tests", "golden", "usage.txt"), "rb") as f:
    USAGE = f.read()
EMPTY_INVENTORY = b'<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"></SVMInventory>'
EMPTY_EXECUTION = (b'<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">'
                   b'<SPStatus result = "false" ><Message id="1" >Device not found</Message></SPStatus>'
                   b'</SVMExecution>')
LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] : [ A-Za-z0-9_.]{25,}:[ 0-9]{5,}: ")


class EngineRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="runvex_")
        self.addCleanup(shutil.rmtree, self.folder)
        shutil.copy2(ENGINE, os.path.join(self.folder, "Runvex.bin"))

    def path(self, name):
        return os.path.join(self.folder, name)

    def run_engine(self, *args):
        env = dict(os.environ, LD_LIBRARY_PATH=".")
        return subprocess.run(["./Runvex.bin", *args], cwd=self.folder, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def marker(self):
        open(self.path("zelpdebuglog"), "wb").close()

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_no_argument_prints_usage_and_fails(self):
        result = self.run_engine()
        self.assertEqual(1, result.returncode)
        self.assertEqual(USAGE, result.stdout)
        self.assertEqual(381, len(result.stdout))
        self.assertEqual(["Runvex.bin"], os.listdir(self.folder))

    def test_bad_command_lines_fail_with_usage(self):
        for args in (["-i", "-o"], ["-i", "-x"], ["-s", "dir"], ["-debug"]):
            with self.subTest(args=args):
                result = self.run_engine(*args)
                self.assertEqual(1, result.returncode)
                self.assertEqual(USAGE, result.stdout)
                self.assertFalse(os.path.exists(self.path("inv.xml")))

    def test_help_prints_usage_then_runs_inventory_to_stdout(self):
        result = self.run_engine("-h", "-o", "inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(USAGE + EMPTY_INVENTORY, result.stdout)
        self.assertFalse(os.path.exists(self.path("inv.xml")))

    def test_force_and_verify_change_nothing(self):
        result = self.run_engine("-f", "-v", "-i", "-o", "inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(EMPTY_INVENTORY, self.read("inv.xml"))

    def test_inventory_with_marker_writes_document_and_debug_log(self):
        self.marker()
        result = self.run_engine("-i", "-o", "inv.xml")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(b"", result.stdout)
        self.assertEqual(EMPTY_INVENTORY, self.read("inv.xml"))
        log = self.read("debug_inv.log").decode()
        lines = log.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, LINE)
        for text in ("CIEController::Execute Debug Logger -> initialized",
                     "CIEController::Execute() - Begin",
                     "CIEController::Execute() - Output File Name set:inv.xml",
                     "CIEController::finalize() - End",
                     "CIEController::CopyDebugLogs() - Os Type is not WinPE"):
            self.assertIn(": " + text + "\n", log)
        self.assertFalse(os.path.exists(self.path("baseutils.log")))

    def test_inventory_without_marker_writes_no_debug_log(self):
        result = self.run_engine("-i", "-o", "inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(sorted(["Runvex.bin", "inv.xml"]), sorted(os.listdir(self.folder)))
        self.assertEqual(EMPTY_INVENTORY, self.read("inv.xml"))

    def test_debug_option_before_action_logs_to_baseutils(self):
        result = self.run_engine("-d", "-i", "-o", "inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertTrue(os.path.exists(self.path("zelpdebuglog")))
        self.assertFalse(os.path.exists(self.path("debug_inv.log")))
        self.assertIn("CIEController::finalize() - End", self.read("baseutils.log").decode())

    def test_debug_option_with_name(self):
        result = self.run_engine("-u", "-d", "mine.log", "-o", "update.xml")
        self.assertEqual(0, result.returncode)
        self.assertIn("CIEController::Execute() - Update Action DeviceInfo is empty!!!",
                      self.read("mine.log").decode())
        self.assertEqual(b"", self.read("zelpdebuglog"))

    def test_update_without_devices_says_device_not_found(self):
        self.marker()
        result = self.run_engine("-u", "-f", "-o", "update.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(EMPTY_EXECUTION, self.read("update.xml"))
        self.assertIn("debug_update.log", os.listdir(self.folder))

    def test_unwritable_result_file_goes_to_stdout(self):
        self.marker()
        result = self.run_engine("-i", "-o", "no/such/folder/inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(EMPTY_INVENTORY, result.stdout)
        self.assertIn("could not open no/such/folder/inv.xml", self.read("debug_inv.log").decode())

    def test_debug_log_name_that_is_a_link_is_not_followed(self):
        self.marker()
        with open(self.path("victim"), "w") as f:
            f.write("precious")
        os.symlink("victim", self.path("debug_inv.log"))
        result = self.run_engine("-i", "-o", "inv.xml")
        self.assertEqual(0, result.returncode)
        self.assertEqual(b"precious", self.read("victim"))

    def test_bad_config_files_do_not_crash(self):
        self.marker()
        for name, content in (("config.xml", b"not xml at all"),
                              ("config.xml", "<CONTEXT/>".encode("utf-16")),
                              ("package.xml", b"\x00\x01\x02")):
            with self.subTest(name=name, content=content):
                with open(self.path(name), "wb") as f:
                    f.write(content)
                result = self.run_engine("-i", "-o", "inv.xml")
                self.assertEqual(0, result.returncode)
                self.assertEqual(EMPTY_INVENTORY, self.read("inv.xml"))


class EngineExports(unittest.TestCase):
    def test_engine_classes_are_not_exported(self):
        # A plug-in module carries its own copy of the record's operations;
        # the engine must not interpose its own.
        symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", ENGINE], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        for name in ("CDeviceInfo", "CLogger", "CIEController", "CSoftwareComponentInfo", "CPlatformLayer"):
            self.assertNotIn(name, symbols)


if __name__ == "__main__":
    unittest.main()
