# bash completion for camfw
_camfw() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}
  local commands="seal verify open try info sign keygen help"
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$current"))
    return
  fi
  case $previous in
    --key-file|--manifest|--installer|--sign-key|--signing-key) COMPREPLY=($(compgen -f -- "$current")); return ;;
    --camera-build) COMPREPLY=($(compgen -d -- "$current")); return ;;
    --trailer|--sign-command|--sign-timeout|--product|--release|--release-floor|--camera-release-floor) return ;;
  esac
  local options
  case ${COMP_WORDS[1]} in
    seal) options="--key-file --trailer --sealcheck --manifest --sign-key --sign-command --signing-key --product --release --sign-timeout --allow-setuid --json --quiet --verbose --help" ;;
    verify) options="--key-file --trailer --sealcheck --manifest --signing-key --product --release-floor --json --quiet --verbose --help" ;;
    open) options="--key-file --trailer --sealcheck --manifest --json --quiet --verbose --help" ;;
    try) options="--key-file --device --vm --camera-build --installer --trailer --sealcheck --onvif -d --manifest --signing-key --product --release-floor --camera-state --camera-release-floor --timeout --memory-limit --json --quiet --verbose --help" ;;
    info) options="--key-file --trailer --sealcheck --signing-key --json --quiet --verbose --help" ;;
    sign) options="--sign-key --sign-command --signing-key --product --release --sign-timeout --allow-setuid --json --quiet --verbose --help" ;;
    keygen) options="--signing --json --quiet --verbose --help" ;;
    help) [[ $current == -* ]] || { COMPREPLY=($(compgen -W "$commands" -- "$current")); return; }
          options="--help" ;;
  esac
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$current"))
  else
    COMPREPLY=($(compgen -f -- "$current"))
  fi
}
complete -o filenames -F _camfw camfw
