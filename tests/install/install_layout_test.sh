#!/usr/bin/env bash
# `cmake --install` into a fresh folder (DESTDIR, prefix /usr): every file
# where a Debian system and its tools look for it, no installed binary with a
# path into the build tree, and, with the build tree hidden, every program
# answering and every library loading from the installed folders alone.
# Usage: install_layout_test.sh BUILD-DIR
set -euo pipefail

build=$(realpath "$1")
if [[ ${2:-} != --hidden ]]; then
  stage=$(mktemp -d /tmp/velk-install.XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix /usr --component velk >/dev/null
  # And once with a prefix of the administrator's own.
  DESTDIR=$stage/elsewhere cmake --install "$build" --prefix /opt/velk --component velk >/dev/null
  # The rest runs with the build tree hidden under an empty folder.
  if (($(id -u) == 0)); then
    enter=(unshare --mount --propagation private)
  elif unshare --user --map-root-user --mount true 2>/dev/null; then
    enter=(unshare --user --map-root-user --mount --propagation private)
  else
    echo "SKIP: no private mount namespace to hide the build tree in"
    exit 77
  fi
  "${enter[@]}" -- bash -c 'mount -t tmpfs tmpfs "$1" && exec bash "$2" "$1" --hidden "$3"' _ \
    "$build" "${BASH_SOURCE[0]}" "$stage"
  exit $?
fi
stage=$3
cd /

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libs=usr/lib/$arch/velk
expected=(
  usr/bin/tessmoor usr/bin/brevlift usr/bin/quillset usr/bin/velkreg usr/sbin/velk-setup
  "$libs"/libvelkplatform.so "$libs"/libpemberx.so "$libs"/libhalvex.so "$libs"/libylvane.so
  "$libs"/libdornfel.so "$libs"/libgrisholt.so "$libs"/libvelksoftcsp.so
  usr/lib/"$arch"/pkcs11/libhalvex.so
  usr/share/p11-kit/modules/halvex.module usr/share/velk/velk-bridge.js
  usr/lib/systemd/system/tessmoor.service usr/lib/systemd/user/tessmoor.socket usr/lib/systemd/user/tessmoor.service
  usr/lib/systemd/system/tessmoor-bridge.socket usr/lib/systemd/system/tessmoor-bridge@.service
  usr/libexec/velk/tessmoor-handoff
  etc/xdg/autostart/tessmoor.desktop usr/share/applications/tessmoor.desktop
  usr/share/icons/hicolor/scalable/apps/tessmoor.svg
)
for file in "${expected[@]}"; do
  [[ -f $stage/$file ]] || fail "not installed: /$file"
done
# The module's link resolves to the one library.
[[ $(readlink -f "$stage/usr/lib/$arch/pkcs11/libhalvex.so") == "$stage/$libs/libhalvex.so" ]] ||
  fail "the PKCS#11 module folder's libhalvex.so is not the suite's"

# p11-kit's configuration names the module by the absolute path it was
# installed at, whatever the prefix (DESTDIR is not part of it).
for prefix in /usr /opt/velk; do
  tree=$stage
  [[ $prefix == /usr ]] || tree=$stage/elsewhere
  line=$(grep '^module:' "$tree$prefix/share/p11-kit/modules/halvex.module" 2>/dev/null || true)
  [[ $line == "module: $prefix/lib/$arch/pkcs11/libhalvex.so" ]] ||
    fail "halvex.module installed with the prefix $prefix names '${line#module: }'"
done

# The bridge port's hand-off service runs the program where it was installed.
handoff_start=$(sed -n 's/^ExecStart=//p' "$stage/usr/lib/systemd/system/tessmoor-bridge@.service" 2>/dev/null)
[[ $handoff_start == /usr/libexec/velk/tessmoor-handoff ]] ||
  fail "tessmoor-bridge@.service starts '$handoff_start', not /usr/libexec/velk/tessmoor-handoff"

# No RUNPATH names a folder outside the install; $ORIGIN only.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q "ELF" || continue
  runpath=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
  for entry in ${runpath//:/ }; do
    [[ $entry == '$ORIGIN'* ]] || fail "${file#"$stage"} has the search path $entry"
  done
done < <(find "$stage" -type f -print0)

# With the build tree gone: the programs answer, the libraries load.
[[ -z $(ls -A "$build") ]] || fail "the build tree is still visible"
for program in tessmoor brevlift quillset velkreg; do
  env -u DISPLAY -u WAYLAND_DISPLAY "$stage/usr/bin/$program" --version >/dev/null 2>&1 ||
    fail "$program --version does not run from the install"
done
"$stage/usr/sbin/velk-setup" --version >/dev/null 2>&1 || fail "velk-setup --version does not run from the install"
"$stage/usr/libexec/velk/tessmoor-handoff" --version >/dev/null 2>&1 ||
  fail "tessmoor-handoff --version does not run from the install"
# Some libraries read the registry as they load: a system root of their own.
export VELK_ROOT=$stage/root
preload=()
if [[ -n ${VELK_CLIENT_PRELOAD:-} ]]; then
  preload=(env LD_PRELOAD="$VELK_CLIENT_PRELOAD" ASAN_OPTIONS=detect_leaks=0)
fi
for library in "$stage/$libs"/*.so "$stage/usr/lib/$arch/pkcs11/libhalvex.so"; do
  "${preload[@]}" /usr/bin/python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$library" 2>"$stage/load.err" ||
    fail "${library#"$stage"} does not load: $(cat "$stage/load.err")"
done

for entry in "$stage"/usr/share/applications/tessmoor.desktop "$stage"/etc/xdg/autostart/tessmoor.desktop; do
  desktop-file-validate "$entry" || fail "${entry#"$stage"} is not a valid desktop entry"
done

((failures == 0)) || exit 1
echo "installed: ${#expected[@]} files where they belong, running without the build tree"
