#!/usr/bin/env bash
# Runs a test program's cases on a file system that keeps whole seconds (ext4
# made with 128-byte inodes), loop-mounted in a mount namespace of its own as
# the temporary folder the cases make their system roots in.
#   whole_second_fs.sh PROGRAM FILTER
# Skips (77) where no such file system can be mounted: it needs root and a
# loop device.
set -euo pipefail
program=$1
filter=$2
if [[ $(id -u) -ne 0 ]] || ! command -v mkfs.ext4 >/dev/null || ! command -v unshare >/dev/null; then
  echo "SKIP: mounting a file system of its own needs root, mkfs.ext4 and unshare"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
truncate -s 16M "$work/image"
mkfs.ext4 -q -F -I 128 "$work/image" 2>/dev/null
mkdir "$work/mnt"
# The mount ends with the namespace, and its loop device with the mount.
unshare -m bash -c '
  set -euo pipefail
  if ! mount -o loop "$1" "$2" 2>/dev/null; then
    echo "SKIP: no loop device could be mounted"
    exit 77
  fi
  chmod 1777 "$2"
  touch -d @1000000000.5 "$2/probe"
  if [[ $(stat -c %y "$2/probe") != *:40.000000000* ]]; then
    echo "FAIL: the file system keeps times finer than whole seconds: $(stat -c %y "$2/probe")"
    exit 1
  fi
  rm "$2/probe"
  TMPDIR="$2" "$3" --gtest_filter="$4"
' whole-second-fs "$work/image" "$work/mnt" "$program" "$filter"
