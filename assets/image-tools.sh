# Sourced by the scripts that draw the product's images: finds the tools they need
# and stops with the Debian package to install when one is missing.
#   need_image_tools NAME    sets IM to ImageMagick's convert

need_image_tools() {
  # Another "convert" may come first on PATH; ImageMagick's is the one wanted.
  IM=${IM:-/usr/bin/convert}
  if ! "$IM" -version 2>/dev/null | grep -q ImageMagick; then
    echo "$1: ImageMagick not found at $IM (apt-get install imagemagick)" >&2
    exit 1
  fi
  if ! command -v rsvg-convert >/dev/null; then
    echo "$1: rsvg-convert not found (apt-get install librsvg2-bin)" >&2
    exit 1
  fi
}
