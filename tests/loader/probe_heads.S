// Stand-in heads for testing the loader's image mode before the real image exists (and independently of
// it). Assembled into a flat protected-mode part: offset 0 is entered like head32_start and reports its entry
// state over COM1 as IREPORT lines; offset 0x200 is entered like head64_start and jumps on to a test kernel
// placed in the same part, whose entry offset the test writes into the quad at 0x1f8.

#define COM1 0x3f8
#define COM1_LINE_STATUS 0x3fd
#define DEBUG_EXIT_PORT 0xf4
#define KERNEL_EXIT_OK 0x10

    .text
    .code32
    .globl probe_head32
probe_head32:
head_base:
    // Taken before anything changes them: EFLAGS, CR0, then the selectors.
    pushfl
    popl %edi
    movl %cr0, %ebp
    call 1f
1:  popl %ebx
    subl $(1b - head_base), %ebx     // EBX: run-time address of offset 0

    leal (text_entry - head_base)(%ebx), %ecx
    call put_line_text
    leal (text_esi - head_base)(%ebx), %ecx
    movl %esi, %eax
    call put_line_hex
    leal (text_eflags - head_base)(%ebx), %ecx
    movl %edi, %eax
    call put_line_hex
    leal (text_cr0 - head_base)(%ebx), %ecx
    movl %ebp, %eax
    call put_line_hex
    leal (text_cs - head_base)(%ebx), %ecx
    xorl %eax, %eax
    movw %cs, %ax
    call put_line_hex
    leal (text_ds - head_base)(%ebx), %ecx
    movw %ds, %ax
    call put_line_hex
    leal (text_ss - head_base)(%ebx), %ecx
    movw %ss, %ax
    call put_line_hex
    leal (text_head - head_base)(%ebx), %ecx
    movl %ebx, %eax
    call put_line_hex
    leal (text_magic - head_base)(%ebx), %ecx
    movl 0x202(%esi), %eax
    call put_line_hex
    movl $KERNEL_EXIT_OK, %eax
    outl %eax, $DEBUG_EXIT_PORT
2:  hlt
    jmp 2b

// ECX: NUL-terminated text after "IREPORT ", printed as the whole line.
put_line_text:
    call put_prefix
    call put_text
    movb $'\n', %al
    jmp put_char

// ECX: key text; EAX: value, printed as "IREPORT key=0x%08x".
put_line_hex:
    pushl %eax
    call put_prefix
    call put_text
    movb $'=', %al
    call put_char
    movb $'0', %al
    call put_char
    movb $'x', %al
    call put_char
    popl %edx
    movl $8, %ecx
3:  roll $4, %edx
    movl %edx, %eax
    andl $0xf, %eax
    addb $'0', %al
    cmpb $'9', %al
    jbe 4f
    addb $('a' - '0' - 10), %al
4:  call put_char
    loop 3b
    movb $'\n', %al
    jmp put_char

put_prefix:
    pushl %ecx
    leal (text_prefix - head_base)(%ebx), %ecx
    call put_text
    popl %ecx
    ret

put_text:
    movb (%ecx), %al
    testb %al, %al
    jz 5f
    call put_char
    incl %ecx
    jmp put_text
5:  ret

put_char:
    pushl %edx
    pushl %eax
    movw $COM1_LINE_STATUS, %dx
6:  inb %dx, %al
    testb $0x20, %al
    jz 6b
    popl %eax
    movw $COM1, %dx
    outb %al, %dx
    popl %edx
    ret

text_prefix: .asciz "IREPORT "
text_entry:  .asciz "entry=32"
text_esi:    .asciz "esi"
text_eflags: .asciz "eflags"
text_cr0:    .asciz "cr0"
text_cs:     .asciz "cs"
text_ds:     .asciz "ds"
text_ss:     .asciz "ss"
text_head:   .asciz "head"
text_magic:  .asciz "magic"

    .org 0x1f8
kernel_entry_offset:
    .quad 0

    .org 0x200
    .code64
    .globl probe_head64
probe_head64:
    leaq head_base(%rip), %rax
    addq kernel_entry_offset(%rip), %rax
    jmp *%rax

    .section .note.GNU-stack, "", @progbits
