"""ZPL's base64 transport form, shared by the demo asset generators.

ZPL takes binary data in the form  base64 text, a colon, and four
lower-case hexadecimal digits of a CRC-16 computed over the base64
characters (polynomial 0x1021, initial value 0, no reflection, no final
exclusive-or). The prefix (:B64: or :Z64:) belongs to the command that
carries the data, so it is not part of what these functions return.
"""

import base64


def crc16(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def transport_form(raw: bytes) -> str:
    """The base64 text of `raw` (no line breaks), a colon and its CRC."""
    text = base64.b64encode(raw)
    return "%s:%04x" % (text.decode("ascii"), crc16(text))
