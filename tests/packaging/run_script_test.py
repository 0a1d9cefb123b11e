#!/usr/bin/env python3
"""scripts/run.sh's lifecycle: the backend and the demo nodes stay up while a client of the run
exists, across a restart after an update (the old client gone, the installer's script waiting,
then a new process) and a second start, and stop when the last client has ended or when the user
presses Ctrl+C (which also ends the clients). It prints where the logs are.

The run uses BUILD_DIR's backend and a stand-in client (a copy of sleep(1) as the program, so
that clients are told apart by their executable as the script does), a backend port of its own,
a run folder of its own and no setup or build.

  run_script_test.py BUILD_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GRACE = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_up(url):
    try:
        with urllib.request.urlopen(url + "/generate_204", timeout=2) as r:
            return r.status == 204
    except OSError:
        return False


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Run:
    def __init__(self, work, build, name):
        self.fake = os.path.join(work, "build")
        self.program = os.path.join(self.fake, "bin", "revididi_voduzi")
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        env = dict(os.environ, VEDOVOZI_RUN_PREBUILT="1", VEDOVOZI_BUILD_DIR=self.fake,
                   VEDOVOZI_RUN_DIR=os.path.join(work, name), VEDOVOZI_RUN_LISTEN=f"127.0.0.1:{port}",
                   VEDOVOZI_RUN_GRACE=str(GRACE), VEDOVOZI_BACKEND=os.path.join(self.fake, "bin", "vedovozi-backend"),
                   DISPLAY="", QT_QPA_PLATFORM="offscreen")
        env.pop("WAYLAND_DISPLAY", None)
        # Its own session, so that the test can send Ctrl+C's SIGINT to the whole group as a terminal would;
        # SIGINT at its default as in a terminal (a test started in the background inherits it ignored,
        # and a shell that starts with SIGINT ignored cannot trap it).
        self.process = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run.sh"), "600"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True,
                                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()

    def output(self):
        return "".join(self.lines)

    def up(self):
        return backend_up(self.url) and port_open(18388) and port_open(18389)

    def down(self):
        return not backend_up(self.url) and not port_open(18388) and not port_open(18389)

    def clients(self):
        return support.processes_of(self.program)

    def extra_client(self):
        return subprocess.Popen([self.program, "600"], start_new_session=True)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(30)
        for pid in self.clients():
            os.kill(pid, signal.SIGKILL)


def main(build):
    t = support.Tally("run script test")
    if port_open(18388) or port_open(18389):
        t.check(False, "the demo nodes' ports 18388 and 18389 are free (is a demo running?)")
        return t.finish()
    work = support.fresh_dir("vedovozi-run-")
    run = None
    try:
        bin_dir = os.path.join(work, "build", "bin")
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(build, "bin", "vedovozi-backend"), bin_dir)
        shutil.copy(shutil.which("sleep"), os.path.join(bin_dir, "revididi_voduzi"))

        # 1. An update's restart and a second start keep the run; the last client's end stops it.
        run = Run(work, build, "run-a")
        if not t.check(support.wait_until(lambda: run.up() and run.clients(), 60),
                       "the backend, the demo nodes and the client come up", run.output()):
            return t.finish()
        out = run.output()
        logs = [os.path.join(work, "run-a", "backend.log"), os.path.join(work, "run-a", "client.log"),
                os.path.join(work, "run-a", "backend", "demo-nodes")]
        t.check(all(p in out for p in logs), "it prints where the logs are", out)
        first = run.clients()
        second = run.extra_client()
        support.wait_until(lambda: len(run.clients()) == 2, 10)
        for pid in first:
            os.kill(pid, signal.SIGTERM)
        support.wait_until(lambda: False, GRACE + 2)
        t.check(run.up() and run.process.poll() is None, "a second start keeps the run after the first client ends")
        # The installer's moment: no client, its script waiting in the program's folder.
        script = os.path.join(bin_dir, "_dedav_update.sh")
        open(script, "w").close()
        second.terminate()
        second.wait()
        support.wait_until(lambda: False, GRACE + 2)
        t.check(run.up() and run.process.poll() is None, "the run waits while an update's installer is pending")
        third = run.extra_client()
        os.remove(script)
        support.wait_until(lambda: False, GRACE + 2)
        t.check(run.up() and run.process.poll() is None, "the restarted client keeps the run")
        third.terminate()
        third.wait()
        try:
            code = run.process.wait(GRACE + 30)
        except subprocess.TimeoutExpired:
            code = None
        t.check(code == 0 and run.down(), "the last client's end stops the backend and the nodes", run.output())
        run = None

        # 2. Ctrl+C ends the run, the clients with it.
        run = Run(work, build, "run-b")
        if not t.check(support.wait_until(lambda: run.up() and run.clients(), 60), "a second run comes up",
                       run.output()):
            return t.finish()
        run.extra_client()
        support.wait_until(lambda: len(run.clients()) == 2, 10)
        os.killpg(run.process.pid, signal.SIGINT)
        try:
            run.process.wait(40)
        except subprocess.TimeoutExpired:
            pass
        t.check(run.process.poll() is not None and run.down() and not run.clients(),
                "Ctrl+C stops the clients, the backend and the nodes", run.output())
    finally:
        if run is not None:
            run.close()
        support.remove(work)
    return t.finish()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1])))
