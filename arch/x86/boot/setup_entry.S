// The loader's jump lands here (setup_jump skips the rest of the header). The loader may have used any CS:IP
// pair that addresses this byte, so every jump is relative until CS is reloaded. The part begins with the boot
// sector area, so the header's fields lie at their boot_params offsets in the segment.
#include "asm/boot_params_offsets.h"

    .code16
    .section .setup.entry, "ax"
    .globl realmode_setup_entry
realmode_setup_entry:
    movw    %ds, %ax
    movw    %ax, %es
    cld

    // The stack: the loader's when it shares our segment; otherwise above the heap end it announced, or
    // above our own storage.
    movw    %ss, %dx
    cmpw    %ax, %dx
    movw    %sp, %dx
    je      2f
    movw    $setup_bss_end, %dx
    testb   $LOADER_FLAG_HEAP_END_VALID, BP_loader_flags
    jz      1f
    movw    BP_setup_heap_end, %dx          // as the loader wrote it
1:  addw    $SETUP_STACK_SIZE, %dx
    jnc     2f
    xorw    %dx, %dx
2:  andw    $~3, %dx
    jnz     3f
    movw    $0xfffc, %dx
3:  movw    %ax, %ss
    movzwl  %dx, %esp
    sti

    // CS := DS, so that the BIOS gate and the protected-mode jump can patch their own code through DS.
    pushw   %ds
    pushw   $4f
    lretw
4:
    cmpl    $SETUP_SIGNATURE, setup_signature
    jne     setup_bad_signature

    movw    $setup_bss_start, %di
    movw    $setup_bss_end, %cx
    subw    %di, %cx
    shrw    $2, %cx
    xorl    %eax, %eax
    rep stosl
    calll   setup_main

// A short or damaged load: the data, the console state and the storage are not to be trusted, so the
// message lives here in the code and goes to the BIOS teletype directly.
setup_bad_signature:
    movw    $bad_signature_message, %si
5:  lodsb
    testb   %al, %al
    jz      setup_halt
    movb    $0x0e, %ah
    movw    $0x0007, %bx
    movw    $1, %cx
    int     $0x10
    jmp     5b

    .globl setup_halt
setup_halt:
    hlt
    jmp     setup_halt

bad_signature_message:
    .ascii  "\007No setup signature found...\r\n\0"

    .section .note.GNU-stack, "", @progbits
