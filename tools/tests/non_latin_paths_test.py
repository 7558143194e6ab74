"""The Windows tools under Wine with paths outside the system's code page: a
driver folder and a replay file under a Cyrillic and Chinese name. The ANSI
file functions cannot name them; the tools must reach them all the same."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

WINE = os.environ.get("WINE", "wine")
HOST = os.environ["ZOLVIK_HOST"]
PHONE = os.environ["ZOLVIK_PHONE"]
DRIVER_LIB = os.environ["ZOLVIK_DRIVER_LIB"]
MANIFEST = os.environ["ZOLVIK_MANIFEST"]


def native(path):
    return "Z:" + path.replace("/", "\\")


class NonLatinPathsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="non-latin-", dir=os.environ.get("ZOLVIK_TOOLS_TMP"))
        self.folder = os.path.join(self.root, "Пользователь", "用户", "zolvik_controller")
        os.makedirs(os.path.join(self.folder, "bin", "win64"))
        shutil.copy(MANIFEST, self.folder)
        shutil.copy(DRIVER_LIB, os.path.join(self.folder, "bin", "win64", "driver_zolvik_controller.dll"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_host_loads_the_driver(self):
        p = subprocess.run([WINE, HOST, "--json", "--duration", "0.5", native(self.folder)], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        events = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
        self.assertEqual([e["serial"] for e in events if e["event"] == "activated"], ["Zolvik_Right", "Zolvik_Left"])

    def test_phone_replays_a_file(self):
        path = os.path.join(self.root, "Пользователь", "сессия.txt")
        with open(path, "w") as f:
            f.write('{"hand":"left"}\n{"hand":"right"}\n')
        p = subprocess.run([WINE, PHONE, "--replay", native(path), "--print"], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([line.split("\t")[1] for line in p.stdout.splitlines()],
                         ['{"hand":"left"}', '{"hand":"right"}'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
