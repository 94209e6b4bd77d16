#!/usr/bin/env bash
# Fetches Debian's IMAP server of GNU Mailutils (package mailutils-imap4d), a test peer whose
# mbox INBOX behaves unlike Dovecot, and unpacks it without installing it: installing the package
# would start a system service. Its libraries come from scripts/install-deps.sh. Prints the path
# of the unpacked imap4d; a second run finds it in the cache and fetches nothing.
set -euo pipefail
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velmora/mailutils-imap4d"
binary="$cache/root/usr/sbin/imap4d"
if [ ! -x "$binary" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q mailutils-imap4d >&2)
  mkdir -p "$work/root"
  dpkg-deb -x "$work"/mailutils-imap4d_*.deb "$work/root"
  mkdir -p "$cache"
  rm -rf "$cache/root"
  mv "$work/root" "$cache/root"
fi
"$binary" --version >/dev/null
echo "$binary"
