// Entry of the test loader. QEMU's -kernel starts it as a multiboot kernel: 32-bit protected mode, paging
// off, EAX = the multiboot magic, EBX = the multiboot information. The mode switches towards the program
// under test live here too, because only assembly can make them.

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003   // page-aligned modules, memory information
#define LOADER_STACK_SIZE 0x4000

#define SELECTOR_CODE32 0x08
#define SELECTOR_CODE64 0x10
#define SELECTOR_DATA 0x18

#define CR0_PE 0x00000001
#define CR0_PG 0x80000000
#define MSR_EFER 0xc0000080
#define EFER_LME 0x00000100

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .code32
    .section .text, "ax"
    .globl loader_start
loader_start:
    cli
    cld
    movl $loader_stack_top, %esp
    call load_loader_gdt
    pushl %ebx
    pushl %eax
    call loader_main
1:  hlt
    jmp 1b

// The multiboot state leaves GDTR undefined; ours lies inside the loader, away from every area the image
// borrows or relocates into.
load_loader_gdt:
    lgdt loader_gdt_descriptor
    ljmp $SELECTOR_CODE32, $2f
2:  movl $SELECTOR_DATA, %ecx
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    ret

// [[noreturn]] void enter_protected32(u32 entry, u32 esi): flat segments, paging off, interrupts off.
    .globl enter_protected32
enter_protected32:
    cli
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    xorl %ebp, %ebp
    xorl %edi, %edi
    xorl %ebx, %ebx
    jmp *%eax

// [[noreturn]] void enter_long_mode(u32 cr3, u32 cr4): turns on long mode with the given tables and jumps
// to long_mode_target with RSI = long_mode_rsi.
    .globl enter_long_mode
enter_long_mode:
    cli
    movl 4(%esp), %eax
    movl 8(%esp), %ecx
    movl %ecx, %cr4
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    movl %cr0, %eax
    orl $(CR0_PG | CR0_PE), %eax
    movl %eax, %cr0
    ljmp $SELECTOR_CODE64, $3f

    .code64
3:  movl $SELECTOR_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movq long_mode_rsi(%rip), %rsi
    movq long_mode_target(%rip), %rax
    xorl %ebp, %ebp
    jmp *%rax
    .code32

    .section .data, "aw"
    .balign 16
loader_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff   // 0x08: 32-bit code
    .quad 0x00af9a000000ffff   // 0x10: 64-bit code
    .quad 0x00cf92000000ffff   // 0x18: data
loader_gdt_end:
    .balign 4
    .word 0
loader_gdt_descriptor:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .globl long_mode_target, long_mode_rsi
    .balign 8
long_mode_target:
    .quad 0
long_mode_rsi:
    .quad 0

    .section .bss, "aw", @nobits
    .balign 16
    .skip LOADER_STACK_SIZE
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
