"""End-to-end runs of the real Runvex.bin with the test plug-in modules.

Each test lays out a fresh folder the way the package program leaves its
extraction folder (engine, modules, config.xml and package.xml in UTF-16, a
payload folder), runs "./Runvex.bin" there with LD_LIBRARY_PATH=. and checks
the exit status, the result document and the files the modules leave.
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

SRC = pathlib.Path(os.environ.get("CORVANE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("CORVANE_BINARY_DIR", SRC / "build"))
RUNVEX = BIN / "engine" / "Runvex.bin"
MODULES = BIN / "testing" / "modules"
STAGING_PROBE = MODULES / "Runvex-staging-probe.bin"
GOLDEN = SRC / "engine" / "tests" / "golden"

# Fictional identifiers of the two test devices.
PCI_DEVICE = dict(dev="a0", subdev="1f53", ven="c0de", subven="c")
PCI_KEY = "a0:1f53:c0de:c"
LOG_LINE = re.compile(r"^\[[^\]]*\] : *[^ :]+: *\d+: (.*)$", re.M)
BACKPLANE_ID = "112968"
SENSOR_ID = "112970"

SHIPPED_CONTEXT = dict(name="USB_NIC", priority="1", inv="./libtinv.so", inv_if="GetSelectiveInventory",
                       upd="./libtupd.so", upd_if="UpdateDevice")


def context(name, priority, inv, inv_if, upd, upd_if):
    return dict(name=name, priority=priority, inv=inv, inv_if=inv_if, upd=upd, upd_if=upd_if)


def config_xml(contexts, rollback="false", sdk=None):
    parts = ['<?xml version="1.0" encoding="utf-16"?>', "<CONTEXT>"]
    for c in contexts:
        parts.append('<CONTEXT_TYPE name="%s">' % c["name"])
        if c["priority"] is not None:
            parts.append('<Priority value="%s"/>' % c["priority"])
        parts.append('<INV_MODULE value="%s"/><INV_INTERFACE value="%s"/>' % (c["inv"], c["inv_if"]))
        parts.append('<UPDATE_MODULE value="%s"/><UPDATE_INTERFACE value="%s"/>' % (c["upd"], c["upd_if"]))
        parts.append("</CONTEXT_TYPE>")
    if rollback is not None:
        parts.append('<ROLLBACK_REQUIRED_INBAND value="%s"/>' % rollback)
    if sdk is not None:
        parts.append('<SDK_PLUGIN value="%s"/>' % sdk)
    parts.append("</CONTEXT>")
    return "\n".join(parts)


def package_xml(pci=True, backplane=True, sensor=True, pci_ids=("00A0", "1F53", "C0DE", "000C")):
    devices = []
    if pci:
        devices.append(
            '<Device componentID="113001"><PCIInfo deviceID="%s" subDeviceID="%s" vendorID="%s" '
            'subVendorID="%s"/><Display lang="en"><![CDATA[Storage Controller]]></Display></Device>' % pci_ids)
    if backplane:
        devices.append('<Device componentID="%s" embedded="1"><Display lang="en"><![CDATA[Drive Backplane]]>'
                       '</Display></Device>' % BACKPLANE_ID)
    if sensor:
        devices.append('<Device componentID="%s"><Display lang="en"><![CDATA[Fan Sensor Board]]></Display>'
                       '</Device>' % SENSOR_ID)
    return "\n".join([
        '<?xml version="1.0" encoding="utf-16"?>',
        '<SoftwareComponent schemaVersion="1.0" vendorVersion="2.11" releaseID="TST01">',
        '<ComponentType value="FRMW"><Display lang="en"><![CDATA[Firmware]]></Display></ComponentType>',
        "<SupportedDevices>",
    ] + devices + ["</SupportedDevices>", "</SoftwareComponent>"])


PCI_LINE = ('device type=pci pci=a0:1f53:c0de:c status=0 version=1.2.3 display="Storage Controller" '
            'name=Ctl-A enum=E1 ctype=XXXX')
BACKPLANE_LINE = ('device type=nonpci component=112968 status=0 version=2.10 display="Drive Backplane" '
                  'name="Drive Backplane 2U" apps=2')
SENSOR_LINE = 'device type=nonpci component=112970 status=0 version=0.9 display="Fan Sensor Board" name=FSB'


class EngineFolder:
    """A temporary extraction folder with the engine and the test modules."""

    def __init__(self, test, engine=RUNVEX, prefix="runvex-e2e-"):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        test.addCleanup(shutil.rmtree, self.path, True)
        shutil.copy2(engine, self.path / "Runvex.bin")
        for item in MODULES.iterdir():
            if item.is_file() and (item.suffix in (".so", ".bin") or item.name == "scriptmod"):
                shutil.copy2(item, self.path / item.name)
        (self.path / "payload").mkdir()
        (self.path / "payload" / "firmware.img").write_bytes(b"\x00" * 16)
        (self.path / "payload" / "package.xml.sign").write_bytes(b"sig")
        (self.path / "zelpdebuglog").touch()

    def write(self, name, text, utf16=False):
        data = text.encode("utf-16") if utf16 else text.encode()
        (self.path / name).write_bytes(data)

    def config(self, contexts, **kw):
        self.write("config.xml", config_xml(contexts, **kw), utf16=True)

    def package(self, **kw):
        self.write("package.xml", package_xml(**kw), utf16=True)

    def scenario(self, name, *lines):
        self.write(name, "\n".join(lines) + "\n")

    def run(self, *args, preexec_fn=None):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = "."
        return subprocess.run(["./Runvex.bin"] + list(args), cwd=self.path, env=env, capture_output=True,
                              timeout=120, preexec_fn=preexec_fn)

    def read(self, name):
        p = self.path / name
        return p.read_text() if p.exists() else None

    def calls(self):
        text = self.read("calls.log")
        return text.splitlines() if text else []

    def log(self, name):
        """Debug-log messages without their time and source columns."""
        text = self.read(name) or ""
        # "[time] : <source file in 25 columns>:<line in 5 columns>: text"
        return [m.group(1) for m in LOG_LINE.finditer(text)]


def golden(name):
    return (GOLDEN / name).read_text().rstrip("\n")


class InventoryRun(unittest.TestCase):
    def test_two_devices_match_the_golden_document(self):
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT])
        f.package()
        f.scenario("tinv.scn", PCI_LINE, BACKPLANE_LINE, "fill-extras")
        r = f.run("-i", "-o", "inv.xml")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.read("inv.xml"), golden("inv_two_devices.xml"))
        self.assertEqual(f.calls(), ["tinv inv before=0 after=2"])

    def test_walk_takes_ascending_priority_and_stops_when_complete(self):
        f = EngineFolder(self)
        f.config([context("LATE", "5", "./libtinv2.so", "GetSelectiveInventory", "./libtupd2.so", "UpdateDevice"),
                  context("EARLY", "2", "./libtinv.so", "GetSelectiveInventory", "./libtupd.so", "UpdateDevice")])
        f.package()
        f.scenario("tinv.scn", BACKPLANE_LINE)
        f.scenario("tinv2.scn", SENSOR_LINE)
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.calls(), ["tinv inv before=0 after=1"])
        self.assertNotIn("112970", f.read("inv.xml"))

    def test_incomplete_or_empty_list_goes_on_to_the_next_context(self):
        cases = {
            "failed status": ([BACKPLANE_LINE.replace("status=0", "status=3")], 2),
            "nothing found": ([], 1),
        }
        for label, (first, expected_after) in cases.items():
            with self.subTest(label):
                f = EngineFolder(self)
                f.config([context("A", "1", "./libtinv.so", "GetSelectiveInventory", "x", "y"),
                          context("B", "2", "./libtinv2.so", "GetSelectiveInventory", "x", "y")])
                f.package()
                f.scenario("tinv.scn", *first)
                f.scenario("tinv2.scn", SENSOR_LINE)
                self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
                calls = f.calls()
                self.assertEqual(len(calls), 2)
                self.assertEqual(calls[1], "tinv2 inv before=%d after=%d" % (expected_after - 1, expected_after))

    def test_module_that_fails_to_load_or_lacks_its_entry_is_skipped(self):
        f = EngineFolder(self)
        f.config([context("BROKEN", "1", "./libtunresolved.so", "GetSelectiveInventory", "x", "y"),
                  context("NOENTRY", "2", "./libtnoentry.so", "GetSelectiveInventory", "x", "y"),
                  context("MISSING", "3", "./libnothere.so", "GetSelectiveInventory", "x", "y"),
                  context("NODEP", "4", "./libtneedsdep.so", "GetSelectiveInventory", "x", "y"),
                  context("GOOD", "5", "./libtinv.so", "GetSelectiveInventory", "x", "y")])
        f.package()
        f.scenario("tinv.scn", BACKPLANE_LINE)
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.calls(), ["tinv inv before=0 after=1"])
        # Each failure names the module and gives the loader's own reason.
        lines = f.log("debug_inv.log")
        for expected in [
                "Failed to load library ./libtunresolved.so: ./libtunresolved.so: undefined symbol: "
                "corvane_test_function_defined_nowhere",
                "Failed to locate InvInterface() function GetSelectiveInventory: ./libtnoentry.so: "
                "undefined symbol: GetSelectiveInventory",
                "Failed to load library ./libnothere.so: ./libnothere.so: no such file, or it cannot be read",
                "Failed to load library ./libtneedsdep.so: libtabsentdep.so: cannot open shared object file: "
                "No such file or directory"]:
            self.assertIn(expected, lines)
        self.assertIn('componentID="112968"', f.read("inv.xml"))

    def test_exception_out_of_a_module_gives_exit_1(self):
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT])
        f.package()
        f.scenario("tinv.scn", "throw")
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 1)
        # The debug log gives the exception's own text after the handler's line.
        log = f.log("debug_inv.log")
        self.assertIn("Caught Exception of type - Unknown", log)
        self.assertIn("Exception Is: inventory module failure", log)

    def test_inventory_that_finds_nothing_warns_after_writing(self):
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT])
        f.package()
        f.scenario("tinv.scn")
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.read("inv.xml"), '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">'
                         '</SVMInventory>')
        self.assertIn("WARNING: vDeviceInfo is empty, No Velmar Controller devices found. Possibility for an ERROR.",
                      f.log("debug_inv.log"))


class UpdateRun(unittest.TestCase):
    def three_devices(self, f, contexts=None, **config):
        f.config(contexts or [SHIPPED_CONTEXT], **config)
        f.package()
        f.scenario("tinv.scn", PCI_LINE, BACKPLANE_LINE, SENSOR_LINE)

    def test_exit_status_follows_the_update_statuses(self):
        # (statuses of the PCI device, the backplane, the sensor board) -> exit status
        table = [
            ((0, 2, 88), 88),
            ((0, 88, 2), 2),
            ((2, 5, 88), 1),
            ((0, 0, 0), 0),
            ((88, 88, 88), 88),
        ]
        for statuses, expected in table:
            with self.subTest(statuses=statuses):
                f = EngineFolder(self)
                self.three_devices(f)
                lines = []
                for key, st in zip((PCI_KEY, BACKPLANE_ID, SENSOR_ID), statuses):
                    ok = st in (0, 2, 88)
                    lines.append("result match=%s update=%d status=%d" % (key, st, 0 if ok else 1))
                f.scenario("tupd.scn", *lines)
                r = f.run("-u", "-o", "update.xml")
                self.assertEqual(r.returncode, expected, r.stderr)
                self.assertEqual(f.calls()[-1], "tupd update count=3 keys=%s,%s,%s" % (PCI_KEY, BACKPLANE_ID,
                                                                                         SENSOR_ID))

    def test_exception_out_of_the_update_module_gives_exit_1(self):
        f = EngineFolder(self)
        self.three_devices(f)
        f.scenario("tupd.scn", "throw")
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 1)
        self.assertIn("Exception Is: update module failure", f.log("debug_update.log"))

    def test_update_document_matches_golden_with_reboot_element(self):
        f = EngineFolder(self)
        self.three_devices(f)
        f.scenario("tupd.scn",
                   "result match=%s update=0 status=0 version=1.2.4" % PCI_KEY,
                   'result match=%s update=2 status=0 reboot=1 version=2.11 err="Reboot to activate"' % BACKPLANE_ID,
                   "result match=%s update=88 status=0 version=1.0" % SENSOR_ID)
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 88)
        self.assertEqual(f.read("update.xml"), golden("update_0_2_88.xml"))

    def test_failed_record_asking_for_reboot_adds_no_reboot_element(self):
        f = EngineFolder(self)
        self.three_devices(f)
        f.scenario("tupd.scn",
                   "result match=%s update=0 status=0" % PCI_KEY,
                   'result match=%s update=7 status=1 reboot=1 msg=-5 err="Flash write failed"' % BACKPLANE_ID,
                   "result match=%s update=0 status=0" % SENSOR_ID)
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 1)
        self.assertEqual(f.read("update.xml"), golden("update_failed_reboot.xml"))

    def test_second_context_gets_the_same_records_until_no_failure_is_left(self):
        f = EngineFolder(self)
        self.three_devices(f, [SHIPPED_CONTEXT,
                               context("SECOND", "7", "./libtinv2.so", "GetSelectiveInventory",
                                       "./libtupd2.so", "UpdateDevice")])
        f.scenario("tupd.scn", "result match=%s update=1 status=1" % SENSOR_ID, "result match=* update=0 status=0")
        f.scenario("tupd2.scn", "result match=%s update=0 status=0 version=1.1" % SENSOR_ID)
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        keys = "keys=%s,%s,%s" % (PCI_KEY, BACKPLANE_ID, SENSOR_ID)
        self.assertEqual(f.calls()[-2:], ["tupd update count=3 " + keys, "tupd2 update count=3 " + keys])
        self.assertIn('version="1.1"', f.read("update.xml"))

    def test_walk_stops_after_the_context_that_leaves_no_failure(self):
        f = EngineFolder(self)
        self.three_devices(f, [SHIPPED_CONTEXT,
                               context("SECOND", "7", "./libtinv2.so", "GetSelectiveInventory",
                                       "./libtupd2.so", "UpdateDevice")])
        f.scenario("tupd.scn", "result match=* update=0 status=0")
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        self.assertNotIn("tupd2", "\n".join(f.calls()))

    def test_no_update_module_ran_is_a_failure(self):
        cases = {
            "module missing": [context("A", "1", "./libtinv.so", "GetSelectiveInventory", "./libnothere.so",
                                       "UpdateDevice")],
            "entry missing": [context("A", "1", "./libtinv.so", "GetSelectiveInventory", "./libtnoentry.so",
                                      "UpdateDevice")],
            "shell script": [context("A", "1", "./libtinv.so", "GetSelectiveInventory", "scriptmod", "-x")],
        }
        for label, contexts in cases.items():
            with self.subTest(label):
                f = EngineFolder(self)
                self.three_devices(f, contexts)
                r = f.run("-u", "-o", "update.xml")
                self.assertEqual(r.returncode, 1, label)
                doc = f.read("update.xml")
                self.assertNotIn('result = "true"', doc)
                self.assertIn('result = "false"', doc)
                self.assertFalse((f.path / "scriptmod_ran").exists())

    def test_missing_update_module_falls_back_to_the_next_context(self):
        f = EngineFolder(self)
        self.three_devices(f, [context("A", "1", "./libtinv.so", "GetSelectiveInventory", "./libnothere.so",
                                       "UpdateDevice"),
                               context("B", "2", "./libtinv2.so", "GetSelectiveInventory", "./libtupd.so",
                                       "UpdateDevice")])
        f.scenario("tupd.scn", "result match=* update=0 status=0")
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        self.assertIn("Failed to load library ./libnothere.so: ./libnothere.so: no such file, or it cannot be read",
                      f.log("debug_update.log"))
        self.assertIn("Failed to locate UpdateInterface() function UpdateDevice: ./libtnoentry.so: undefined symbol: "
                      "UpdateDevice", self._run_noentry_log())

    def _run_noentry_log(self):
        f = EngineFolder(self)
        self.three_devices(f, [context("A", "1", "./libtinv.so", "GetSelectiveInventory", "./libtnoentry.so",
                                       "UpdateDevice")])
        f.run("-u", "-o", "update.xml")
        return f.log("debug_update.log")

    def test_filter_keeps_matching_devices_and_drops_others(self):
        # Package entries for the PCI device: identical ids keep it, one
        # differing id drops it.
        cases = [
            (("00A0", "1F53", "C0DE", "000C"), True),
            (("00A1", "1F53", "C0DE", "000C"), False),
            (("00A0", "1F54", "C0DE", "000C"), False),
            (("00A0", "1F53", "C0DF", "000C"), False),
            (("00A0", "1F53", "C0DE", "000D"), False),
        ]
        for ids, kept in cases:
            with self.subTest(ids=ids):
                f = EngineFolder(self)
                f.config([SHIPPED_CONTEXT])
                f.package(pci_ids=ids, sensor=False)
                f.scenario("tinv.scn", PCI_LINE, BACKPLANE_LINE, SENSOR_LINE)
                f.scenario("tupd.scn", "result match=* update=0 status=0")
                self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
                expected = ([PCI_KEY] if kept else []) + [BACKPLANE_ID]
                self.assertEqual(f.calls()[-1], "tupd update count=%d keys=%s" % (len(expected), ",".join(expected)))

    def test_selective_update_updates_only_the_named_devices(self):
        # "-su=" with the devices' FQDDs (as the package program appends it
        # for its own "-su="): the inventory document names the devices, and
        # the update module is handed only those the list names, whatever
        # their letter case; a list naming none updates nothing.
        lines = [PCI_LINE + " fqdd=Controller.Slot.2", BACKPLANE_LINE + " fqdd=Backplane.Demo.1",
                 SENSOR_LINE + " fqdd=Sensor.Fan.1"]
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT])
        f.package()
        f.scenario("tinv.scn", *lines)
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        inv = f.read("inv.xml")
        for name in ("Controller.Slot.2", "Backplane.Demo.1", "Sensor.Fan.1"):
            self.assertIn(' FQDD="%s" >' % name, inv)
        cases = [
            ("-su=backplane.demo.1", [BACKPLANE_ID]),
            ("-su=sensor.fan.1,controller.slot.2", [PCI_KEY, SENSOR_ID]),
            ("-su=SENSOR.FAN.1", [SENSOR_ID]),
            ("-su=backplane.demo", []),
        ]
        for option, expected in cases:
            with self.subTest(option=option):
                f = EngineFolder(self)
                f.config([SHIPPED_CONTEXT])
                f.package()
                f.scenario("tinv.scn", *lines)
                f.scenario("tupd.scn", "result match=* update=0 status=0")
                self.assertEqual(f.run("-u", "-o", "update.xml", option).returncode, 0)
                updates = [c for c in f.calls() if c.startswith("tupd update")]
                if expected:
                    self.assertEqual(updates, ["tupd update count=%d keys=%s" % (len(expected), ",".join(expected))])
                else:
                    self.assertEqual(updates, [])
                    self.assertEqual(f.read("update.xml"), golden("update_not_found.xml"))

    def test_nothing_supported_gives_device_not_found_and_exit_0(self):
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT])
        f.package(pci=False, backplane=False)
        f.scenario("tinv.scn", PCI_LINE, BACKPLANE_LINE)
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        self.assertEqual(f.read("update.xml"), golden("update_not_found.xml"))
        self.assertNotIn("update", "\n".join(f.calls()))
        log = f.log("debug_update.log")
        success = log.index("INFO: Successfully created XML file for update.")
        self.assertEqual(log[success + 1], "WARNING: m_vDevicesInfo is empty. There seems to be no Velmar Controllers")



class SdkPath(unittest.TestCase):
    def test_sdk_records_added_only_when_nothing_supported_was_found(self):
        cases = {
            "nothing found": ([], "true", True),
            "only unsupported found": (['device type=nonpci component=999 status=0 version=1'], "true", True),
            "supported found": ([BACKPLANE_LINE], "true", False),
            "tag in capitals": ([], "TRUE", False),
        }
        for label, (lines, tag, added) in cases.items():
            with self.subTest(label):
                f = EngineFolder(self)
                f.config([SHIPPED_CONTEXT], sdk=tag)
                f.package(pci=False, sensor=False)
                f.scenario("tinv.scn", *lines)
                self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
                doc = f.read("inv.xml")
                sdk_device = ('<Device  componentID="112968" display="Drive Backplane" ><Application '
                              'componentType="FRMW" version="0.0.0" display="Drive Backplane"/></Device>')
                self.assertEqual(sdk_device in doc, added, doc)

    def test_sdk_record_goes_to_the_update_module(self):
        f = EngineFolder(self)
        f.config([SHIPPED_CONTEXT], sdk="true")
        f.package(sensor=False)
        f.scenario("tinv.scn")
        f.scenario("tupd.scn", "result match=* update=0 status=0")
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        # The PCI entry becomes a PCI record with the package's own id forms.
        self.assertEqual(f.calls()[-1], "tupd update count=2 keys=113001,%s" % BACKPLANE_ID)


class DeclaredEncodings(unittest.TestCase):
    """The engine's readers take the encoding that a document without a
    byte-order mark declares: config.xml, package.xml and a command module's
    result document written by Python in ISO-8859-1."""

    LATIN1 = '<?xml version="1.0" encoding="ISO-8859-1"?>'

    def latin1(self, f, name, text):
        text = text.replace('<?xml version="1.0" encoding="utf-16"?>', "").replace(
            '<?xml version="1.0" encoding="UTF-8"?>', "")
        (f.path / name).write_bytes((self.LATIN1 + "\n" + text).encode("latin-1"))

    def test_iso_8859_1_documents_read_as_declared(self):
        f = EngineFolder(self)
        self.latin1(f, "config.xml", config_xml([context("CMD", "1", "invcmd.bin -o myinv.xml", "--label=Caf\u00e9",
                                                         "x", "y")]))
        self.latin1(f, "package.xml", package_xml(pci=False, sensor=False))
        self.latin1(f, "invcmd.bin.doc", CommandModules.INV_DOC.replace('display="Drive Backplane"',
                                                                       'display="Caf\u00e9 Backplane"'))
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.calls(), ["invcmd.bin -o myinv.xml --label=Caf\u00e9"])
        doc = (f.path / "inv.xml").read_bytes().decode("utf-8")
        self.assertIn('<Device  componentID="112968" display="Caf\u00e9 Backplane" >', doc)

    def test_iso_8859_1_package_names_the_sdk_records(self):
        f = EngineFolder(self)
        self.latin1(f, "config.xml", config_xml([SHIPPED_CONTEXT], sdk="true"))
        self.latin1(f, "package.xml", package_xml(pci=False, sensor=False).replace(
            "Drive Backplane", "Drive Backplane \u00e0 caf\u00e9"))
        f.scenario("tinv.scn")
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        doc = (f.path / "inv.xml").read_bytes().decode("utf-8")
        self.assertIn('<Device  componentID="112968" display="Drive Backplane \u00e0 caf\u00e9" >', doc)


    def test_iso_2022_jp_config_is_read_as_one_that_declares_nothing(self):
        # Under ISO-2022-JP, "<?" and "?>" between ESC $ B and ESC ( B are two
        # kanji: libxml2 would read the element between them, with more
        # attributes than the shared XML guard accepts, while the guard's
        # scan takes it for a processing instruction. Only single-byte
        # encodings that read ASCII as ASCII are honoured; this config.xml
        # reads as it does without the declaration (as UTF-8, where ESC is no
        # XML character: no context, an empty inventory).
        flood = "<Flood" + "".join(' a%d=""' % i for i in range(1000)) + "/>"
        text = config_xml([SHIPPED_CONTEXT], sdk="true").replace(
            '<?xml version="1.0" encoding="utf-16"?>\n', "").replace(
            "<CONTEXT>", "<CONTEXT>\x1b$B<?\x1b(B" + flood + "\x1b$B?>\x1b(B", 1)
        inventories = []
        for declaration in ('<?xml version="1.0" encoding="ISO-2022-JP"?>\n', '<?xml version="1.0"?>\n'):
            f = EngineFolder(self)
            (f.path / "config.xml").write_bytes((declaration + text).encode("ascii"))
            f.package(sensor=False)
            f.scenario("tinv.scn")
            self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
            inventories.append(f.read("inv.xml"))
        self.assertNotIn("componentID", inventories[0])
        self.assertEqual(inventories[0], inventories[1])

class RollbackTrigger(unittest.TestCase):
    """The engine built with a staging stand-in that records its calls."""

    def folder(self, rollback, statuses, stage_scenario=()):
        f = EngineFolder(self, engine=STAGING_PROBE)
        f.config([SHIPPED_CONTEXT], rollback=rollback)
        f.package(sensor=False)
        f.scenario("tinv.scn", PCI_LINE, BACKPLANE_LINE)
        f.scenario("tupd.scn", *["result match=%s update=%d status=%d" % (key, st, 0 if st in (0, 2, 88) else 1)
                                 for key, st in zip((PCI_KEY, BACKPLANE_ID), statuses)])
        if stage_scenario:
            f.scenario("stage.scn", *stage_scenario)
        return f

    def staged_call(self, f):
        payload = os.path.realpath(f.path) + "/payload/"
        return ("doRollbackAndUpdate files=%sfirmware.img,%spackage.xml.sign componentType=null updateFile=null "
                "fileList=1 error='' stageAndUpdate=0 usePackageXMLPath=0 packageXMLPath=''" % (payload, payload))

    def test_stages_only_when_asked_and_a_device_succeeded(self):
        # (ROLLBACK_REQUIRED_INBAND, update statuses, run option) -> staged, exit status
        table = [
            ("true", (5, 2), "-u", True, 1),
            ("true", (0, 0), "-u", True, 0),
            ("true", (88, 88), "-u", False, 88),
            ("true", (5, 7), "-u", False, 1),
            ("TRUE", (0, 0), "-u", False, 0),
            (" true", (0, 0), "-u", False, 0),
            ("false", (0, 2), "-u", False, 2),
            (None, (0, 0), "-u", False, 0),
            ("true", (0, 0), "-i", False, 0),
        ]
        for rollback, statuses, option, staged, exit_status in table:
            with self.subTest(rollback=rollback, statuses=statuses, option=option):
                f = self.folder(rollback, statuses, ["result 69", "error not ready"])
                r = f.run(option, "-o", "out.xml")
                self.assertEqual(r.returncode, exit_status, r.stderr)
                calls = (f.read("stage_calls.log") or "").splitlines()
                if staged:
                    self.assertEqual(calls, ["RewindexWrapper", self.staged_call(f), "~RewindexWrapper",
                                             "~secureMaser"])
                    self.assertTrue((f.path / "rollback_attempt.txt").exists())
                    self.assertIn("Return value for Update_Using_VN method is 69 and error message is not ready",
                                  f.log("debug_update.log"))
                else:
                    self.assertEqual(calls, [])

    def test_successful_staging_is_logged(self):
        f = self.folder("true", (0, 0))
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        log = f.log("debug_update.log")
        self.assertIn("isCmpRollbackSupported : TRUE", log)
        self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN", log)
        self.assertEqual(log.count("Leaving CIEController::populateRollBack"), 1)

    def test_wrapper_that_throws_is_logged_and_nothing_is_staged(self):
        f = self.folder("true", (0, 2), ["ctor-throw 56"])
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 2)
        # The failed construction undoes its base; nothing is staged.
        self.assertEqual(f.read("stage_calls.log").splitlines(), ["RewindexWrapper", "~secureMaser"])
        log = f.log("debug_update.log")
        self.assertIn("Caught Exception and error code receivied from TORQ is 38", log)
        self.assertIn(" CBIOSRBUUpdate::Update IntializeTORQWrapper failed  ", log)

    def test_wrapper_not_ready_still_stages(self):
        f = self.folder("true", (0, 0), ["not-initialised 12"])
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        self.assertIn(self.staged_call(f), f.read("stage_calls.log"))
        self.assertIn("CBIOSUpdate::IntializeTORQWrapper RewindexWrapper creation failed rc:12",
                      f.log("debug_update.log"))

    def test_empty_payload_folder_stages_nothing(self):
        f = self.folder("true", (0, 0))
        for item in (f.path / "payload").iterdir():
            item.unlink()
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 0)
        self.assertEqual((f.read("stage_calls.log") or "").splitlines(),
                         ["RewindexWrapper", "~RewindexWrapper", "~secureMaser"])
        self.assertIn("No files in Current Directory: Payload Not Found", f.log("debug_update.log"))


class CommandModules(unittest.TestCase):
    INV_DOC = ('<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">'
               '<Device componentID="112968" display="Drive Backplane"><Application componentType="FRMW" '
               'version="3.0" display="Backplane via command"/></Device>'
               '<Device vendorID="c0de" deviceID="a0" subVendorID="c" subDeviceID="1f53" display="Storage Controller">'
               '<Application componentType="FRMW" version="1.5" display="Ctl-B"/></Device></SVMInventory>')
    UPD_DOC = ('<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">'
               '<Device componentID="112968" display="Drive Backplane"><Application componentType="FRMW" '
               'version="3.1" display="Backplane via command"><SPStatus result="true"><Message id="0">done'
               '</Message></SPStatus></Application></Device></SVMExecution>')

    def test_command_context_yields_its_records(self):
        f = EngineFolder(self)
        f.config([context("CMD", "1", "invcmd.bin -o myinv.xml", "-x", "updcmd.bin", "-o upd_out.xml")])
        f.package(sensor=False)
        f.write("invcmd.bin.doc", self.INV_DOC)
        r = f.run("-i", "-o", "inv.xml")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.calls(), ["invcmd.bin -o myinv.xml -x"])
        doc = f.read("inv.xml")
        self.assertIn('<Device  componentID="112968" display="Drive Backplane" ><Application componentType="FRMW" '
                      'version="3.0" display="Backplane via command"/></Device>', doc)
        self.assertIn('<Device  vendorID="c0de" deviceID="a0" subVendorID="c" subDeviceID="1f53"  '
                      'display="Storage Controller" >', doc)

    def test_command_runs_from_a_folder_whose_name_a_shell_would_misread(self):
        f = EngineFolder(self, prefix="runvex e2e 'q' $(touch pwned) ")
        f.config([context("CMD", "1", "invcmd.bin -o myinv.xml", "-x", "x", "y")])
        f.package(sensor=False)
        f.write("invcmd.bin.doc", self.INV_DOC)
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.calls(), ["invcmd.bin -o myinv.xml -x"])
        self.assertIn('componentID="112968"', f.read("inv.xml"))
        self.assertFalse((f.path / "pwned").exists())

    def test_command_update_module_replaces_the_list_with_its_outcome(self):
        f = EngineFolder(self)
        f.config([context("CMD", "1", "invcmd.bin -o myinv.xml", "-x", "updcmd.bin", "-o upd_out.xml")])
        f.package(pci=False, sensor=False)
        f.write("invcmd.bin.doc", self.INV_DOC)
        f.write("updcmd.bin.doc", self.UPD_DOC)
        r = f.run("-u", "-o", "update.xml")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.calls()[-1], "updcmd.bin -o upd_out.xml")
        self.assertIn('version="3.1" display="Backplane via command" ><SPStatus result = "true" ><Message id="0" >done'
                      '</Message>', f.read("update.xml"))

    def test_command_update_reporting_failure_is_a_failure(self):
        f = EngineFolder(self)
        f.config([context("CMD", "1", "invcmd.bin -o myinv.xml", "-x", "updcmd.bin", "-o upd_out.xml")])
        f.package(pci=False, sensor=False)
        f.write("invcmd.bin.doc", self.INV_DOC)
        f.write("updcmd.bin.doc", self.UPD_DOC.replace('result="true"', 'result="false"'))
        self.assertEqual(f.run("-u", "-o", "update.xml").returncode, 1)
        self.assertNotIn('result = "true"', f.read("update.xml"))

    def test_failing_command_leaves_the_list_unchanged(self):
        f = EngineFolder(self)
        f.config([context("A", "1", "./libtinv.so", "GetSelectiveInventory", "x", "y"),
                  context("CMD", "2", "failcmd.bin", "-o failed.xml", "x", "y")])
        f.package()
        f.scenario("tinv.scn", BACKPLANE_LINE.replace("status=0", "status=4"))
        f.write("failcmd.bin.exit", "3")
        f.write("failcmd.bin.doc", self.INV_DOC)
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.calls(), ["tinv inv before=0 after=1", "failcmd.bin -o failed.xml"])
        self.assertEqual(f.read("inv.xml"), '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">'
                         '<SPStatus result = "false" ><Message id="0" ></Message></SPStatus></SVMInventory>')

    def test_command_runs_whatever_signals_the_engine_was_handed(self):
        # A parent that ignores SIGCHLD and SIGPIPE and blocks SIGTERM
        # hands that through exec: the engine still waits for its command,
        # and the command starts with every signal's default action and
        # nothing blocked.
        def hostile_parent():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

        f = EngineFolder(self)
        # the shell's own masks, read with builtins only (a shell blocks
        # signals while it waits for a command it started)
        f.write("sigcmd.bin", "#!/bin/sh\nwhile read -r line; do\n"
                              '  case $line in SigBlk:*|SigIgn:*) echo "$line" >> signals.txt ;; esac\n'
                              'done < /proc/$$/status\nexec ./invcmd.bin "$@"\n')
        (f.path / "sigcmd.bin").chmod(0o755)
        f.config([context("CMD", "1", "sigcmd.bin -o myinv.xml", "-x", "x", "y")])
        f.package(sensor=False)
        f.write("invcmd.bin.doc", self.INV_DOC)
        r = f.run("-i", "-o", "inv.xml", preexec_fn=hostile_parent)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.calls(), ["invcmd.bin -o myinv.xml -x"])
        self.assertIn('componentID="112968"', f.read("inv.xml"))
        masks = dict(line.split(":\t") for line in f.read("signals.txt").splitlines())
        self.assertEqual(int(masks["SigBlk"], 16), 0, masks)
        # SIGINT, SIGQUIT, SIGHUP and SIGTERM stay ignored where this
        # test's process ignores them and so hands them to the engine
        # (started as a shell's background job, by nohup, or as a child of
        # the package program).
        kept = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)
                   if signal.getsignal(s) == signal.SIG_IGN)
        self.assertEqual(int(masks["SigIgn"], 16), kept, masks)

    def test_shell_script_without_extension_is_never_run(self):
        f = EngineFolder(self)
        f.config([context("SCRIPT", "1", "scriptmod", "-o x.xml", "x", "y")])
        f.package()
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertFalse((f.path / "scriptmod_ran").exists())
        self.assertEqual(f.read("res.txt"), "scriptmod: text/x-shellscript\n")
        self.assertIn("CDeviceActionExecutor::GetFileType - File Type Is:2", f.log("debug_inv.log"))

    def test_shared_object_without_extension_is_run_as_a_command(self):
        f = EngineFolder(self)
        shutil.copy2(f.path / "libtinv.so", f.path / "libcopy")
        f.config([context("COPY", "1", "libcopy", "-o x.xml", "x", "y")])
        f.package()
        self.assertEqual(f.run("-i", "-o", "inv.xml").returncode, 0)
        self.assertEqual(f.read("res.txt"), "libcopy: application/x-sharedlib\n")
        log = f.log("debug_inv.log")
        self.assertIn("CDeviceActionExecutor::GetFileType - File Type Is:1", log)
        self.assertTrue(any(l.startswith("CDeviceActionExecutor::ExecuteBIN - commandString is: ") and
                            l.endswith("/libcopy -o x.xml") for l in log))


if __name__ == "__main__":
    unittest.main()
