#!/usr/bin/env bash
# The setup's link refuses, with a message naming the area, code that reaches .compat and storage that leaves
# no room for the heap and the stack.
#   check_layout_refusals.sh SETUP_LD WORKDIR
set -euo pipefail
script=$1 work=$2
mkdir -p "$work"

expect_refusal() {
  local name=$1 message=$2 body=$3
  printf '%s\n' "$body" > "$work/$name.s"
  as --32 -o "$work/$name.o" "$work/$name.s"
  if ld -m elf_i386 -T "$script" -o "$work/$name.elf" "$work/$name.o" 2> "$work/$name.err"; then
    echo "FAIL: $name linked"; exit 1
  fi
  grep -q "$message" "$work/$name.err" || { echo "FAIL: $name: $(cat "$work/$name.err")"; exit 1; }
  echo "$name: refused: $(grep -o "$message.*" "$work/$name.err")"
}

common='.globl setup_bss_end
.section .setup.entry, "ax"
.globl realmode_setup_entry
realmode_setup_entry: hlt'
expect_refusal code_too_big "setup code outgrows its room below .compat" "$common
.text
.space 0x3d94"
expect_refusal storage_too_big "leave no room for its heap and stack" "$common
.bss
.space 0xa000"
