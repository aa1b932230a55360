"""A result document the run cut, or one too large to be read, never
decides the end of a run: the demo package run as root through the harness,
its engine wrapped by a script that pads the real engine's document with
blanks (a valid document) or prints a broken one.

The output of a command that becomes a document (a redirect in
RVXConfig.xml, a passthrough command's Output.xml) is kept up to 16 MiB:
past that the run names the cut and ends with 1, never with a verdict on
the package and never with success. A document the engine writes itself
is read only up to the same bound, with the reason told; one below it is
read within a 256 MiB address space. The release notes of "-v" that cannot
be shown say why."""

import re
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pkgharness
from e2e_setup import open_harness, require_demo_package

LOG_DIR = "/var/log/corvane/updatepackage/log"
FOLDER = "/tmp/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
BOUND = 16 * 1024 * 1024
NOT_COMPATIBLE = "This Update Package is not compatible with your system Configuration"

# The start of a script around the real engine: the engine's own run in
# every mode but {only} ("i" or "u"); for that mode $mode, $root (the
# document's root element) and $out (the "-o" file, when one is named).
ENGINE_ARGUMENTS = r"""#!/bin/sh
mode=i; root=SVMInventory; out=; prev=
for a in "$@"; do
  [ "$a" = -u ] && mode=u && root=SVMExecution
  [ "$prev" = -o ] && out=$a
  prev=$a
done
[ $mode != {only} ] && exec ./Runvex.real "$@"
"""

# The real engine; in the mode {only} ("i" or "u") its document padded
# before its end tag to {size} bytes, into the "-o" file when one is named,
# else onto standard output: with blanks, or with {devices} devices none of
# the package's (a valid inventory of a large server) and blanks after
# them. With {size} 0 it prints a document cut in a start tag instead.
# The padded document goes through {encode} (a shell command; "cat" keeps
# it as it is).
PADDING_ENGINE = ENGINE_ARGUMENTS + r"""if [ {size} = 0 ]; then printf '<?xml version="1.0"?><SVMInventory lang="en"><Device display="D'; exit 0; fi
./Runvex.real -$mode -o doc.xml; rc=$?
sed "s#</$root>##" doc.xml | tr -d '\n' > head.xml
pad() {{
  cat head.xml
  awk -v n=$(({size} - $(wc -c < head.xml) - ${{#root}} - 3)) -v d={devices} 'BEGIN {{
    for (i = 0; i < d; i++) {{
      e = sprintf("<Device componentID=\"99%06d\" vendorID=\"1d6b\" deviceID=\"0a%04d\" bus=\"%d\" " \
                  "device=\"2\" function=\"0\" FQDD=\"Disk.Bay.%d\" display=\"Other drive %d\">" \
                  "<Application componentType=\"FRMW\" version=\"3.%d\" display=\"Other drive firmware\"/>" \
                  "</Device>", i, i % 10000, i % 256, i, i, i)
      printf "%s", e; n -= length(e)
    }}
    b = sprintf("%1024s", ""); for (; n >= 1024; n -= 1024) printf "%s", b
    while (n-- > 0) printf " "
  }}'
  printf '</%s>' $root
}}
if [ -n "$out" ]; then pad | {encode} > "$out"; else pad | {encode}; fi
rm -f doc.xml head.xml
exit $rc
"""

# The real engine; in the mode {only} ("i" or "u") its document, made one
# line, goes through {transform} (a shell command from standard input to
# standard output; $root names the document's root element) into the "-o"
# file when one is named, else onto standard output.
TRANSFORMING_ENGINE = ENGINE_ARGUMENTS + r"""./Runvex.real -$mode -o doc.xml; rc=$?
[ -n "$out" ] && exec > "$out"
tr -d '\n' < doc.xml | {{ {transform}; }}
rm -f doc.xml
exit $rc
"""

# Transforms of the engine's document (TRANSFORMING_ENGINE).
# Its first half.
FIRST_HALF = 'cat > whole.xml; head -c $(($(wc -c < whole.xml) / 2)) whole.xml; rm -f whole.xml'
# A comment of {chars} thousand CJK characters (U+4E2D) before the root's
# end tag, in UTF-8.
CJK_COMMENT = (r"""sed "s#</$root>##"; printf '<!--'; """
               r"""awk 'BEGIN {{ for (i = 0; i < 1000; i++) s = s "\344\270\255"; """
               r"""for (i = 0; i < {chars}; i++) printf "%s", s }}'; printf '%s</%s>' '-->' $root""")
# The document in UTF-16 (little-endian unless {code} says otherwise), its
# declaration naming UTF-16, after a byte-order mark {mark} (none when
# empty).
TO_UTF16 = (r"""sed 's/encoding="UTF-8"/encoding="UTF-16"/' | """
            r"""{{ printf '{mark}'; iconv -f UTF-8 -t {code}; }}""")
UTF16_LE = TO_UTF16.format(mark=r"\377\376", code="UTF-16LE")
UTF16_BE_WITHOUT_MARK = TO_UTF16.format(mark="", code="UTF-16BE")
UTF16_LE_WITHOUT_MARK = TO_UTF16.format(mark="", code="UTF-16LE")
# The document in UTF-32 ({code}), its declaration naming UTF-32, after
# the byte-order mark {mark}.
TO_UTF32 = (r"""sed 's/encoding="UTF-8"/encoding="UTF-32"/' | """
            r"""{{ printf '{mark}'; iconv -f UTF-8 -t {code}; }}""")
IN_UTF32 = r"the document is in UTF-32, not in UTF-8 or UTF-16"
# The document declared ISO-8859-1, with a letter of it outside ASCII (e
# acute, one byte) in a comment before the root's end tag.
LATIN1 = (r"""sed 's/encoding="UTF-8"/encoding="ISO-8859-1"/; s#</'$root'>##'; """
          r"""printf '<!--caf\351--></%s>' $root""")
# Cut right after the first device record (one line: sed's match runs to
# its end).
AFTER_FIRST_DEVICE = "sed 's#</Device>.*#</Device>#'"
# Text after the root element.
GARBAGE_AFTER_ROOT = "cat; printf garbage"
# A byte that is not UTF-8 in a comment before the root's end tag.
NOT_UTF8 = r"""sed "s#</$root>##"; printf '<!--\377--></%s>' $root"""
# 10.8 MB of CJK text in UTF-8; in UTF-16, 16 MB (under the 16 MiB bound)
CJK_10_8_MB = CJK_COMMENT.format(chars=3600)
CJK_16_MB_UTF16 = "{ " + CJK_COMMENT.format(chars=8000) + "; } | " + UTF16_LE

# The real engine, started after the address space of the package program
# (its parent) is written to /var/lib/corvane/vm.txt, in KiB.
ADDRESS_SPACE_ENGINE = r"""#!/bin/sh
awk '/^VmSize:/ {{ print $2 }}' /proc/$PPID/status >> /var/lib/corvane/vm.txt
exec ./Runvex.real "$@"
"""

# A silent run of $PKG; its exit status and minor faults (its children's
# included) on one line.
MINOR_FAULTS = r"""/usr/bin/python3 -c '
import resource, subprocess, sys
rc = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode
print(rc, resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt)
' "$PKG" -q
"""

OVER = BOUND + 1024 * 1024  # 17 MiB
CUT = (r"The output of Runvex\.bin is {size} bytes, more than the 16777216 bytes a result document may have; "
       r"it was cut and does not become {name}\.")
TOO_LARGE = (r"The result document {name} in {folder} is {size} bytes, more than the 16777216 bytes a result "
             r"document may have; it is not read\.")


class RunDocuments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")
        cls.rvx = (cls.stage / "RVXConfig.xml").read_text()

    def setUp(self):
        self.pkg = require_demo_package(self)

    def package(self, h, name, size, only, rvx=None, devices=0, encode="cat", engine=None):
        """The demo package with its engine wrapped (PADDING_ENGINE, or the
        engine script given) and the RVXConfig.xml given."""
        tmp = Path(tempfile.mkdtemp(prefix="documents-e2e-", dir=h.base))
        members = {"l64/Runvex.real": self.stage / "l64" / "Runvex.bin"}
        if engine is None:
            engine = PADDING_ENGINE.format(size=size, only=only, devices=devices, encode=encode)
        files = {"l64/Runvex.bin": engine.encode()}
        if rvx is not None:
            files["RVXConfig.xml"] = rvx.encode()
        for member, data in files.items():
            path = tmp / member.replace("/", "_")
            path.write_bytes(data)
            path.chmod(0o755)
            members[member] = path
        return h.build_package(f"{name}.BIN", extra=members)

    def redirected(self, plugin, command):
        """RVXConfig.xml whose plug-in's CliToFile command writes its
        document by a redirect."""
        return self.rvx.replace(f"<Command>{command} -o {plugin}</Command>",
                                f"<Command>{command} &gt; {plugin}</Command>")

    def assert_reason(self, r, reason, then=None):
        """Exit 1; the reason on the console (followed by the run's line
        then, when given) and in the package log; no verdict, no success."""
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertRegex(r.stdout, rf"(^|\n){reason}\n" + (rf"(\n)?{re.escape(then)}\n" if then else ""),
                         r.describe())
        self.assertNotIn(NOT_COMPATIBLE, r.stdout)
        self.assertNotIn("Update Package is valid for this system", r.stdout)
        self.assertNotIn("Execution completed successfully", r.stdout)
        logs = [f for f in r.files(LOG_DIR) if f.endswith(".txt") and "/support/" not in f]
        self.assertTrue(any(re.search(reason, r.read_text(f)) for f in logs), r.describe())

    def test_documents_the_run_cut_or_does_not_read(self):
        inventory_redirect = self.redirected("inv.xml", "Runvex.bin -i")
        update_redirect = self.redirected("update.xml", "Runvex.bin -u")
        inventory_cut = CUT.format(size=OVER, name=r"inv\.xml")
        # name, package (name, engine size, padded mode, RVXConfig.xml), arguments, reason, the run's line
        # after it
        cases = [
            ("an inventory over 16 MiB through a redirect", ("InvCut", OVER, "i", inventory_redirect), ["-q"],
             inventory_cut, "Inventory collection failed"),
            ("the same, interactive", ("InvCut", OVER, "i", inventory_redirect), [], inventory_cut, None),
            ("an update document over 16 MiB through a redirect", ("UpdCut", OVER, "u", update_redirect), ["-q"],
             CUT.format(size=OVER, name=r"update\.xml"), None),
            ("-c --passthrough with an output over 16 MiB", ("PassCut", OVER, "i", None), ["-c", "--passthrough=-i"],
             CUT.format(size=OVER, name=r"Output\.xml"), "Inventory collection failed"),
            ("-c --passthrough with a broken document", ("PassBroken", 0, "i", None), ["-c", "--passthrough=-i"],
             rf"The result document Output\.xml in {FOLDER} cannot be read \(line 1, column \d+: [^\n]*\)\.",
             "Inventory collection failed"),
            ("an inventory document of the engine over 16 MiB", ("InvLarge", OVER, "i", None), ["-q"],
             TOO_LARGE.format(name=r"inv\.xml", folder=FOLDER, size=OVER), "Inventory collection failed"),
            ("an update document of the engine over 16 MiB", ("UpdLarge", OVER, "u", None), ["-q"],
             TOO_LARGE.format(name=r"update\.xml", folder=FOLDER, size=OVER), "Update execution failed"),
        ]
        def run(case):
            name, (pkg_name, size, only, rvx), args, reason, then = case
            h = open_harness(self)
            pkg = self.package(h, pkg_name, size, only, rvx)
            return case, h.run(pkg, args, stdin="y\n", timeout=300)

        # the runs wait on their engines and pipes: side by side
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for (name, _, _, reason, then), r in results:
            with self.subTest(name):
                self.assert_reason(r, reason, then)

    def test_passthrough_output_in_utf16_counts_as_read(self):
        """A passthrough inventory or update document in UTF-16 (byte-order
        mark, declaration naming UTF-16) of exactly 16 MiB as printed is
        read, in either byte order; one byte more is cut, with the reason.
        The bound counts the output as read, not the document the run writes
        of it."""
        # The demo documents are ASCII: padded to {size} characters, with
        # "UTF-8" in the declaration becoming "UTF-16" (one character more),
        # then each character two bytes after a two-byte mark.
        chars = (BOUND - 2) // 2 - 1
        utf16 = ("{{ printf '{mark}'; sed 's/encoding=\"UTF-8\"/encoding=\"UTF-16\"/' | iconv -f UTF-8 -t {code}; "
                 "{extra} }}")
        le = utf16.format(mark=r"\377\376", code="UTF-16LE", extra=":;")
        be = utf16.format(mark=r"\376\377", code="UTF-16BE", extra=":;")
        one_more = utf16.format(mark=r"\377\376", code="UTF-16LE", extra=r"printf '\n';")
        inventory = ["-c", "--passthrough=-i"]
        # name, package name, padded mode, encoding, arguments, reason (None: read)
        cases = [("inventory, little-endian, 16 MiB", "Pass16LE", "i", le, inventory, None),
                 ("inventory, big-endian, 16 MiB", "Pass16BE", "i", be, inventory, None),
                 ("inventory, one byte more", "Pass16Over", "i", one_more, inventory,
                  CUT.format(size=BOUND + 1, name=r"Output\.xml")),
                 ("update, little-endian, 16 MiB", "PassU16LE", "u", le, ["-q", "--passthrough=-u"], None)]

        def run(case):
            _, name, only, encode, args, _ = case
            h = open_harness(self)
            pkg = self.package(h, name, chars, only, encode=encode)
            return case, h.run(pkg, args, timeout=300)

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for (name, _, _, _, _, reason), r in results:
            with self.subTest(name):
                if reason is not None:
                    self.assert_reason(r, reason, "Inventory collection failed")
                    continue
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertNotIn("bytes a result document may have", r.stdout)
                self.assertNotIn("failed", r.stdout)

    def assert_exit_logged(self, r, name):
        """The package log's exit line gives the status the run ended with."""
        package_log = r.read_text(f"{LOG_DIR}/{name}.txt")
        self.assertRegex(package_log, rf"(^|\n)Exit Code = {r.returncode}\b", package_log[-2000:])
        self.assertNotIn("Exit Code = 5", package_log)

    def test_every_inventory_within_the_bound_is_read_or_refused_with_the_reason(self):
        """An engine inventory within the bound that is well-formed is read,
        however long one of its nodes and whether or not UTF-16 has a
        byte-order mark; one that is not well-formed ends with 1 and the
        parser's reason. None ends with the verdict "not compatible", and
        the package log's exit line is the run's status, also within a
        256 MiB address space, where what the run keeps of the documents
        must not fail it after its exit line. An update document of 16 MB
        in UTF-16 is read without a word of the parser on the console, and
        a passthrough output of 16 MB in UTF-16 counts as printed, though
        its CJK text is 24 MB in the UTF-8 document the run writes of it."""
        cut_reason = (rf"The result document inv\.xml in {FOLDER} cannot be read "
                      r"\(line 1, column \d+: [^\n]*\)\.")
        capped = 'ulimit -v 262144; exec "$PKG" -q'
        # name, package name, document (mode, transform), arguments or a script, reason (None: read, exit 0)
        cases = [
            ("an inventory cut in half", "InvHalf", ("i", FIRST_HALF), ["-q"], cut_reason),
            ("10.8 MB of CJK text in a comment, UTF-8", "InvCjk8", ("i", CJK_10_8_MB), ["-q"], None),
            ("16 MB of CJK text in a comment, UTF-16", "InvCjk16", ("i", CJK_16_MB_UTF16), ["-q"], None),
            ("UTF-16 without a byte-order mark, little-endian", "InvNoMarkLE", ("i", UTF16_LE_WITHOUT_MARK), ["-q"],
             None),
            ("UTF-16 without a byte-order mark, big-endian", "InvNoMarkBE", ("i", UTF16_BE_WITHOUT_MARK), ["-q"],
             None),
            ("an update document of 16 MB of CJK text, UTF-16", "UpdCjk16", ("u", CJK_16_MB_UTF16), ["-q"], None),
            ("a passthrough inventory of 16 MB of CJK text, UTF-16", "PassCjk16", ("i", CJK_16_MB_UTF16),
             ["-c", "--passthrough=-i"], None),
        ]
        if not pkgharness.sanitizer_build():
            # a sanitizer build cannot run under an address-space limit
            cases += [
                ("an inventory cut in half, 256 MiB", "InvHalfCapped", ("i", FIRST_HALF), capped, cut_reason),
                ("16 MB of CJK text in UTF-16, 256 MiB", "InvCjk16Capped", ("i", CJK_16_MB_UTF16), capped, None),
                # the update's document, kept for the debug log, is copied
                # there once the exit line is written
                ("an update document of 16 MB of CJK text, UTF-16, 256 MiB", "UpdCjk16Capped",
                 ("u", CJK_16_MB_UTF16), capped, None),
            ]

        def run(case):
            _, pkg_name, (only, transform), how, _ = case
            h = open_harness(self)
            engine = TRANSFORMING_ENGINE.format(only=only, transform=transform)
            pkg = self.package(h, pkg_name, 0, only, engine=engine)
            if isinstance(how, str):
                return case, h.run_script(how, pkg=pkg, timeout=300)
            return case, h.run(pkg, how, timeout=300)

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for (name, pkg_name, _, how, reason), r in results:
            with self.subTest(name):
                if reason is not None:
                    self.assert_reason(r, reason, "Inventory collection failed")
                else:
                    self.assertFalse(r.timed_out, r.describe())
                    self.assertEqual(r.returncode, 0, r.describe())
                    self.assertNotIn("bytes a result document may have", r.stdout)
                    if "-c" not in how:
                        self.assertIn("Execution completed successfully", r.stdout)
                self.assertNotIn(NOT_COMPATIBLE, r.stdout)
                self.assertNotIn("Error: ", r.stdout)
                self.assertNotIn("fatal error", r.stderr)
                self.assert_exit_logged(r, pkg_name)

    def test_an_update_document_that_is_not_well_formed_is_a_reason(self):
        """An update document that is there but not well-formed (cut after a
        device that was updated, text after its root, a byte that is not
        UTF-8) ends the run with 1 and the parser's reason on every road
        that reads it, never with the success its records read so far would
        give; the package log's exit line says 1. A passthrough command's
        output in another encoding than UTF-8 or UTF-16 is refused as the
        same bytes written by the engine are."""
        def unreadable(why):
            return rf"The result document update\.xml in {FOLDER} cannot be read \({why}\)\."

        parser_error = unreadable(r"line 1, column \d+: [^\n]*")
        failed = "Update execution failed"
        # name, package name, transform, arguments, answers, reason, the run's line after it
        cases = [
            ("cut after a device, silent", "UpdAfterDevice", AFTER_FIRST_DEVICE, ["-q"], None, parser_error,
             failed),
            ("cut after a device, silent, forced", "UpdAfterDeviceF", AFTER_FIRST_DEVICE, ["-q", "-f"], None,
             parser_error, failed),
            ("cut after a device, interactive", "UpdAfterDeviceI", AFTER_FIRST_DEVICE, [], "y\n", parser_error,
             None),
            ("cut after a device, passthrough", "UpdAfterDeviceP", AFTER_FIRST_DEVICE, ["-q", "--passthrough=-u"],
             None, parser_error, failed),
            ("text after the root, silent", "UpdGarbage", GARBAGE_AFTER_ROOT, ["-q"], None, parser_error, failed),
            ("not UTF-8, silent", "UpdNotUtf8", NOT_UTF8, ["-q"], None,
             unreadable("stream did not contain valid UTF-8"), failed),
            ("ISO-8859-1, passthrough", "UpdLatin1P", LATIN1, ["-q", "--passthrough=-u"], None,
             unreadable("stream did not contain valid UTF-8"), failed),
            ("UTF-32, passthrough", "UpdUtf32P", TO_UTF32.format(mark=r"\377\376\000\000", code="UTF-32LE"),
             ["-q", "--passthrough=-u"], None, unreadable(IN_UTF32), failed),
        ]

        def run(case):
            _, pkg_name, transform, args, answers, _, _ = case
            h = open_harness(self)
            engine = TRANSFORMING_ENGINE.format(only="u", transform=transform)
            pkg = self.package(h, pkg_name, 0, "u", engine=engine)
            return case, h.run(pkg, args, stdin=answers, timeout=300)

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for (name, pkg_name, _, _, _, reason, then), r in results:
            with self.subTest(name):
                # the validation before the update said its true word
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertRegex(r.stdout, rf"(^|\n){reason}\n" + (rf"(\n)?{re.escape(then)}\n" if then else ""),
                                 r.describe())
                self.assertRegex(r.read_text(f"{LOG_DIR}/{pkg_name}.txt"), rf"(^|\n){reason}\n")
                for success in ("Execution completed successfully", "The update completed successfully"):
                    self.assertNotIn(success, r.stdout)
                self.assertNotIn("Error: ", r.stdout)
                self.assert_exit_logged(r, pkg_name)

    def test_an_inventory_in_another_encoding_is_refused_alike_on_every_road(self):
        """An inventory in UTF-32 (either byte order, with its byte-order
        mark and a declaration naming UTF-32) or in ISO-8859-1 (declared so,
        with a letter outside ASCII) is not UTF-8 or UTF-16 text: written by
        the engine (silent, "-c") or printed (a redirect in RVXConfig.xml,
        "-c --passthrough="), the run ends with 1 and the same reason,
        never with the verdict "not compatible"."""
        # document (name, transform, reason)
        documents = [
            ("UTF-32LE", TO_UTF32.format(mark=r"\377\376\000\000", code="UTF-32LE"), IN_UTF32),
            ("UTF-32BE", TO_UTF32.format(mark=r"\000\000\376\377", code="UTF-32BE"), IN_UTF32),
            ("ISO-8859-1", LATIN1, r"stream did not contain valid UTF-8"),
        ]
        redirect = self.redirected("inv.xml", "Runvex.bin -i")
        # road (name, document's name, RVXConfig.xml, arguments)
        roads = [
            ("file", "inv.xml", None, ["-q"]),
            ("-c", "inv.xml", None, ["-c"]),
            ("standard output", "inv.xml", redirect, ["-q"]),
            ("--passthrough", "Output.xml", None, ["-c", "--passthrough=-i"]),
        ]
        cases = [(document, road) for document in documents for road in roads]

        def run(case):
            (document, transform, _), (road, _, rvx, args) = case
            h = open_harness(self)
            engine = TRANSFORMING_ENGINE.format(only="i", transform=transform)
            pkg_name = "Enc" + re.sub(r"[^A-Za-z0-9]", "", document + road)
            pkg = self.package(h, pkg_name, 0, "i", rvx=rvx, engine=engine)
            return case, h.run(pkg, args, timeout=300)

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for ((document, _, why), (road, name, _, _)), r in results:
            with self.subTest(f"{document}, {road}"):
                reason = (rf"The result document {re.escape(name)} in {FOLDER} cannot be read "
                          rf"\({why}\)\.")
                self.assert_reason(r, reason, "Inventory collection failed")

    @unittest.skipIf(pkgharness.sanitizer_build(), "a sanitizer build cannot run under an address-space limit")
    def test_an_inventory_below_the_bound_in_a_small_address_space(self):
        """A valid 15 MiB inventory of the engine is read, completed and
        validated within a 256 MiB address space: the run goes on to its
        verdict (the demo package applies)."""
        h = open_harness(self)
        # about 300 bytes each: 50,000 devices in 15 MiB
        pkg = self.package(h, "Inv15", 15 * 1024 * 1024, "i", devices=50000)
        r = h.run_script('ulimit -v 262144; exec "$PKG" -q', pkg=pkg, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("ran out of memory", r.stdout)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Execution completed successfully", r.stdout)

    @unittest.skipIf(pkgharness.sanitizer_build(), "a sanitizer build has an allocator of its own")
    def test_the_program_keeps_one_heap(self):
        """The package program's address space follows what it holds: one
        heap for all its threads, also for the extraction's threads, which
        have ended, and the interactive action's worker thread, which runs
        the inventory. While the engine runs, the program has about 45 to
        70 MiB of address space (more processors, more thread stacks kept);
        each further heap reserves 64 MiB, so that a run under a 256 MiB
        cap (see test_an_inventory_below_the_bound_in_a_small_address_space)
        would fail with a large inventory on a machine of four processors,
        not on one of two."""
        h = open_harness(self)
        pkg = self.package(h, "Heaps", 0, "i", engine=ADDRESS_SPACE_ENGINE)
        for name, args, answers in (("silent", ["-q"], None), ("interactive", [], "y\n")):
            with self.subTest(name):
                r = h.run(pkg, args, stdin=answers, timeout=300)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 0, r.describe())
                sizes = [int(n) for n in r.read_text("/var/lib/corvane/vm.txt").split()]
                self.assertTrue(sizes, r.describe())
                self.assertLess(max(sizes), 100 * 1024, sizes)

    @unittest.skipIf(pkgharness.sanitizer_build(), "a sanitizer build has an allocator of its own")
    def test_a_large_inventory_reuses_the_memory_it_frees(self):
        """The memory a run frees is used again rather than handed back and
        faulted in afresh: the pages a run touches (its minor faults, the
        engine's included) grow with a valid inventory's size by the pages
        its copies and records take, not by half as much again."""
        h = open_harness(self)
        faults = {}
        for mib, devices in ((1, 3300), (15, 50000)):
            pkg = self.package(h, f"Inv{mib}", mib * 1024 * 1024, "i", devices=devices)
            r = h.run_script(MINOR_FAULTS, pkg=pkg, timeout=300)
            self.assertFalse(r.timed_out, r.describe())
            fields = r.stdout.split()
            self.assertEqual(fields[:1], ["0"], r.describe())
            faults[mib] = int(fields[1])
        # about 6,400 pages a MiB; 9,300 with every large block mapped on
        # its own and the heap trimmed at 128 KiB
        self.assertLess((faults[15] - faults[1]) / 14, 7800, faults)

    def test_release_notes_that_cannot_be_shown(self):
        """"-v" with release notes that are not UTF-8 or that are too large
        to be read whole ends with 1 and says why."""
        cases = [
            ("not UTF-8", b"Release \xff\xfe\xfd notes\n" * 4,
             r"The release notes Version\.txt are not UTF-8 or UTF-16 text\."),
            ("50 MB", b"notes\n" * (50 * 1000 * 1000 // 6),
             r"The release notes Version\.txt cannot be read: [^\n]*too large[^\n]*\."),
        ]
        for name, notes, reason in cases:
            with self.subTest(name):
                h = open_harness(self)
                tmp = Path(tempfile.mkdtemp(prefix="notes-e2e-", dir=h.base))
                (tmp / "Version.txt").write_bytes(notes)
                pkg = h.build_package("Notes.BIN", extra={"Version.txt": tmp / "Version.txt"})
                r = h.run(pkg, ["-v", "-q"], timeout=180)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertRegex(r.stdout, rf"(^|\n){reason}\n", r.describe())


if __name__ == "__main__":
    unittest.main()
