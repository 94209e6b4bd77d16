#!/usr/bin/env bash
# A Status or Result dropped unread stops the build; read, or set aside in so many words with
# (void), it compiles. Each case is a function body compiled with the build's own compiler and
# warning options, so both the attribute on the types and the option that makes it an error count.
# Usage: dropped_results_test.sh COMPILER ENGINE_DIR "OPTION;OPTION;..."
set -uo pipefail
cxx="$1"
engine="$2"
IFS=';' read -r -a options <<<"$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

check() {  # name, refused|accepted, function body
  cat >"$work/case.cpp" <<CASE
#include <functional>
#include <string>
#include "core/base/error.hpp"
using namespace velmora;
Status step();
Result<std::string> text();
struct Port {
  virtual ~Port() = default;
  virtual Status save() = 0;
};
void body(Port& port, const std::function<Status()>& hook) {
$3
}
CASE
  if "$cxx" -std=c++2b -fsyntax-only "${options[@]}" -I"$engine" "$work/case.cpp" 2>"$work/said"; then
    got=accepted
  else
    got=refused
  fi
  if [ "$got" != "$2" ]; then
    echo "$1: expected $2, got $got"
    cat "$work/said"
    failed=1
  elif [ "$got" = refused ] && ! grep -q "nodiscard" "$work/said"; then
    echo "$1: refused, but not for the dropped value"
    cat "$work/said"
    failed=1
  fi
}

check "a dropped Status" refused "  step();"
check "a dropped Result" refused "  text();"
check "a dropped Status of an interface" refused "  port.save();"
check "a dropped Status of a hook" refused "  hook();"
check "a checked Status" accepted "  if (auto s = step(); !s) return;"
check "a Result read" accepted "  auto t = text(); if (t) (void)t->size();"
check "a Status set aside" accepted "  (void)step(); (void)port.save(); (void)hook();"
exit "$failed"
