#!/usr/bin/env python3
"""zolvik-host and zolvik-phone run as a user runs them.

Paths come from the environment (see tools/CMakeLists.txt); run one case as
`tools_test.py HostTest.test_views`. `tools_test.py --list` names every case,
marking with "port" those that bind UDP port 9999: the build registers each
listed case as a test of its own, so a new test_ method runs without more ado.
"""
import json
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = os.environ.get("ZOLVIK_HOST", "zolvik-host")
PHONE = os.environ.get("ZOLVIK_PHONE", "zolvik-phone")
DRIVER_LIB = os.environ.get("ZOLVIK_DRIVER_LIB", "")
NO_FACTORY_LIB = os.environ.get("ZOLVIK_NO_FACTORY_LIB", "")
MANIFEST = os.environ.get("ZOLVIK_MANIFEST", "")
TMP_ROOT = os.environ.get("ZOLVIK_TOOLS_TMP", tempfile.gettempdir())

PORT = 9999
EXAMPLE = ["--hand", "left", "--trigger", "0.8", "--grip", "0.1", "--pos", "0.1,0.0,-0.3", "--quat", "0,0,0,1"]


def f32(x):
    """The float nearest x, as a double: what the driver's float arithmetic gives."""
    return struct.unpack("f", struct.pack("f", x))[0]


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("", port))
            return True
        except OSError:
            return False


def wait_port_free(port, seconds=30):
    """Another build's tests may hold the port for a moment."""
    deadline = time.monotonic() + seconds
    while not port_free(port):
        if time.monotonic() > deadline:
            raise AssertionError("UDP port %d stays busy" % port)
        time.sleep(0.1)


def spare_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Output:
    """A stream read on its own thread, so a test can wait for what it shows."""

    def __init__(self, read):
        self._text = ""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._pump, args=(read,), daemon=True)
        self._thread.start()

    def _pump(self, read):
        while True:
            try:
                chunk = read()
            except OSError:  # a pty reports its end this way
                break
            if not chunk:
                break
            with self._lock:
                self._text += chunk

    def text(self):
        with self._lock:
            return self._text

    def wait(self, pred, seconds, what):
        wait_until(lambda: pred(self.text()), seconds, what)

    def close(self, seconds=10):
        self._thread.join(seconds)


def json_events(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


class ToolTest(unittest.TestCase):
    binds_port = False  # whether the cases bind UDP port 9999: they never run two at once

    def setUp(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.tmp = tempfile.mkdtemp(dir=TMP_ROOT)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def start(self, args, stdout=subprocess.PIPE):
        p = subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=self.tmp)
        self.procs.append(p)
        return p

    def stop(self, p, seconds=20):
        p.send_signal(signal.SIGTERM)
        return p.wait(seconds)

    def driver_folder(self, manifest=None, library=True):
        """A driver folder as the install makes it, under this test's folder."""
        folder = tempfile.mkdtemp(dir=self.tmp, prefix="zolvik_controller")
        with open(MANIFEST, "rb") as f:
            text = f.read()
        self.write(os.path.join(folder, "driver.vrdrivermanifest"), text if manifest is None else manifest)
        if library:
            os.makedirs(os.path.join(folder, "bin", "linux64"))
            shutil.copy(DRIVER_LIB, os.path.join(folder, "bin", "linux64", "driver_zolvik_controller.so"))
        return folder


class HostTest(ToolTest):
    binds_port = True  # the driver it loads listens there

    def send_until(self, phone_args, out, pred, what):
        """The driver binds its port on its own thread: send until it shows."""
        for _ in range(50):
            self.assertEqual(run([PHONE] + phone_args).returncode, 0)
            try:
                out.wait(pred, 0.4, what)
                return
            except AssertionError:
                pass
        raise AssertionError("never saw " + what)

    def test_reports_phone_datagrams(self):
        for form in ("folder", "file"):
            with self.subTest(form=form):
                wait_port_free(PORT)
                target = self.driver_folder() if form == "folder" else DRIVER_LIB
                host = self.start([HOST, "--json", "--duration", "60", target])
                out = Output(host.stdout.readline)

                def has(pred):
                    return lambda text: any(pred(e) for e in json_events(text))

                out.wait(has(lambda e: e["event"] == "activated" and e["serial"] == "Zolvik_Left"), 10, "activation")
                self.send_until(EXAMPLE, out, has(lambda e: e["event"] == "pose" and e["source"] == "listener"),
                                "the datagram's pose")
                # Numbers JSON cannot hold, from a datagram written by hand.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.sendto(b'{"hand":"left","grip":nan,"pos":[inf,0.7,-0.3]}', ("127.0.0.1", PORT))
                out.wait(has(lambda e: e["event"] == "input" and e["value"] == "nan"), 10, "the NaN grip")
                self.assertEqual(self.stop(host), 0)
                out.close()
                self.check_events(json_events(out.text()))

    def check_events(self, events):
        kinds = [e["event"] for e in events]
        self.assertEqual(kinds[-1], "stopped")
        self.assertEqual([(e["serial"], e["class"]) for e in events if e["event"] == "added"],
                         [("Zolvik_Right", 2), ("Zolvik_Left", 2)])
        self.assertEqual([(e["serial"], e["index"]) for e in events if e["event"] == "activated"],
                         [("Zolvik_Right", 1), ("Zolvik_Left", 2)])
        for serial in ("Zolvik_Right", "Zolvik_Left"):
            added = kinds.index("added") if serial == "Zolvik_Right" else kinds.index("added", kinds.index("added") + 1)
            activated = next(i for i, e in enumerate(events) if e["event"] == "activated" and e["serial"] == serial)
            own = [i for i, e in enumerate(events) if e.get("serial") == serial and e["event"] != "added"]
            self.assertLess(added, activated)
            self.assertEqual(min(own), activated, serial + ": nothing before its activation")
            components = {e["path"]: e["kind"] for e in events if e["event"] == "component" and e["serial"] == serial}
            self.assertEqual(len(components), 14)
            self.assertEqual(components["/input/trigger/value"], "scalar")
            self.assertEqual(components["/input/system/click"], "boolean")

        props = {(e["serial"], e["property"]): e["value"] for e in events if e["event"] == "property"}
        self.assertEqual(props[("Zolvik_Left", 1000)], "zolvik")
        self.assertEqual(props[("Zolvik_Left", 1002)], "Zolvik_Left")
        self.assertEqual(props[("Zolvik_Right", 1002)], "Zolvik_Right")
        self.assertIs(props[("Zolvik_Left", 1010)], True)
        self.assertIs(props[("Zolvik_Left", 1027)], False)
        self.assertEqual(props[("Zolvik_Left", 3007)], 1)
        self.assertEqual(props[("Zolvik_Right", 3007)], 2)

        poses = [e for e in events if e["event"] == "pose"]
        # Frames republish the pose unchanged: only the activation's shows.
        frame = [(e["serial"], e["index"], e["position"]) for e in poses if e["source"] == "frame"]
        self.assertEqual(frame, [("Zolvik_Right", 1, [0.2, 1.15, -0.45]), ("Zolvik_Left", 2, [-0.2, 1.15, -0.45])])
        first = next(i for i, e in enumerate(events) if e["event"] == "pose" and e["source"] == "listener")
        pose = events[first]
        self.assertEqual(pose["serial"], "Zolvik_Left")
        self.assertEqual(pose["index"], 2)
        self.assertEqual(pose["position"], [f32(0.1), f32(f32(0.0) + f32(1.15)), f32(-0.3)])
        self.assertEqual(pose["rotation"], [1, 0, 0, 0])

        inputs = [e for e in events[first + 1:] if e["event"] == "input" and e["serial"] == "Zolvik_Left"][:13]
        values = {e["path"]: e["value"] for e in inputs}
        self.assertEqual(values, {
            "/input/trigger/value": 1, "/input/trigger/click": True,
            "/input/grip/value": values["/input/grip/value"], "/input/grip/click": False,
            "/input/application_menu/click": False,
            "/input/trackpad/x": 0, "/input/trackpad/y": 0,
            "/input/trackpad/click": False, "/input/trackpad/touch": False,
            "/input/joystick/x": 0, "/input/joystick/y": 0,
            "/input/joystick/click": False, "/input/joystick/touch": False})
        self.assertEqual(f32(values["/input/grip/value"]), f32(0.1))

        odd = next(e for e in poses if e["position"][0] == "inf")
        self.assertEqual(odd["position"][1:], [f32(0.7), f32(-0.3)])

        logs = [e["line"] for e in events if e["event"] == "log"]
        for line in ("HmdDriverFactory called with interface: IServerTrackedDeviceProvider_004",
                     "CPhoneControllerDriver::Activate called for Left (id: 2)", "Zolvik Driver Cleanup() called"):
            self.assertIn(line, logs)

    def test_views(self):
        """Plain lines into a pipe or file, a redrawn view on a terminal."""
        for terminal in (False, True):
            with self.subTest(terminal=terminal):
                wait_port_free(PORT)
                args = [HOST, "--duration", "60", "--rate", "60", DRIVER_LIB]
                if terminal:
                    master, slave = pty.openpty()
                    host = self.start(args, stdout=slave)
                    os.close(slave)
                    out = Output(lambda: os.read(master, 65536).decode(errors="replace"))
                    out.wait(lambda t: "Zolvik_Left  device 2" in t, 10, "the left controller's block")
                    self.send_until(["--hand", "left", "--trigger", "0.8", "--system", "--euler", "10,20,30"], out,
                                    lambda t: re.search(r"pulses [1-9]", t), "a system pulse")
                else:
                    host = self.start(args)
                    out = Output(host.stdout.readline)
                    out.wait(lambda t: "activated Zolvik_Left as device 2" in t, 10, "activation")
                    self.send_until(EXAMPLE + ["--system"], out,
                                    lambda t: "Zolvik_Left: system PRESSED (pulse 1)" in t, "a system pulse")
                self.assertEqual(self.stop(host), 0)
                out.close()
                text = out.text()
                if terminal:
                    os.close(master)
                    self.assertIn("\x1b[H", text)
                    self.assertIn("\x1b[J", text)
                    screen = text[text.rindex("\x1b[H"):]
                    self.assertRegex(screen, r"euler\s+10\.00\s+20\.00\s+30\.00")
                    self.assertRegex(screen, r"trigger\s+1\.000 click")
                    self.assertRegex(screen, r"datagrams [1-9]")
                    self.assertIn("System click PRESSED for Left hand", screen)
                else:
                    self.assertNotIn("\x1b", text)
                    lines = text.splitlines()
                    self.assertEqual(lines[-1], "stopped")
                    left = [l for l in lines if "] Zolvik_Left #2 " in l][-1]
                    self.assertIn("pos 0.100 1.150 -0.300", left)
                    self.assertIn("trigger 1.000 click", left)
                    self.assertRegex(left, r"pulses [1-9] datagrams [1-9]")
                    right = [l for l in lines if "] Zolvik_Right #1 " in l][-1]
                    self.assertIn("datagrams 0 last never", right)
                    self.assertIn("log: Zolvik Driver Cleanup() called", lines)

    def test_says_whether_the_runtime_finds_the_folder(self):
        """The bridge's check of the runtime's path registry, in the header."""
        folder = self.driver_folder()
        registry = self.path("openvrpaths.vrpath")
        cases = [
            # registry, what the header says
            (None, "there is no path registry at " + registry),
            ('{"external_drivers": [%s]}' % json.dumps(folder + "/"),
             "driver: registered: %s/ (holds the linux64 library)" % folder),
            ('{"external_drivers": null}', "driver: not registered with the runtime"),
            ('{"external_drivers": 7}', '"external_drivers" that is not an array of strings'),
        ]
        for text, says in cases:
            with self.subTest(registry=text):
                if text is not None:
                    self.write("openvrpaths.vrpath", text)
                wait_port_free(PORT)
                result = run([HOST, "--duration", "0.2", folder], cwd=self.tmp,
                             env=dict(os.environ, VR_PATHREG_OVERRIDE=registry))
                self.assertEqual(result.returncode, 0, result.stderr)
                header = result.stdout.split("added ", 1)[0]
                self.assertIn("zolvik-host: the runtime's path registry: " + registry, header)
                self.assertIn(says, header)
                if text is not None:
                    with open(registry) as f:
                        self.assertEqual(f.read(), text)  # only read

    def test_names_the_port_holder(self):
        wait_port_free(PORT)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
            squatter.bind(("", PORT))
            result = run([HOST, "--json", "--duration", "0.5", DRIVER_LIB], cwd=self.tmp)
        with open("/proc/self/comm") as f:
            me = f.read().strip()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("UDP port 9999 is already in use, held by %s (pid %d)" % (me, os.getpid()), result.stderr)
        # The driver runs all the same.
        events = json_events(result.stdout)
        self.assertEqual(len([e for e in events if e["event"] == "activated"]), 2)
        self.assertEqual(events[-1], {"event": "stopped"})

    def test_errors(self):
        text_file = self.write("notes.txt", "not a library\n")
        empty = self.path("empty")
        os.makedirs(empty)
        driver = self.driver_folder()
        cases = [
            # arguments, exit code, message
            ([self.path("missing")], 1, "missing: no such file or folder"),
            ([empty], 1, "is a folder without driver.vrdrivermanifest"),
            ([self.driver_folder(manifest='{"name": }')], 1, "is not valid JSON: line 1, column 10"),
            ([self.driver_folder(manifest='{"name":"x","resourceOnly":true}')], 1, "says resourceOnly"),
            ([self.driver_folder(library=False)], 1, "has no library for linux64"),
            ([text_file], 1, "cannot load " + text_file),
            ([NO_FACTORY_LIB], 1, "has no HmdDriverFactory"),
            (["--provider-interface", "IServerTrackedDeviceProvider_999", driver], 1,
             "HmdDriverFactory refused IServerTrackedDeviceProvider_999: return code 105 "
             "(VRInitError_Init_InterfaceNotFound)"),
            (["--withhold", "IVRSettings_003", driver], 1, "Init failed: 105 (VRInitError_Init_InterfaceNotFound)"),
            ([], 2, "no DRIVER given"),
            (["--rate", "fast", driver], 2, "--rate: 'fast' is not a number"),
            (["--rate", " 5", driver], 2, "--rate: ' 5' is not a number"),
            (["--duration", "1e999", driver], 2, "--duration: '1e999' is out of range"),
            (["--duration", "0", driver], 2, "--duration: must be above 0"),
            (["--rate"], 2, "--rate needs a value"),
            (["--loud", driver], 2, "unknown option '--loud'"),
            ([driver, driver], 2, "one DRIVER only"),
        ]
        if os.geteuid() != 0:  # root reads everything
            locked = self.driver_folder()
            os.chmod(os.path.join(locked, "driver.vrdrivermanifest"), 0)
            cases.append(([locked], 1, "cannot read"))
        for args, code, message in cases:
            with self.subTest(args=args):
                wait_port_free(PORT)
                result = run([HOST, "--duration", "0.2"] + args, cwd=self.tmp)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("zolvik-host: "), result.stderr)
                if code == 2:
                    self.assertIn("Try 'zolvik-host --help'", result.stderr)
        result = run([HOST, "--help"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: zolvik-host", result.stdout)


def read_recording(path):
    """[(ms, payload bytes)] of a --record file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n") or not data
    out = []
    for line in data.split(b"\n")[:-1]:
        ts, payload = line.split(b"\t", 1)
        out.append((int(ts), payload))
    return out


class PhoneTest(ToolTest):
    def record(self, port, name):
        """A recorder, once it is listening."""
        rec = self.start([PHONE, "--record", str(port), self.path(name)])
        err = Output(rec.stderr.readline)
        err.wait(lambda t: "recording UDP port %d" % port in t, 10, "the recorder")
        return rec, err

    def replay_through(self, lines, count, extra=()):
        """Replays a file into a fresh recorder; what it recorded."""
        port = spare_port()
        rec, err = self.record(port, "out%d.txt" % port)
        source = self.write("in%d.txt" % port, b"".join(lines))
        result = run([PHONE, "--replay", source, "--to", "127.0.0.1:%d" % port] + list(extra))
        self.assertEqual(result.returncode, 0, result.stderr)
        out = self.path("out%d.txt" % port)
        wait_until(lambda: len(read_recording(out)) >= count, 10, "the recording")
        self.assertEqual(self.stop(rec), 0)
        err.close()
        self.assertIn("recorded %d datagrams" % count, err.text())
        return read_recording(out), out

    def test_replay_keeps_order_and_timing(self):
        cases = [
            # file lines, extra arguments, offsets expected in ms
            ([b"0\t{\"n\":1}\n", b"100\t{\"n\":2}\n", b"\n", b"300\t{\"n\":3}\r\n"], [], [0, 100, 300]),
            ([b"5000\t{\"n\":1}\n", b"5100\t{\"n\":2}\n", b"5300\t{\"n\":3}\n"], [], [0, 100, 300]),
            ([b"{\"n\":1}\n", b"{\"n\":2}\n", b"{\"n\":3}\n"], ["--rate", "5"], [0, 200, 400]),
        ]
        for lines, extra, offsets in cases:
            with self.subTest(lines=lines, extra=extra):
                got, _ = self.replay_through(lines, 3, extra)
                self.assertEqual([p for _, p in got], [b'{"n":1}', b'{"n":2}', b'{"n":3}'])
                # Wide enough for a loaded CI machine, narrow enough to tell
                # the file's times from the default rate's 17 ms spacing.
                for (ms, _), want in zip(got, offsets):
                    self.assertAlmostEqual(ms - got[0][0], want, delta=150)

    def test_record_then_replay_is_byte_exact(self):
        payloads = [
            b'{"hand":"left","trigger":0.8,"grip":0.1,"pos":[0.1,0.0,-0.3],"quat":[0,0,0,1]}',
            b'{"hand":"right",\t"menu": true}',
            b"12\tstarts like a time",
            "{\"name\":\"Zolvík ✓\"}".encode(),
            b'{"a":"quote \\" and backslash \\\\"}',
            b"",
            b"  spaces at both ends  ",
            b'{"pad":"' + b"x" * 2000 + b'"}',
        ]
        lines = [b"%d\t%s\n" % (i * 30, p) for i, p in enumerate(payloads)]
        first, path = self.replay_through(lines, len(payloads))
        self.assertEqual([p for _, p in first], payloads)
        with open(path, "rb") as f:
            again, _ = self.replay_through([f.read()], len(payloads))
        self.assertEqual([p for _, p in again], payloads)
        for (a, _), (b, _) in zip(first, again):
            self.assertAlmostEqual(b - again[0][0], a - first[0][0], delta=150)

    def test_errors(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("", 0))
        self.addCleanup(busy.close)
        cases = [
            (["--trigger", "abc"], 2, "--trigger: 'abc' is not a number"),
            (["--grip", "0.5x"], 2, "--grip: '0.5x' is not a number"),
            (["--trigger", "nan"], 2, "--trigger: 'nan' is not a finite number"),
            (["--grip", "1e39"], 2, "--grip: '1e39' is out of range"),
            (["--pos", "1,2"], 2, "--pos: expected 3 numbers X,Y,Z, got '1,2'"),
            (["--quat", "0,0,1"], 2, "--quat: expected 4 numbers"),
            (["--euler", "1,2,3,4"], 2, "--euler: expected 3 numbers"),
            (["--stick", "0.5,"], 2, "--stick: '' is not a number"),
            (["--hand", "middle"], 2, "--hand: 'middle' is neither left nor right"),
            (["--to", "127.0.0.1:70000"], 2, "--to: port '70000' is not a number from 1 to 65535"),
            (["--to", "127.0.0.1:0"], 2, "--to: port '0'"),
            (["--to", ":9999"], 2, "--to: no host"),
            (["--record", "0", "f.txt"], 2, "--record: port '0'"),
            (["--record", "65536", "f.txt"], 2, "--record: port '65536'"),
            (["--record", "x1", "f.txt"], 2, "--record: port 'x1'"),
            (["--record", "9999"], 2, "--record needs a value"),
            (["--trigger"], 2, "--trigger needs a value"),
            (["--rate", "0"], 2, "--rate: rate must be above 0"),
            (["--duration", "-1"], 2, "--duration: duration must be above 0"),
            (["--shake"], 2, "unknown option '--shake'"),
            (["--quat", "0,0,0,1", "--euler", "1,2,3"], 2, "--quat and --euler cannot be used together"),
            (["--demo", "--trigger", "0.5"], 2, "--trigger cannot be used with --demo"),
            (["--record", "5000", "b.txt", "--replay", "a.txt"], 2, "--replay and --record cannot be used together"),
            (["--demo", "--replay", "a.txt"], 2, "--demo and --replay cannot be used together"),
            (["--replay", "a.txt", "--duration", "1"], 2, "--duration cannot be used with --replay"),
            (["--record", "5000", "b.txt", "--to", "x"], 2, "--to cannot be used with --record"),
            (["--replay", self.path("missing.txt")], 1, "cannot open " + self.path("missing.txt")),
            (["--record", str(busy.getsockname()[1]), self.path("r.txt"), "--duration", "1"], 1,
             "cannot listen on UDP port %d" % busy.getsockname()[1]),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = run([PHONE] + args, cwd=self.tmp)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn("zolvik-phone: " + message, result.stderr)
                if code == 2:
                    self.assertIn("Try 'zolvik-phone --help'", result.stderr)
                self.assertEqual(result.stdout, "")
        result = run([PHONE, "--help"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: zolvik-phone", result.stdout)


def list_cases():
    for cls in ToolTest.__subclasses__():
        for name in unittest.TestLoader().getTestCaseNames(cls):
            print("%s.%s%s" % (cls.__name__, name, " port" if cls.binds_port else ""))


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        list_cases()
    else:
        unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
