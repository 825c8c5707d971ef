# bash completion for vellix: options, the four size names, directories after -o.
# Needs nothing of the bash-completion package, and runs on bash 3.2 too.

_vellix() {
  local sizes="small medium large max"
  COMPREPLY=()

  # bash splits "--size=la" into "--size", "=", "la" when "=" is in COMP_WORDBREAKS;
  # the parser sees one argument, so glue them back together.
  local -a words=()
  local i n=0 w
  for ((i = 0; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((n > 1)) && { [[ $w == = && ${words[n - 1]} == -* ]] ||
                      [[ ${words[n - 1]} == -*= ]]; }; then
      words[n - 1]+=$w
    else
      words[n++]=$w
    fi
  done
  local cur=${words[n - 1]}
  # What bash replaces is the text after the last word-break character before the
  # cursor, not its last word: after "--size=" that is the empty text behind the "=",
  # while COMP_WORDS ends in "=" itself. The rest of `cur` stays in the line.
  local line=${COMP_LINE:0:COMP_POINT}
  local j=${#line}
  while ((j > 0)) && [[ $COMP_WORDBREAKS != *"${line:j-1:1}"* ]]; do
    j=$((j - 1))
  done
  local orig=${line:j}
  local strip=${cur%"$orig"}

  # Walk what stands before the cursor as the parser would.
  local seenOut= seenSize= expect=
  for ((i = 1; i < n - 1; i++)); do
    w=${words[i]}
    if [[ -n $expect ]]; then
      expect=
      continue
    fi
    case $w in
      -v | --version | -h | --help) return 0 ;;  # nothing follows these
      -o | --out-dir) seenOut=1 expect=o ;;
      -s | --size) seenSize=1 expect=s ;;
      --out-dir=* | -o?*) seenOut=1 ;;
      --size=* | -s?*) seenSize=1 ;;
      --) return 0 ;;  # the ID comes next, and IDs are not known here
      -?*) ;;
      *) return 0 ;;  # the ID: nothing may follow it
    esac
  done

  local pre= value=$cur kind=$expect
  if [[ -z $kind ]]; then
    case $cur in
      --out-dir=*) kind=o pre=--out-dir= ;;
      --size=*) kind=s pre=--size= ;;
      -o=*) kind=o pre=-o= ;;
      -s=*) kind=s pre=-s= ;;
      -o?*) kind=o pre=-o ;;
      -s?*) kind=s pre=-s ;;
    esac
    value=${cur#"$pre"}
  fi
  local keep=${pre#"$strip"}

  case $kind in
    s)
      for w in $sizes; do
        [[ $w == "$value"* ]] && COMPREPLY+=("$keep$w")
      done
      ;;
    o)
      local IFS=$'\n'
      local -a dirs=($(compgen -d -- "$value"))
      if [[ -z $keep ]]; then
        # Plain directory names: let bash quote them and add the slash.
        compopt -o filenames 2>/dev/null
        COMPREPLY=("${dirs[@]}")
      else
        compopt -o nospace 2>/dev/null
        for w in "${dirs[@]}"; do COMPREPLY+=("$keep$w/"); done
      fi
      ;;
    *)
      [[ -n $cur && $cur != -* ]] && return 0  # an ID being typed
      local -a opts=()
      ((n == 2)) && opts+=(-v --version -h --help)
      [[ -z $seenOut ]] && opts+=(-o --out-dir)
      [[ -z $seenSize ]] && opts+=(-s --size)
      for w in "${opts[@]}"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
      done
      ;;
  esac
  return 0
}

complete -F _vellix vellix
