// Real-mode entry of the boot16 smoke binary: a stack in the segment, then C++ with regparm(3).
    .code16gcc
    .section .entry, "ax"
    .globl smoke_boot16_entry
smoke_boot16_entry:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %ss
    movl $0xfff0, %esp
    movl $smoke_message, %eax
    calll smoke_boot16_length
1:  hlt
    jmp 1b
