#!/usr/bin/env bash
# Seeds of the program-file target: the programs and the version block the
# version-resource target starts from. usage: seeds_version_file.sh DIR
set -euo pipefail
exec "$(dirname "$0")/seeds_version_resource.sh" "$1"
