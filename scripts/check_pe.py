#!/usr/bin/env python3
"""Checks on the built Windows executables.

  check_pe.py imports EXE...    every imported DLL is a system DLL, 32-bit, runs on Windows XP
  check_pe.py module EXE...     as imports, and only DLLs that Windows always takes from its own
                                folder (known DLLs), never one a planted copy beside the
                                executable could replace
  check_pe.py signature EXE...  the archive signature never stands in one piece in the file
  check_pe.py selftest EXE      the checks fail on copies of EXE made faulty on purpose
"""
import struct
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "shlwapi.dll", "msvcrt.dll", "uuid.dll",
    "version.dll", "riched20.dll", "riched32.dll",
}
# Known DLLs of every supported Windows (and msvcrt, which the C runtime needs): the loader maps
# them from the system folder whatever lies beside the program. comctl32, riched20, shlwapi and
# the like are not among them; the module loads those itself by full system path.
MODULE_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comdlg32.dll", "msvcrt.dll",
}
SIGNATURE = bytes([0x5A, 0x65, 0x66, 0x21, 0x1A, 0x07, 0x00])


def pe_imports(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    machine, nsections = struct.unpack_from("<HH", data, pe + 4)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if magic != 0x10B or machine != 0x14C:
        raise ValueError("not a 32-bit x86 executable")
    os_major, os_minor = struct.unpack_from("<HH", data, opt + 40)
    sub_major, sub_minor = struct.unpack_from("<HH", data, opt + 48)
    import_rva = struct.unpack_from("<I", data, opt + 96 + 8)[0]
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        vsize, va, rsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rsize), raw))

    def offset(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA outside the sections")

    names = []
    if import_rva:
        d = offset(import_rva)
        while True:
            fields = struct.unpack_from("<IIIII", data, d)
            if not any(fields):
                break
            n = offset(fields[3])
            names.append(data[n:data.index(b"\0", n)].decode("ascii"))
            d += 20
    return names, (os_major, os_minor), (sub_major, sub_minor)


def selftest(path):
    """The checks must catch a signature and a foreign DLL in an otherwise good executable."""
    import os
    import tempfile
    data = bytearray(open(path, "rb").read())
    names, _, _ = pe_imports(bytes(data))
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        signed = os.path.join(tmp, "signed.exe")
        open(signed, "wb").write(bytes(data) + b"padding" + SIGNATURE)
        if main(["", "signature", signed]) == 0:
            print("selftest: a signature went unnoticed")
            failures += 1
        # Rename the first imported system DLL in place to a name of the same length.
        first = names[0].encode("ascii")
        at = data.find(first)
        foreign = os.path.join(tmp, "foreign.exe")
        data[at:at + len(first)] = b"X" * (len(first) - 4) + b".dll"
        open(foreign, "wb").write(bytes(data))
        if main(["", "imports", foreign]) == 0:
            print("selftest: a foreign DLL went unnoticed")
            failures += 1
        # A system DLL that is searched for beside the program first.
        data = bytearray(open(path, "rb").read())
        for name in names:
            if len(name) == len("comctl32.dll"):
                at = data.find(name.encode("ascii"))
                data[at:at + len(name)] = b"comctl32.dll"
                planted = os.path.join(tmp, "planted.exe")
                open(planted, "wb").write(bytes(data))
                if main(["", "module", planted]) == 0:
                    print("selftest: an import open to a planted DLL went unnoticed")
                    failures += 1
                break
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "selftest":
        return selftest(argv[2])
    if len(argv) < 3 or argv[1] not in ("imports", "module", "signature"):
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for path in argv[2:]:
        data = open(path, "rb").read()
        if argv[1] in ("imports", "module"):
            names, osv, subv = pe_imports(data)
            allowed = MODULE_DLLS if argv[1] == "module" else SYSTEM_DLLS
            bad = [n for n in names if n.lower() not in allowed]
            if bad:
                kind = "DLLs outside the known system DLLs" if argv[1] == "module" else "non-system DLLs"
                print(f"{path}: imports {kind}: {', '.join(bad)}")
                failed = True
            if osv > (5, 1) or subv > (5, 1):
                print(f"{path}: needs Windows {osv}/{subv}, above XP (5.1)")
                failed = True
            print(f"{path}: imports {', '.join(sorted(names))}")
        else:
            at = data.find(SIGNATURE)
            if at >= 0:
                print(f"{path}: archive signature found at offset {at}")
                failed = True
            else:
                print(f"{path}: no archive signature")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
