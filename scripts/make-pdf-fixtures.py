#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the PDF test documents of tests/fixtures/.

Every page is easy to tell apart from every other when rendered: a 4x4 block
pattern and a colour of its own, a coloured box whose place depends on the
page number, bars along the left and right edges, a full-width stripe through
the middle rows, a grey ramp and a line of Helvetica text. Only standard PDF
syntax and one of the standard 14 fonts are used, with a correct xref table.

Usage: scripts/make-pdf-fixtures.py [output directory]  (default tests/fixtures)
"""

import os
import sys

LETTER = (612, 792)
A4 = (595, 842)
SMALL = (216, 216)  # 3 x 3 inches: many quick jobs

# Block pattern (bit 15 is the top-left cell, row by row) and colour of page n.
PATTERNS = [0xA5A5, 0x5A5A, 0xF0F0, 0x0F0F, 0xCC33]
COLOURS = [(1, 0, 0), (0, 0.6, 0), (0, 0, 1), (1, 0.5, 0), (0.8, 0, 0.8)]
EDGE = 24  # distance of the edge bars from the page edge, inside a 12 pt printer margin


def rect(x, y, w, h):
    return "%g %g %g %g re f\n" % (x, y, w, h)


def rgb(colour):
    return "%g %g %g rg\n" % colour


def page_content(number, count, size):
    """The content stream of page `number` (1-based) of a `count`-page document."""
    width, height = size
    index = (number - 1) % len(PATTERNS)
    colour = COLOURS[index]
    other = COLOURS[(index + 2) % len(COLOURS)]
    out = []
    # Bars along the left and right edges, over most of the page height.
    out.append(rgb(colour) + rect(EDGE, 60, 30, height - 120))
    out.append(rgb(other) + rect(width - EDGE - 30, 60, 30, height - 120))
    # A stripe through the middle rows from edge to edge, in the page's colour.
    out.append(rgb(colour) + rect(EDGE, height / 2 - 20, width - 2 * EDGE, 40))
    # The block pattern: 4x4 cells in the upper half, black where the bit is set.
    left, top = 90, height - 80
    cell = (width - 2 * left) / 4
    rows_height = height / 2 - 140
    cell_h = rows_height / 4
    out.append("0 g\n")
    for bit in range(16):
        if PATTERNS[index] & (0x8000 >> bit):
            row, col = divmod(bit, 4)
            out.append(rect(left + col * cell, top - (row + 1) * cell_h, cell, cell_h))
    # A box in the page's colour whose place moves with the page number.
    out.append(rgb(colour) + rect(90 + index * 80, height / 2 - 160, 100, 100))
    # A grey ramp from light to dark.
    for step in range(5):
        out.append("%g g\n" % (0.85 - step * 0.17) + rect(90 + step * 86, 150, 86, 60))
    # A little text.
    out.append("0 g\nBT /F1 28 Tf 90 90 Td (Page %d of %d) Tj ET\n" % (number, count))
    return "".join(out).encode("latin-1")


def pdf(count, size):
    """A PDF document of `count` pages of `size` points."""
    objects = []  # object bodies, numbered from 1

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    pages = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    kids = []
    for number in range(1, count + 1):
        content = page_content(number, count, size)
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream")
        page = add(
            b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] "
            b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
            % (pages, size[0], size[1], font, stream)
        )
        kids.append(page)
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % pages
    objects[pages - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids),
        count,
    )

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1,
        catalog,
        xref,
    )
    return bytes(out)


FIXTURES = {
    "letter-1page.pdf": (1, LETTER),
    "letter-2pages.pdf": (2, LETTER),
    "letter-3pages.pdf": (3, LETTER),
    "letter-5pages.pdf": (5, LETTER),
    "letter-20pages.pdf": (20, LETTER),
    "a4-1page.pdf": (1, A4),
    "small-2pages.pdf": (2, SMALL),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures")
    os.makedirs(target, exist_ok=True)
    for name, (count, size) in FIXTURES.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(pdf(count, size))


if __name__ == "__main__":
    main()
