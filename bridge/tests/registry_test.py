"""zolvik-bridge --status, --register and --unregister against a table of path
registries, in a temporary home: $HOME on Linux, LOCALAPPDATA under Wine (set
through cmd, since Wine sets its own). Changes are compared parsed, with their
key order; errors must leave the file byte for byte as it was."""
import fcntl
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import time
import unittest

BRIDGE = shlex.split(os.environ.get("ZOLVIK_BRIDGE", "zolvik-bridge"))
WINE = os.path.basename(BRIDGE[0]).startswith("wine")
PLATFORM, LIBRARY = ("win64", "driver_zolvik_controller.dll") if WINE else ("linux64", "driver_zolvik_controller.so")
UNCHANGED = object()


def native(path):
    """The path as the program sees it."""
    return "Z:" + path.replace("/", "\\") if WINE else path


def driver_folder(path, name="zolvik_controller", library=True):
    os.makedirs(os.path.join(path, "bin", PLATFORM))
    with open(os.path.join(path, "driver.vrdrivermanifest"), "w") as f:
        json.dump({"name": name, "directory": "", "alwaysActivate": True}, f)
    if library:
        open(os.path.join(path, "bin", PLATFORM, LIBRARY), "wb").close()
    return path


def as_bytes(text):
    """A registry's bytes: text as UTF-8, or bytes as they are (for ones that are not UTF-8)."""
    return text if isinstance(text, bytes) else text.encode()


def ordered(text):
    """Parsed with every object as a list of pairs, so key order counts, and
    every number as its text, so its spelling counts too."""
    number = lambda text: ("number", text)
    return json.loads(text, object_pairs_hook=list, parse_int=number, parse_float=number)


class Home:
    """A user's home with a runtime that has run once, and driver folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="registry-", dir=os.environ.get("TEST_TMPDIR"))
        base = os.path.join(self.root, "local") if WINE else os.path.join(self.root, ".config")
        self.registry = os.path.join(base, "openvr", "openvrpaths.vrpath")
        os.makedirs(os.path.dirname(self.registry))
        self.runtime = os.path.join(self.root, "SteamVR")
        os.makedirs(os.path.join(self.runtime, "drivers"))
        self.this = driver_folder(os.path.join(self.root, "download", "zolvik_controller"))
        self.old = driver_folder(os.path.join(self.root, "old download", "zolvik_controller"))
        self.other = driver_folder(os.path.join(self.root, "other_driver"), name="other")
        self.no_library = driver_folder(os.path.join(self.root, "broken", "zolvik_controller"), library=False)
        self.latin = driver_folder(os.path.join(self.root, "Пользователь", "用户", "zolvik_controller"))
        self.gone = os.path.join(self.root, "moved", "zolvik_controller")

    def write(self, text):
        with open(self.registry, "wb") as f:
            f.write(as_bytes(text))

    def read(self):
        with open(self.registry, "rb") as f:
            return f.read()

    def run(self, *args, stdin=subprocess.DEVNULL, program=None):
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "VR_PATHREG_OVERRIDE"):
            env.pop(name, None)
        command = BRIDGE if program is None else BRIDGE[:-1] + [program]
        if WINE:
            # Wine quotes the elements that hold spaces as cmd expects.
            command = command[:-1] + ["cmd", "/c", "set", "LOCALAPPDATA=%s&&" % native(self.root + "/local"),
                                      native(command[-1])] + list(args)
        else:
            env["HOME"] = self.root
            command = command + list(args)
        p = subprocess.run(command, stdin=stdin, capture_output=True, text=True, env=env, timeout=60)
        return p.returncode, p.stdout + p.stderr

    def registry_files(self):
        return sorted(os.listdir(os.path.dirname(self.registry)))


def typical(home, drivers):
    """As the runtime writes it, with these external_drivers (None: the key left out)."""
    text = ('{\n\t"config" : [ "%s" ],\n' % json.dumps(native(home.root + "/config"))[1:-1])
    if drivers is not None:
        text += '\t"external_drivers" : %s,\n' % json.dumps(drivers)
    text += ('\t"jsonid" : "vrpathreg",\n\t"log" : [ "%s" ],\n\t"runtime" : [ "%s" ],\n\t"version" : 1\n}\n'
             % (json.dumps(native(home.root + "/logs"))[1:-1], json.dumps(native(home.runtime))[1:-1]))
    return text


def with_drivers(text, drivers):
    """The parsed file with external_drivers set, in place or added last."""
    pairs = ordered(text)
    for i, (key, _) in enumerate(pairs):
        if key == "external_drivers":
            pairs[i] = (key, drivers)
            return pairs
    return pairs + [("external_drivers", drivers)]


class RegistryTest(unittest.TestCase):
    def check(self, home, before, args, code, after, says):
        """Runs the program on a registry holding `before` (None: no file)."""
        if before is not None:
            home.write(before)
        files = home.registry_files()
        got, out = home.run(*args)
        self.assertEqual(got, code, out)
        self.assertIn(says, out)
        self.assertNotIn("ready", out.splitlines())  # never serves
        if before is None:
            self.assertFalse(os.path.exists(home.registry), "a registry was made")
        elif after is UNCHANGED:
            self.assertEqual(home.read(), as_bytes(before), out)
            self.assertEqual(home.registry_files(), files, "no backup or temporary file for no change")
        else:
            self.assertEqual(ordered(home.read().decode()), after, out)
            with open(home.registry + ".zolvik-backup", "rb") as f:
                self.assertEqual(f.read(), as_bytes(before))
            self.assertEqual(home.registry_files(), sorted(files + [os.path.basename(home.registry) + ".zolvik-backup"]))

    def test_table(self):
        h = Home()
        this, old, other, latin = (native(p) for p in (h.this, h.old, h.other, h.latin))
        # The same folder as written by hand: case (Windows), "." and a separator at the end.
        spelled = this.upper() + "\\" if WINE else this.replace("/download/", "/download/./") + "/"
        twice = typical(h, [other]).replace('"jsonid"', '"external_drivers" : %s,\n\t"jsonid"' % json.dumps([this]))

        def entry(tail):
            """A registry whose second line is an entry ending in `tail`."""
            return '{\n\t"external_drivers" : [ "%s%s" ],\n\t"runtime" : []\n}\n' % (json.dumps(other)[1:-1], tail)

        column = 24 + len(json.dumps(other))  # where the tail starts
        # Beyond 64 bits, below the smallest double, an exponent, minus zero: kept as written, as are the plain ones.
        numbers = ('{"runtime":[],"n":[123456789012345678901,-9223372036854775809,1e-400,1E2,1,-0,0.5,1e2,2.50],'
                   '"external_drivers":%s,"z":{"a/~b":[[-0.0E-0]],"c":18446744073709551616}}')
        unknown = ('{"version":1,"zeta":{"b":[1,2.50,-3e2,true,null],"a":"\\u043a\\t\\"q\\""},"external_drivers":[],'
                   '"runtime":[],"\\u00e9t\\u00e9":false}')
        cases = [
            # name, registry, arguments, exit, resulting registry, printed
            ("typical", typical(h, [other]), ["--register", this], 0, [other, this], "registered " + this),
            ("no list", typical(h, None), ["--register", this], 0, [this], "restart the runtime"),
            ("null list", typical(h, None).replace('"jsonid"', '"external_drivers" : null,\n\t"jsonid"'),
             ["--register", this], 0, [this], "registered"),
            ("other spelling", typical(h, [spelled]), ["--register", this], 0, UNCHANGED, "already registered"),
            ("another copy", typical(h, [old, other]), ["--register", this], 1, UNCHANGED, "--replace"),
            ("another copy replaced", typical(h, [old, other]), ["--register", this, "--replace"], 0,
             [other, this], "removed the entry for " + old),
            ("moved download", typical(h, [native(h.gone)]), ["--register", "--replace", this], 0, [this],
             "removed the entry for " + native(h.gone)),
            ("unknown keys kept", unknown, ["--register", this], 0, None, "registered"),
            ("numbers as written", numbers % "[]", ["--register", this], 0, None, "registered"),
            ("numbers as written, unregister", numbers % json.dumps([other, this]), ["--unregister"], 0, [other],
             "unregistered " + this),
            ("non-Latin folder", typical(h, []), ["--register", latin], 0, [latin], "registered " + latin),
            ("unregister", typical(h, [old, other, this]), ["--unregister"], 0, [other], "unregistered " + old),
            ("unregister none", typical(h, [other]), ["--unregister"], 0, UNCHANGED, "nothing was changed"),
            ("status registered", typical(h, [this]), ["--status"], 0, UNCHANGED,
             "registered: %s (holds the %s library)" % (this, PLATFORM)),
            ("status moved", typical(h, [native(h.gone)]), ["--status"], 0, UNCHANGED, "the folder is gone"),
            ("status two copies", typical(h, [old, this]), ["--status"], 0, UNCHANGED, "more than one copy"),
            ("status not registered", typical(h, [other]), ["--status"], 0, UNCHANGED, "not registered"),
            ("not JSON", typical(h, [])[:-3], ["--register", this], 1, UNCHANGED, "is not valid JSON"),
            ("not JSON, status", "{\"runtime\": [,]}", ["--status"], 1, UNCHANGED, "line 1, column 14"),
            ("not JSON, unregister", "", ["--unregister"], 1, UNCHANGED, "is not valid JSON"),
            ("not an object", "[1]", ["--register", this], 1, UNCHANGED, "is not a JSON object"),
            ("list not a list", typical(h, None).replace('"jsonid"', '"external_drivers" : "x",\n\t"jsonid"'),
             ["--register", this], 1, UNCHANGED, '"external_drivers" that is not an array of strings'),
            ("not strings", typical(h, [1]), ["--unregister"], 1, UNCHANGED, '"external_drivers" that is not'),
            ("runtime null", '{"runtime":null,"external_drivers":[]}', ["--register", this], 1, UNCHANGED,
             '"runtime" that is not an array of strings'),
            ("not this driver", typical(h, []), ["--register", other], 1, UNCHANGED, 'names the driver "other"'),
            ("no manifest", typical(h, []), ["--register", native(h.runtime)], 1, UNCHANGED,
             "driver.vrdrivermanifest"),
            ("no library", typical(h, []), ["--register", native(h.no_library)], 1, UNCHANGED,
             "it has no library for " + PLATFORM),
            # What other readers of the file would read otherwise, or refuse, is refused whole: a member
            # name twice (the runtime would see the last list, an edit the first), a lone surrogate
            # escape or bytes that are not UTF-8 (no path to write back, none Windows can use), NUL.
            ("name twice", twice, ["--register", this], 1, UNCHANGED,
             'the member name "external_drivers" appears twice in the outermost object'),
            ("name twice, status", twice, ["--status"], 1, UNCHANGED, '"external_drivers" appears twice'),
            ("name twice, unregister", twice, ["--unregister"], 1, UNCHANGED, '"external_drivers" appears twice'),
            ("name twice inside", '{"runtime":[],"zeta":{"a":1,"b":[{"a":1,"a":2}]},"external_drivers":[]}',
             ["--register", this], 1, UNCHANGED, 'the member name "a" appears twice in the object at "zeta"."b"[0]'),
            ("lone surrogate", entry("\\ud800"), ["--register", this], 1, UNCHANGED,
             "line 2, column %d: invalid string: surrogate U+D800..U+DBFF must be followed by" % (column + 6)),
            ("lone low surrogate, status", entry("\\udc80"), ["--status"], 1, UNCHANGED,
             "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"),
            ("lone surrogate, unregister", entry("\\udc80"), ["--unregister"], 1, UNCHANGED, "surrogate U+DC00"),
            ("not UTF-8", entry("\xff").encode("latin-1"), ["--register", this], 1, UNCHANGED,
             "line 2, column %d: invalid string: ill-formed UTF-8 byte" % column),
            ("not UTF-8, status", entry("\xc0\xaf").encode("latin-1"), ["--status"], 1, UNCHANGED, "ill-formed UTF-8"),
            ("encoded surrogate", typical(h, [this]).replace("SteamVR", "Steam\udc80VR").encode("utf-8", "surrogatepass"),
             ["--unregister"], 1, UNCHANGED, "ill-formed UTF-8 byte"),
            ("NUL between members", typical(h, [other]).replace(',\n\t"jsonid"', ',\0\n\t"jsonid"'),
             ["--register", this], 1, UNCHANGED, "line 3, column %d: a NUL byte" % (len(json.dumps([other])) + 24)),
            ("NUL after the object", typical(h, [this]) + "\0", ["--status"], 1, UNCHANGED, "a NUL byte"),
        ]
        for name, before, args, code, after, says in cases:
            with self.subTest(name):
                if os.path.exists(h.registry + ".zolvik-backup"):
                    os.remove(h.registry + ".zolvik-backup")
                if after is None:  # every member, value and position kept; the list filled
                    after = with_drivers(before, [this])
                elif after is not UNCHANGED:
                    after = with_drivers(before, after)
                self.check(h, before, args, code, after, says)
        # Where the runtime has not run yet: nothing is made.
        os.remove(h.registry)
        for args, code in ((["--register", this], 1), (["--unregister"], 1), (["--status"], 0)):
            with self.subTest(missing=args[0]):
                self.check(h, None, args, code, None, "start it once")

    def test_the_file_as_its_owner_keeps_it(self):
        """A registry behind a symbolic link, one its owner made read-only, one
        only its owner may read: a change keeps what the owner set up."""
        h = Home()
        this, other = native(h.this), native(h.other)
        kept = os.path.join(h.root, "synced", "openvrpaths.vrpath")
        os.makedirs(os.path.dirname(kept))
        backup = h.registry + ".zolvik-backup"

        def arrange(text, mode, linked, backup_mode):
            """Writes the registry (behind a relative link when linked); returns the file holding it."""
            holder = kept if linked else h.registry
            for path in (h.registry, kept, backup):
                if os.path.lexists(path):
                    os.remove(path)
            with open(holder, "w") as f:
                f.write(text)
            os.chmod(holder, mode)
            if linked:
                os.symlink(os.path.relpath(kept, os.path.dirname(h.registry)), h.registry)
            if backup_mode is not None:  # left by an earlier change
                with open(backup, "w") as f:
                    f.write("{}")
                os.chmod(backup, backup_mode)
            return holder

        one, two = typical(h, [other]), typical(h, [other, this])
        cases = [
            # name, registry, mode, behind a link, an earlier backup's mode, arguments, exit, printed, drivers after
            ("through a link", one, 0o644, True, None, ["--register", this], 0,
             "changed %s through the link to %s" % (native(h.registry), native(kept)), [other, this]),
            ("unregister through a link", two, 0o600, True, None, ["--unregister"], 0, "through the link", [other]),
            ("read-only", one, 0o444, False, None, ["--register", this], 1,
             "it is read-only (its owner may not write it), so it was left as it is", UNCHANGED),
            ("read-only, unregister", two, 0o400, False, 0o600, ["--unregister"], 1, "is read-only", UNCHANGED),
            ("read-only behind a link", one, 0o444, True, None, ["--register", this], 1,
             "the file it links to, %s, is read-only" % native(kept), UNCHANGED),
            ("owner's only", one, 0o600, False, None, ["--register", this], 0, "registered", [other, this]),
            ("owner's only, an earlier backup", one, 0o600, False, 0o644, ["--register", this], 0, "registered",
             [other, this]),
            ("group's too", one, 0o640, False, 0o600, ["--register", this], 0, "registered", [other, this]),
            ("owner's only behind a link", one, 0o600, True, 0o644, ["--register", this], 0, "registered",
             [other, this]),
        ]
        for name, before, mode, linked, backup_mode, args, code, says, after in cases:
            if WINE and (linked or code == 0):
                continue  # Wine shows a Unix link as the file itself and makes files with modes of its own
            with self.subTest(name):
                holder = arrange(before, mode, linked, backup_mode)
                got, out = h.run(*args)
                self.assertEqual(got, code, out)
                self.assertIn(says, out)
                with open(holder) as f:
                    content = f.read()
                if after is UNCHANGED:
                    self.assertEqual(content, before, out)
                    self.assertEqual(os.path.exists(backup), backup_mode is not None, "a backup for no change")
                else:
                    self.assertEqual(ordered(content), with_drivers(before, after), out)
                    with open(backup) as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(os.stat(backup).st_mode & 0o777, mode, "the backup gets the registry's mode")
                self.assertEqual(os.path.islink(h.registry), linked, "the link stays a link")
                self.assertEqual(os.stat(holder).st_mode & 0o777, mode, "the registry keeps its mode")
                for folder in (os.path.dirname(h.registry), os.path.dirname(kept)):
                    self.assertEqual([f for f in os.listdir(folder) if ".zolvik-new" in f], [])

    def test_copy_in_the_runtimes_drivers_folder(self):
        h = Home()
        bundled = driver_folder(os.path.join(h.runtime, "drivers", "zolvik"), library=False)
        h.write(typical(h, [native(h.this)]))
        code, out = h.run("--status")
        self.assertEqual(code, 0, out)
        self.assertIn("a copy is installed in the runtime's drivers folder: " + native(bundled), out)
        self.assertIn("more than one copy", out)

    def test_download_registers_its_own_folder(self):
        """The download as unpacked: bin/ beside zolvik_controller/, no FOLDER given."""
        h = Home()
        download = os.path.join(h.root, "zolvik-1.0.0 загрузка")
        os.makedirs(os.path.join(download, "bin"))
        program = os.path.join(download, "bin", os.path.basename(BRIDGE[-1]))
        shutil.copy(BRIDGE[-1], program)
        folder = driver_folder(os.path.join(download, "zolvik_controller"))
        h.write(typical(h, None))
        code, out = h.run("--status", program=program)
        self.assertIn("not registered", out)
        code, out = h.run("--register", program=program)
        self.assertEqual(code, 0, out)
        code, out = h.run("--status", program=program)
        self.assertIn("registered: %s (holds the %s library)" % (native(folder), PLATFORM), out)

    def serve(self, h, program, console, answer=None, state="state", when_ready=None):
        """Starts the program to serve, answering its question on its console
        (a terminal, which Wine makes the program's own console), until ready;
        calls when_ready, then stops it with Ctrl-C. Returns its output,
        escapes left out."""
        env = dict(os.environ, VR_PATHREG_OVERRIDE=native(h.registry))
        command = BRIDGE[:-1] + [native(program), "--state-dir", native(os.path.join(h.root, state)), "--port", "8443"]
        if console:
            leader, follower = pty.openpty()
            # Wide enough that Wine's console wraps no line.
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
            p = subprocess.Popen(command, stdin=follower, stdout=follower, stderr=follower, env=env)
            os.close(follower)
        else:
            p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=env)
            leader = p.stdout.fileno()
        out, asked = b"", False
        # Wine's console moves the cursor where a terminal would get spaces.
        spaced = lambda: re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), out)
        plain = lambda: re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", spaced()).decode(errors="replace")
        deadline = time.monotonic() + 60
        try:
            while "\nready\n" not in plain() and time.monotonic() < deadline and p.poll() is None:
                if select.select([leader], [], [], 0.2)[0]:
                    out += os.read(leader, 65536)
                # Wine's console takes keys once it reads them, in raw mode.
                if answer and not asked and "[Y/n]" in plain() and not termios.tcgetattr(leader)[3] & termios.ICANON:
                    os.write(leader, answer)
                    asked = True
            self.assertIn("\nready\n", plain())
            if when_ready:
                when_ready()
        finally:
            if console:
                os.write(leader, b"\x03")  # Ctrl-C at the console
            else:
                p.send_signal(signal.SIGINT)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if console:
                os.close(leader)
            else:
                p.stdout.close()
        return plain()

    def download(self, h):
        folder = os.path.join(h.root, "download")
        os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
        program = os.path.join(folder, "bin", os.path.basename(BRIDGE[-1]))
        shutil.copy(BRIDGE[-1], program)
        return program

    @unittest.skipUnless(WINE, "a console window of its own: Windows only")
    def test_double_click_asks_to_register_then_serves(self):
        h = Home()
        before = typical(h, None)
        h.write(before)
        program = self.download(h)
        out = self.serve(h, program, True, answer=b"n\r\n")
        self.assertIn("Register the driver with the runtime now? [Y/n]", out)
        self.assertEqual(h.read(), before.encode())
        out = self.serve(h, program, True, answer=b"\r\n")
        self.assertIn("registered " + native(h.this), out)
        self.assertIn("driver: registered: %s (holds the win64 library)" % native(h.this), out)
        self.assertEqual(dict(ordered(h.read().decode()))["external_drivers"], [native(h.this)])

    def test_without_a_console_of_its_own_only_says(self):
        h = Home()
        before = typical(h, [native(h.gone)])
        h.write(before)
        program = self.download(h)
        for console in (False, True) if not WINE else (False,):
            with self.subTest(console=console):
                out = self.serve(h, program, console)
                self.assertNotIn("[Y/n]", out)
                self.assertIn("registered: %s, but the folder is gone" % native(h.gone), out)
                self.assertIn("this copy (%s) is not registered" % native(h.this), out)
                self.assertEqual(h.read(), before.encode())

    def test_serves_with_its_state_under_a_non_latin_name(self):
        """The key and certificate are read by their UTF-8 name (Windows' ANSI
        functions cannot name them)."""
        h = Home()
        h.write(typical(h, [native(h.this)]))
        program = self.download(h)

        def handshake():
            tls = ssl.create_default_context()
            tls.check_hostname = False
            tls.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", 8443), timeout=10) as raw:
                with tls.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    self.assertTrue(s.getpeercert(binary_form=True))

        out = self.serve(h, program, False, state="Пользователь/用户/state", when_ready=handshake)
        self.assertIn("https://127.0.0.1:8443/?k=", out)
        self.assertTrue(os.path.isfile(os.path.join(h.root, "Пользователь", "用户", "state", "identity.pem")))

    @unittest.skipIf(WINE, "a terminal to answer at: Linux only")
    def test_asks_before_removing_another_copy(self):
        h = Home()
        before = typical(h, [h.old])
        for answer, code in ((b"n\n", 1), (b"\n", 0)):
            with self.subTest(answer=answer):
                h.write(before)
                leader, follower = pty.openpty()
                os.write(leader, answer)
                got, out = h.run("--register", h.this, stdin=follower)
                os.close(follower)
                os.close(leader)
                self.assertEqual(got, code, out)
                self.assertIn("register this one? [Y/n]", out)
                drivers = dict(ordered(h.read().decode()))["external_drivers"]
                self.assertEqual(drivers, [h.old] if code else [h.this])

    def test_location_and_command_line(self):
        h = Home()
        elsewhere = os.path.join(h.root, "elsewhere.vrpath")
        env = dict(os.environ, VR_PATHREG_OVERRIDE=native(elsewhere))
        p = subprocess.run(BRIDGE + ["--status"], capture_output=True, text=True, env=env, timeout=60)
        self.assertIn("no path registry at " + native(elsewhere), p.stdout)
        if not WINE:
            # XDG_CONFIG_HOME when it is an absolute path; else ~/.config, whatever the working folder.
            for xdg, base in ((h.root + "/xdg", h.root + "/xdg"), ("", h.root + "/.config"),
                              ("xdg", h.root + "/.config"), ("./xdg", h.root + "/.config"),
                              ("~/xdg", h.root + "/.config")):
                with self.subTest(XDG_CONFIG_HOME=xdg):
                    env = dict(os.environ, HOME=h.root, XDG_CONFIG_HOME=xdg)
                    env.pop("VR_PATHREG_OVERRIDE", None)
                    p = subprocess.run(BRIDGE + ["--status"], capture_output=True, text=True, env=env, timeout=60,
                                       cwd=h.root)
                    self.assertIn("path registry: %s/openvr/openvrpaths.vrpath\n" % base, p.stdout)
        for args in (["--status", "--register"], ["--replace"], ["--unregister", "--replace"]):
            p = subprocess.run(BRIDGE + args, capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn("usage: zolvik-bridge", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
