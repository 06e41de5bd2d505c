"""Checks the Windows package as a user receives it: opens
lumareel-<version>-win64.zip, checks its file list and its texts, and runs
the release checks on the plug-in inside it: the DLL is the build's own,
stripped (no debug sections, no symbols), and plugin_test.exe, under Wine,
finds one export, system imports only, the table, the manifest and the
dialog template (group "table") and reads the version resource back through
the system's version API (group "version").

The zip is made by the build's package target (scripts/windows-test.sh
builds it); a missing or stale zip fails with the command that makes it.

Usage: package_test.py ZIP BUILT_DLL VERSION PLUGIN_TEST WINE_RUN OBJDUMP STRIP
"""
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unicodedata
import unittest
import zipfile

ZIP, BUILT_DLL, VERSION, PLUGIN_TEST, WINE_RUN, OBJDUMP, STRIP = (None,) * 7
REBUILD = "cmake --build build/windows --target package"


def coff_symbols(dll):
    """The PE file's COFF symbol table: (pointer, count)."""
    pe = struct.unpack_from("<I", dll, 0x3C)[0]
    if dll[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("not a PE file")
    return struct.unpack_from("<II", dll, pe + 4 + 8)


def without_stamps(dll):
    """The PE file with its time stamp and checksum cleared: strip writes the
    time it ran into both."""
    out = bytearray(dll)
    pe = struct.unpack_from("<I", dll, 0x3C)[0]
    out[pe + 8:pe + 12] = bytes(4)    # COFF header: TimeDateStamp
    out[pe + 88:pe + 92] = bytes(4)   # optional header (PE32+): CheckSum
    return bytes(out)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = pathlib.Path(ZIP)
        if not path.is_file():
            raise AssertionError("%s is missing: make it with '%s'" % (path, REBUILD))
        cls.zip = zipfile.ZipFile(path)
        cls.top = path.stem
        cls.tmp = tempfile.TemporaryDirectory(prefix="lumareel-package-")
        cls.zip.extractall(cls.tmp.name)
        cls.dll_path = pathlib.Path(cls.tmp.name) / cls.top / "lumareel.dir2"

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls.tmp.cleanup()

    def read(self, name):
        return self.zip.read("%s/%s" % (self.top, name))

    def test_file_list(self):
        self.assertEqual(self.top, "lumareel-%s-win64" % VERSION)
        files = sorted(i.filename for i in self.zip.infolist() if not i.is_dir())
        self.assertEqual(files, sorted("%s/%s" % (self.top, name) for name in (
            "lumareel.dir2", "README-ja.txt", "README-en.txt", "LICENSE.txt", "CHANGELOG.txt")))
        for info in self.zip.infolist():
            print("%9d  %s" % (info.file_size, info.filename))

    def test_texts_read_well_on_windows(self):
        # Notepad on every Windows 10 and 11 reads UTF-8 marked with a byte
        # order mark, with CRLF line ends, as text.
        bom = b"\xef\xbb\xbf"
        for name in ("README-ja.txt", "README-en.txt", "LICENSE.txt", "CHANGELOG.txt"):
            with self.subTest(name):
                data = self.read(name)
                self.assertTrue(data.startswith(bom))
                self.assertNotIn(bom, data[3:])
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "every line ends in CRLF")
                self.assertNotIn(b"\r\r", data)
                self.assertNotIn(b"@PROJECT_VERSION@", data)
                data.decode("utf-8")

    def test_readmes_cover_what_a_user_needs(self):
        # Each read-me names the version and says what to do, in its language.
        topics = {
            "README-en.txt": ["lumareel.dir2", VERSION, "64-bit", ".dir2", "Start the editor again",
                              "Delete lumareel.dir2", "Unblock", "Properties", "繰り返し回数",
                              "事前乗算を元に戻す", "premultiplied alpha", "N + 1", "65531",
                              "division by", "Full-width digits", "Windows 10 or 11",
                              "Nothing else to install", "open in another program", "preview pane",
                              "sync software", "read-only", "disk is full", "260 characters", "50 fps",
                              "Cancelling", "stored whole", "GIF optimiser", "Details tab", "File version",
                              "without warranty", "LICENSE.txt", "CHANGELOG.txt",
                              "Semi-transparency", "soft edges", "the page you downloaded"],
            "README-ja.txt": ["lumareel.dir2", VERSION, "64 ビット", "*.dir2", "もう一度起動",
                              "lumareel.dir2 を削除", "許可する", "プロパティ", "繰り返し回数",
                              "事前乗算を元に戻す", "乗算済みアルファ", "グレーに変換します", "設定を確定",
                              "N + 1", "65531", "65536 で割った余り", "全角の数字", "Windows 10 / 11",
                              "ランタイム", "ほかのプログラムが開いている", "プレビュー", "同期ソフト",
                              "読み取り専用", "ディスクがいっぱい", "260 文字", "50 fps", "キャンセル",
                              "最適化ツール", "「詳細」タブ", "ファイル バージョン", "無保証",
                              "LICENSE.txt", "CHANGELOG.txt", "半透明", "ぼかした縁",
                              "ダウンロードしたページ"],
        }
        headings = {
            "README-en.txt": ["Requirements", "Troubleshooting", "Limitations", "Disclaimer",
                              "Which version is installed", "Reporting a problem"],
            "README-ja.txt": ["動作環境", "トラブルシューティング", "制限事項", "免責事項",
                              "インストールされているバージョンの確認", "問題の報告"],
        }
        for name, words in topics.items():
            text = self.read(name)[3:].decode("utf-8")
            for word in words:
                with self.subTest(name=name, word=word):
                    self.assertIn(word, text)
            for heading in headings[name]:
                # A heading is a line of its own, underlined.
                with self.subTest(name=name, heading=heading):
                    self.assertRegex(text, "\r\n%s\r\n-+\r\n" % heading)
        # Wordings that read as literal translations, or that say the
        # settings are saved when nothing is.
        ja = self.read("README-ja.txt").decode("utf-8")
        for phrase in ("グレーを求めます", "設定を保存", "その余り", "のブラウザーでの意味"):
            with self.subTest(phrase=phrase):
                self.assertNotIn(phrase, ja)

    def test_headings_underlined_to_their_width(self):
        # An underline as wide as its heading, as Notepad shows it (a wide
        # character takes two columns); one was a column short, the titles
        # twelve columns long.
        for name in ("README-ja.txt", "README-en.txt", "CHANGELOG.txt"):
            lines = self.read(name)[3:].decode("utf-8").split("\r\n")
            for number, (heading, line) in enumerate(zip(lines, lines[1:]), 2):
                if len(line) >= 3 and set(line) <= {"=", "-"} and heading.strip():
                    width = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in heading)
                    with self.subTest(name=name, line=number):
                        self.assertEqual(len(line), width, heading)

    def test_readme_lines_fit_a_notepad_window(self):
        # Notepad does not wrap lines by default: no line is wider than 78
        # columns (a wide character takes two).
        for name in ("README-ja.txt", "README-en.txt", "CHANGELOG.txt"):
            for number, line in enumerate(self.read(name)[3:].decode("utf-8").split("\r\n"), 1):
                width = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)
                with self.subTest(name=name, line=number):
                    self.assertLessEqual(width, 78, line)

    def test_licence_and_change_log(self):
        licence = self.read("LICENSE.txt")[3:].decode("ascii")
        self.assertTrue(licence.startswith("MIT License"))
        self.assertIn("Copyright (c) 2026 the lumareel authors", licence)
        # The users' change log: in Japanese, then in English, each from
        # this version down, in a user's terms.
        changelog = self.read("CHANGELOG.txt")[3:].decode("utf-8")
        lines = changelog.split("\r\n")
        self.assertIn("日本語 (English below)", lines)
        self.assertIn("English", lines)
        japanese, english = changelog.split("\r\nEnglish\r\n=======\r\n")
        for part, words in ((japanese, ["最初のリリース", "ループするアニメーション GIF", "半透明"]),
                            (english, ["The first release", "looping animated GIF", "semi-transparent"])):
            versions = [line for line, under in zip(part.split("\r\n"), part.split("\r\n")[1:])
                        if under and set(under) == {"-"}]
            self.assertEqual(versions[0], VERSION)
            for word in words:
                with self.subTest(word=word):
                    self.assertIn(word, part)
        # Nothing a user of the plug-in does not meet: the host program, the
        # build's insides.
        for word in ("lumareel-host", "floating-point", "15.6 ms", "tick", "LZW", "GDI+", "kernel32", "DLL",
                     "stripped", "`"):
            with self.subTest(word=word):
                self.assertNotIn(word, changelog)

    def test_the_dll_is_the_build_stripped(self):
        dll = self.dll_path.read_bytes()
        self.assertEqual(coff_symbols(dll), (0, 0), "the DLL keeps a symbol table")
        sections = subprocess.run([OBJDUMP, "-h", str(self.dll_path)], check=True, capture_output=True,
                                  text=True).stdout
        names = [line.split()[1] for line in sections.splitlines() if line.strip()[:1].isdigit()]
        self.assertTrue(names, sections)
        self.assertEqual([n for n in names if n.startswith(".debug") or n.startswith("/")], [], sections)
        with tempfile.TemporaryDirectory() as tmp:
            stripped = pathlib.Path(tmp) / "lumareel.dir2"
            subprocess.run([STRIP, "-o", str(stripped), BUILT_DLL], check=True)
            self.assertTrue(without_stamps(stripped.read_bytes()) == without_stamps(dll),
                            "the zip does not hold this build's DLL: remake it with '%s'" % REBUILD)
        print("lumareel.dir2: %d bytes in the zip, %d bytes in the build tree"
              % (len(dll), pathlib.Path(BUILT_DLL).stat().st_size))
        print("sections: " + " ".join(names))

    def plugin_test(self, group):
        with tempfile.TemporaryDirectory(prefix="lumareel-package-run-") as tmp:
            run = subprocess.run([WINE_RUN, PLUGIN_TEST, str(self.dll_path), os.path.join(tmp, "out"), group],
                                 capture_output=True, cwd=tmp, timeout=240)
        output = run.stdout.decode("utf-8", "replace")
        print(output)
        self.assertEqual(run.returncode, 0, output + run.stderr.decode("utf-8", "replace"))

    def test_export_checks_on_the_zipped_dll(self):
        self.plugin_test("table")

    def test_version_resource_of_the_zipped_dll(self):
        self.plugin_test("version")


if __name__ == "__main__":
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    ZIP, BUILT_DLL, VERSION, PLUGIN_TEST, WINE_RUN, OBJDUMP, STRIP = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
