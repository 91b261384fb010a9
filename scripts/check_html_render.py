#!/usr/bin/env python3
"""Renders the HTML viewer's documents with headless Chromium and checks the pictures.

usage: check_html_render.py HTML_DOCUMENT_TOOL WORK_DIR

The tool writes the document the module builds for a text; Chromium renders it to a PNG; the
picture is then searched for text: rows that hold dark pixels form bands, one per line of text.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

WIDTH, HEIGHT = 800, 600


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, width = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or color not in (2, 6) or interlace:
                raise ValueError("unexpected PNG form %d/%d/%d" % (depth, color, interlace))
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


def dark_map(path):
    """Per row, the x positions of dark pixels (all channels below 100)."""
    width, height, channels, rows = read_png(path)
    result = []
    for line in rows:
        xs = [x for x in range(width) if max(line[x * channels:x * channels + 3]) < 100]
        result.append(xs)
    return width, height, result


def bands(dark):
    """Runs of rows holding dark pixels: (first row, last row, leftmost x, rightmost x)."""
    found, start = [], None
    for y, xs in enumerate(dark + [[]]):
        if xs and start is None:
            start, left, right = y, min(xs), max(xs)
        elif xs:
            left, right = min(left, min(xs)), max(right, max(xs))
        elif start is not None:
            found.append((start, y - 1, left, right))
            start = None
    return found


def render(tool, chromium, work, name, mode, text=None):
    html = os.path.join(work, name + ".html")
    png = os.path.join(work, name + ".png")
    if mode == "help":
        subprocess.run([tool, "help", html], check=True)
    else:
        source = os.path.join(work, name + ".txt")
        with open(source, "wb") as f:
            f.write(text)
        subprocess.run([tool, "text", source, html], check=True)
    profile = tempfile.mkdtemp(prefix="zef-chromium-")
    command = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--hide-scrollbars",
               "--user-data-dir=" + profile, "--screenshot=" + png,
               "--window-size=%d,%d" % (WIDTH, HEIGHT)]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    command.append("file://" + os.path.abspath(html))
    try:
        if os.path.exists(png):
            os.remove(png)
        subprocess.run(command, check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    width, height, dark = dark_map(png)
    if (width, height) != (WIDTH, HEIGHT):
        raise AssertionError("%s: picture is %dx%d" % (name, width, height))
    with open(html, "rb") as f:
        document = f.read()
    return document, bands(dark)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("chromium is not installed (scripts/install_deps.sh installs it)")
        return 1
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    # A blank document: nothing dark anywhere.
    document, found = render(tool, chromium, work, "blank", "text", b"")
    check(found == [], "blank document shows something: %r" % found[:3])

    # The default help text: six paragraphs, each one band or more, starting near the top left.
    document, found = render(tool, chromium, work, "help", "help")
    check(document.startswith(b"\xef\xbb\xbf<html><head>"), "help document does not start with BOM and head")
    check(b"<style>" not in document, "help text (HTML) got the plain-text style block")
    check(len(found) >= 6, "help text shows %d lines, expected at least 6" % len(found))
    if found:
        check(found[0][0] < 60 and found[0][2] < 40, "help text does not start at the top left: %r" % (found[0],))
        check(found[-1][1] < HEIGHT - 5, "help text runs off the picture")

    # A plain text: the blank line between two paragraphs gives one line break, the single line
    # break inside the first paragraph becomes a space: two bands in all, on different rows.
    plain = b"First paragraph, line one\r\nand line two of it.\r\n\r\nSecond paragraph."
    document, found = render(tool, chromium, work, "plain", "text", plain)
    check(document.startswith(b"\xef\xbb\xbf<style>"), "plain document lacks BOM and style block")
    check(len(found) == 2, "plain text shows %d lines, expected 2: %r" % (len(found), found))
    if len(found) == 2:
        first, second = found
        check(second[0] > first[1], "paragraphs share rows")
        check(second[0] - first[1] < 30, "paragraphs are far apart (a blank line): %r" % found)
        check(first[3] - first[2] > 2 * (second[3] - second[2]) - 40,
              "first line is not the two joined lines: %r" % found)
        check(first[0] < 40 and first[2] < 40, "plain text does not start at the top left: %r" % (first,))

    # One line of text alone: one band, and the style block's text is not shown.
    document, found = render(tool, chromium, work, "short", "text", b"x")
    check(len(found) == 1 and found[0][3] - found[0][2] < 30, "a single letter renders as %r" % found)

    # Characters beyond ASCII reach the browser as UTF-8: five accented letters are about as wide
    # as five plain ones (read in another charset they would show two glyphs each).
    _, plain_bands = render(tool, chromium, work, "ascii", "text", b"eeeee")
    _, accented = render(tool, chromium, work, "accented", "text", "\u00e9\u00e9\u00e9\u00e9\u00e9".encode("utf-8"))
    # Accents may form a band of their own above the letters: compare the extents of all bands.
    if plain_bands and accented and accented[-1][1] - accented[0][0] < 30:
        a = max(x[3] for x in plain_bands) - min(x[2] for x in plain_bands)
        b = max(x[3] for x in accented) - min(x[2] for x in accented)
        check(abs(a - b) <= max(3, a // 5), "accented text is %d pixels wide, plain %d" % (b, a))
    else:
        check(False, "accented or plain letters do not show one line: %r %r" % (plain_bands, accented))

    for message in failures:
        print("FAIL: " + message)
    print("checked blank, help, plain, short and accented documents in %s" % work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
