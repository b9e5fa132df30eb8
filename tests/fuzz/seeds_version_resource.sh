#!/usr/bin/env bash
# Seeds of the version-resource target, made afresh: a Windows program linked
# from a resource script, one with its version resource in three languages,
# an ELF program with a version section, and a bare version block.
# usage: seeds_version_resource.sh DIR
set -euo pipefail
dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/v.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 2,1,0,0
PRODUCTVERSION 2,1,0,0
BEGIN
 BLOCK "StringFileInfo"
 BEGIN
  BLOCK "040904b0"
  BEGIN
   VALUE "ProductName", "Varko"
   VALUE "ProductVersion", "2.1.0"
  END
 END
 BLOCK "VarFileInfo"
 BEGIN
  VALUE "Translation", 0x409, 1200
 END
END
RC
/usr/bin/x86_64-w64-mingw32-windres --preprocessor=/usr/bin/cpp -i "$tmp/v.rc" -o "$tmp/v.o"
/usr/bin/x86_64-w64-mingw32-ld --entry=0 "$tmp/v.o" -o "$dir/program.exe"
{ for language in "0x01, 0x00" "0x09, 0x01" "0x04, 0x02"; do
    echo "LANGUAGE $language"
    sed -n '/^1 VERSIONINFO/,$p' "$tmp/v.rc"
  done; } >"$tmp/languages.rc"
/usr/bin/x86_64-w64-mingw32-windres --preprocessor=/usr/bin/cpp -i "$tmp/languages.rc" -o "$tmp/languages.o"
/usr/bin/x86_64-w64-mingw32-ld --entry=0 "$tmp/languages.o" -o "$dir/languages.exe"
/usr/bin/python3 "$source_dir/cmake/make_version_info.py" "$dir/block.bin" 2.1.0.0 \
  '{"040904b0":{"ProductName":"Varko","ProductVersion":"2.1.0"},"040904e4":{"ProductName":"Varko"}}'
/usr/bin/objcopy --add-section .varko.version="$dir/block.bin" /bin/true "$tmp/elf"
cp "$tmp/elf" "$dir/program.elf"
