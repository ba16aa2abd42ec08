#!/usr/bin/env bash
# Regenerates velkor.ico and velkor-256.png from velkor.svg.
# Needs the Debian packages librsvg2-bin (rsvg-convert) and imagemagick, and python3.
#
# The ICO holds seven 32-bit images, 16 to 256 px. 64, 128 and 256 are stored as
# PNG to keep the file small; 16 to 48 stay classic BGRA DIBs, which every
# consumer of small icons (resource compiler, shell, old loaders) reads.
# ImageMagick cannot choose the format per entry, so python3 packs the file.
set -euo pipefail
cd "$(dirname "$0")"

. ../image-tools.sh
need_image_tools make-icons

sizes=(16 24 32 48 64 128 256)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for s in "${sizes[@]}"; do
  # A size with pixel-fitted art of its own in the drawing shows that instead of
  # the large art.
  if grep -q "<g id=\"art-$s\" display=\"none\"" velkor.svg; then
    sed -e 's/<g id="art-large">/<g id="art-large" display="none">/' \
        -e "s/<g id=\"art-$s\" display=\"none\"/<g id=\"art-$s\"/" \
        velkor.svg > "$tmp/art-$s.svg"
  else
    cp velkor.svg "$tmp/art-$s.svg"
  fi
  rsvg-convert --width "$s" --height "$s" "$tmp/art-$s.svg" -o "$tmp/render-$s.png"
  # Force 8-bit RGBA and drop timestamps so that reruns give identical bytes.
  "$IM" "$tmp/render-$s.png" -strip -define png:exclude-chunks=date,time "PNG32:$tmp/$s.png"
  "$IM" "$tmp/$s.png" -depth 8 "rgba:$tmp/$s.rgba"
done

python3 - "$tmp" "${sizes[@]}" <<'PY'
import struct
import sys

tmp, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
PNG_FROM = 64

def dib(size):
    rgba = open(f"{tmp}/{size}.rgba", "rb").read()
    assert len(rgba) == size * size * 4, f"{size}: unexpected raw size {len(rgba)}"
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    # DIB rows run bottom-up.
    for y in reversed(range(size)):
        row = rgba[y * size * 4:(y + 1) * size * 4]
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[x * 4:x * 4 + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                # Set mask bit = transparent, for loaders that ignore alpha.
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    # 32-bit rows are already 4-byte aligned. The height counts the colour
    # image and the AND mask together, hence doubled.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)

images = []
for size in sizes:
    if size >= PNG_FROM:
        images.append(open(f"{tmp}/{size}.png", "rb").read())
    else:
        images.append(dib(size))

out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    dim = 0 if size == 256 else size  # a zero byte means 256
    out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
for data in images:
    out += data

with open(f"{tmp}/velkor.ico", "wb") as f:
    f.write(out)
PY

mv "$tmp/velkor.ico" velkor.ico
mv "$tmp/256.png" velkor-256.png
python3 check-ico.py velkor.ico
