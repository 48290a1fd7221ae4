#!/usr/bin/env bash
# Slims a sample ARM kernel module made here and shows its size and its
# relocations before and after.
#   scripts/demo-modpare.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
cross=arm-linux-gnueabi-

# A module in two parts, both assembled: calls that stay within .text or
# leave it (to .init.text, or to printk, which the kernel defines), and a
# part with an R_ARM_NONE entry.
cat > "$out/sample.s" <<'ASM'
	.syntax unified
	.arm
	.text
	.global add
add:
	add r0, r0, r1
	bx lr

	.global twice
twice:
	mov r1, r0
	b add

	.global thrice
thrice:
	push {r4, lr}
	mov r4, r0
	bl twice
	mov r1, r4
	pop {r4, lr}
	b add

	.global sample_exit
sample_exit:
	push {r4, lr}
	ldr r3, =counter
	ldr r0, [r3]
	bl twice
	mov r1, r0
	ldr r0, =bye
	bl printk
	pop {r4, pc}
	.ltorg

	.section .init.text, "ax", %progbits
	.global sample_init
sample_init:
	push {r4, lr}
	mov r0, #14
	bl thrice
	ldr r3, =counter
	str r0, [r3]
	mov r1, r0
	ldr r0, =loaded
	bl printk
	mov r0, #0
	pop {r4, pc}
	.ltorg

	.section .rodata.str1.4, "aMS", %progbits, 1
loaded:	.asciz "sample: loaded, %d\n"
bye:	.asciz "sample: %d, bye\n"

	.bss
	.global counter
	.align 2
counter:
	.space 4
	.section .note.GNU-stack, "", %progbits
ASM
cat > "$out/marker.s" <<'ASM'
	.text
	.global marker
marker:
	.reloc ., R_ARM_NONE, marker
	nop
	mov pc, lr
	.section .note.GNU-stack, "", %progbits
ASM
"${cross}as" -o "$out/sample.o" "$out/sample.s"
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
