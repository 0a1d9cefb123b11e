#!/usr/bin/env python3
"""A release from end to end: scripts/release.sh makes a version above the tree's and publishes it
(mandatory) to a temporary backend; the client of BUILD_DIR's package, unpacked into a temporary
root, shows the update screen, "Update now" is clicked, and it updates itself: the archive's
signature is checked by the client, the old process ends with 0, and the new version runs from the
same folder, which then holds exactly the release's files. The new version's own update check
(its version and build number, seen by a recording proxy in front of the backend) shows it runs.

  release_e2e_test.py BUILD_DIR RELEASE_BUILD_DIR

The backend signs with BUILD_DIR/dev-backend/update_ed25519.key, the key whose public half both
builds hold (scripts/test.sh makes it).
"""
import glob
import http.client
import http.server
import os
import shutil
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from package_test import cache_value  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class RecordingProxy:
    """Forwards every request to the backend unchanged and keeps the update checks' queries."""

    def __init__(self, backend_url):
        target = urllib.parse.urlsplit(backend_url)
        checks = self.checks = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def forward(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/api/v1/updates/check":
                    checks.append(dict(urllib.parse.parse_qsl(url.query)))
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
                conn.request(self.command, self.path, body=body or None, headers=headers)
                reply = conn.getresponse()
                data = reply.read()
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()

            do_GET = do_POST = forward

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def files_of(folder):
    out = {}
    for dirpath, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = (f.read(), os.stat(p).st_mode & 0o111 != 0)
    return out


def main(build, release_build):
    t = support.Tally("release e2e test")
    build, release_build = os.path.abspath(build), os.path.abspath(release_build)
    if not support.need("Xvfb", "import", "convert", "xdotool", "dpkg-deb", "cpack"):
        t.check(False, "the tools of the release test are installed")
        return t.finish()
    key = os.path.join(build, "dev-backend", "update_ed25519.key")
    if not t.check(os.path.isfile(key) and cache_value(build, "VEDOVOZI_UPDATE_PUBKEY_B64"),
                   "the build holds an update key (scripts/test.sh makes it in <build>/dev-backend)"):
        return t.finish()

    old_version = cache_value(build, "VEDOVOZI_VERSION")
    major, minor, patch = (int(x) for x in old_version.split("."))
    new_version = f"{major}.{minor}.{patch + 1}"
    new_build = str(int(cache_value(build, "VEDOVOZI_BUILD_NUMBER")) + 1)

    work = support.fresh_dir("vedovozi-release-")
    backend = proxy = display = client = None
    try:
        # The old client's package, from the everyday build.
        if not glob.glob(os.path.join(build, "packages", "*.deb")):
            subprocess.run(["cpack", "-G", "DEB"], cwd=build, check=True, capture_output=True)
        old_deb = glob.glob(os.path.join(build, "packages", "*.deb"))[0]

        # A temporary backend whose keys are the build tree's (its server key is in both clients).
        data = os.path.join(work, "backend")
        shutil.copytree(os.path.join(build, "dev-backend"), data)
        backend = support.Backend(os.path.join(build, "bin", "vedovozi-backend"), data)
        proxy = RecordingProxy(backend.url)

        # 1. The release, published.
        dist = os.path.join(work, "dist")
        env = dict(os.environ, VEDOVOZI_RELEASE_BUILD_DIR=release_build)
        release = subprocess.run(
            ["bash", os.path.join(ROOT, "scripts", "release.sh"), new_version, "--build", new_build,
             "--publish", data, "--mandatory", "--notes", "End-to-end release test.", "--out", dist],
            env=env, capture_output=True, text=True)
        # The build's progress lines are left out; the listing and the summary are kept.
        print("".join(l + "\n" for l in release.stdout.splitlines() if not l.startswith("[")), end="")
        if not t.check(release.returncode == 0, f"scripts/release.sh {new_version} --publish", release.stderr):
            return t.finish()
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        archive = os.path.join(dist, f"vedovozi-{new_version}-linux-{arch}.zip")
        t.check(os.path.isfile(archive) and os.path.getsize(archive + ".sig") == 64,
                "the release holds the archive and its 64-byte signature")
        t.check(os.path.isfile(os.path.join(dist, f"vedovozi_{new_version}_{arch}.deb")),
                f"the release holds vedovozi_{new_version}_{arch}.deb")
        with open(key, "rb") as f:
            key_bytes = f.read()
        leaked = [p for p in glob.glob(os.path.join(dist, "*")) + glob.glob(os.path.join(release_build, "*"))
                  if os.path.isfile(p) and key_bytes.strip() in open(p, "rb").read()]
        t.check(not leaked, "the signing key is in no file of the release", "\n".join(leaked))
        t.check(key_bytes.strip().decode() not in release.stdout + release.stderr, "the signing key is not printed")

        # 2. The old client, unpacked, shows the mandatory update and installs it.
        root = os.path.join(work, "root")
        support.unpack(old_deb, root)
        program = os.path.join(root, "usr", "lib", "vedovozi", "revididi_voduzi")
        install_dir = os.path.dirname(program)
        display = support.VirtualDisplay()
        client = support.Client(os.path.join(work, "client"), display, proxy.url)
        if not t.check(client.start(os.path.join(root, "usr", "bin", "vedovozi")),
                       f"the {old_version} client starts from the unpacked package", client.output()):
            return t.finish()
        t.check(support.wait_until(lambda: any(c.get("version") == old_version for c in proxy.checks), 30),
                f"the {old_version} client asks for an update", str(proxy.checks))
        shots = os.path.join(build, "screenshots")
        os.makedirs(shots, exist_ok=True)
        button = support.wait_until(
            lambda: support.find_button(display.screenshot(os.path.join(shots, "release-update-screen.png")),
                                        display.WIDTH, display.HEIGHT), 30, step=0.5)
        if not t.check(button is not None, "the update screen shows \"Update now\"",
                       f"screenshot in {shots}/release-update-screen.png"):
            return t.finish()
        old_pid = client.process.pid
        display.click(*button)
        try:
            code = client.process.wait(120)
        except subprocess.TimeoutExpired:
            code = None
        t.check(code == 0, "the old client ends with 0 once the installer runs", client.output())

        # 3. The new version runs from the same folder.
        def updated():
            pids = [p for p in support.processes_of(program) if p != old_pid]
            return pids and any(c.get("version") == new_version and c.get("build") == new_build
                                for c in proxy.checks)
        t.check(support.wait_until(updated, 60),
                f"version {new_version} (build {new_build}) runs from the install folder and asks for updates",
                str(proxy.checks))
        t.check(support.wait_until(lambda: not os.path.exists(os.path.join(install_dir, "_update_staging")) and
                                   not os.path.exists(os.path.join(install_dir, "_dedav_update.sh")), 30),
                "no staging folder or installer script is left")
        expected = files_of(os.path.join(release_build, "release-stage", "usr", "lib", "vedovozi"))
        got = files_of(install_dir)
        differ = sorted(k for k in expected if got.get(k) != expected[k])
        extra = sorted(set(got) - set(expected))
        t.check(not differ and not extra, "the install folder holds the release's files, modes included",
                f"differ: {differ[:10]} extra: {extra[:10]}")
        display.screenshot(os.path.join(shots, "release-updated-client.png"))
        for pid in support.processes_of(program):
            os.kill(pid, 15)
        support.wait_until(lambda: not support.processes_of(program), 15)
        for pid in support.processes_of(program):
            os.kill(pid, 9)
    finally:
        for part in (client, display, proxy, backend):
            if part is not None:
                part.close()
        support.remove(work)
    return t.finish()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
