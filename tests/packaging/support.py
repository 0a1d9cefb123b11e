"""Helpers of the package and release tests: a reference backend on an ephemeral loopback port,
a virtual display, a client started from an unpacked package with a private HOME, and the checks'
tally with its closing line. Standard library only; the programs come from Debian's packages
(Xvfb, ImageMagick's import, xdotool, dpkg-deb)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


class Tally:
    """One line per check and the closing "NAME: N passed, M failed" line."""

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"{self.name}: ok: {what}", flush=True)
        else:
            self.failed += 1
            print(f"{self.name}: FAILED: {what}" + (f"\n{detail}" if detail else ""), flush=True)
        return ok

    def finish(self):
        print(f"{self.name}: {self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


def wait_until(predicate, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def stop(process, seconds=15):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Backend:
    """`vedovozi-backend serve` on 127.0.0.1 with a port the kernel chose."""

    def __init__(self, program, data):
        self.process = subprocess.Popen([program, "serve", "--data", data, "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if "listening on " not in line:
            raise RuntimeError(f"the backend did not start: {line}{self.process.stdout.read()}")
        self.url = "http://" + line.split("listening on ", 1)[1].split()[0]
        # Keep reading, so the backend never blocks on a full pipe.
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()

    def close(self):
        stop(self.process)


class VirtualDisplay:
    WIDTH, HEIGHT = 1600, 900

    def __init__(self):
        r, w = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.WIDTH}x{self.HEIGHT}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        return env

    def screenshot(self, png):
        """Saves a PNG for people and returns the screen's pixels as RGB bytes."""
        subprocess.run(["import", "-window", "root", png], env=self.env(), timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        raw = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, timeout=30).stdout
        return raw if len(raw) == self.WIDTH * self.HEIGHT * 3 else b""

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env(), timeout=30)

    def close(self):
        stop(self.server, 5)


def find_button(rgb, width, height, colour=(0x4F, 0x46, 0xE5), min_run=150):
    """The centre of the widest horizontal run of the filled button colour (the update screen's
    "Update now"), or None."""
    target = bytes(colour)
    best, best_at = 0, None
    for y in range(0, height, 2):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        run = 0
        for x in range(width):
            if row[x * 3:x * 3 + 3] == target:
                run += 1
                if run > best:
                    best, best_at = run, (x - run // 2, y)
            else:
                run = 0
    return best_at if best >= min_run else None


class Client:
    """The program of an unpacked package, started with its own HOME, XDG folders and TMPDIR, and
    the server URL of the test's backend stored in its preferences."""

    def __init__(self, root, display, server_url):
        self.root = root
        self.home = os.path.join(root, "home")
        self.tmp = os.path.join(root, "tmp")
        runtime = os.path.join(root, "runtime")
        for d in (self.home, self.tmp, runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        conf = os.path.join(self.home, ".config", "VedovOZI")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "VedovOZI.conf"), "w") as f:
            f.write(f"[General]\ndedav_server_url={server_url}\n")
        self.env = display.env()
        self.env.update({
            "QT_QPA_PLATFORM": "xcb",
            "VEDOVOZI_HOST_TRACE": "1",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "TMPDIR": self.tmp,
        })
        self.process = None
        self.trace = ""

    def start(self, program, seconds=60):
        self.process = subprocess.Popen([program], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, errors="replace")
        lines = []
        threading.Thread(target=lambda: lines.extend(self.process.stderr), daemon=True).start()
        shown = wait_until(lambda: any("window shown at first frame" in l for l in lines) or
                           self.process.poll() is not None, seconds)
        self._lines = lines
        return bool(shown) and self.process.poll() is None

    def output(self):
        return "".join(self._lines)

    def close(self):
        stop(self.process)


def processes_of(program):
    """Pids whose executable is `program`, as /proc shows it."""
    target = os.path.realpath(program)
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/exe") == target:
                    pids.append(int(name))
            except OSError:
                pass
    return pids


def unpack(deb, root):
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)


def fresh_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print(f"missing programs: {' '.join(missing)} (scripts/setup.sh installs them)", file=sys.stderr)
    return not missing
