#!/bin/sh
# Builds the metrics-agent peer offline (no module downloads) and prints the
# path of the binary.
#   build.sh OUT        OUT: the binary to write; Go's cache and module
#                       directories go beside it
set -eu
src=$(cd "$(dirname "$0")" && pwd)
out=$1
dir=$(cd "$(dirname "$out")" 2>/dev/null || mkdir -p "$(dirname "$out")"; cd "$(dirname "$out")" && pwd)
cd "$src"
GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GO111MODULE=on \
  GOCACHE="$dir/go-cache" GOPATH="$dir/go-path" \
  go build -o "$dir/$(basename "$out")" .
echo "$dir/$(basename "$out")"
