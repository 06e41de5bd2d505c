"""The native release: what `cmake --install` puts where, and the Debian
package CPack makes of it. In both, lumareel-host finds the plug-in
without --plugin and exports a GIF that giflib decodes.

Usage: release_test.py BUILD_DIR VERSION CMAKE CPACK
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "windows"))
import gif_decoders  # noqa: E402

BUILD, VERSION, CMAKE, CPACK = (None,) * 4

INSTALLED = [
    "bin/lumareel-host",
    "lib/lumareel/liblumareel-platform.so",
    "lib/lumareel/lumareel.dir2",
    "share/doc/lumareel/CHANGELOG.md",
    "share/doc/lumareel/LICENSE",
    "share/doc/lumareel/README.md",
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
            decoded = gif_decoders.giflib_decode(gif)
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

    def test_install_layout(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = pathlib.Path(tmp) / "prefix"
            install = run(CMAKE, "--install", BUILD, "--prefix", str(prefix), "--strip")
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
            self.assertEqual(files_under(prefix), INSTALLED)
            self.check_host(prefix)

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


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    BUILD, VERSION, CMAKE, CPACK = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
