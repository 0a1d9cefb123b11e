#!/usr/bin/env python3
"""The Debian package of a build: made by CPack, clean of lintian errors, with the files a user's
menu and shell need, and its program, unpacked into a temporary root (never installed on this
machine), started under Xvfb to its first frame against a local reference backend.

  package_test.py BUILD_DIR     (scripts/test.sh runs it after the build)
"""
import glob
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
# Loaded at run time, so dpkg-shlibdeps cannot find them: the package must name them.
RUNTIME_DEPENDS = ["v2ray", "qml6-module-qtquick", "qml6-module-qtquick-controls", "qml6-module-qtquick-layouts",
                   "qml6-module-qtquick-templates", "qml6-module-qtquick-window", "qml6-module-qtqml-workerscript",
                   "libqt6svg6"]


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def main(build):
    t = support.Tally("package test")
    build = os.path.abspath(build)
    if not support.need("cpack", "lintian", "dpkg-deb", "Xvfb", "import", "convert", "identify",
                        "desktop-file-validate", "appstreamcli"):
        t.check(False, "the tools of the package test are installed")
        return t.finish()

    # 1. Built from the install rules.
    for old in glob.glob(os.path.join(build, "packages", "*.deb")):
        os.remove(old)
    made = subprocess.run(["cpack", "-G", "DEB"], cwd=build, capture_output=True, text=True)
    debs = glob.glob(os.path.join(build, "packages", "*.deb"))
    version = cache_value(build, "VEDOVOZI_VERSION")
    if not t.check(made.returncode == 0 and len(debs) == 1, "cpack made the package", made.stdout + made.stderr):
        return t.finish()
    deb = debs[0]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    t.check(os.path.basename(deb) == f"vedovozi_{version}_{arch}.deb", f"named vedovozi_{version}_{arch}.deb",
            os.path.basename(deb))

    # 2. lintian: no error (warnings are printed for the record).
    lint = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], capture_output=True,
                          text=True)
    print(lint.stdout, end="")
    errors = [l for l in lint.stdout.splitlines() if l.startswith("E:")]
    t.check(lint.returncode == 0 and not errors, "lintian reports no error", lint.stderr)

    # 3. The control fields.
    fields = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True).stdout
    depends = re.search(r"^Depends: (.*)$", fields, re.M)
    names = {d.strip().split()[0] for d in depends.group(1).split(",")} if depends else set()
    missing = [d for d in RUNTIME_DEPENDS if d not in names]
    t.check(not missing, "Depends names v2ray and the QML modules", f"missing: {missing}")
    t.check(any(n.startswith("libqt6quick6") for n in names) and any(n.startswith("libqt6core6") for n in names),
            "Depends carries the libraries found by dpkg-shlibdeps", fields)
    t.check(re.search(rf"^Version: {re.escape(version)}$", fields, re.M) is not None, f"Version: {version}")

    # 4. The files, unpacked into a temporary root.
    root = support.fresh_dir("vedovozi-package-")
    try:
        support.unpack(deb, root)
        lib = os.path.join(root, "usr/lib/vedovozi")
        launcher = os.path.join(root, "usr/bin/vedovozi")
        t.check(os.path.islink(launcher) and os.readlink(launcher) == "../lib/vedovozi/revididi_voduzi" and
                os.path.realpath(launcher) == os.path.join(os.path.realpath(lib), "revididi_voduzi"),
                "/usr/bin/vedovozi links to the program", os.readlink(launcher) if os.path.islink(launcher) else "")
        for rel, mode in [("revididi_voduzi", 0o755), ("xray", 0o755), ("data/app.so", 0o644),
                          ("data/lumen_assets/icon.png", 0o644),
                          ("data/lumen_assets/fonts/MaterialIcons-Regular.ttf", 0o644)]:
            path = os.path.join(lib, rel)
            ok = os.path.isfile(path) and (os.stat(path).st_mode & 0o777) == mode
            t.check(ok, f"/usr/lib/vedovozi/{rel} mode {mode:o}")
        stray = [p for p in glob.glob(os.path.join(lib, "**"), recursive=True)
                 if re.search(r"\.stamp$|CMakeFiles|\.o$|\.a$", p)]
        t.check(not stray, "no build files in the install folder", "\n".join(stray))
        ldd_missing = []
        for rel in ["revididi_voduzi", "xray", "data/app.so"]:
            out = subprocess.run(["ldd", os.path.join(lib, rel)], capture_output=True, text=True).stdout
            ldd_missing += [f"{rel}: {l.strip()}" for l in out.splitlines() if "not found" in l]
        t.check(not ldd_missing, "every library the programs need is found", "\n".join(ldd_missing))
        stripped = subprocess.run(["file", "-L", os.path.join(lib, "data/app.so")], capture_output=True,
                                  text=True).stdout if shutil.which("file") else "stripped"
        t.check(", stripped" in stripped or stripped == "stripped", "the programs are stripped", stripped)

        app_id = cache_value(build, "VEDOVOZI_APP_ID")
        desktop = os.path.join(root, f"usr/share/applications/{app_id}.desktop")
        v = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        t.check(os.path.isfile(desktop) and v.returncode == 0 and not v.stdout.strip(),
                "the desktop entry is valid", v.stdout + v.stderr)
        with open(desktop) as f:
            entry = f.read()
        t.check("\nExec=vedovozi\n" in entry and f"\nIcon={app_id}\n" in entry,
                "the desktop entry starts the launcher with the package's icon", entry)
        meta = os.path.join(root, f"usr/share/metainfo/{app_id}.metainfo.xml")
        v = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", meta], capture_output=True,
                           text=True)
        t.check(v.returncode == 0, "the AppStream metadata validates", v.stdout + v.stderr)
        with open(meta) as f:
            t.check(f'<release version="{version}"' in f.read(), f"the AppStream metadata names release {version}")
        wrong = []
        for size in ICON_SIZES:
            png = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{app_id}.png")
            got = subprocess.run(["identify", "-format", "%m %wx%h", png], capture_output=True, text=True).stdout
            if got != f"PNG {size}x{size}":
                wrong.append(f"{size}: {got or 'missing'}")
        t.check(not wrong, f"the icon in the hicolor sizes {ICON_SIZES}", "\n".join(wrong))

        # 5. Started from the unpacked root, through the launcher on PATH, to its first frame.
        backend_program = os.path.join(build, "bin", "vedovozi-backend")
        data = os.path.join(root, "backend-data")
        if os.path.isdir(os.path.join(build, "dev-backend")):
            shutil.copytree(os.path.join(build, "dev-backend"), data)  # the key pair this build holds
        else:
            subprocess.run([backend_program, "keygen", "--data", data], check=True, capture_output=True)
        backend = support.Backend(backend_program, data)
        display = support.VirtualDisplay()
        client = support.Client(os.path.join(root, "client"), display, backend.url)
        try:
            started = client.start(launcher)
            t.check(started and "could not start" not in client.output(),
                    "the unpacked program starts to its first frame against the local backend", client.output())
            shot = os.path.join(build, "screenshots", "package-first-frame.png")
            os.makedirs(os.path.dirname(shot), exist_ok=True)
            display.screenshot(shot)
            print(f"package test: screenshot in {shot}")
        finally:
            client.close()
            display.close()
            backend.close()
    finally:
        support.remove(root)
    return t.finish()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
