#!/usr/bin/python3
"""Draws the heavy-package caution label for 203 dpi and writes it as the
data of a ZPL ^GFA field in the Z64 form.

Run by hand once (Debian: python3-pil, fonts-dejavu-core); the output is
committed beside this script and embedded in the build:
  caution_heavy.z64  the bitmap (1218 rows of 102 bytes, 1 for black, the
                     leftmost dot in the high bit) as a zlib stream, in
                     base64, then a colon and the CRC-16 of that text

The picture is drawn as a 6 x 4 inch landscape label and turned a quarter
turn clockwise onto the 4 x 6 inch portrait label (812 dots wide, padded to
816 with white). It shows diagonal hazard stripes along all four edges, a
black frame line inside them, a black warning triangle with a white
exclamation mark left of CAUTION, and HEAVY PACKAGE and OVER 15kg centred
below, all in DejaVu Sans Bold.
"""

import os
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

from zpl_b64 import transport_form

WIDE, HIGH = 1218, 812          # the landscape picture, in dots
ROW_DOTS = 816                  # 102 bytes per printed row
STRIPES = 40                    # width of the hazard border
STRIPE = 24                     # width of one stripe, measured along an edge
FRAME_GAP, FRAME = 12, 6        # gap between stripes and frame line; its width
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
HERE = os.path.dirname(os.path.abspath(__file__))
BLACK, WHITE = 0, 255


def fitted_font(text: str, width: int, height: int) -> ImageFont.FreeTypeFont:
    """The largest size at which `text` fits in width x height."""
    size = 8
    while True:
        font = ImageFont.truetype(FONT, size + 1)
        left, top, right, bottom = font.getbbox(text)
        if right - left > width or bottom - top > height:
            return ImageFont.truetype(FONT, size)
        size += 1


def centred_text(d: ImageDraw.ImageDraw, text: str, box, fill=BLACK) -> None:
    x0, y0, x1, y1 = box
    font = fitted_font(text, x1 - x0, y1 - y0)
    left, top, right, bottom = font.getbbox(text)
    x = x0 + (x1 - x0 - (right - left)) // 2 - left
    y = y0 + (y1 - y0 - (bottom - top)) // 2 - top
    d.text((x, y), text, font=font, fill=fill)


def draw() -> Image.Image:
    img = Image.new("L", (WIDE, HIGH), WHITE)
    d = ImageDraw.Draw(img)

    # Hazard stripes: 45 degree bands over the whole border.
    for x in range(WIDE):
        for y in range(HIGH):
            border = (x < STRIPES or y < STRIPES or x >= WIDE - STRIPES or y >= HIGH - STRIPES)
            if border and ((x + y) // STRIPE) % 2 == 0:
                img.putpixel((x, y), BLACK)

    # Frame line inside the stripes.
    inset = STRIPES + FRAME_GAP
    d.rectangle([inset, inset, WIDE - 1 - inset, HIGH - 1 - inset], outline=BLACK, width=FRAME)

    # Warning triangle with a white exclamation mark.
    left, base, side = 120, 400, 300
    apex = (left + side // 2, base - int(side * 0.866))
    d.polygon([(left, base), (left + side, base), apex], fill=BLACK)
    cx = apex[0]
    d.polygon([(cx - 17, apex[1] + 95), (cx + 17, apex[1] + 95), (cx + 10, base - 75),
               (cx - 10, base - 75)], fill=WHITE)
    d.ellipse([cx - 17, base - 60, cx + 17, base - 26], fill=WHITE)

    # CAUTION to the right of the triangle, HEAVY PACKAGE and OVER 15kg below.
    inner = inset + FRAME + 30
    centred_text(d, "CAUTION", (left + side + 60, apex[1] + 50, WIDE - inner - 20, base - 50))
    centred_text(d, "HEAVY PACKAGE", (inner + 60, base + 55, WIDE - inner - 60, base + 150))
    centred_text(d, "OVER 15kg", (inner + 250, base + 200, WIDE - inner - 250, base + 290))
    return img


def main() -> int:
    landscape = draw()
    # A quarter turn clockwise: the landscape picture reads correctly when the
    # printed label is turned a quarter turn anticlockwise.
    portrait = landscape.transpose(Image.Transpose.ROTATE_270)
    page = Image.new("L", (ROW_DOTS, WIDE), WHITE)
    page.paste(portrait, (0, 0))
    # Mode "1" packs the leftmost dot into the high bit with 1 for white;
    # ZPL wants 1 for black, so the picture is inverted first.
    bits = page.point(lambda v: 255 if v < 128 else 0).convert("1", dither=Image.Dither.NONE)
    raw = bits.tobytes()
    assert len(raw) == 1218 * 102, len(raw)

    black = sum(bin(b).count("1") for b in raw)
    with open(os.path.join(HERE, "caution_heavy.z64"), "w", encoding="ascii") as f:
        f.write(transport_form(zlib.compress(raw, 9)))
    print("make_caution: %d bytes, %.1f%% black" % (len(raw), 100.0 * black / (len(raw) * 8)))
    if len(sys.argv) > 1:   # a preview of the landscape picture, for the eye
        landscape.save(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
