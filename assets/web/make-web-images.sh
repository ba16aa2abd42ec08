#!/usr/bin/env bash
# Regenerates the page's images from the product's icon drawing:
#   src/app/web/logo.png     530 x 392, 24-bit, the mark over the wordmark on white
#                            (the header shows it on a white chip)
#   src/app/web/favicon.png  64 x 64 with transparency, the mark alone
# Needs the Debian packages librsvg2-bin (rsvg-convert), imagemagick and
# fonts-dejavu-core (the wordmark's letters are drawn here, once, not by the page).
set -euo pipefail
cd "$(dirname "$0")"
out=../../src/app/web
icon=../icon/velkor.svg

. ../image-tools.sh
need_image_tools make-web-images
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
book=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for font in "$bold" "$book"; do
  [ -f "$font" ] || { echo "make-web-images: $font missing (apt-get install fonts-dejavu-core)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Timestamps and the like are dropped so that reruns give identical bytes.
strip=(-strip -define png:exclude-chunks=date,time)

rsvg-convert --width 64 --height 64 "$icon" -o "$tmp/favicon.png"
"$IM" "$tmp/favicon.png" "${strip[@]}" "PNG32:$out/favicon.png"

rsvg-convert --width 188 --height 188 "$icon" -o "$tmp/mark.png"
"$IM" -size 530x392 xc:white \
  "$tmp/mark.png" -geometry +171+28 -composite \
  -fill '#0f2a5c' -font "$bold" -pointsize 76 -kerning 6 -gravity north -annotate +0+226 'VELKOR' \
  -fill '#1d4ed8' -font "$book" -pointsize 27 -kerning 13 -gravity north -annotate +0+322 'TECHNOLOGY' \
  -alpha off "${strip[@]}" "PNG24:$out/logo.png"

identify() { "${IM%convert}identify" "$@"; }
identify "$out/logo.png" "$out/favicon.png"
