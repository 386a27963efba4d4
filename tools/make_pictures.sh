#!/bin/sh
# Redraws the launcher's pictures in resources/Resources with ImageMagick:
# the two splash pictures (595x313) and the warning icon of the failure alert.
# The UI test looks at the colours of the background and of the bottom band,
# so keep those regions plain when changing the pictures.
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/resources/Resources"

splash() {  # splash <file> <band colour> <caption>
  convert -size 595x313 xc:'#1E3A5F' \
    -fill "$2" -draw 'rectangle 0,253 594,312' \
    -fill '#FFFFFF' -draw 'roundrectangle 60,70 150,160 12,12' \
    -fill '#1E3A5F' -draw 'circle 105,115 105,85' \
    -fill '#FFFFFF' -font DejaVu-Sans-Bold -pointsize 44 -draw "text 180,132 'Corvane'" \
    -fill '#C9D6E3' -font DejaVu-Sans -pointsize 18 -draw "text 182,168 '$3'" \
    -strip -define png:compression-level=9 -colors 32 "PNG8:$1"
}

splash "$out/splash.png" '#F2A900' 'Starting, please wait'
splash "$out/splash_cn.png" '#C8102E' 'Starting / zh-Hans'

convert -size 128x128 xc:none \
  -fill '#F2A900' -stroke '#8A5A00' -strokewidth 4 -draw 'polygon 64,8 122,118 6,118' \
  -stroke none -fill '#222222' -draw 'roundrectangle 57,38 71,88 5,5' \
  -draw 'circle 64,103 64,96' \
  -strip -depth 8 -define png:compression-level=9 "$out/Warning_128x128.png"
