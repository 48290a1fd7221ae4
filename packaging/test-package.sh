#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a scratch
# directory and runs each installed program from there: its usage text and
# one real run on a tiny input. A missing install rule or file fails here.
#   test-package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/cpack/fwkit_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no fwkit_*.deb in $work/cpack"
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Priority\|Depends\|Recommends\):/\1:/p'

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/depack usr/bin/depackfs usr/bin/sealimg usr/bin/modpare usr/bin/imgweld \
         usr/share/man/man1/depack.1.gz usr/share/man/man1/depackfs.1.gz usr/share/man/man1/sealimg.1.gz \
         usr/share/man/man1/modpare.1.gz usr/share/man/man1/imgweld.1.gz \
         usr/share/doc/fwkit/README.md usr/share/doc/fwkit/LICENSE \
         usr/share/doc/fwkit/copyright usr/share/doc/fwkit/changelog.gz \
         usr/share/bash-completion/completions/depack usr/share/bash-completion/completions/depackfs; do
  [ -e "$root/$f" ] || fail "$f is missing from the package"
done
dpkg-deb -I "$deb" | grep -q '^ Depends: .*libc6' || fail "no library dependencies worked out"
dpkg-deb -I "$deb" | grep -q '^ Depends: .*fuse3' || fail "no dependency on fuse3 (fusermount3) for depackfs"
dpkg-deb -I "$deb" | grep -q '^ Recommends: binutils-arm-linux-gnueabi' || fail "no toolchain recommendation"
dpkg-deb -I "$deb" | grep -q '^ Recommends: .*bash-completion' || fail "no bash-completion recommendation"
for page in depack depackfs sealimg modpare imgweld; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -qx ".Os fwkit $(dpkg-deb -f "$deb" Version)" \
    || fail "the footer of $page(1) does not name the kit and its version"
done
bin=$root/usr/bin
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 \
    || { cat "$work/lintian.txt"; fail "lintian reports an error"; }
  cat "$work/lintian.txt"
fi
bash -n "$root/usr/share/bash-completion/completions/depack" || fail "the completion is not valid bash"
bash -n "$root/usr/share/bash-completion/completions/depackfs" || fail "depackfs's completion is not valid bash"
# The completion after -o, with the two helpers bash-completion provides
# stubbed (this machine need not have it).
offered=$(bash -c '
  _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }
  _filedir() { :; }
  source "$1"
  COMP_WORDS=(depack -o a); COMP_CWORD=2; _depack; echo "${COMPREPLY[*]}"
  COMP_WORDS=(depack -st); COMP_CWORD=1; _depack; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/depack")
[ "$offered" = $'auto\n-strict -stat' ] || fail "the completion offers '$offered' after -o and -st"
offered=$(bash -c '
  _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }
  _filedir() { :; }
  compopt() { :; }
  source "$1"
  COMP_WORDS=(depackfs -o ca); COMP_CWORD=2; _depackfs; echo "${COMPREPLY[*]}"
  COMP_WORDS=(depackfs -o uid=0,offset=a); COMP_CWORD=2; _depackfs; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/depackfs")
[ "$offered" = $'cache=\nuid=0,offset=auto' ] || fail "depackfs's completion offers '$offered' after -o"

# Usage texts: each program prints its own and ends with status 1.
expect_usage() {
  local name=$1 pattern=$2 status=0 out
  out=$("$bin/$name" 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "$name without arguments ended with $status"
  grep -q -- "$pattern" <<<"$out" || fail "$name printed no usage text: $out"
}
expect_usage depack 'SYNTAX: .*depack \[options\] filesystem'
expect_usage sealimg 'Usage:'
expect_usage modpare 'Usage:'
expect_usage imgweld 'Usage: .*imgweld -k -r -a -o'
"$bin/depackfs" --version | grep -qx 'depackfs (fwkit) 1.0.0' || fail "depackfs --version"
cd "$work"

# imgweld: a 5-byte kernel and a 3-byte ramdisk, aligned to 16.
printf 'kernl' > k; printf 'ram' > r
"$bin/imgweld" -k k -r r -a 16 -o boot.bin >imgweld.txt
[ "$(od -An -tx1 boot.bin | tr -d ' \n')" = "6b65726e6cffffffffffffffffffffff72616d" ] \
  || fail "imgweld wrote the wrong bytes"

# depack: an image from the test writer, listed and extracted.
testimg=$build/tests/depack/writer/testimg
if [ -x "$testimg" ]; then
  printf 'file /etc/motd data="hello\\n"\nsymlink /m target=etc/motd\n' > img.txt
  "$testimg" img.txt img.sqsh
  "$bin/depack" -n -d out img.sqsh >depack.txt
  [ "$(cat out/etc/motd)" = hello ] || fail "depack did not extract etc/motd"
  [ "$(readlink out/m)" = etc/motd ] || fail "depack did not extract the symbolic link"
  version=$("$bin/depack" -v || true)
  grep -q 'MIT licence' <<<"$version" || fail "depack's version block does not name the licence"
fi

# sealimg: one 4096-byte block of file system and of hash, default key.
head -c 4096 /dev/zero | tr '\0' 'a' > fs.img
head -c 4096 /dev/zero > hash.img
printf '0 8 verity 1 /dev/a /dev/b 4096 1 sha256 8 %064d\n' 0 > table.txt
"$bin/sealimg" fs.img hash.img out.vrty table.txt >sealimg.txt
[ "$(stat -c %s out.vrty)" -eq 12288 ] || fail "sealimg wrote $(stat -c %s out.vrty) bytes"
[ "$(head -c 4 out.vrty)" = VRTY ] || fail "sealimg wrote no VRTY header"
"$bin/sealimg" --version | grep -qx 'sealimg (fwkit) 1.0.0' || fail "sealimg --version"
"$bin/sealimg" -keygen mod.bin priv.bin >/dev/null || fail "sealimg -keygen"
[ "$(stat -c %a priv.bin)" = 600 ] || fail "sealimg -keygen left the private key readable by others"
"$bin/sealimg" fs.img hash.img out2.vrty table.txt mod.bin priv.bin >/dev/null || fail "sealimg did not sign with its own keys"
"$bin/sealimg" -verify out2.vrty mod.bin >/dev/null || fail "sealimg -verify"

# modpare: a tiny module assembled with the ARM binutils, when they are here.
if command -v arm-linux-gnueabi-as >/dev/null && command -v arm-linux-gnueabi-ld >/dev/null; then
  printf '.text\n.global f\nf: bl g\nbx lr\ng: bx lr\n' > m.s
  arm-linux-gnueabi-as -o m.o m.s
  arm-linux-gnueabi-ld -r -o m.ko m.o
  "$bin/modpare" -i m.ko -o m.slim.ko -c arm-linux-gnueabi- >modpare.txt
  [ -s m.slim.ko ] || fail "modpare wrote no module"
  [ "$(stat -c %s m.slim.ko)" -lt "$(stat -c %s m.ko)" ] || fail "modpare did not make the module smaller"
else
  echo "package test: ARM binutils missing, modpare only shows its usage"
fi
echo "package test: all installed programs ran"
