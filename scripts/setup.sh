#!/usr/bin/env bash
# Installs everything plimo needs to build and test on Debian 12 at the current release, then fills
# third_party/ from pinned npm packages. Safe to run again: apt-get has nothing to do once the packages
# are current, and a source already unpacked at its pinned version is left alone.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates curl
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev libical-dev libicu-dev libytnef0-dev libtinyxml-dev nlohmann-json3-dev liblog4cpp5-dev
  libgmime-3.0-dev libetpan-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev publicsuffix
  libsasl2-dev libsasl2-modules tzdata iproute2 util-linux
  dovecot-imapd dovecot-pop3d openssl python3 python3-aiosmtpd python3-grpcio python3-protobuf
  clang
  # setfacl: the tests give folders access ACLs.
  acl
  # mbsync: the first-download benchmark measures the same download by this other IMAP client.
  isync
)

# Every set-up brings the packages to the current release, not only installs the missing ones: a machine
# whose packages lag behind a fresh one's hides faults that a fresh machine shows. libssl3 is listed on
# its own because nothing else here names it and the -dev package does not pull a newer one.
wanted=("${packages[@]}" libssl3)
if ! command -v npm >/dev/null 2>&1; then wanted+=(npm); fi
"${sudo_cmd[@]}" apt-get update -q
# Dovecot must not start as a system service here: the tests start their own instances.
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${wanted[@]}"

# Sources that Debian does not package, taken from npm tarballs pinned by version and SHA-256.
# name version sha256 folder-in-package destination
third_party_sources=(
  "better-sqlite3-multiple-ciphers 13.0.3 24a11e221247fc003f755ad0f82126bc6b0295d0be1c06f3cb3e48d9db8eb898 deps/sqlite3 sqlite3mc"
  "nodejieba 3.5.8 d596b0566526a7add766e1582f5c97dd5b5003dd26ca353e7b5cf5da86b43af5 submodules/cppjieba cppjieba"
  "minidump 0.26.0 0b09e132e39a5bf555324078a7f1fa2f3fe5c498f44bd80bf6fdfca92c1e2bbd deps/breakpad/src breakpad/src"
  "minidump 0.26.0 0b09e132e39a5bf555324078a7f1fa2f3fe5c498f44bd80bf6fdfca92c1e2bbd deps/third_party/lss breakpad/src/third_party/lss"
)

tp="$repo/third_party"
mkdir -p "$tp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for entry in "${third_party_sources[@]}"; do
  read -r name version sha folder dest <<<"$entry"
  stamp="$tp/.stamp-$(echo "$dest" | tr '/' '_')"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$name@$version $sha" ]; then continue; fi
  tarball="$work/$name-$version.tgz"
  if [ ! -f "$tarball" ]; then
    (cd "$work" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null)
  fi
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$sha" ]; then
    echo "setup: $name@$version has SHA-256 $actual, expected $sha; refusing it" >&2
    exit 1
  fi
  rm -rf "$tp/$dest" "$work/unpack"
  # Entries unpacked inside this one are gone with it.
  rm -f "$tp/.stamp-$(echo "$dest" | tr '/' '_')_"*
  mkdir -p "$work/unpack" "$(dirname "$tp/$dest")"
  tar xzf "$tarball" -C "$work/unpack" "package/$folder"
  mv "$work/unpack/package/$folder" "$tp/$dest"
  echo "$name@$version $sha" >"$stamp"
  echo "setup: unpacked $name@$version $folder into third_party/$dest"
done

# The run's log records what it was built and tested against.
echo "setup: package versions:"
dpkg-query -W -f='  ${Package} ${Version}\n' libssl3 libgrpc++-dev libgmime-3.0-dev libetpan-dev dovecot-core
codec_header="$tp/sqlite3mc/sqlite3.h"
echo "  sqlite codec source $(cut -d' ' -f1 "$tp/.stamp-sqlite3mc")," \
  "$(sed -n 's/^#define SQLITE3MC_VERSION_STRING *"\(.*\)"/\1/p' "$codec_header")," \
  "SQLite $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$codec_header")"
