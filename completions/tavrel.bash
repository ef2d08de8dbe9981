# bash completion for tavrel: command words, each command's options, and
# recordings (.mp4, any case) and folders as paths.

# Paths that start with $1, put in COMPREPLY with $2 before each: folders
# and .mp4 files, or any file when nothing else matches (a file named
# directly is taken whatever its name).
_tavrel_paths() {
  local cur=$1 prefix=$2 f
  local -a dirs files mp4
  mapfile -t dirs < <(compgen -d -- "$cur")
  mapfile -t files < <(compgen -f -- "$cur")
  for f in "${files[@]}"; do
    [[ ! -d $f && ${f,,} == *.mp4 ]] && mp4+=("$f")
  done
  COMPREPLY=("${dirs[@]}" "${mp4[@]}")
  ((${#COMPREPLY[@]})) || COMPREPLY=("${files[@]}")
  COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  # Quote what is inserted and add a slash after folders.
  [[ -n $prefix ]] || compopt -o filenames 2>/dev/null
  return 0
}

_tavrel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '-h --help -v --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W 'check optimize repair rescue version help' -- "$cur")
    fi
    return 0
  fi

  local opts valued=
  case ${COMP_WORDS[1]} in
    check) opts='-r --sha256 --json' ;;
    optimize | repair)
      opts='-r -n --copy --out --device-safe --conservative --full --force --video-timescale --json'
      valued='-out --out -video-timescale --video-timescale'
      ;;
    rescue)
      opts='-r -n --copy --json --out --reference --force --undo --redo'
      valued='-out --out -reference --reference'
      ;;
    *) return 0 ;;
  esac

  # Options end at the first path and after "--": every word from there on
  # is a path, even one that begins with a dash.  "--opt=value" may come as
  # three words when "=" is in COMP_WORDBREAKS.
  local i=2 w
  while ((i < COMP_CWORD)); do
    w=${COMP_WORDS[i]}
    [[ $w == -- ]] && { _tavrel_paths "$cur" ""; return 0; }
    if [[ $w == = || ${COMP_WORDS[i - 1]} == = ]]; then
      ((i++))
      continue
    fi
    [[ $w == -* && $w != - ]] || { _tavrel_paths "$cur" ""; return 0; }
    if [[ " $valued " == *" $w "* && ${COMP_WORDS[i + 1]-} != = ]]; then
      ((i++))  # its value is the next word
    fi
    ((i++))
  done

  # The value of an option that takes one.
  local opt= prefix=
  if [[ $prev == = ]] && ((COMP_CWORD >= 3)); then
    opt=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == -*=* ]]; then
    opt=${cur%%=*}
    prefix=$opt=
    cur=${cur#*=}
  elif [[ " $valued " == *" $prev "* ]]; then
    opt=$prev
  fi
  case $opt in
    --out | -out)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      [[ -n $prefix ]] || compopt -o filenames 2>/dev/null
      return 0
      ;;
    --reference | -reference)
      _tavrel_paths "$cur" "$prefix"
      return 0
      ;;
    --video-timescale | -video-timescale) return 0 ;;
    ?*) [[ -n $prefix || $prev == = ]] && return 0 ;;  # a switch's true/false
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return 0
  fi
  _tavrel_paths "$cur" ""
}

complete -F _tavrel tavrel
