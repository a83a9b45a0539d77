// The one way to the BIOS: every register in from a bios_register_block, the interrupt, every register out.
// regparm(3): %al = interrupt number, %edx = input block, %ecx = output block or 0. Relies on CS = DS: the
// interrupt number is patched into the INT instruction through DS.
    .code16
    .text
    .globl bios_call
    .type bios_call, @function
bios_call:
    cmpb    %al, 3f
    je      1f
    movb    %al, 3f
    jmp     1f                  // fetch the patched instruction anew
1:
    pushfl
    pushw   %fs
    pushw   %gs
    pushal

    subw    $44, %sp            // the register image, loaded from the input block
    movw    %dx, %si
    movw    %sp, %di
    movw    $11, %cx
    rep movsl
    popal
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popfl

    .byte   0xcd                // int $n
3:  .byte   0

    pushfl                      // the register image the BIOS returned, in the block layout
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal

    cld
    movzwl  %sp, %esp
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es

    movl    68(%esp), %edi      // the output pointer: %ecx as saved before the image
    testl   %edi, %edi
    jz      4f
    movw    %sp, %si
    movw    $11, %cx
    rep movsl
4:
    addw    $44, %sp
    popal
    popw    %gs
    popw    %fs
    popfl
    retl
    .size bios_call, . - bios_call

    .section .note.GNU-stack, "", @progbits
