#!/usr/bin/env bash
# The bash completion, called as bash calls it, in a folder of recordings,
# other files and sub-folders; and the zsh completion parses, when zsh is
# installed.  Usage: completions_test.sh SOURCE_DIR
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub card -- -dir
touch a.mp4 B.MP4 'with space.mp4' notes.txt -- -x.mp4 sub/c.mp4

# shellcheck source=/dev/null
source "$src/completions/tavrel.bash"

passed=0 failed=0
# expect LINE WANT: the command line up to the cursor, with "|" between the
# words (an empty last word is the cursor after a blank); WANT is the sorted
# COMPREPLY joined by "|".
expect() {
  local line=$1 want=$2 rest=$1 got
  COMP_WORDS=()
  while [[ $rest == *'|'* ]]; do
    COMP_WORDS+=("${rest%%|*}")
    rest=${rest#*|}
  done
  COMP_WORDS+=("$rest")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=${line//|/ }
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tavrel tavrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
  if [[ $got == "$want" ]]; then
    ((passed++))
  else
    ((failed++))
    echo "FAIL: '${line//|/ }': got '$got', want '$want'" >&2
  fi
}

# Command words and the top-level options.
expect 'tavrel|' 'check|help|optimize|repair|rescue|version'
expect 'tavrel|op' 'optimize'
expect 'tavrel|-' '--help|--version|-h|-v'
# Each command's own options.
expect 'tavrel|check|-' '--json|--sha256|-r'
expect 'tavrel|optimize|--' '--conservative|--copy|--device-safe|--force|--full|--json|--out|--video-timescale'
expect 'tavrel|repair|--c' '--conservative|--copy'
expect 'tavrel|rescue|--' '--copy|--force|--json|--out|--redo|--reference|--undo'
expect 'tavrel|version|' ''
# Paths: folders and .mp4 files in any case; any file when no recording
# matches; names with blanks; sub-folders.
expect 'tavrel|check|' '-dir|-x.mp4|B.MP4|a.mp4|card|sub|with space.mp4'
expect 'tavrel|optimize|-r|--copy|w' 'with space.mp4'
expect 'tavrel|check|n' 'notes.txt'
expect 'tavrel|check|sub/' 'sub/c.mp4'
# After the first path, or after "--", a dash starts a path, not an option.
expect 'tavrel|check|a.mp4|-' '-dir|-x.mp4'
expect 'tavrel|optimize|--|-' '-dir|-x.mp4'
# --out takes a folder, in the next word or after "=" (split or not); its
# value is not a path, so options go on after it.
expect 'tavrel|optimize|--copy|--out|' '-dir|card|sub'
expect 'tavrel|optimize|--copy|--out|=|c' 'card'
expect 'tavrel|optimize|--out=s' '--out=sub'
expect 'tavrel|optimize|--out|card|--f' '--force|--full'
expect 'tavrel|optimize|--out|=|card|--f' '--force|--full'
expect 'tavrel|optimize|--out|card|a' 'a.mp4'
# --reference takes a recording, and options go on after it.
expect 'tavrel|rescue|--reference|B' 'B.MP4'
expect 'tavrel|rescue|--reference|a.mp4|-n|w' 'with space.mp4'
# A number, or a switch's value, has nothing to offer; neither closes the
# options.
expect 'tavrel|optimize|--video-timescale|' ''
expect 'tavrel|optimize|--video-timescale|90000|--d' '--device-safe'
expect 'tavrel|optimize|--copy|=|' ''
expect 'tavrel|optimize|--copy|=|false|-n' '-n'

if command -v zsh >/dev/null; then
  if zsh -n "$src/completions/_tavrel"; then ((passed++)); else ((failed++)); fi
else
  echo "zsh not installed: the zsh completion is not checked" >&2
fi

echo "completions_test: $passed passed, $failed failed"
((failed == 0))
