// Into 32-bit protected mode and on to the 32-bit head. regparm(3): %eax = entry address, %edx = linear
// address of boot_params. The setup's GDT is loaded; interrupts are off.
#include "arch/x86/boot/setup_gdt_selectors.h"

    .code16
    .text
    .globl switch_to_pm32
    .type switch_to_pm32, @function
switch_to_pm32:
    movl    %edx, %esi
    xorl    %ebx, %ebx
    movw    %cs, %bx
    shll    $4, %ebx
    addl    %ebx, 2f            // the far jump's offset becomes the linear address of pm32_landing
    jmp     1f                  // fetch the patched instruction anew
1:
    movw    $SETUP_SEL_DATA, %cx
    movw    $SETUP_SEL_TSS, %di
    movl    %cr0, %edx
    orb     $1, %dl             // protection enable
    movl    %edx, %cr0
    .byte   0x66, 0xea          // ljmpl $SETUP_SEL_CODE32, $pm32_landing
2:  .long   pm32_landing
    .word   SETUP_SEL_CODE32
    .size switch_to_pm32, . - switch_to_pm32

    .code32
    .type pm32_landing, @function
pm32_landing:
    movw    %cx, %ds
    movw    %cx, %es
    movw    %cx, %fs
    movw    %cx, %gs
    movw    %cx, %ss
    addl    %ebx, %esp          // the same stack, by its linear address
    ltr     %di
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %ebx, %ebx
    xorl    %ebp, %ebp
    xorl    %edi, %edi
    lldt    %cx
    jmpl    *%eax
    .size pm32_landing, . - pm32_landing

    .section .note.GNU-stack, "", @progbits
