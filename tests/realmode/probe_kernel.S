// A stand-in for the 32-bit head, for boots of the real-mode setup alone: it reports the machine state it was
// entered with and the boot_params ESI points at on COM1, then leaves QEMU through isa-debug-exit.
//   ENTRY eax ebx ecx edx esi edi ebp esp eflags cs ds es fs gs ss tr ldtr gdt-base gdt-limit idt-base
//         idt-limit cr0
//   STACKLOW <lowest non-zero byte in the 4 KiB below the entry stack pointer, or that pointer>
//   BOOTPARAMS <4096 bytes in hex>
    .code32
    .text
    .globl _start
_start:
    pushl   %esp
    pushl   %ebp
    pushl   %edi
    pushl   %esi
    pushl   %edx
    pushl   %ecx
    pushl   %ebx
    pushl   %eax
    movl    %esp, %ebp              // the eight registers as entered, %eax first

    movl    $entry_marker, %eax
    call    put_string
    xorl    %ecx, %ecx
1:  movl    (%ebp,%ecx,4), %eax
    call    put_word
    incl    %ecx
    cmpl    $8, %ecx
    jne     1b
    pushfl
    popl    %eax
    call    put_word
    movw    %cs, %ax
    call    put_selector
    movw    %ds, %ax
    call    put_selector
    movw    %es, %ax
    call    put_selector
    movw    %fs, %ax
    call    put_selector
    movw    %gs, %ax
    call    put_selector
    movw    %ss, %ax
    call    put_selector
    str     %ax
    call    put_selector
    sldt    %ax
    call    put_selector
    sgdt    table_pointer
    movl    table_pointer + 2, %eax
    call    put_word
    movzwl  table_pointer, %eax
    call    put_word
    sidt    table_pointer
    movl    table_pointer + 2, %eax
    call    put_word
    movzwl  table_pointer, %eax
    call    put_word
    movl    %cr0, %eax
    call    put_word
    movb    $'\n', %al
    call    put_byte

    // How deep the setup's stack went: memory below it was zero when the loader started the setup.
    movl    $stack_marker, %eax
    call    put_string
    movl    28(%ebp), %esi
    leal    -0x1000(%esi), %edi
8:  cmpl    %esi, %edi
    jae     9f
    cmpb    $0, (%edi)
    jne     9f
    incl    %edi
    jmp     8b
9:  movl    %edi, %eax
    call    put_word
    movb    $'\n', %al
    call    put_byte

    movl    $params_marker, %eax
    call    put_string
    movl    16(%ebp), %esi          // boot_params
    movl    $4096, %ecx
2:  movzbl  (%esi), %eax
    call    put_hex_byte
    incl    %esi
    loop    2b
    movb    $'\n', %al
    call    put_byte

    movb    $0x31, %al              // QEMU exits with (0x31 << 1) | 1 = 99
    outb    %al, $0xf4
3:  hlt
    jmp     3b

put_selector:
    movzwl  %ax, %eax
put_word:                           // %eax as 8 hex digits and a space
    pushl   %ecx
    movl    $4, %ecx
4:  roll    $8, %eax
    pushl   %eax
    call    put_hex_byte
    popl    %eax
    loop    4b
    movb    $' ', %al
    call    put_byte
    popl    %ecx
    ret

put_hex_byte:                       // %al as two hex digits
    pushl   %eax
    shrb    $4, %al
    call    put_digit
    popl    %eax
put_digit:
    andl    $0xf, %eax
    movb    digits(%eax), %al
put_byte:
    pushl   %edx
    pushl   %eax
    movw    $0x3fd, %dx             // line status
5:  inb     %dx, %al
    testb   $0x20, %al
    jz      5b
    popl    %eax
    movw    $0x3f8, %dx
    outb    %al, %dx
    popl    %edx
    ret

put_string:
    pushl   %esi
    movl    %eax, %esi
6:  lodsb
    testb   %al, %al
    jz      7f
    call    put_byte
    jmp     6b
7:  popl    %esi
    ret

    .data
digits:         .ascii "0123456789abcdef"
entry_marker:   .asciz "ENTRY "
params_marker:  .asciz "BOOTPARAMS "
stack_marker:   .asciz "STACKLOW "
table_pointer:  .space 8

    .section .note.GNU-stack, "", @progbits
