#!/bin/sh
# Writes the seeds of one fuzz target into a folder:
#   MakeSeeds.sh KIND OUT SOX FORMC FORM...
# (ffmpeg, which scripts/setup installs beside sox, is taken from PATH.)
# form-stream: the stored forms compiled to binary streams; form-text: the stored forms;
# wav-file: WAV files of every format sox writes, the layouts ffmpeg writes (its ADPCM,
# floating point, WAVE_FORMAT_EXTENSIBLE, RF64), both as streamed to a pipe, and files cut
# short or with sizes never filled in; wave-format: their format chunks;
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
float64-mono -c 1 -e floating-point -b 64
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

# The same through a pipe: the sizes are placeholders ("until the stream ends").
"$sox" -D -n -r 8000 -c 1 -b 16 -t wav - synth 0.1 sine 440 2>/dev/null | cat >"$wavs/sox-streamed.wav"
# ffmpeg's layouts: name, rate, channels, then its output options; "-" at the end streams
# to a pipe.
while read -r name rate channels options; do
  case $options in
    *' -') # shellcheck disable=SC2086
      ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=0.1:r=$rate" -ac "$channels" ${options% -} - \
        | cat >"$wavs/$name.wav" ;;
    *) # shellcheck disable=SC2086
      ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:d=0.1:r=$rate" -ac "$channels" $options "$wavs/$name.wav" ;;
  esac
done <<'LIST'
ffmpeg-ima-22050-stereo 22050 2 -c:a adpcm_ima_wav
ffmpeg-ms-44100-mono 44100 1 -c:a adpcm_ms
ffmpeg-f32-stereo 8000 2 -c:a pcm_f32le
ffmpeg-f64-mono 8000 1 -c:a pcm_f64le
ffmpeg-s24-6ch 8000 6 -c:a pcm_s24le
ffmpeg-rf64 8000 1 -rf64 always
ffmpeg-streamed 8000 1 -f wav -
ffmpeg-rf64-streamed 8000 1 -rf64 always -f wav -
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

# Writes the four bytes of the 32-bit value $3 at byte $2 of file $1.
put32() {
  # shellcheck disable=SC2059 # the format is the four bytes, as octal escapes
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" \
    | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

if [ "$kind" = wav-file ]; then
  # From sox's 16-bit mono file (fmt chunk of 16 bytes: the data chunk's size at byte 40):
  # cut short in its audio; sizes never filled in (the RIFF size or both 0).
  head -c 1000 "$wavs/pcm-s16-mono.wav" >"$out/cut-short.wav"
  cp "$wavs/pcm-s16-mono.wav" "$out/sizes-never-filled-in.wav"
  put32 "$out/sizes-never-filled-in.wav" 4 36
  put32 "$out/sizes-never-filled-in.wav" 40 0
  cp "$wavs/pcm-s16-mono.wav" "$out/riff-size-zero.wav"
  put32 "$out/riff-size-zero.wav" 4 0
fi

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
