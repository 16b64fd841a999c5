# Sourced by the project's shell scripts that hand a key to `openssl enc`.
# read_key_file FILE: sets `key` and `iv` from a key file of either form ("<key hex> <iv hex>", or the
# key=/iv = lines of `openssl enc -P`); returns 1, setting nothing, when FILE is not a key file. It
# never prints the key.
read_key_file() {
  local file=$1 read_key read_iv
  [ -r "$file" ] || return 1
  read_key=$(sed -n 's/^key *= *//p' "$file" | tr -d '\r')
  read_iv=$(sed -n 's/^iv *= *//p' "$file" | tr -d '\r')
  if [ -z "$read_key" ]; then
    read -r read_key read_iv < "$file" || true
    read_iv=${read_iv%$'\r'}
  fi
  [[ "$read_key" =~ ^[0-9a-fA-F]{64}$ && "$read_iv" =~ ^[0-9a-fA-F]{32}$ ]] || return 1
  key=$read_key iv=$read_iv
}
