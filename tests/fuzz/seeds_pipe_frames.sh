#!/usr/bin/env bash
# Seeds of the pipe-frame target, made from the frame corpus: two bytes that
# choose the piece sizes, then one or more whole request frames, and a
# stream that ends in the middle of a frame. usage: seeds_pipe_frames.sh DIR
set -euo pipefail
dir=$1
frames=$(cd "$(dirname "$0")/corpus/frames" && pwd)
{ printf '\001\000'; cat "$frames/status"; } >"$dir/one_byte_pieces"
{ printf '\003\007'; cat "$frames/status" "$frames/stage_configure" "$frames/approve"; } >"$dir/three_frames"
{ printf '\377\377'; cat "$frames"/*; } >"$dir/every_frame"
{ printf '\005\020'; cat "$frames/batch"; head -c 40 "$frames/stage_import"; } >"$dir/cut_short"
