#!/usr/bin/env python3
"""Lists the images in an ICO file and checks that it is the one the build expects:
seven 32-bit images of 16, 24, 32, 48, 64, 128 and 256 px, in that order, with
exactly 64, 128 and 256 stored as PNG and the rest as BGRA DIBs."""
import os
import struct
import sys

EXPECTED_SIZES = [16, 24, 32, 48, 64, 128, 256]
EXPECTED_PNG = {64, 128, 256}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check(path):
    data = open(path, "rb").read()
    problems = []
    if len(data) < 6:
        return ["file too short for an icon header"]
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        problems.append(f"not an icon file (reserved={reserved}, type={kind})")
    if 6 + 16 * count > len(data):
        return problems + [f"{count} directory entries do not fit in the file"]
    print(f"{path}: {count} images, {len(data)} bytes")

    seen = []
    for i in range(count):
        w, h, colors, _, planes, bpp, length, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        w, h = w or 256, h or 256
        name = f"entry {i + 1}"
        if offset + length > len(data):
            problems.append(f"{name}: data runs past the end of the file")
            continue
        blob = data[offset:offset + length]
        if blob.startswith(PNG_SIGNATURE):
            kind = "PNG"
            # IHDR is the first chunk: width, height, bit depth, colour type.
            iw, ih, depth, ctype = struct.unpack_from(">IIBB", blob, 16)
            actual_bpp = depth * 4 if ctype == 6 else None
            if ctype != 6 or depth != 8:
                problems.append(f"{name}: PNG is not 8-bit RGBA (depth {depth}, colour type {ctype})")
        else:
            kind = "DIB"
            hsize, iw, ih2, _, actual_bpp, compression = struct.unpack_from("<IiiHHI", blob, 0)
            ih = ih2 // 2
            if hsize != 40:
                problems.append(f"{name}: DIB header is {hsize} bytes, not a BITMAPINFOHEADER")
            if ih2 != 2 * iw:
                problems.append(f"{name}: DIB height {ih2} is not twice the width {iw}")
            if compression != 0:
                problems.append(f"{name}: DIB is compressed ({compression})")
            mask_stride = ((iw + 31) // 32) * 4
            want = hsize + iw * ih * 4 + mask_stride * ih
            if actual_bpp == 32 and length != want:
                problems.append(f"{name}: DIB holds {length} bytes, expected {want} with its AND mask")
        print(f"  {i + 1}: {w}x{h} px, {bpp}-bit, {kind}, {length} bytes")
        if (iw, ih) != (w, h):
            problems.append(f"{name}: directory says {w}x{h}, image is {iw}x{ih}")
        if bpp != 32 or actual_bpp != 32:
            problems.append(f"{name}: not 32-bit (directory {bpp}, image {actual_bpp})")
        if planes != 1:
            problems.append(f"{name}: planes is {planes}, not 1")
        if w != h:
            problems.append(f"{name}: not square")
        if (kind == "PNG") != (w in EXPECTED_PNG):
            problems.append(f"{name}: {w} px stored as {kind}, expected "
                            f"{'PNG' if w in EXPECTED_PNG else 'DIB'}")
        seen.append(w)

    if seen != EXPECTED_SIZES:
        problems.append(f"sizes are {seen}, expected {EXPECTED_SIZES}")
    return problems


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "velkor.ico")
    problems = check(path)
    for p in problems:
        print(f"FAIL: {p}")
    print("FAIL" if problems else "OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
