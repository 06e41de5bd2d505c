"""The native release: what `cmake --install` puts where, the uninstall
target that takes it away again, and the Debian package CPack makes of it,
installed by dpkg into a root of its own. In each, lumareel-host finds the
plug-in without --plugin and exports a GIF that giflib decodes, and `man
lumareel-host` shows its manual page.

Usage: release_test.py BUILD_DIR VERSION CMAKE CPACK
"""
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
import lumareel_support  # noqa: E402

BUILD, VERSION, CMAKE, CPACK = (None,) * 4

INSTALLED = [
    "bin/lumareel-host",
    "lib/lumareel/liblumareel-platform.so",
    "lib/lumareel/lumareel.dir2",
    "share/bash-completion/completions/lumareel-host",
    "share/doc/lumareel/README.md",
    "share/doc/lumareel/changelog.gz",
    "share/doc/lumareel/copyright",
    "share/man/man1/lumareel-host.1.gz",
]


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*") if not p.is_dir())


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=540, **options)


class Release(unittest.TestCase):
    def check_host(self, prefix):
        """The installed host finds the installed plug-in by itself."""
        host = pathlib.Path(prefix) / "bin" / "lumareel-host"
        # A clean environment: nothing points at the build tree.
        env = {"PATH": "/usr/bin:/bin"}
        summary = run(str(host), "--summary", env=env)
        self.assertEqual((summary.returncode, summary.stdout), (0, "straighten,1,repeat,0\n"), summary.stderr)
        with tempfile.TemporaryDirectory() as tmp:
            gif = pathlib.Path(tmp) / "out.gif"
            export = run(str(host), "--size", "32x18", "--frames", "3", "--loop", "2", str(gif), env=env, cwd=tmp)
            self.assertEqual(export.returncode, 0, export.stderr)
            decoded = lumareel_support.giflib_decode(gif)
            self.assertEqual(len(decoded["frames"]), 3)
            self.assertEqual(decoded["loop_count"], 2)
        # Without the plug-in the host says where it looked.
        plugin = pathlib.Path(prefix) / "lib" / "lumareel" / "lumareel.dir2"
        plugin.rename(plugin.with_suffix(".away"))
        try:
            missing = run(str(host), "--summary", env=env)
            self.assertNotEqual(missing.returncode, 0)
            self.assertIn("lumareel.dir2", missing.stderr)
        finally:
            plugin.with_suffix(".away").rename(plugin)

    def check_manual(self, env):
        """`man lumareel-host` shows the page made from --help."""
        shown = run("man", "lumareel-host", env={**env, "MANPAGER": "cat", "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"^LUMAREEL-HOST\(1\)")
        for text in ("lumareel-host [OPTION]... OUTPUT.gif", "-i, --input FILE", "--fit WxH", "Exit status:"):
            self.assertIn(text, shown.stdout)

    def check_completion(self, share, env):
        """bash-completion finds the completion in `share` with `env`, and it
        offers the host's options."""
        script = ". /usr/share/bash-completion/bash_completion && __load_completion lumareel-host && " \
                 "complete -p lumareel-host"
        if not os.path.exists("/usr/share/bash-completion/bash_completion"):
            return  # bash-completion is not installed: nothing to find it
        shown = run("bash", "--norc", "-c", script, env={"PATH": "/usr/bin:/bin", **env})
        self.assertEqual(shown.returncode, 0, (share, shown.stdout, shown.stderr))
        self.assertIn("lumareel-host", shown.stdout)

    def check_documents(self, doc):
        """Debian's documents (policy 12.5, 12.7): the licence in the
        machine-readable copyright format, word for word LICENSE's, and the
        change log in Debian's format, for this version."""
        paragraphs = [p for p in (doc / "copyright").read_text().split("\n\n") if p.strip()]
        self.assertEqual(paragraphs[0].splitlines()[0],
                         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        fields = {}
        for line in paragraphs[1].splitlines():
            if line.startswith(" "):
                fields["text"] = fields.get("text", []) + ["" if line == " ." else line[1:]]
            else:
                name, value = line.split(": ", 1)
                fields[name] = value
        licence = (pathlib.Path(__file__).resolve().parent.parent / "LICENSE").read_text().strip().split("\n\n")
        self.assertEqual((fields["Files"], fields["License"]), ("*", "Expat"))
        self.assertEqual(fields["Copyright"], licence[1].removeprefix("Copyright (c) "))
        self.assertEqual("\n".join(fields["text"]), "\n\n".join(licence[2:]))
        with gzip.open(doc / "changelog.gz", "rt") as changelog:
            text = changelog.read()
        if shutil.which("dpkg-parsechangelog"):
            parsed = run("dpkg-parsechangelog", "-l", str(doc / "changelog.gz"), "-S", "Version")
            self.assertEqual((parsed.returncode, parsed.stdout), (0, VERSION + "\n"), parsed.stderr)
        self.assertTrue(text.startswith("lumareel (%s) unstable; urgency=medium\n" % VERSION), text[:80])

    def test_install_layout(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A prefix below a folder that holds something else: what the
            # uninstall leaves must be exactly that.
            prefix = pathlib.Path(tmp) / "prefix"
            (prefix / "share" / "other").mkdir(parents=True)
            (prefix / "share" / "other" / "kept").write_text("not ours")
            install = run(CMAKE, "--install", BUILD, "--prefix", str(prefix), "--strip")
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
            self.assertEqual(files_under(prefix), sorted(INSTALLED + ["share/other/kept"]))
            self.check_host(prefix)
            # man finds the page through PATH, as for any prefix of one's own.
            self.check_manual({"PATH": "%s:/usr/bin:/bin" % (prefix / "bin"), "HOME": tmp})
            self.check_documents(prefix / "share/doc/lumareel")
            # bash-completion 2.11 looks in ~/.local/share and XDG_DATA_DIRS,
            # not beside PATH: for a prefix of one's own, as the README says,
            # XDG_DATA_DIRS names it.
            self.check_completion(prefix / "share", {"HOME": tmp, "XDG_DATA_DIRS": "%s:/usr/local/share:/usr/share"
                                                     % (prefix / "share")})

            uninstall = run(CMAKE, "--build", BUILD, "--target", "uninstall")
            self.assertEqual(uninstall.returncode, 0, uninstall.stdout + uninstall.stderr)
            left = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*"))
            self.assertEqual(left, ["share", "share/other", "share/other/kept"])

    def test_debian_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            made = run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", tmp)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            debs = list(pathlib.Path(tmp).glob("*.deb"))
            self.assertEqual([d.name for d in debs], ["lumareel_%s_amd64.deb" % VERSION])
            deb = str(debs[0])
            fields = run("dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Depends")
            self.assertEqual(fields.returncode, 0, fields.stderr)
            print(fields.stdout)
            self.assertIn("Package: lumareel\n", fields.stdout)
            self.assertIn("Version: %s\n" % VERSION, fields.stdout)
            self.assertIn("Architecture: amd64\n", fields.stdout)
            self.assertIn("libc6", fields.stdout)
            root = pathlib.Path(tmp) / "root"
            extracted = run("dpkg-deb", "--extract", deb, str(root))
            self.assertEqual(extracted.returncode, 0, extracted.stderr)
            self.assertEqual(files_under(root), ["usr/" + name for name in INSTALLED])
            self.check_host(root / "usr")

            # The long description: every line after the summary indented
            # by one space, as dpkg shows it.
            description = run("dpkg-deb", "--field", deb, "Description").stdout.splitlines()
            self.assertGreater(len(description), 1)
            for line in description[1:]:
                self.assertRegex(line, r"^ \S", description)

            # Installed by dpkg, into a root of its own (the libraries it
            # depends on are the system's, outside that root).
            target = pathlib.Path(tmp) / "target"
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                (target / folder).mkdir(parents=True)
            (target / "var/lib/dpkg/status").write_text("")
            installed = run("dpkg", "--root=%s" % target, "--force-depends", "--force-not-root", "--force-script-chrootless",
                            "--install", deb)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            self.check_host(target / "usr")
            self.check_manual({"PATH": "/usr/bin:/bin", "MANPATH": str(target / "usr/share/man")})
            self.check_documents(target / "usr/share/doc/lumareel")
            self.check_completion(target / "usr/share", {"XDG_DATA_DIRS": str(target / "usr/share")})

            # No maintainer scripts: removed, nothing of the package is left,
            # not even its state ("rc": configuration files kept, which any
            # postrm brings about until the package is purged).
            scripts = run("sh", "-c", "dpkg-deb --ctrl-tarfile '%s' | tar -t" % deb)
            self.assertEqual(sorted(scripts.stdout.split()), ["./control", "./md5sums"], scripts.stderr)
            removed = run("dpkg", "--root=%s" % target, "--force-not-root", "--force-script-chrootless", "--remove",
                          "lumareel")
            self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
            state = run("dpkg-query", "--root=%s" % target, "-W", "-f", "${db:Status-Abbrev}", "lumareel")
            self.assertNotIn("rc", state.stdout)
            self.assertFalse((target / "usr/bin/lumareel-host").exists())

            # Lintian, Debian's own check, where it is installed.
            if shutil.which("lintian"):
                checked = run("lintian", "--tag-display-limit", "0", deb)
                tags = [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")]
                self.assertEqual(tags, [], checked.stdout)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    BUILD, VERSION, CMAKE, CPACK = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
