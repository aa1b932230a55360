"""The measured data of the kit's checker (modulekit/tools/server-libraries.json)
stays reproducible: a new measurement is added to what was measured before,
never in its place, and a measurement of a point release the data has not
measured yet (the Debian archive moved on) is a note, not a failure. The
committed data is in its own form and holds what the base system's commands
ask of the libraries a package may carry, on each supported server."""

import copy
import json
import unittest

import server_libraries


def server(name: str, release: str, defines: list, asked: dict, commands: dict, programs: str) -> dict:
    """One server's measurement: libz.so.1, which libxml2 asks versions
    of, libacl.so.1, which the base system's commands ask symbols of, and
    the programs of /usr/bin."""
    return {"name": name, "measured": [release],
            "libraries": {"libz.so.1": {"needs": ["libc.so.6"], "defines": defines, "asked": asked}},
            "commands": {"libacl.so.1": commands}, "commands load": ["libapt-pkg.so.7.0"],
            "programs": {"/usr/local/bin": "", "/usr/bin": programs}}


OLDER = {"servers": [server("Debian 13", "13.1", ["ZLIB_1.2.0", "ZLIB_1.2.9"], {"ZLIB_1.2.0": ["libxml2.so.2"]},
                            {"ACL_1.0": {"cp": "acl_get_fd acl_set_fd"}}, "env perl sh")]}
# The next point release: its zlib defines a version more and asks one of
# libxml2 more; its cp no longer asks acl_get_fd, its mv asks acl_free; it
# has no perl, and a python3.
NEWER = {"servers": [server("Debian 13", "13.2", ["ZLIB_1.2.0", "ZLIB_1.2.9", "ZLIB_1.3"],
                            {"ZLIB_1.2.0": ["libxml2.so.2"], "ZLIB_1.2.9": ["libxml2.so.2"]},
                            {"ACL_1.0": {"cp": "acl_set_fd", "mv": "acl_free"}}, "env python3 sh")]}


class MeasurementsAreAddedNeverReplaced(unittest.TestCase):
    def test_a_newer_point_release_is_added_to_the_older_ones(self):
        merged = server_libraries.merge(copy.deepcopy(OLDER), NEWER)["servers"][0]
        self.assertEqual(merged["measured"], ["13.1", "13.2"])
        zlib = merged["libraries"]["libz.so.1"]
        # what either release asks, and what both define (the oldest's)
        self.assertEqual(zlib["asked"], {"ZLIB_1.2.0": ["libxml2.so.2"], "ZLIB_1.2.9": ["libxml2.so.2"]})
        self.assertEqual(zlib["defines"], ["ZLIB_1.2.0", "ZLIB_1.2.9"])
        self.assertEqual(merged["commands"]["libacl.so.1"],
                         {"ACL_1.0": {"cp": "acl_get_fd acl_set_fd", "mv": "acl_free"}})
        self.assertEqual(merged["commands load"], ["libapt-pkg.so.7.0"])
        # a program where every point release has it
        self.assertEqual(merged["programs"], {"/usr/local/bin": "", "/usr/bin": "env sh"})

    def test_programs_of_a_measurement_without_them_are_the_others(self):
        # Data measured before the programs were: what a measurement of them
        # gives, in either order.
        unmeasured = copy.deepcopy(OLDER)
        del unmeasured["servers"][0]["programs"]
        for merged in (server_libraries.merge(copy.deepcopy(unmeasured), NEWER),
                       server_libraries.merge(copy.deepcopy(NEWER), unmeasured)):
            self.assertEqual(merged["servers"][0]["programs"], NEWER["servers"][0]["programs"])

    def test_a_folder_of_programs_one_measurement_lacks_is_the_others(self):
        # Data measured before the C library's folders were: the folders a
        # measurement of them gives, in either order.
        measured = copy.deepcopy(NEWER)
        measured["servers"][0]["programs"]["/usr/lib/x86_64-linux-gnu"] = "libc.so.6"
        for merged in (server_libraries.merge(copy.deepcopy(OLDER), measured),
                       server_libraries.merge(copy.deepcopy(measured), OLDER)):
            self.assertEqual(merged["servers"][0]["programs"],
                             {"/usr/local/bin": "", "/usr/bin": "env sh", "/usr/lib/x86_64-linux-gnu": "libc.so.6"})

    def test_the_order_of_the_measurements_does_not_matter(self):
        self.assertEqual(server_libraries.merge(copy.deepcopy(OLDER), NEWER),
                         server_libraries.merge(copy.deepcopy(NEWER), OLDER))
        merged = server_libraries.merge(copy.deepcopy(OLDER), NEWER)
        self.assertEqual(server_libraries.merge(copy.deepcopy(merged), NEWER), merged)

    def test_a_measurement_of_a_newer_point_release_is_a_note_not_a_failure(self):
        problem, note = server_libraries.verdict(server_libraries.text(OLDER), NEWER)
        self.assertIsNone(problem)
        self.assertIn("Debian 13.2", note)
        self.assertIn("--write", note)
        # The older cache's roots: what the data measured.
        merged = server_libraries.text(server_libraries.merge(copy.deepcopy(OLDER), NEWER))
        self.assertEqual(server_libraries.verdict(merged, OLDER), (None, None))
        self.assertEqual(server_libraries.verdict(merged, NEWER), (None, None))

    def test_data_that_differs_from_its_own_measurement_of_a_release_fails(self):
        edited = copy.deepcopy(OLDER)
        edited["servers"][0]["commands"]["libacl.so.1"]["ACL_1.0"]["cp"] = "acl_get_fd"
        problem, note = server_libraries.verdict(server_libraries.text(edited), OLDER)
        self.assertIn("--write", problem)
        self.assertIsNone(note)


class TheCommittedData(unittest.TestCase):
    def setUp(self):
        self.text = server_libraries.DATA.read_text()
        self.data = json.loads(self.text)

    def test_it_is_in_its_own_form_and_holds_its_measurements(self):
        self.assertEqual(server_libraries.text(server_libraries.merge(copy.deepcopy(self.data), self.data)),
                         self.text)
        self.assertEqual([s["name"] for s in self.data["servers"]], ["Debian 11", "Debian 12", "Debian 13"])
        for measured in self.data["servers"]:
            with self.subTest(measured["name"]):
                self.assertTrue(measured["measured"])
                self.assertTrue(all(r.startswith(measured["name"].split()[1] + ".") for r in measured["measured"]))

    def test_every_server_loads_what_the_rules_take_as_every_servers(self):
        # The C++ runtime, libudev and libsystemd: the rules take them as
        # the server's at the oldest servers' versions, which holds only
        # where every measured server's base system loads them itself.
        for measured in self.data["servers"]:
            with self.subTest(measured["name"]):
                loaded = set(measured["libraries"]) | set(measured["commands"]) | set(measured["commands load"])
                self.assertLessEqual(set(server_libraries.library_rules.SYSTEM_LIBRARIES), loaded)

    def test_it_holds_the_programs_of_a_runs_path(self):
        # The interpreters a package's scripts name: a shell, bash, env and
        # perl on every minimal server, python3 on none; each folder of a
        # run's PATH measured, /bin as /usr/bin where it links there, and
        # the C library's folders.
        for measured in self.data["servers"]:
            with self.subTest(measured["name"]):
                programs = {folder: set(names.split()) for folder, names in measured["programs"].items()}
                self.assertEqual(list(programs), [*server_libraries.PROGRAM_FOLDERS,
                                                  *server_libraries.LIBRARY_PROGRAM_FOLDERS])
                for folder in ("/bin", "/usr/bin"):
                    self.assertLessEqual({"sh", "bash", "env", "perl"}, programs[folder])
                self.assertFalse(any("python3" in names for names in programs.values()))
                # the C library starts as a program, its loader is none
                # of the libraries that are programs too
                for folder in server_libraries.LIBRARY_PROGRAM_FOLDERS:
                    self.assertIn("libc.so.6", programs[folder])
                    self.assertNotIn("ld-linux-x86-64.so.2", programs[folder])

    def test_it_holds_what_the_base_systems_cp_asks_of_libacl(self):
        for measured in self.data["servers"]:
            with self.subTest(measured["name"]):
                self.assertIn("acl_set_fd", measured["commands"]["libacl.so.1"]["ACL_1.0"]["cp"].split())
                # the tools' own libraries by name only
                self.assertTrue(any(name.startswith("libapt-pkg.so.") for name in measured["commands load"]))


if __name__ == "__main__":
    unittest.main()
