// The two entries of the protected-mode part. head32_start (offset 0) takes a 32-bit boot: it checks the
// processor, builds a 4 GiB identity map in the page tables of the image as it will lie after the move and
// enters long mode. head64_start (HEAD64_OFFSET) is where that road continues and where a 64-bit loader
// enters: it settles the paging depth, moves the image above the decompression output and runs the moved
// copy. Nothing here has an absolute address: everything is reached from the run-time address of _head.
#include "arch/x86/boot/compressed/decomp_gdt_selectors.h"
#include "asm/boot_params_offsets.h"

#define CR4_PAE 0x20
#define CR4_MCE 0x40
// What head64_start keeps of CR4 before the paging switch.
#define CR4_KEEP_MASK (CR4_PAE | CR4_MCE | (1 << CR4_LA57_BIT))
// PG, AM, WP, NE, ET, MP, PE.
#define CR0_LONG_MODE 0x80050033

#define DECOMP_STACK_SIZE 0x4000

    .section .head.text, "ax"
    .code32
    .globl _head, head32_start
    .hidden _head, head32_start
_head:
head32_start:
    cld
    cli
    // Every road into this head comes with paging off. A caller that enters with its own paging still on,
    // as a firmware's fallback after a failed handover does, would have every access below pass through
    // tables this head never made, and the switch to its own tables fault: halt here instead, before the
    // first write. Nothing can print yet; the stub, if it ran, has said why it failed.
    movl %cr0, %eax
    btl $CR0_PG_BIT, %eax
    jc paging_on_halt32

    // The only stack before the GDT is loaded: boot_params' scratch word, for one call and pop.
    leal (BP_scratch_word + 4)(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - _head), %ebp

    // A load cut short leaves .data (this table among it) missing: halt rather than fault on it. Nothing
    // can print yet; the real-mode setup has already said so on its road.
    cmpl $IMAGE_LOAD_MARKER, (image_load_marker - _head)(%ebp)
    jne truncated_image_halt32

    // Slot 0 of the table doubles as the GDTR image: write the table's run-time base into it.
    leal (decomp_gdt_table - _head)(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal (decomp_stack_end - _head)(%ebp), %esp
    pushl $SEL_CODE32
    leal (2f - _head)(%ebp), %eax
    pushl %eax
    lretl
2:
    call check_long_mode_cpu
    testl %eax, %eax
    jnz cpu_unsupported_halt

    // EBX = relocation_target: _head aligned up to image_alignment, at least the kernel's link base.
    movl BP_image_alignment(%esi), %eax
    decl %eax
    movl %ebp, %ebx
    addl %eax, %ebx
    notl %eax
    andl %eax, %ebx
    cmpl $KERNEL_LINK_BASE, %ebx
    jae 3f
    // On 32-bit firmware the image stays where the firmware put it, and so do these page tables: the
    // memory at the kernel's link base is not the image's to write.
    cmpb $0, (firmware_is_64bit - _head)(%ebp)
    je 3f
    movl $KERNEL_LINK_BASE, %ebx
3:
    // EBX = copy_target, so that the moved image ends at relocation_target + inplace_size.
    movl BP_inplace_size(%esi), %eax
    subl (image_memory_size - _head)(%ebp), %eax
    addl %eax, %ebx

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    // The 4 GiB identity map, in the moved image's page_table_area (which the move does not copy over): the
    // top-level table, the table of 1 GiB entries, then the tables of 2 MiB leaves, a page each.
    leal (page_table_area - _head)(%ebx), %edx
    movl %edx, %edi
    xorl %eax, %eax
    movl $(HEAD32_MAP_SIZE / 4), %ecx
    rep stosl

    leal (PAGE_SIZE_4K + HEAD32_TABLE_FLAGS)(%edx), %eax
    movl %eax, (%edx)

    leal PAGE_SIZE_4K(%edx), %edi
    leal (2 * PAGE_SIZE_4K + HEAD32_TABLE_FLAGS)(%edx), %eax
    movl $HEAD32_MAP_GIB, %ecx
4:  movl %eax, (%edi)
    addl $PAGE_SIZE_4K, %eax
    addl $8, %edi
    decl %ecx
    jnz 4b

    leal (2 * PAGE_SIZE_4K)(%edx), %edi
    movl $HEAD32_LEAF_FLAGS, %eax
    movl $(HEAD32_MAP_GIB * PTES_PER_TABLE), %ecx
5:  movl %eax, (%edi)
    addl $PAGE_SIZE_2M, %eax
    addl $8, %edi
    decl %ecx
    jnz 5b

    movl %edx, %cr3

    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr

    xorl %eax, %eax
    lldt %ax

    // On 32-bit firmware the boot goes on in the EFI stub instead of head64_start. There the task register
    // stays the firmware's: the stub gives a failed boot back to it, and a null one, as firmware may have,
    // cannot be loaded again. Nothing on that road switches tasks or stacks through a TSS.
    cmpb $1, (firmware_is_64bit - _head)(%ebp)
    je 6f
    leal (mixed_mode_resume64 - _head)(%ebp), %eax
    jmp 7f
6:  movl $SEL_TSS, %eax
    ltr %ax
    leal (head64_start - _head)(%ebp), %eax
7:
    pushl $SEL_CODE64
    pushl %eax
    movl $CR0_LONG_MODE, %eax
    movl %eax, %cr0
    lretl

    // The stops the 32-bit head takes before it has a stack or tables of its own.
truncated_image_halt32:
paging_on_halt32:
    hlt
    jmp truncated_image_halt32

    // Loaders enter the 64-bit head at this fixed distance from the 32-bit one.
    .org HEAD64_OFFSET, 0xcc
    .code64
    .globl head64_start
    .hidden head64_start
head64_start:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    // As in the 32-bit head: no descriptor table to load from a load cut short.
    cmpl $IMAGE_LOAD_MARKER, image_load_marker(%rip)
    jne truncated_image_halt64

    // RBP = relocation_target: the mask is formed in 32 bits, the alignment done in 64.
    leaq _head(%rip), %rbp
    movl BP_image_alignment(%rsi), %eax
    subl $1, %eax
    addq %rax, %rbp
    notq %rax
    andq %rax, %rbp
    movl $KERNEL_LINK_BASE, %eax
    cmpq %rax, %rbp
    jae 1f
    movq %rax, %rbp
1:
    // RBX = copy_target; inplace_size - image_memory_size is taken modulo 2^32.
    movl BP_inplace_size(%rsi), %ebx
    subl image_memory_size(%rip), %ebx
    addq %rbp, %rbx

    // The moved image's stack lies in its zero-initialised part, which the move does not reach.
    leaq (decomp_stack_end - _head)(%rbx), %rsp

    // The descriptor's base holds the table's distance from it until it is made absolute here.
    leaq decomp_gdt(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $SEL_CODE64
    leaq 2f(%rip), %rax
    pushq %rax
    lretq
2:
    movq %rsi, %r15
    call install_empty_idt

    movq %cr4, %rax
    andl $CR4_KEEP_MASK, %eax
    movq %rax, %cr4

    movq %r15, %rdi
    leaq (spare_page - _head)(%rbx), %rsi
    call switch_paging_levels

    // Move the file bytes of the image, last quadword first, so that an overlapping target above the
    // source is copied intact. The zero-initialised part is not copied.
    pushq $0
    popfq
    leaq _head(%rip), %rsi
    leaq zero_init_start(%rip), %rcx
    subq %rsi, %rcx
    shrq $3, %rcx
    leaq -8(%rsi,%rcx,8), %rsi
    leaq -8(%rbx,%rcx,8), %rdi
    std
    rep movsq
    cld

    leaq (decomp_gdt - _head)(%rbx), %rax
    leaq (decomp_gdt_table - _head)(%rbx), %rdx
    movq %rdx, 2(%rax)
    lgdt (%rax)

    leaq (relocated_start - _head)(%rbx), %rax
    jmp *%rax

truncated_image_halt64:
    hlt
    jmp truncated_image_halt64

    .data
    .balign 16
    .globl decomp_gdt
    .hidden decomp_gdt
decomp_gdt:
    .word decomp_gdt_end - decomp_gdt_table - 1
    .quad decomp_gdt_table - decomp_gdt
    .balign 16
decomp_gdt_table:
    // Null descriptor; its first six bytes are head32_start's GDTR image.
    .word decomp_gdt_end - decomp_gdt_table - 1
    .long 0
    .word 0
    .quad 0x00cf9a000000ffff // 0x08: 32-bit code
    .quad 0x00af9a000000ffff // 0x10: 64-bit code
    .quad 0x00cf92000000ffff // 0x18: data
    .quad 0x0080890000000000 // 0x20: TSS, so that the task register can hold a valid selector
    .quad 0
decomp_gdt_end:

    .section .bss.decomp_stack, "aw", @nobits
    .balign 16
    .globl decomp_stack
    .hidden decomp_stack
decomp_stack:
    .skip DECOMP_STACK_SIZE
decomp_stack_end:
