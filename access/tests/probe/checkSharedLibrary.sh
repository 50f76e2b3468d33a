#!/usr/bin/env bash
# Checks the shipped shape of libGrixZylAccess.so:
#  - its dynamic symbol table defines exactly the 23 GrixZylAccess_ functions, nothing else;
#  - everything it needs resolves to system libraries, with no run path into the build tree;
#  - a copy in a fresh directory loads and works end to end (the load check program).
# Usage: checkSharedLibrary.sh LIBRARY LOAD_CHECK STUB_DIR
set -euo pipefail
lib=$(readlink -f "$1")
loadcheck=$(readlink -f "$2")
stubdir=$(readlink -f "$3")
fail=0

expected=$(printf '%s\n' \
  GrixZylAccess_Init GrixZylAccess_Exit GrixZylAccess_StartSession GrixZylAccess_StopSession \
  GrixZylAccess_GetNfcTicket GrixZylAccess_GetChangedDiskAreas GrixZylAccess_GetChangeId \
  GrixZylAccess_GetFileName GrixZylAccess_IsDiskEncrypted GrixZylAccess_HandleDiskCryptoKey \
  GrixZylAccess_AllowZindle GrixZylAccess_GetKLTAboutInfo GrixZylAccess_IsCeipEnabled \
  GrixZylAccess_GetOzuPushEndpointUrl GrixZylAccess_FreeNfcTicket \
  GrixZylAccess_FreeChangedDiskAreas GrixZylAccess_FreeChangeId GrixZylAccess_FreeFileName \
  GrixZylAccess_FreeKLTAboutInfo GrixZylAccess_FreeOzuPushEndpointUrl \
  GrixZylAccess_GetErrorMessage GrixZylAccess_GetYoxError GrixZylAccess_FreeError | sort)

# Every defined dynamic symbol, as "type name"; the exports must all be text (functions).
defined=$(nm -D --defined-only "$lib" | awk '{ print $(NF-1), $NF }' | sort -k2)
names=$(printf '%s\n' "$defined" | awk '{ print $2 }' | sort)
if [ "$names" != "$expected" ]; then
  echo "FAIL: the defined dynamic symbols differ from the 23 exports:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$names") || true
  fail=1
fi
nontext=$(printf '%s\n' "$defined" | awk '$1 != "T" { print }')
if [ -n "$nontext" ]; then
  echo "FAIL: exports that are not functions:"
  printf '%s\n' "$nontext"
  fail=1
fi

# Run paths would make the library depend on where it was built.
if readelf -d "$lib" | grep -E '\((RPATH|RUNPATH)\)'; then
  echo "FAIL: the library carries a run path"
  fail=1
fi
# Every needed library must come from the system's library directories.
while read -r line; do
  case "$line" in
    *"not found"*) echo "FAIL: unresolved dependency: $line"; fail=1 ;;
    *"=> /lib/"* | *"=> /usr/lib/"* | *"=> /lib64/"* | *"=> /usr/lib64/"*) ;;
    *"=>"*) echo "FAIL: dependency outside the system directories: $line"; fail=1 ;;
  esac
done < <(env -u LD_LIBRARY_PATH ldd "$lib")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/elsewhere"
cp "$lib" "$tmp/elsewhere/libGrixZylAccess.so"
if ! (cd / && LD_LIBRARY_PATH="$stubdir" "$loadcheck" "$tmp/elsewhere/libGrixZylAccess.so"); then
  echo "FAIL: the copied library does not load and run"
  fail=1
fi

if [ "$fail" -eq 0 ]; then
  echo "shared library checks passed"
fi
exit "$fail"
