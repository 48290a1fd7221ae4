#!/usr/bin/env bash
# Slims a sample ARM kernel module made here and shows its size and its
# relocations before and after.
#   scripts/demo-modpare.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
cross=arm-linux-gnueabi-

# A module in two halves: C code whose calls stay within .text or leave it,
# and an assembly part with an R_ARM_NONE entry.
cat > "$out/sample.c" <<'C'
extern int printk(const char *fmt, ...);
int counter;

__attribute__((noinline)) int add(int a, int b) { return a + b; }
__attribute__((noinline)) int twice(int a) { return add(a, a); }
__attribute__((noinline)) int thrice(int a) { return add(twice(a), a); }

__attribute__((section(".init.text"))) int sample_init(void)
{
	counter = thrice(14);
	printk("sample: loaded, %d\n", counter);
	return 0;
}

void sample_exit(void) { printk("sample: %d, bye\n", twice(counter)); }
C
cat > "$out/marker.s" <<'ASM'
	.text
	.global marker
marker:
	.reloc ., R_ARM_NONE, marker
	nop
	mov pc, lr
	.section .note.GNU-stack, "", %progbits
ASM
"${cross}gcc" -c -O2 -fno-pic -marm -o "$out/sample.o" "$out/sample.c"
"${cross}as" -o "$out/marker.o" "$out/marker.s"
"${cross}ld" -r -o "$out/sample.ko" "$out/sample.o" "$out/marker.o"

show() {
  local relocs
  relocs=$("${cross}readelf" -Wr "$1" | grep -c 'R_ARM_' || true)
  printf '  %-16s %6d bytes, %3d relocations\n' "$(basename "$1")" "$(stat -c %s "$1")" "$relocs"
}

echo "before:"
show "$out/sample.ko"
"${cross}readelf" -Wr "$out/sample.ko" | grep -E "^Relocation section|R_ARM_" | sed 's/^/    /'

echo "\$ modpare -i sample.ko -o sample.slim.ko -c $cross"
"$build/modpare/modpare" -i "$out/sample.ko" -o "$out/sample.slim.ko" -c "$cross"

echo "after:"
show "$out/sample.slim.ko"
"${cross}readelf" -Wr "$out/sample.slim.ko" | grep -E "^Relocation section|R_ARM_" | sed 's/^/    /'
