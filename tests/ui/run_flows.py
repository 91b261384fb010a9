#!/usr/bin/env python3
"""The module's flows under Wine and Xvfb.

Every flow packs a small tree with the Windows build's zefpack into a self-extracting
package, starts it through the UI driver (tests/ui/ui_driver.cpp) with a list of steps
(answers to its dialogs and checks of what they show), and then checks the files in the
destination, the exit code and the log lines. Screenshots of the dialogs go to
BUILD/ui-shots/. The harness starts its own Xvfb on a free display and its own Wine session
in a prefix of its own (BUILD/ui-wineprefix), and stops both at the end.

  run_flows.py --build BUILD [--group silent|flows|same-tree|planted|all] [--only REGEX]
               [--display N] [--list]

Exit code: 0 all passed, 1 a failure, 77 the build has no module (skipped).
"""
import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent


def winpath(p) -> str:
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


class Env:
    """Xvfb, the Wine prefix and the tools of the build."""

    def __init__(self, build: Path, display: Optional[str]):
        self.build = build
        self.work = build / "ui-work"
        self.shots = build / "ui-shots"
        self.prefix = Path(os.environ.get("ZEF_UI_PREFIX", build / "ui-wineprefix"))
        self.module = build / "zefsfx.exe"
        self.xvfb = None
        self.display = display
        self.wineserver = None

    def tool(self, name: str) -> Path:
        return self.build / name

    def wine_env(self, extra=None) -> Dict[str, str]:
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", WINEARCH="win32",
                   # No add-on downloads (so Wine's browser control has no HTML engine and
                   # the module takes its plain-text fallback); no menu entries on the host
                   # for shortcuts.
                   WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                   DISPLAY=self.display or "")
        if extra:
            env.update(extra)
        return env

    def wine(self, args, cwd=None, timeout=180, extra_env=None):
        # Output through files, not pipes: the services the first program of a session starts
        # inherit the handles and would hold a pipe open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine"] + [str(a) for a in args], cwd=cwd, env=self.wine_env(extra_env),
                               stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def start_display(self):
        if self.display:
            return
        for n in range(140, 240):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.05)
            if proc.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
                self.xvfb = proc
                self.display = f":{n}"
                return
            proc.kill()
        raise RuntimeError("no free X display for Xvfb")

    def start_wine(self):
        ready = self.prefix / ".zef-ui-ready"
        if not ready.exists():
            self.prefix.mkdir(parents=True, exist_ok=True)
            subprocess.run(["wineboot", "-i"], env=self.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            subprocess.run(["wineserver", "-w"], env=self.wine_env(), timeout=600)
            ready.touch()
        # One session for the whole run, so that every start is quick.
        self.wineserver = subprocess.Popen(["wineserver", "-f", "-p"], env=self.wine_env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        recorder = winpath(self.tool("setup_recorder.exe")).replace("\\", "\\\\")
        reg = "\r\n".join([
            "REGEDIT4", "",
            "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]", '"Managed"="N"', '"Decorated"="N"', "",
            "[-HKEY_CURRENT_USER\\Software\\Movask SFX]", "",
            # The Install verb of .inf files starts the recorder, which shows the verb was used.
            "[HKEY_CLASSES_ROOT\\.inf]", '@="inffile"', "",
            "[HKEY_CLASSES_ROOT\\inffile\\shell\\Install\\command]",
            '@="\\"' + recorder + '\\" inf-install \\"%1\\""', "", ""])
        self.work.mkdir(parents=True, exist_ok=True)
        (self.work / "settings.reg").write_bytes(reg.encode("cp1252"))
        r = self.wine(["regedit", "/S", winpath(self.work / "settings.reg")])
        if r.returncode != 0:
            raise RuntimeError("regedit failed: " + r.stderr.decode(errors="replace"))

    def stop(self):
        if self.wineserver is not None:
            subprocess.run(["wineserver", "-k"], env=self.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            try:
                self.wineserver.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.wineserver.kill()
        if self.xvfb is not None:
            self.xvfb.send_signal(signal.SIGTERM)
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()

    def unix_of(self, windows_path: str) -> Path:
        """A path the Windows programs print, on the host."""
        p = windows_path.strip()
        if p[:2].upper() == "Z:":
            return Path(p[2:].replace("\\", "/"))
        if p[:2].upper() == "C:":
            return self.prefix / "drive_c" / p[3:].replace("\\", "/")
        raise ValueError(p)

    def temp_folder(self) -> Path:
        r = self.wine(["cmd", "/c", "echo %TEMP%"])
        return self.unix_of(r.stdout.decode(errors="replace").strip())


# ---------------------------------------------------------------------------------------------
# Packages

def crlf(text: str) -> bytes:
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp1252")


def write_tree(root: Path, files: Dict[str, Optional[bytes]]):
    for rel, data in files.items():
        p = root / rel
        if data is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)


def read_tree(root: Path) -> Dict[str, Optional[bytes]]:
    tree = {}
    if not root.exists():
        return tree
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        tree[rel] = None if p.is_dir() else p.read_bytes()
    return tree


def pack(env: Env, src: Path, out: Path, switches=(), script: Optional[str] = None,
         translation: Optional[str] = None) -> None:
    args = [env.tool("zefpack.exe"), "a", "-q", "-sfx"] + list(switches)
    if script is not None:
        (out.parent / "script.txt").write_bytes(crlf(script))
        args += ["-c", winpath(out.parent / "script.txt")]
    if translation is not None:
        (out.parent / "translation.txt").write_bytes(translation.encode("cp1252"))
        args += ["-tr", winpath(out.parent / "translation.txt")]
    args += [winpath(out)] + sorted(os.listdir(src))
    r = env.wine(args, cwd=src)
    if r.returncode != 0:
        raise RuntimeError("zefpack failed: " + r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))


def archive_blocks(data: bytes):
    """(offset, type, header size, data size) of every block after the signature."""
    sig = b"Zef!\x1a\x07\x00"
    pos = data.find(sig)
    if pos < 0:
        raise ValueError("no archive")
    pos += len(sig)
    blocks = []
    while pos + 7 <= len(data):
        _, kind, flags, size = struct.unpack_from("<HBHH", data, pos)
        add = struct.unpack_from("<I", data, pos + 7)[0] if flags & 0x8000 else 0
        blocks.append((pos, kind, size, add))
        if kind == 0x7B or size < 7:
            break
        pos += size + add
    return blocks


def damage_data(path: Path, which: int = 0):
    """Flips a byte in the packed data of the which-th file block: a CRC error."""
    data = bytearray(path.read_bytes())
    files = [b for b in archive_blocks(bytes(data)) if b[1] == 0x74 and b[3] > 0]
    pos, _, size, add = files[which]
    data[pos + size + add // 2] ^= 0x55
    path.write_bytes(bytes(data))


def damage_header(path: Path, which: int = 0):
    """Flips a byte of the which-th file block's name: its header CRC no longer matches."""
    data = bytearray(path.read_bytes())
    files = [b for b in archive_blocks(bytes(data)) if b[1] == 0x74]
    pos, _, size, _ = files[which]
    data[pos + size - 2] ^= 0x01
    path.write_bytes(bytes(data))


def text_file(seed: int, size: int) -> bytes:
    rnd = random.Random(seed)
    words = ["setup", "archive", "module", "folder", "install", "file", "window", "text", "zef"]
    out = []
    n = 0
    while n < size:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 12))) + "\r\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def noise(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


def x86_code(seed: int, size: int) -> bytes:
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += b"\x55\x89\xe5\xe8" + struct.pack("<I", rnd.randrange(4096)) + b"\x5d\xc3"
    return bytes(out[:size])


SMALL = {
    "readme.txt": b"Read me first.\r\n",
    "docs": None,
    "docs/guide.txt": text_file(1, 3000),
    "bin": None,
    "bin/data.bin": noise(2, 5000),
}


# ---------------------------------------------------------------------------------------------
# Flows

@dataclass
class Flow:
    name: str
    shows: str
    steps: str
    exit: int
    group: str = "flows"
    files: Dict[str, Optional[bytes]] = field(default_factory=lambda: dict(SMALL))
    script: Optional[str] = None
    pack: List[str] = field(default_factory=list)
    args: str = ""
    translation: Optional[str] = None
    existing: Dict[str, Optional[bytes]] = field(default_factory=dict)  # in the destination before
    expect: Optional[Dict[str, Optional[bytes]]] = None  # the destination after; None: the files
    exact: bool = True  # the destination holds nothing else
    prepare: Optional[Callable] = None  # (ctx) after packing
    check: Optional[Callable] = None  # (ctx) -> list of problems
    recorder: bool = False  # setup_recorder.exe is one of the files


class Ctx:
    def __init__(self, env: Env, flow: Flow):
        self.env = env
        self.flow = flow
        self.dir = env.work / flow.name
        self.src = self.dir / "src"
        self.run = self.dir / "run"
        self.dest = self.dir / "dest"
        self.pkg = self.dir / "pkg.exe"
        self.record = self.dir / "record.txt"
        self.out = ""

    def subst(self, text: str) -> str:
        return (text.replace("{dest}", winpath(self.dest)).replace("{run}", winpath(self.run))
                .replace("{dir}", winpath(self.dir)).replace("{tools}", winpath(self.env.build))
                .replace("{pkg}", winpath(self.pkg)))

    def driver(self, steps: str, timeout=240, extra_env=None) -> subprocess.CompletedProcess:
        shots = self.dir / "shots"
        shots.mkdir(exist_ok=True)
        (self.dir / "steps.txt").write_text(self.subst(steps), encoding="cp1252")
        r = self.env.wine([self.env.tool("ui_driver.exe"), "-shots", winpath(shots), winpath(self.dir / "steps.txt")],
                          cwd=self.dir, timeout=timeout, extra_env=dict(extra_env or {}, ZEF_RECORD=winpath(self.record)))
        self.out += r.stdout.decode("cp1252", errors="replace").replace("\r\n", "\n")
        for bmp in sorted(shots.glob("*.bmp")):
            png = self.env.shots / f"{self.flow.name}-{bmp.stem}.png"
            subprocess.run(["convert", str(bmp), str(png)], capture_output=True)
            bmp.unlink()
        return r

    def records(self) -> List[str]:
        return self.record.read_text(errors="replace").splitlines() if self.record.exists() else []


def start_steps(args: str = "") -> str:
    return "cd {run}\nstart \"{pkg}\"" + (" " + args if args else "") + "\n"


def replace_files(old: bool):
    return {f"{c}.txt": (f"old {c}\r\n" if old else f"new {c}, a longer text\r\n").encode() for c in "abcdef"}


def expect_replaced(replaced: str, extra=None):
    tree = {f"{c}.txt": (f"new {c}, a longer text\r\n" if c in replaced else f"old {c}\r\n").encode() for c in "abcdef"}
    tree.update(extra or {})
    return tree


def many_files(n: int):
    files = {"many": None}
    for i in range(n):
        files[f"many/f{i:04d}.txt"] = text_file(i, 2000)
    return files


def check_temp_setup(ctx: Ctx):
    problems = []
    rec = ctx.records()
    folder = [l for l in rec if l.startswith("folder: ")]
    if len(folder) != 1 or "ZefSFX" not in folder[0]:
        return [f"the setup program ran {len(folder)} times; record: {rec}"]
    if "ended, folder present" not in rec:
        problems.append("the temporary folder was gone while the setup program ran: %s" % rec)
    if not any("wait=1500" in l for l in rec):
        problems.append("the setup command line was not passed: %s" % rec)
    temp = ctx.env.unix_of(folder[0][len("folder: "):])
    if temp.exists():
        problems.append(f"the temporary folder {temp} was not removed")
    return problems


def check_setup_programs(ctx: Ctx):
    rec = ctx.records()
    lines = [l for l in rec if l.startswith("cmdline: ")]
    folders = [l for l in rec if l.startswith("folder: ")]
    want = [("pre", "Presetup without extension runs NAME.exe with the switch text"),
            ("post", "Setup runs with the switch text"),
            ("inf-install", "an .inf file is started with the Install verb")]
    problems = []
    if len(lines) != 3:
        return [f"expected 3 programs, record: {rec}"]
    for (word, what), line in zip(want, lines):
        # The switch text goes to programs; the .inf's own verb command has no %* here.
        if word not in line or (word != "inf-install" and "/extra x" not in line):
            problems.append(f"{what}: {line}")
    if "install.inf" not in lines[2]:
        problems.append("the .inf file was not passed: " + lines[2])
    for f in folders:
        if ctx.env.unix_of(f[len("folder: "):]) != ctx.dest.resolve():
            problems.append("not started in the destination: " + f)
    entries = [l for l in rec if l.startswith("entries: ")]
    if entries[0] != "entries: 0":
        problems.append("Presetup did not run before extraction: %s" % rec)
    if entries[1] == "entries: 0":
        problems.append("Setup ran before extraction: %s" % rec)
    if not any(l.startswith("ended") for l in rec[:rec.index(lines[1])]):
        problems.append("Presetup was not waited for: %s" % rec)
    return problems


def check_shortcuts(ctx: Ctx):
    out = ctx.out
    d = winpath(ctx.dest)
    problems = []
    blocks = out.split("link path: ")[1:]
    if len(blocks) != 2:
        return ["two links expected:\n" + out]
    first, second = blocks
    if not first.startswith(d + "\\tool.exe\n") or "link args:  -x\n" not in first or \
            f"link dir: {d}\n" not in first or "link desc: Demo tool\n" not in first:
        problems.append("quoted target with arguments: " + first)
    if not second.startswith(d + "\\tool.exe\n") or "link args: /q\n" not in second:
        problems.append("unquoted target with /q: " + second)
    return problems


def check_scaled(ctx: Ctx):
    plain = ctx.dir / "plain"
    write_tree(plain / "src", SMALL)
    pkg = plain / "pkg.exe"
    pack(ctx.env, plain / "src", pkg)
    ref = Ctx(ctx.env, ctx.flow)
    ref.dir, ref.run, ref.pkg = plain, plain, pkg
    r = ref.driver(start_steps() + "wait start\nrtl 0\nrect 0\nrect 1\nrect 101\nclick 2\nexit 255\n")
    if r.returncode != 0:
        return ["the untranslated run failed:\n" + ref.out]

    def rects(text):
        return {m.group(1): tuple(map(int, m.group(2).split())) for m in re.finditer(r"rect (\d+): ([-\d ]+)", text)}
    a, b = rects(ref.out), rects(ctx.out)
    problems = []
    for key in ("0", "1", "101"):
        if key not in a or key not in b:
            return ["missing rectangles: " + ref.out + ctx.out]
    (w0, h0), (w1, h1) = a["0"][2:], b["0"][2:]
    if abs(w1 - w0 * 120 // 100) > 2 or abs(h1 - h0 * 110 // 100) > 2:
        problems.append(f"client area {w0}x{h0} became {w1}x{h1}, not 120% x 110%")
    for key in ("1", "101"):
        (wa, ha), (wb, hb) = a[key][2:], b[key][2:]
        if abs(wb - wa * 120 // 100) > 3 or abs(hb - ha * 110 // 100) > 3:
            problems.append(f"control {key}: {wa}x{ha} became {wb}x{hb}")
    return problems


def move_second_volume(ctx: Ctx):
    away = ctx.dir / "elsewhere"
    away.mkdir()
    (ctx.dir / "pkg.part2.zef").rename(away / "pkg.part2.zef")
    assert (ctx.dir / "pkg.part3.zef").exists(), "the package has a third volume"


def check_saved_path(ctx: Ctx):
    if f"item 101: {winpath(ctx.dest)}" not in ctx.out or "item 101: C:\\Program Files\\ZefSaved" not in ctx.out:
        return ["the second run lists " + ", ".join(l for l in ctx.out.splitlines() if l.startswith("item"))]
    return []


def check_partial(ctx: Ctx):
    done = [p for p in (ctx.dest / "many").glob("*")] if (ctx.dest / "many").exists() else []
    if len(done) >= 1500:
        return ["every file was extracted although Cancel was pressed"]
    for p in done:
        want = text_file(int(p.stem[1:]), 2000)
        if p.is_file() and p.read_bytes() != want:
            return [f"{p.name} was left behind unfinished"]
    return []


LICENSE = "License=Terms of use\n{\nYou must agree to these terms.\n}\n"
TEMP_SCRIPT = "TempMode=Extract to a temporary folder\\nand run the setup?@Temporary setup\nSetup=tool.exe wait=1500\n"

FLOWS: List[Flow] = [
    # Hidden runs.
    Flow("silent-switch", "-s: no window at all, the license is skipped, files in the script's Path",
         "never start\nnever license\nexit 0 60000\n", 0, group="silent", args="-s",
         script=LICENSE + "Text=Hello\nPath={dest}\n"),
    Flow("silent-switch-beats-script", "-s keeps the run hidden although the script says Silent=0",
         "never start\nexit 0 60000\n", 0, group="silent", args="-s", script="Silent=0\nPath={dest}\n"),
    Flow("silent-1", "Silent=1: no window", "never start\nexit 0 60000\n", 0, group="silent",
         script="Silent=1\nPath={dest}\n"),
    Flow("silent-2", "Silent: the dialog shows, the folder cannot be changed, it installs by itself",
         "wait start\nshot start\nenabled 101 0\nwaitlog many\\f0150.txt\nexit 0 60000\n", 0,
         group="silent", script="Silent\nPath={dest}\n",
         files=dict(SMALL, **many_files(600))),
    # The start dialog.
    Flow("interactive", "typed destination, Browse cancelled, default help text in the fallback viewer",
         "wait start\nshot start-dialog\ntext 0 Movask self-extracting archive\ntext 103 This package installs files on your computer.\n"
         "notext 103 <p>\ntext 101 {run}\nitems 101\nclick 102\nwait browse\nshot browse\nclick 2\ngone browse\n"
         "wait start\ntext 101 {run}\ntype 101 {dest}\nclick 1\nexit 0\n", 0),
    Flow("html-text", "HTML Text block shown as plain text: tags, entities and style dropped",
         "wait start\ntext 0 HTML demo\ntext 103 Welcome\ntext 103 Third\nnotext 103 <h1>\nnotext 103 &amp;\n"
         "notext 103 color:red\nshot start\nclick 1\nexit 0\n", 0,
         script="Title=HTML demo\nPath={dest}\nText\n{\n<h1>Welcome</h1><p>First &amp; second</p>"
                "<style>p{color:red}</style><p>Third</p>\n}\n"),
    Flow("plain-text", "plain Text: single line breaks joined, no style block; Text=a then Text=b",
         "wait start\ntext 103 Line one still one\nnotext 103 font-family\ntext 103 b\nclick 1\nexit 0\n", 0,
         script="Path={dest}\nText\n{\nLine one\nstill one\n\nPara two\n}\nText=b\n"),
    Flow("license-accept", "the license shows its caption and text; Accept goes on to the start dialog",
         "wait license\ntext 0 Terms of use\ntext 101 You must agree to these terms.\nshot license\nclick 1\n"
         "wait start\nclick 1\nexit 0\n", 0, script=LICENSE + "Path={dest}\n"),
    Flow("license-decline", "Decline ends with 255 and extracts nothing",
         "wait license\nclick 2\nexit 255\nnever start\n", 255, script=LICENSE + "Path={dest}\n", expect={}),
    Flow("cancel-at-start", "Cancel before Install: 255, nothing extracted, no setup program",
         "wait start\nclick 2\nexit 255\n", 255, script="Path={dest}\nSetup=tool.exe\n", expect={}),
    Flow("folder-not-accessible", "a destination that is a file: message with the name, code 1",
         "wait start\nclick 1\nwait message\ntext 65535 \"{dir}\\afile\"\ntext 65535 folder is not accessible\n"
         "shot message\nclick 1\nexit 1\n", 1, script="Path={dir}\\afile\n",
         prepare=lambda c: (c.dir / "afile").write_bytes(b"x"), expect={}),
    # Passwords.
    Flow("password-right", "asked once for two encrypted files",
         "wait start\nclick 1\nwait password\ntext 102 data.bin\nshot password\ntype 101 secret\nclick 1\n"
         "gone password\nnever password\nexit 0\n", 0, pack=["-p", "secret"], script="Path={dest}\n"),
    Flow("password-wrong", "a wrong password: CRC errors in bold dark red, summary 132, code 3",
         "wait start\nclick 1\nwait password\ntype 101 wrong\nclick 1\nwait message\n"
         "text 65535 Some installation files are corrupt.\nshot summary\nclick 1\nwait start\ntext 1 Close\n"
         "format 103 CRC failed in the encrypted file readme.txt (wrong password ?) bold=1 color=a00000\n"
         "shot log\nclick 1\nexit 3\n", 3, pack=["-p", "secret"], script="Path={dest}\n", exact=False, expect={}),
    Flow("password-cancel", "Cancel in the password prompt: 255",
         "wait start\nclick 1\nwait password\nclick 2\nwait message\ntext 65535 Errors encountered\nclick 1\n"
         "wait start\ntext 103 Wrong password for bin\\data.bin\ntext 1 Close\nclick 1\nexit 255\n", 255, pack=["-p", "secret"],
         script="Path={dest}\n", exact=False, expect={}),
    # Replace answers.
    Flow("replace-each", "Yes, No, Rename, Yes to All (the rest replaced without asking)",
         "wait start\nclick 1\nwait replace\ntext 101 a.txt\ntext 104 bytes\nshot replace\nclick 108\n"
         "next replace\ntext 101 b.txt\nclick 109\nnext replace\ntext 101 c.txt\nclick 110\nwait rename\n"
         "text 101 c.txt\nshot rename\ntype 102 c-new.txt\nclick 1\nnext replace\ntext 101 d.txt\nclick 111\n"
         "gone replace\nnever replace\nexit 0\n", 0, files=replace_files(False), existing=replace_files(True),
         script="Path={dest}\n",
         expect=expect_replaced("adef", {"c-new.txt": b"new c, a longer text\r\n"})),
    # Nothing extracted at all is a warning (1).
    Flow("replace-no-to-all", "No to All keeps every existing file; nothing extracted gives 1",
         "wait start\nclick 1\nwait replace\nclick 112\ngone replace\nnever replace\nexit 1\n", 1,
         files=replace_files(False), existing=replace_files(True), script="Path={dest}\n", expect=expect_replaced("")),
    Flow("replace-rename-cancel", "Rename then Cancel asks again; Cancel in the replace prompt ends with 255",
         "wait start\nclick 1\nwait replace\nclick 110\nwait rename\nclick 2\nnext replace\ntext 101 a.txt\n"
         "click 113\nwait start\ntext 1 Close\nclick 1\nexit 255\n", 255, files=replace_files(False), existing=replace_files(True),
         script="Path={dest}\n", expect=expect_replaced("")),
    Flow("overwrite-script", "Overwrite=1 replaces without asking", "never replace\nexit 0\n", 0,
         files=replace_files(False), existing=replace_files(True), script="Silent=1\nOverwrite=1\nPath={dest}\n",
         expect=expect_replaced("abcdef")),
    # Volumes.
    # The second volume lies elsewhere; the third, beside the first, is then asked for as well,
    # while the log shows the switch to the second.
    Flow("next-volume", "the next volume is asked for and found where the user says",
         "wait start\nclick 1\nwait nextvol\ntext 101 pkg.part2.zef\nshot nextvol\nclick 102\nwait openfile\n"
         "shot openfile\nclick 2\ngone openfile\nwait nextvol\ntype 101 {dir}\\elsewhere\\pkg.part2.zef\n"
         "click 1\nnext nextvol\ntext 101 pkg.part3.zef\nlog Extracting from pkg.part2.zef\n"
         "type 101 {dir}\\pkg.part3.zef\nclick 1\nexit 0\n", 0,
         pack=["-v", "20k"], script="Path={dest}\n",
         files={"big.bin": noise(4, 50000), "small.txt": b"small"}, prepare=move_second_volume),
    # Cancel during extraction.
    Flow("cancel-extracting", "Cancel while extracting, no error lines: ends at once, 255, no half file",
         "wait start\nclick 1\nwaitlog f0100.txt\nclick 2\nexit 255\n", 255, files=many_files(1500),
         script="Path={dest}\n", exact=False, expect={}, check=check_partial),
    Flow("cancel-extracting-errors", "Cancel after an error line only requests the break; the log stays",
         "wait start\nclick 1\nwaitlog f0100.txt\nclick 2\nwait message\nclick 1\nwait start\ntext 1 Close\n"
         "text 103 Cannot create\nshot log\nclick 1\nexit 9\n", 9, files=many_files(1500),
         existing={"many": None, "many/f0001.txt": None}, script="Path={dest}\nOverwrite=1\nSetup=tool.exe\n",
         exact=False, expect={}, check=check_partial, recorder=True),
    # Error summaries.
    Flow("summary-131", "a file that cannot be created: 131, code 9, error line bold dark red, no setup",
         "wait start\nclick 1\nwait message\ntext 65535 Some files could not be created.\ntext 0 Error\nshot summary\n"
         "click 1\nwait start\ntext 1 Close\nformat 103 Cannot create bin\\data.bin bold=1 color=a00000\n"
         "format 103 Extracting readme.txt bold=0\nshot log\nclick 1\nexit 9\n", 9,
         existing={"bin": None, "bin/data.bin": None}, script="Path={dest}\nOverwrite=1\nSetup=tool.exe\n", exact=False, expect={},
         recorder=True, check=lambda c: ["the setup program ran"] if c.records() else []),
    Flow("summary-132", "a CRC error: 132, code 3", "wait start\nclick 1\nwait message\n"
         "text 65535 Some installation files are corrupt.\nclick 1\nwait start\ntext 103 CRC failed in bin\\data.bin\n"
         "click 1\nexit 3\n", 3, script="Path={dest}\n", pack=["-m0"], exact=False, expect={},
         prepare=lambda c: damage_data(c.pkg, 0)),
    Flow("summary-127", "a damaged file header (code 1): 127", "wait start\nclick 1\nwait message\n"
         "text 65535 Errors encountered while performing the operation\nclick 1\nwait start\ntext 103 header is corrupt\n"
         "click 2\nexit 1\n", 1, script="Path={dest}\n", exact=False, expect={},
         prepare=lambda c: damage_header(c.pkg, 1)),
    # Temporary folder and setup programs.
    Flow("tempmode-yes", "TempMode: question answered Yes, extraction into ZefSFXn, the setup program waited for, the folder removed after it",
         "wait message\ntext 65535 Extract to a temporary folder\ntext 0 Temporary setup\nshot question\nclick 6\n"
         "exit 0 60000\n", 0, script=TEMP_SCRIPT, recorder=True, expect={}, check=check_temp_setup),
    Flow("tempmode-no", "TempMode: No ends with 255, nothing runs",
         "wait message\nclick 7\nexit 255\n", 255, script=TEMP_SCRIPT, recorder=True, expect={},
         check=lambda c: ["the setup program ran"] if c.records() else []),
    Flow("setup-programs", "Presetup (waited for, before extraction), Setup and an .inf with the Install verb, each with the switch text",
         "wait start\nclick 1\nexit 0 60000\n", 0, args="/extra x", recorder=True,
         files=dict(SMALL, **{"install.inf": b"[Version]\r\nSignature=\"$Windows NT$\"\r\n"}),
         script="Path={dest}\nPresetup={tools}\\setup_recorder pre\nSetup=tool.exe post\nSetup=install.inf\n",
         check=check_setup_programs),
    Flow("shortcut", "shortcuts read back through the shell-link interface",
         "wait start\nclick 1\nexit 0\nshortcut 2 ZefTest\\tool.exe.lnk\nshortcut 2 ZefTest\\Tool Q.lnk\n", 0,
         recorder=True, script="Path={dest}\nShortcut=P,\"\"{dest}\\tool.exe\"\" -x,ZefTest,Demo tool,,\n"
                               "Shortcut=P,{dest}\\tool.exe /q,ZefTest,,Tool Q,\n", check=check_shortcuts),
    Flow("save-path", "SavePath: the second run proposes the folder chosen in the first",
         "wait start\ntext 101 C:\\Program Files\\ZefSaved\ntype 101 {dest}\nclick 1\nexit 0\n" + start_steps() +
         "wait start\ntext 101 {dest}\nitems 101\nclick 2\nexit 255\n", 255, script="SavePath\nPath=ZefSaved\n",
         check=check_saved_path),
    Flow("delete", "Delete removes matching files and folders in the destination before extracting",
         "wait start\nclick 1\nexit 0\n", 0,
         existing={"old.log": b"x", "keep.txt": b"k", "sub": None, "sub/deep.log": b"d", "olddir": None,
                   "olddir/x.txt": b"x"},
         script="Path={dest}\nDelete=*.log\nDelete=olddir\n",
         expect=dict(SMALL, **{"keep.txt": b"k", "sub": None, "sub/deep.log": b"d"})),
    Flow("translation", "translated texts, the start dialog scaled 120% x 110%, right to left",
         "wait start\ntext 1 Installieren\ntext 2 Abbrechen\ntext 0 Selbstentpackendes Archiv\n"
         "text 103 Dieses Paket installiert Dateien.\nrtl 1\nrect 0\nrect 1\nrect 101\nshot start\nclick 2\nexit 255\n", 255,
         expect={}, check=check_scaled,
         translation='$STARTDLG""="120*110"\n$STARTDLG"Install"="Installieren"\n$STARTDLG"Cancel"="Abbrechen"\n'
                     '$STARTDLG"Movask self-extracting archive"="Selbstentpackendes Archiv"\n'
                     's"<p><b>This package installs files on your computer.</b></p>"='
                     '"<p><b>Dieses Paket installiert Dateien.</b></p>"\n$LTR"LTR"="RTL"\n'),
]


def run_flow(env: Env, flow: Flow) -> List[str]:
    ctx = Ctx(env, flow)
    shutil.rmtree(ctx.dir, ignore_errors=True)
    for old in env.shots.glob(flow.name + "-*.png"):
        old.unlink()
    ctx.run.mkdir(parents=True)
    files = dict(flow.files)
    if flow.recorder:
        files["tool.exe"] = env.tool("setup_recorder.exe").read_bytes()
    write_tree(ctx.src, files)
    if flow.existing:
        write_tree(ctx.dest, flow.existing)
    pack(env, ctx.src, ctx.pkg, flow.pack, None if flow.script is None else ctx.subst(flow.script), flow.translation)
    if "-v" in flow.pack:
        ctx.pkg = ctx.dir / "pkg.part1.exe"  # the set's first volume carries the module
    if flow.prepare:
        flow.prepare(ctx)
    steps = flow.steps if flow.steps.startswith("cd ") else start_steps(flow.args) + flow.steps
    r = ctx.driver(steps)
    problems = []
    if r.returncode != 0:
        problems.append("driver: " + ctx.out.strip())
    expect = files if flow.expect is None else flow.expect
    got = read_tree(ctx.dest)
    for rel, data in expect.items():
        if rel not in got:
            problems.append(f"{rel} is missing")
        elif got[rel] != data:
            problems.append(f"{rel} differs")
    if flow.exact:
        extra = sorted(set(got) - set(expect) - set(flow.existing if flow.expect is None else {}))
        if extra:
            problems.append("unexpected in the destination: " + ", ".join(extra[:10]))
    if flow.check and not problems:
        problems += flow.check(ctx)
    if problems and "driver: " not in problems[0]:
        problems.append("driver output:\n" + ctx.out.strip())
    return problems


# ---------------------------------------------------------------------------------------------
# The same tree as zef x, and planted DLLs

SAME_TREE = [
    ("stored", ["-m0"], None),
    ("lz", ["-m3"], None),
    ("ppm", ["-m5"], None),
    ("solid", ["-s", "-m5"], None),
    ("filters", ["-m3"], {"code.exe": x86_code(7, 200000)}),
    ("encrypted", ["-p", "secret"], None),
    ("encrypted-headers", ["-hp", "secret"], None),
    ("volumes", ["-v", "30k"], None),
    ("damaged", ["-m0"], "damage"),
]


def same_tree_files():
    files = {
        "readme.txt": text_file(11, 40000), "empty.txt": b"", "docs": None, "docs/deep": None,
        "docs/deep/noise.bin": noise(12, 50000), "docs/manual.txt": text_file(13, 120000),
        "empty folder": None, "caf\u00e9.txt": b"accents",
    }
    return files


def run_same_tree(env: Env, name: str, switches: List[str], extra) -> List[str]:
    flow = Flow("same-tree-" + name, "", "", 0)
    ctx = Ctx(env, flow)
    shutil.rmtree(ctx.dir, ignore_errors=True)
    ctx.dir.mkdir(parents=True)
    files = same_tree_files()
    if isinstance(extra, dict):
        files.update(extra)
    write_tree(ctx.src, files)
    pack(env, ctx.src, ctx.pkg, switches)
    if "-v" in switches:
        ctx.pkg = ctx.dir / "pkg.part1.exe"
    if extra == "damage":
        damage_data(ctx.pkg, 1)
    byzef = ctx.dir / "zef"
    byzef.mkdir()
    encrypted = "-p" in switches or "-hp" in switches
    zx = ["x", "-y"] + (["-p", "secret"] if encrypted else []) + [winpath(ctx.pkg)]
    r = env.wine([env.tool("zef.exe")] + zx, cwd=byzef)
    code = r.returncode
    ctx.run = ctx.dest = ctx.dir / "module"
    ctx.run.mkdir()
    # -s hides the start dialog; the password prompt is the one window of an encrypted package.
    steps = start_steps("-s") + "never start\n"
    if encrypted:
        steps += "wait password\ntype 101 secret\nclick 1\n"
    if code not in (0, 255):
        # Error lines: the summary, then the dialog shows its log until Close.
        steps += "wait message\nclick 1\nwait start\nclick 1\n"
        steps = steps.replace("never start\n", "")
    steps += f"exit {code} 60000\n"
    d = ctx.driver(steps)
    problems = []
    if d.returncode != 0:
        problems.append(f"zef x gave {code}; module: " + ctx.out.strip())
    a, b = read_tree(byzef), read_tree(ctx.dest)
    if a != b:
        problems.append("trees differ: only zef x %s, only module %s, different %s" % (
            sorted(set(a) - set(b)), sorted(set(b) - set(a)), sorted(k for k in set(a) & set(b) if a[k] != b[k])))
    if code == 0 and a != {k: v for k, v in files.items()}:
        problems.append("zef x did not give the packed tree")
    return problems


def run_planted(env: Env) -> List[str]:
    flow = Flow("planted-dlls", "", "", 0)
    ctx = Ctx(env, flow)
    shutil.rmtree(ctx.dir, ignore_errors=True)
    ctx.run.mkdir(parents=True)
    write_tree(ctx.src, SMALL)
    pack(env, ctx.src, ctx.pkg, [], ctx.subst("Path={dest}\nOverwrite=1\nText=<b>Planted</b> DLLs next to the package\n"))
    planted = sorted((env.build / "planted").glob("*.dll"))
    if not planted:
        return ["the planted DLLs were not built"]
    for dll in planted:
        shutil.copy(dll, ctx.dir / dll.name)
    problems = []
    # Wine prefers its own DLLs of these names wherever a file of the name lies; asked to prefer
    # files, it loads what the search order finds first, as Windows does for the rich-edit DLLs
    # that the module loads itself. shlwapi keeps Wine's default: system DLLs import it, which
    # Windows resolves from its known DLLs, never from the package's folder.
    native = {"WINEDLLOVERRIDES": env.wine_env()["WINEDLLOVERRIDES"] + ";riched20,riched32=n,b"}
    # The check can see a fault: a program that loads the name plainly from there gets the plant.
    shutil.copy(env.tool("ui_driver.exe"), ctx.dir / "naive.exe")
    (ctx.dir / "naive.txt").write_text("loadlib riched20.dll\n")
    env.wine([ctx.dir / "naive.exe", winpath(ctx.dir / "naive.txt")], cwd=ctx.dir, extra_env=native)
    if not (ctx.dir / "riched20.dll.loaded").exists():
        problems.append("a plain LoadLibrary beside the plant did not load it: the check would see nothing")
    for marker in ctx.dir.glob("*.loaded"):
        marker.unlink()
    d = ctx.driver(start_steps() + "wait start\ntext 103 Planted\nclick 102\nwait browse\nclick 2\ngone browse\n"
                   "wait start\nclick 1\nexit 0\n", extra_env=native)
    if d.returncode != 0:
        problems.append("interactive run: " + ctx.out.strip())
    d = ctx.driver(start_steps("-s") + "never start\nexit 0\n", extra_env=native)
    if d.returncode != 0:
        problems.append("silent run: " + ctx.out.strip())
    loaded = sorted(m.name for m in ctx.dir.glob("*.loaded"))
    if loaded:
        problems.append("the module loaded planted DLLs: " + ", ".join(loaded))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--group", default="all")
    ap.add_argument("--only", default=None)
    ap.add_argument("--display", default=os.environ.get("ZEF_UI_DISPLAY"))
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    env = Env(args.build.resolve(), args.display)
    if args.list:
        for f in FLOWS:
            print(f"{f.group:7} {f.name:28} {f.shows}")
        return 0
    if not env.module.exists():
        print(f"no module at {env.module}: skipped")
        return 77
    jobs = []
    if args.group in ("silent", "flows", "all"):
        for f in FLOWS:
            if (args.group == "all" or f.group == args.group) and (not args.only or re.search(args.only, f.name)):
                jobs.append((f.name, lambda f=f: run_flow(env, f)))
    if args.group in ("same-tree", "all"):
        for name, sw, extra in SAME_TREE:
            if not args.only or re.search(args.only, name):
                jobs.append(("same-tree-" + name, lambda n=name, s=sw, e=extra: run_same_tree(env, n, s, e)))
    if args.group in ("planted", "all"):
        jobs.append(("planted-dlls", lambda: run_planted(env)))
    env.shots.mkdir(parents=True, exist_ok=True)
    failed = 0
    try:
        env.start_display()
        env.start_wine()
        for name, job in jobs:
            t = time.time()
            try:
                problems = job()
            except Exception as e:  # a broken flow is a failure, not the end of the run
                problems = [f"{type(e).__name__}: {e}"]
            took = time.time() - t
            if problems:
                failed += 1
                print(f"FAIL {name} ({took:.1f} s)")
                for p in problems:
                    print("    " + p.replace("\n", "\n    "))
            else:
                print(f"ok   {name} ({took:.1f} s)")
            sys.stdout.flush()
    finally:
        env.stop()
    print(f"{len(jobs) - failed} of {len(jobs)} passed; screenshots in {env.shots}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
