#!/usr/bin/env python3
"""The self-extracting module side by side with NSIS under Wine, in one run.

  bench/sfx_vs_nsis.py [--build build/win32] [--corpus build/corpus] [--mib 20] [--runs 3]

Builds a package of the corpus with zefpack -sfx and NSIS installers of the same files with
zlib and with solid LZMA, then prints a table: the size of the module and of NSIS's stubs, the
packages' sizes, the time from start to the first visible dialog, and the time of a silent
install into a fresh folder (median of --runs), each with its ratio to NSIS with zlib.
Needs the Windows build (zefsfx.exe, zefpack.exe, ui_driver.exe), makensis, Wine and Xvfb.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "ui"))
from run_flows import Env, pack, read_tree, winpath  # noqa: E402

STUBS = Path("/usr/share/nsis/Stubs")


def nsis_installer(corpus: Path, out: Path, compressor: str):
    script = out.with_suffix(".nsi")
    script.write_text(
        "Unicode true\n"
        f"SetCompressor {compressor}\n"
        f'OutFile "{out}"\n'
        'Name "Corpus"\n'
        "RequestExecutionLevel user\n"
        'InstallDir "$TEMP\\corpus"\n'
        "Page directory\nPage instfiles\n"
        'Section\nSetOutPath "$INSTDIR"\n'
        f'File /r "{corpus}/*"\n'
        "SectionEnd\n")
    subprocess.run(["makensis", "-V1", str(script)], check=True)


def driver_time(env: Env, work: Path, steps: str) -> str:
    (work / "steps.txt").write_text(steps, encoding="cp1252")
    r = env.wine([env.tool("ui_driver.exe"), winpath(work / "steps.txt")], cwd=work, timeout=300)
    out = r.stdout.decode(errors="replace")
    for line in out.splitlines():
        if line.startswith("elapsed "):
            return int(line.split()[1])
    raise RuntimeError("no dialog: " + out)


def first_dialog_ms(env: Env, work: Path, program: Path, runs: int) -> float:
    steps = f"start \"{winpath(program)}\"\nwait any 60000\nelapsed\n"
    return statistics.median(driver_time(env, work, steps) for _ in range(runs))


def silent_install_s(env: Env, work: Path, command, expected, runs: int) -> float:
    times = []
    for i in range(runs):
        dest = work / f"install{i}"
        shutil.rmtree(dest, ignore_errors=True)
        dest.mkdir(parents=True)
        cmd = [a.replace("{dest}", winpath(dest)) for a in command]
        t = time.perf_counter()
        r = env.wine(cmd, cwd=dest, timeout=600)
        times.append(time.perf_counter() - t)
        got = read_tree(dest)
        if r.returncode != 0 or got != expected:
            raise RuntimeError(f"{cmd[0]}: exit {r.returncode}, {len(got)} of {len(expected)} entries")
        shutil.rmtree(dest)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=ROOT / "build" / "win32")
    ap.add_argument("--corpus", type=Path, default=ROOT / "build" / "corpus")
    ap.add_argument("--mib", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    env = Env(args.build.resolve(), None)
    work = env.build / "bench-sfx"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if not args.corpus.exists():
        subprocess.run([sys.executable, "/work/shared/bench/build_corpus.py", str(args.corpus), str(args.mib)],
                       check=True)
    corpus = args.corpus.resolve()
    expected = read_tree(corpus)

    try:
        env.start_display()
        env.start_wine()
        zef = work / "corpus-zef.exe"
        pack(env, corpus, zef, ["-m3"])
        zlib = work / "corpus-nsis-zlib.exe"
        lzma = work / "corpus-nsis-lzma.exe"
        nsis_installer(corpus, zlib, "zlib")
        nsis_installer(corpus, lzma, "/SOLID lzma")

        rows = []
        for name, program, silent in [
                ("zefsfx (-m3)", zef, [str(zef), "-s"]),
                ("NSIS zlib", zlib, [str(zlib), "/S", "/D={dest}"]),
                ("NSIS solid LZMA", lzma, [str(lzma), "/S", "/D={dest}"])]:
            dialog = first_dialog_ms(env, work, program, args.runs)
            install = silent_install_s(env, work, silent, expected, args.runs)
            rows.append((name, program.stat().st_size, dialog, install))
    finally:
        env.stop()

    module = env.module.stat().st_size
    print(f"corpus: {corpus} ({sum(len(v) for v in expected.values() if v) / 2**20:.1f} MiB, "
          f"{len(expected)} entries); Wine, median of {args.runs}")
    print(f"module zefsfx.exe: {module} bytes; NSIS stubs: zlib {(STUBS / 'zlib-x86-unicode').stat().st_size}, "
          f"solid LZMA {(STUBS / 'lzma_solid-x86-unicode').stat().st_size} bytes "
          f"(module / zlib stub = {module / (STUBS / 'zlib-x86-unicode').stat().st_size:.2f})")
    base = rows[1]
    print(f"{'package':18} {'bytes':>10} {'ratio':>6} {'first dialog ms':>16} {'ratio':>6} {'silent install s':>17} {'ratio':>6}")
    for name, size, dialog, install in rows:
        print(f"{name:18} {size:>10} {size / base[1]:>6.2f} {dialog:>16.0f} {dialog / base[2]:>6.2f} "
              f"{install:>17.2f} {install / base[3]:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
