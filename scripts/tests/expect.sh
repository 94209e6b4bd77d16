# Sourced by the script tests: `check WHAT EXPECTED GOT` reports a mismatch and counts it, and a
# test ends with `exit "$failures"`.
failures=0
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
