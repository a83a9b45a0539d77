// A minimal kernel proper for packing before the test kernel exists, and a real linker's output for the
// packer tests: text at 16 MiB, data and zero-initialised data in the next 2 MiB unit.
    .section .text, "ax"
    .globl fixture_entry
fixture_entry:
    leaq fixture_message(%rip), %rsi
1:  hlt
    jmp 1b

    .section .data, "aw"
fixture_message:
    .asciz "fixture kernel"
    .fill 4096, 1, 0x5a

    .section .bss, "aw", @nobits
    .skip 0x3000
