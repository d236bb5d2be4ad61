# bash completion for halvane-mcp                             -*- shell-script -*-

_halvane_mcp() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi

  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W 'login logout serve doctor help --help -h --version -V' -- "$cur")
    return
  fi

  local options
  case ${words[1]} in
    login)
      if [[ ${words[2]-} == --device ]] && ((cword > 2)); then
        options='--issuer --client --issuer-cert'
      elif ((cword == 2)); then
        options='--device --signin --key --signin-cert'
      else
        options='--signin --key --signin-cert'
      fi
      ;;
    logout) options='--signin-cert --issuer-cert' ;;
    serve | doctor) options='--seat --issuer --seat-cert --issuer-cert --signin-cert' ;;
    *) return ;;
  esac

  # Every option takes the next word as its value.
  case $prev in
    --seat-cert | --issuer-cert | --signin-cert)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      return
      ;;
    --seat | --issuer | --signin | --key | --client) return ;;
  esac

  # An option may be given only once.
  local word given=" ${words[*]:2:cword-2} " left=()
  for word in $options; do
    [[ $given == *" $word "* ]] || left+=("$word")
  done
  mapfile -t COMPREPLY < <(compgen -W "${left[*]}" -- "$cur")
}

complete -F _halvane_mcp halvane-mcp
