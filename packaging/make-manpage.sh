#!/bin/sh
# Writes the manual page of `velora` from its own help texts:
#   make-manpage.sh VELORA_PROGRAM OUTPUT.1.gz VERSION
set -eu
program=$1
output=$2
version=$3

# roff-safe text: backslashes escaped, no line starting with "." or "'".
escape() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo ".TH VELORA 1 \"\" \"velora $version\" \"User Commands\""
  echo ".SH NAME"
  echo "velora \\- Secure Message Delivery node: send, receive and look up clinical documents"
  echo ".SH SYNOPSIS"
  echo ".B velora"
  echo ".I command"
  echo "[options]"
  echo ".SH DESCRIPTION"
  echo ".nf"
  "$program" help | escape
  echo ".fi"
  echo ".SH COMMANDS"
  "$program" help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p' | while read -r command; do
    echo ".SS $command"
    echo ".nf"
    "$program" "$command" --help | escape
    echo ".fi"
  done
  echo ".SH SERVICE"
  echo "The package runs the node as the systemd unit"
  echo ".B velora.service"
  echo "(velora run \\-\\-home /var/lib/velora, as the user velora)."
  echo ".B velora status \\-\\-home /var/lib/velora"
  echo "reports its health."
  echo ".SH FILES"
  echo ".TP"
  echo ".I /var/lib/velora"
  echo "the start folder of the service: profiles, certificates, queues, logs"
  echo ".TP"
  echo ".I /usr/share/velora"
  echo "the installation data that velora init lays out"
} > "$tmp"
gzip -9n < "$tmp" > "$output"
