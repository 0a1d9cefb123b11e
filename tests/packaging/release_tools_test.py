#!/usr/bin/env python3
"""The release's own tools on archives made for the purpose: scripts/update-archive.py refuses
what an update must not carry and keeps the modes the installer reads back, vedovozi-update-sign's
signature verifies only for the same bytes and key, and scripts/release.sh refuses a bad request
before it builds anything.

  release_tools_test.py BUILD_DIR
"""
import os
import stat
import subprocess
import sys
import warnings
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "scripts", "update-archive.py")
PROGRAM = "revididi_voduzi"
GOOD = [(PROGRAM, 0o755), ("xray", 0o755), ("data/app.so", 0o644), ("data/lumen_assets/icon.png", 0o644)]


def make_zip(path, entries):
    """entries: (name, mode) or (name, mode, file type bits)."""
    with zipfile.ZipFile(path, "w") as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a name twice is one of the cases
        for e in entries:
            name, mode = e[0], e[1]
            kind = e[2] if len(e) > 2 else stat.S_IFREG
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (kind | mode) << 16
            z.writestr(info, b"link-target" if kind == stat.S_IFLNK else name.encode())


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def main(build):
    t = support.Tally("release tools test")
    work = support.fresh_dir("vedovozi-release-tools-")
    try:
        # The checker: a table of archives and whether each may be signed.
        cases = [
            ("the install folder's files", GOOD, True),
            ("with a directory entry", GOOD + [("data/lumen_assets/", 0o755, stat.S_IFDIR)], True),
            ("an absolute name", GOOD + [("/etc/cron.d/x", 0o644)], False),
            ("a backslash-absolute name", GOOD + [("\\x.dll", 0o644)], False),
            ("a drive", GOOD + [("C:/x.dll", 0o644)], False),
            ("a climbing name", GOOD + [("../lib.so", 0o644)], False),
            ("a climbing name inside", GOOD + [("data/../../lib.so", 0o644)], False),
            ("a backslash climbing name", GOOD + [("..\\lib.dll", 0o644)], False),
            ("a \".\" part", GOOD + [("./data/x", 0o644)], False),
            ("an empty part", GOOD + [("data//x", 0o644)], False),
            ("a control character", GOOD + [("data/x\ny", 0o644)], False),
            ("a symbolic link", GOOD + [("data/link", 0o777, stat.S_IFLNK)], False),
            ("CMake's files", GOOD + [("CMakeFiles/app.dir/main.cpp.o", 0o644)], False),
            ("an object file", GOOD + [("data/main.o", 0o644)], False),
            ("a static library", GOOD + [("libvedovozi_ui.a", 0o644)], False),
            ("the assets' build stamp", GOOD + [("data/lumen_assets/.stamp", 0o644)], False),
            ("the build's cache", GOOD + [("CMakeCache.txt", 0o644)], False),
            ("an install manifest", GOOD + [("install_manifest.txt", 0o644)], False),
            ("an update's staging folder", GOOD + [("_update_staging/revididi_voduzi", 0o755)], False),
            ("an installer script", GOOD + [("_dedav_update.sh", 0o755)], False),
            ("a signature", GOOD + [("data/app.so.sig", 0o644)], False),
            ("a name twice", GOOD + [("xray", 0o755)], False),
            ("no program", GOOD[1:], False),
            ("the program one folder down", GOOD[1:] + [("bin/" + PROGRAM, 0o755)], False),
            ("the program not executable", [(PROGRAM, 0o644)] + GOOD[1:], False),
        ]
        for i, (what, entries, allowed) in enumerate(cases):
            archive = os.path.join(work, f"case{i}.zip")
            make_zip(archive, entries)
            r = run(sys.executable, TOOL, "check", archive, "--program", PROGRAM)
            t.check((r.returncode == 0) == allowed, f"check: {what}: {'accepted' if allowed else 'refused'}",
                    r.stdout + r.stderr)
        not_zip = os.path.join(work, "not.zip")
        with open(not_zip, "wb") as f:
            f.write(b"PK but not a zip")
        t.check(run(sys.executable, TOOL, "check", not_zip, "--program", PROGRAM).returncode == 1,
                "check: a file that is not a ZIP archive: refused")

        # make: the files below a folder, modes kept, nothing else; --expect compares with the folder.
        folder = os.path.join(work, "install")
        for name, mode in GOOD:
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(name)
            os.chmod(path, mode)
        made = os.path.join(work, "made.zip")
        again = os.path.join(work, "again.zip")
        r = run(sys.executable, TOOL, "make", folder, made)
        run(sys.executable, TOOL, "make", folder, again)
        with zipfile.ZipFile(made) as z:
            modes = {i.filename: (i.external_attr >> 16) & 0o777 for i in z.infolist()}
        t.check(r.returncode == 0 and modes == dict(GOOD), "make: every file with its mode", str(modes))
        with open(made, "rb") as a, open(again, "rb") as b:
            t.check(a.read() == b.read(), "make: the same folder gives the same bytes")
        t.check(run(sys.executable, TOOL, "check", made, "--program", PROGRAM, "--expect", folder).returncode == 0,
                "check --expect: the archive of the folder matches it")
        with open(os.path.join(folder, "data", "extra.qm"), "w") as f:
            f.write("x")
        t.check(run(sys.executable, TOOL, "check", made, "--program", PROGRAM, "--expect", folder).returncode == 1,
                "check --expect: a file installed but not archived is refused")

        # The signer, with a key made by the backend as a publisher makes it.
        backend = os.path.join(build, "bin", "vedovozi-backend")
        signer = os.path.join(build, "bin", "vedovozi-update-sign")
        keys, other = os.path.join(work, "keys"), os.path.join(work, "other")
        public = run(backend, "admin", "--data", keys, "update-keygen").stdout.strip().splitlines()[-1]
        other_public = run(backend, "admin", "--data", other, "update-keygen").stdout.strip().splitlines()[-1]
        r = run(signer, "sign", "--data", keys, "--file", made)
        t.check(r.returncode == 0 and os.path.getsize(made + ".sig") == 64 and not r.stdout,
                "sign: a 64-byte detached signature beside the archive, nothing printed", r.stdout + r.stderr)
        # The backend's publish-update signs the same bytes alike: the client accepts either.
        pub = run(backend, "admin", "--data", keys, "publish-update", "--version", "9.0.0", "--file", made)
        stored = os.path.join(keys, "updates", "vedovozi-9.0.0-1.zip.sig")
        with open(made + ".sig", "rb") as a, open(stored, "rb") as b:
            t.check(pub.returncode == 0 and a.read() == b.read(), "sign: the same signature as admin publish-update")
        with open(made, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        tampered = os.path.join(work, "tampered.zip")
        with open(tampered, "wb") as f:
            f.write(data)
        with open(made + ".sig", "rb") as f:
            sig = f.read()
        with open(tampered + ".sig", "wb") as f:
            f.write(sig)
        short = os.path.join(work, "short.sig")
        with open(short, "wb") as f:
            f.write(sig[:63])
        verify = [
            ("the signed archive", public, made, None, 0),
            ("another key", other_public, made, None, 1),
            ("a changed byte", public, tampered, None, 1),
            ("a cut signature", public, made, short, 1),
            ("a key that is not Base64", "not-a-key", made, None, 1),
        ]
        for what, key, archive, sig_file, want in verify:
            args = [signer, "verify", "--public-key", key, "--file", archive] + (["--sig", sig_file] if sig_file else [])
            r = run(*args)
            t.check(r.returncode == want, f"verify: {what}: {'accepted' if want == 0 else 'refused'}", r.stderr)
        t.check(run(signer, "sign", "--data", os.path.join(work, "none"), "--file", made).returncode == 1,
                "sign: no key in the folder: refused")

        # release.sh refuses before it builds.
        release = os.path.join(ROOT, "scripts", "release.sh")
        env = dict(os.environ, VEDOVOZI_RELEASE_BUILD_DIR=os.path.join(work, "never-built"))
        refusals = [
            ("a version that is not major.minor.patch", ["1.2"], "major.minor.patch"),
            ("a build number that is not a number", ["1.2.3", "--build", "x", "--key-data", keys], "whole number"),
            ("no signing key", ["1.2.3"], "no signing key"),
            ("a folder without the key", ["1.2.3", "--key-data", work], "no update_ed25519.key"),
        ]
        for what, args, message in refusals:
            r = subprocess.run(["bash", release] + args, capture_output=True, text=True, env=env)
            t.check(r.returncode != 0 and message in r.stderr and not os.path.exists(env["VEDOVOZI_RELEASE_BUILD_DIR"]),
                    f"release.sh: {what}: refused before building", r.stdout + r.stderr)
    finally:
        support.remove(work)
    return t.finish()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
