#!/usr/bin/python3
"""Draws the 64 x 64 logo that the FNSKU + Transparency demo label stores
on the printer as E:LOGO_T_64x64.PNG, and writes it in ZPL's base64
transport form.

Run by hand once (Debian: python3-pil); the outputs are committed beside
this script and embedded in the build:
  logo_t_64x64.png      the image, 8-bit RGB without alpha, 3553 bytes
  logo_t_64x64.png.b64  its base64 text, a colon and the CRC-16 of that text

The mark: a stylised capital T in near-black on white. Its crossbar runs
along the top right and breaks up, towards the left, into a checkerboard
of four small squares; its stem ends at the bottom in a pointed, slit tip
like a pen nib. The label's download command announces the file as 3553
bytes, so the drawing is followed by a text comment that brings the file
to exactly that size.
"""

import io
import os
import sys
import zlib

from PIL import Image, ImageDraw
from PIL.PngImagePlugin import PngInfo

from zpl_b64 import transport_form

SIDE = 64
SCALE = 8          # drawn at 8x and reduced, for smooth edges
FILE_SIZE = 3553
INK = (28, 28, 30)
PAPER = (255, 255, 255)
HERE = os.path.dirname(os.path.abspath(__file__))


def draw() -> Image.Image:
    big = Image.new("RGB", (SIDE * SCALE, SIDE * SCALE), PAPER)
    d = ImageDraw.Draw(big)

    def rect(x0, y0, x1, y1, fill=INK):
        d.rectangle([x0 * SCALE, y0 * SCALE, x1 * SCALE - 1, y1 * SCALE - 1], fill=fill)

    # Crossbar along the top right.
    rect(28, 6, 58, 18)
    # Towards the left it breaks up into a checkerboard of four squares.
    for x, y in ((22, 6), (16, 12), (10, 6), (4, 12)):
        rect(x, y, x + 6, y + 6)
    # Stem.
    rect(30, 18, 42, 46)
    # Pointed tip like a pen nib, with its slit and breather hole.
    d.polygon([(30 * SCALE, 46 * SCALE), (42 * SCALE, 46 * SCALE), (36 * SCALE, 60 * SCALE)],
              fill=INK)
    d.ellipse([34.5 * SCALE, 43.5 * SCALE, 37.5 * SCALE, 46.5 * SCALE], fill=PAPER)
    rect(35.5, 46, 36.5, 55, fill=PAPER)
    return big.resize((SIDE, SIDE), Image.LANCZOS)


def png_bytes(image: Image.Image, info: PngInfo) -> bytes:
    out = io.BytesIO()
    image.save(out, "PNG", optimize=False, compress_level=9, pnginfo=info)
    return out.getvalue()


def main() -> int:
    image = draw()
    plain = png_bytes(image, PngInfo())
    # A tEXt chunk takes 12 bytes of frame plus keyword, NUL and text.
    keyword = "Comment"
    note = "LOGO_T demo mark, 64x64."
    pad = FILE_SIZE - len(plain) - 12 - len(keyword) - 1 - len(note)
    if pad < 0:
        print("make_logo_t: the drawing alone is %d bytes, over %d" % (len(plain), FILE_SIZE),
              file=sys.stderr)
        return 1
    info = PngInfo()
    info.add_text(keyword, note + " " * pad)
    data = png_bytes(image, info)
    assert len(data) == FILE_SIZE, len(data)
    # The image data must survive the round trip unchanged.
    assert Image.open(io.BytesIO(data)).convert("RGB").tobytes() == image.tobytes()

    with open(os.path.join(HERE, "logo_t_64x64.png"), "wb") as f:
        f.write(data)
    with open(os.path.join(HERE, "logo_t_64x64.png.b64"), "w", encoding="ascii") as f:
        f.write(transport_form(data))
    print("make_logo_t: %d bytes, %d of them padding" % (len(data), pad))
    return 0


if __name__ == "__main__":
    sys.exit(main())
