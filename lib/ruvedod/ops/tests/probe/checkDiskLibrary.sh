#!/usr/bin/env bash
# Checks the shipped shape of the two shared libraries and of the backup program:
#  - libyoxRuveDod.so defines exactly the names of its version script, every one a function;
#  - both libraries carry their versioned SONAME;
#  - the backup program needs both libraries and holds no logger of its own.
# Usage: checkDiskLibrary.sh DISK_LIBRARY EXPORT_MAP ACCESS_LIBRARY BACKUP_PROGRAM
set -euo pipefail
disk=$1 map=$2 access=$3 backup=$4
fail=0

expected=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
defined=$(nm -D --defined-only "$disk" | awk '{ print $(NF-1), $NF }')
names=$(printf '%s\n' "$defined" | awk '{ print $2 }' | sort)
if [ "$names" != "$expected" ]; then
  echo "FAIL: the disk library's defined dynamic symbols differ from its export list:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$names") || true
  fail=1
fi
if printf '%s\n' "$defined" | awk '$1 != "T" { found = 1 } END { exit !found }'; then
  echo "FAIL: disk library exports that are not functions:"
  printf '%s\n' "$defined" | awk '$1 != "T"'
  fail=1
fi

for pair in "$disk:libyoxRuveDod.so.1" "$access:libGrixZylAccess.so.1"; do
  lib=${pair%:*} soname=${pair##*:}
  if ! readelf -d "$lib" | grep -qF "Library soname: [$soname]"; then
    echo "FAIL: $lib does not carry the SONAME $soname"
    fail=1
  fi
done

needed=$(readelf -d "$backup" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for soname in libGrixZylAccess.so.1 libyoxRuveDod.so.1; do
  if ! printf '%s\n' "$needed" | grep -qxF "$soname"; then
    echo "FAIL: the backup program does not need $soname"
    fail=1
  fi
done
resolved=$(env LD_LIBRARY_PATH="$(dirname "$disk"):$(dirname "$access")" ldd "$backup")
if ! printf '%s\n' "$resolved" | grep -q 'libyoxRuveDod.so.1 => [^n]' ||
    ! printf '%s\n' "$resolved" | grep -q 'libGrixZylAccess.so.1 => [^n]'; then
  echo "FAIL: ldd does not resolve the backup program's two libraries"
  fail=1
fi
if nm "$backup" | awk '$NF == "Log_SetSink" { found = 1 } END { exit !found }'; then
  echo "FAIL: the backup program holds a copy of the logger (Log_SetSink)"
  fail=1
fi

if [ "$fail" -eq 0 ]; then
  echo "disk library checks passed"
fi
exit "$fail"
