"""The update rollback on request ("--urb") run as an administrator would:
the rollback program of the payload is started in a freshly unpacked
folder, or the road stops before anything is moved or started."""

import unittest

import pkgharness
import pkgbuilder
from test_interactive import REWINDEX_RECORD, InteractiveCase, demo_package_xml


class UpdateRollback(InteractiveCase):
    def rewindex_runs(self, r):
        if not r.exists(REWINDEX_RECORD):
            return []
        return r.read_text(REWINDEX_RECORD).split("cwd=")[1:]

    def test_not_supported_is_no_success(self):
        # Nothing is rolled back: the console says why and the run ends with
        # 12, the status of a rollback that cannot be done, never with 0.
        cases = [("demo package as built", pkgharness.demo_package(), ["--urb"]),
                 ("demo package, silent", pkgharness.demo_package(), ["--urb", "-q"]),
                 ("no FMP wrapper", self.package(package_xml=demo_package_xml()), ["--urb"]),
                 ('rollback="false"', self.package(package_xml=demo_package_xml(rollback="false")), ["--urb"])]
        for name, pkg, args in cases:
            with self.subTest(name):
                r = self.h.run(pkg, args)
                self.assertEqual(r.returncode, 12, r.describe())
                self.assertIn("Rollback is not supported for this device\n", r.stdout)
                log = self.package_log(r)
                self.assert_in_order(log, "Rollback is not supported for this device", "Exit Code = 12\n")
                self.assertNotIn("(Success)", log)
                self.assertEqual(self.temp_folders(r), [])
                self.assertEqual(self.rewindex_runs(r), [])

    def test_supported_runs_rewindex_in_the_unpacked_folder(self):
        r = self.h.run(self.package(package_xml=demo_package_xml(rollback="true")), ["--urb"])
        self.assertEqual(r.returncode, 0, r.describe())
        runs = self.rewindex_runs(r)
        self.assertEqual(len(runs), 1, r.describe())
        self.assertRegex(runs[0], r"^/tmp/[0-9a-f-]{36}\n")
        self.assertIn("marker=yes\n", runs[0])
        self.assertIn("list<<\n./demo_backplane_1.2.0.img\n>>\n", runs[0])
        self.assertEqual(self.temp_folders(r), [])
        self.assertIn("Rollback is supported for this device and /urb option is provided.",
                      self.package_log(r))
        self.assertNotIn("restoring the previous image", self.support_log(r))

    def test_failing_rewindex_gives_12_with_its_logs(self):
        pkg = self.package(package_xml=demo_package_xml(rollback="true"), files={"rewindex.exit": "3\n"})
        r = self.h.run(pkg, ["--urb"])
        self.assertEqual(r.returncode, 12, r.describe())
        self.assertEqual(len(self.rewindex_runs(r)), 1)
        self.assertIn("Exit Code = 12", self.package_log(r))
        self.assertIn("restoring the previous image", self.support_log(r))
        self.assertEqual(self.temp_folders(r), [])

    def test_no_payload_file(self):
        def drop_payload(members):
            members[:] = [m for m in members if not m.name.startswith("payload/")]
        pkg = self.package(package_xml=demo_package_xml(rollback="true"), mutate=drop_payload)
        r = self.h.run(pkg, ["--urb"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(self.rewindex_runs(r), [])
        self.assertIn("Exit Code = 1", self.package_log(r))
        self.assertIn("Rewindex through framework: Payload File Not Found", self.support_log(r))

    def test_failed_extraction_stops_the_road(self):
        def damage(members):
            pkgbuilder.find(members, "payload/demo_backplane_1.2.0.img").flip_crc = True
        pkg = self.package(package_xml=demo_package_xml(rollback="true"), mutate=damage)
        r = self.h.run(pkg, ["--urb"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(self.rewindex_runs(r), [])
        self.assertEqual(self.temp_folders(r), [])

    def test_no_temporary_folder_stops_the_road(self):
        h = pkgharness.Harness(tmpfs={"/tmp": "mode=1777,ro"})
        self.addCleanup(h.close)
        self.h = h
        r = h.run(self.package(package_xml=demo_package_xml(rollback="true")), ["--urb"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(self.rewindex_runs(r), [])


if __name__ == "__main__":
    unittest.main()
