#!/bin/sh
# Writes the seeds of one fuzz target into a folder:
#   MakeSeeds.sh KIND OUT SOX FORMC FORM...
# form-stream: the stored forms compiled to binary streams; form-text: the stored forms;
# wav-file: WAV files of every format sox writes; wave-format: their format chunks;
# codec-block: the audio of the compressed ones, behind the two bytes that pick their
# format in the codec fuzzer (tag, then 0 for 8 kHz mono or 1 for 8 kHz stereo).
set -eu
kind=$1 out=$2 sox=$3 formc=$4
shift 4
mkdir -p "$out"

if [ "$kind" = form-stream ] || [ "$kind" = form-text ]; then
  for form in "$@"; do
    name=$(basename "$form" .dfm)
    if [ "$kind" = form-stream ]; then
      "$formc" to-binary "$form" "$out/$name.bin"
    else
      cp "$form" "$out/$name.dfm"
    fi
  done
  exit 0
fi

wavs=$(mktemp -d)
trap 'rm -rf "$wavs"' EXIT
# name, then sox's output options; a tenth of a second of a tone at 8 kHz.
while read -r name options; do
  # shellcheck disable=SC2086
  "$sox" -D -n -r 8000 $options "$wavs/$name.wav" synth 0.1 sine 440 sine 660 2>/dev/null
done <<'LIST'
pcm-u8-mono -c 1 -e unsigned-integer -b 8
pcm-s16-mono -c 1 -e signed-integer -b 16
pcm-s16-stereo -c 2 -e signed-integer -b 16
pcm-s24-mono -c 1 -e signed-integer -b 24
pcm-s32-stereo -c 2 -e signed-integer -b 32
pcm-s16-6ch -c 6 -e signed-integer -b 16
float-mono -c 1 -e floating-point -b 32
alaw-mono -c 1 -e a-law
alaw-stereo -c 2 -e a-law
mulaw-mono -c 1 -e u-law
mulaw-stereo -c 2 -e u-law
ima-mono -c 1 -e ima-adpcm
ima-stereo -c 2 -e ima-adpcm
msadpcm-mono -c 1 -e ms-adpcm
msadpcm-stereo -c 2 -e ms-adpcm
gsm-mono -c 1 -e gsm-full-rate
LIST

# The body of the first chunk called $2 in WAV file $1, into file $3 (appended).
chunk() {
  header=$(od -A n -t u1 -v "$1" | awk '
    { for (i = 1; i <= NF; ++i) b[n++] = $i }
    END {
      at = 12
      while (at + 8 <= n) {
        id = sprintf("%c%c%c%c", b[at], b[at+1], b[at+2], b[at+3])
        size = b[at+4] + 256 * b[at+5] + 65536 * b[at+6] + 16777216 * b[at+7]
        if (id == want) { print at + 8, size; exit }
        at += 8 + size + size % 2
      }
    }' want="$2")
  [ -n "$header" ] || { echo "no $2 chunk in $1" >&2; exit 1; }
  dd if="$1" bs=1 skip="${header% *}" count="${header#* }" status=none >>"$3"
}

for wav in "$wavs"/*.wav; do
  name=$(basename "$wav" .wav)
  case $kind in
    wav-file) cp "$wav" "$out/$name.wav" ;;
    wave-format) : >"$out/$name.fmt" && chunk "$wav" "fmt " "$out/$name.fmt" ;;
    codec-block)
      # The tags in the order the codec fuzzer takes them: AcmFormatTags without PCM.
      case $name in
        msadpcm-*) tag=0 ;; alaw-*) tag=1 ;; mulaw-*) tag=2 ;; ima-*) tag=3 ;; gsm-*) tag=4 ;; *) continue ;;
      esac
      case $name in *-stereo) format=1 ;; *) format=0 ;; esac
      # shellcheck disable=SC2059 # the format is the two bytes, as octal escapes
      printf "\\$(printf %03o "$tag")\\$(printf %03o "$format")" >"$out/$name.blocks"
      chunk "$wav" data "$out/$name.blocks"
      ;;
    *) echo "unknown seed kind $kind" >&2; exit 2 ;;
  esac
done
