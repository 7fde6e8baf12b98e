#!/bin/sh
# No library of the project may hold a static object with a non-trivial
# destructor: exit handlers and threads that outlive main would meet it torn
# down. Such an object is destroyed through a destructor that the compiler
# registers with __cxa_atexit (or atexit), at load for one at namespace
# scope and at first use for one inside a function. So every registration is
# a call (or tail jump) to that function in the library's code, through the
# PLT or the GOT, whatever the optimisation, and the object and its
# destructor are the addresses loaded since the call before it (objdump
# names them). The one allowed is the standard
# library's stream initialiser (std::ios_base::Init, from <iostream>): a
# reference count whose destructor only flushes the standard streams.
#   static_destructors_test.sh LIBRARY...
set -eu
status=0
for lib in "$@"; do
  if ! nm -D --undefined-only "$lib" | grep -Eq ' (__cxa_atexit|atexit)(@|$)'; then
    echo "ok: $lib registers no destructor"
    continue
  fi
  found=$(objdump -d -C --no-show-raw-insn "$lib" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); names = ""; next }
    /(call|jmp)/ && /(__cxa_atexit|[^_]atexit)(@plt|@GLIBC)/ && fn !~ /@plt>:$/ {
      print fn " registers" names
      names = ""
      next
    }
    /call/ { names = "" }
    /(lea|mov)/ && /# [0-9a-f]+ </ && !/__dso_handle/ {
      d = $0; sub(/.*# [0-9a-f]+ /, "", d); names = names " " d
    }')
  if [ -z "$found" ]; then
    echo "FAIL: $lib imports __cxa_atexit, but no call of it was found to judge" >&2
    status=1
    continue
  fi
  offenders=$(printf '%s\n' "$found" | grep -v 'std::ios_base::Init::~Init()' | sort -u || true)
  if [ -n "$offenders" ]; then
    echo "FAIL: $lib holds static objects with destructors:" >&2
    printf '%s\n' "$offenders" | sed 's/^/  /' >&2
    status=1
  else
    echo "ok: $lib registers only the standard stream initialiser"
  fi
done
exit $status
