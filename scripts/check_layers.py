#!/usr/bin/env python3
"""Checks that includes point down the layers, by the rules in ARCHITECTURE.md.

  check_layers.py [ROOT]   checks the tree at ROOT (default: the repository)
  check_layers.py selftest plants bad includes in a scratch tree and fails unless each is found

Every "..." include of a source file under a layer's folder must name a header of a folder
that layer may include; <windows.h> only in platform/ and sfx/.
"""
import os
import re
import sys
import tempfile

# Folder of a file -> folders it may include ("self" counts). The longest matching prefix
# names a file's layer; a file outside every folder here is not checked.
CORE = ["platform", "crypt", "unpack/format", "unpack", "archive", "extract"]
RULES = {
    "platform": ["platform", "resources"],
    "crypt": ["platform", "crypt"],
    "unpack/format": ["platform", "crypt", "unpack/format"],
    "unpack": ["platform", "crypt", "unpack/format", "unpack"],
    "archive": ["platform", "crypt", "unpack/format", "unpack", "archive"],
    "extract": ["platform", "crypt", "unpack/format", "unpack", "archive", "extract"],
    "sfx": CORE + ["sfx", "resources"],
    "pack": ["platform", "crypt", "unpack/format", "archive", "pack"],
    "tools": CORE + ["sfx", "pack", "tools"],
}
WINDOWS_ALLOWED = ["platform", "sfx"]
SOURCE_SUFFIXES = (".h", ".cpp", ".inc", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path, folders):
    """The longest folder of folders that holds path (a path relative to the root), or None."""
    best = None
    for f in folders:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def check_tree(root):
    """A list of "file:line: message" for every include that breaks the rules."""
    faults = []
    all_folders = set(RULES) | {f for allowed in RULES.values() for f in allowed}
    for top in sorted({layer.split("/")[0] for layer in RULES}):
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, root).replace(os.sep, "/")
                layer = folder_of(relative, RULES)
                if layer is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, target = m.groups()
                        where = "%s:%d: " % (relative, number)
                        if kind == "<":
                            if target.lower() == "windows.h" and folder_of(relative, WINDOWS_ALLOWED) is None:
                                faults.append(where + "<windows.h> outside platform/ and sfx/")
                            continue
                        target_layer = folder_of(target, all_folders)
                        if target_layer is None:
                            faults.append(where + "include of %s, which is in no layer" % target)
                        elif target_layer not in RULES[layer]:
                            faults.append(where + "%s/ may not include %s (a header of %s/)" % (layer, target, target_layer))
    return faults


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def selftest():
    """A clean scratch tree passes; each planted include must be reported on its own."""
    clean = {
        "platform/disk_file.h": '#include "platform/heap.h"\n',
        "platform/text_ids.h": '#include "resources/strings.inc"\n',
        "platform/win32/text_win32.cpp": '#include <windows.h>\n#include "platform/text.h"\n',
        "crypt/aes.cpp": '#include "platform/cpu_features.h"\n',
        "unpack/format/ppm_model.h": '#include "platform/heap.h"\n',
        "unpack/lz_decoder.h": '#include "unpack/format/lz_format.h"\n#include "unpack/packed_port.h"\n',
        "archive/packed_data_stream.h": '#include "unpack/packed_port.h"\n#include "crypt/crypt_context.h"\n',
        "extract/extractor.cpp": '#include "archive/archive_reader.h"\n#include "unpack/lz_decoder.h"\n',
        "sfx/console/console_hooks.cpp": '#include <windows.h>\n#include "platform/hooks.h"\n',
        "pack/ppm_encoder.h": '#include "unpack/format/ppm_model.h"\n#include "archive/headers.h"\n',
        "tools/zef.cpp": '#include "sfx/console/console_hooks.h"\n#include "pack/archive_writer.h"\n',
        "tests/anything_test.cpp": '#include "tests/support/tool_runner.h"\n#include <windows.h>\n',
    }
    planted = [
        ("unpack/sub_block.cpp", '#include "archive/archive_reader.h"\n', "unpack/ may not include"),
        ("unpack/lz_decoder.cpp", '#include "extract/extract_options.h"\n', "unpack/ may not include"),
        ("archive/archive_reader.h", '#include "extract/extract_options.h"\n', "archive/ may not include"),
        ("platform/error_reporter.cpp", '#include "sfx/basic_hooks.h"\n', "platform/ may not include"),
        ("crypt/sha1.cpp", '#include "unpack/bit_reader.h"\n', "crypt/ may not include"),
        ("unpack/format/filter_machine.cpp", '#include "unpack/lz_decoder.h"\n', "unpack/format/ may not include"),
        ("pack/lz_encoder.cpp", '#include "unpack/lz_decoder.h"\n', "pack/ may not include"),
        ("extract/output_file.cpp", '#include "sfx/string_table.h"\n', "extract/ may not include"),
        ("extract/ntfs.cpp", '#include <windows.h>\n', "<windows.h> outside"),
        ("tools/zef.cpp", '#include <Windows.h>\n', "<windows.h> outside"),
        ("archive/volume.cpp", '#include "nowhere/thing.h"\n', "in no layer"),
    ]
    ok = True
    with tempfile.TemporaryDirectory() as scratch:
        for path, text in clean.items():
            write(scratch, path, text)
        faults = check_tree(scratch)
        if faults:
            print("selftest: the clean tree was reported:\n  " + "\n  ".join(faults))
            ok = False
        for path, text, expected in planted:
            full = os.path.join(scratch, path)
            before = open(full).read() if os.path.exists(full) else None
            write(scratch, path, (before or "") + text)
            faults = check_tree(scratch)
            if len(faults) != 1 or expected not in faults[0] or not faults[0].startswith(path + ":"):
                print("selftest: planted %r in %s, got %s" % (text.strip(), path, faults or "nothing"))
                ok = False
            if before is None:
                os.remove(full)
            else:
                write(scratch, path, before)
    print("selftest: %s" % ("every planted include was found" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "selftest":
        return selftest()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check_tree(root)
    for fault in faults:
        print(fault)
    if faults:
        print("%d include(s) point up the layers (rules: ARCHITECTURE.md)" % len(faults))
        return 1
    print("includes point down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
