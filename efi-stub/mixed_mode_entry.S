// The ways in from 32-bit UEFI firmware on a processor that can run 64-bit code. Both 32-bit entries save
// what the firmware-call thunk needs of the firmware's state (firmware32_state), clear firmware_is_64bit
// and pass through head32_start, which builds the identity map in the image's own page tables and enters
// long mode; it then continues here in mixed_mode_resume64, which runs the 64-bit stub on the firmware's
// stack. Addresses come from the code's run-time place: the image runs wherever the firmware put it.
#include "arch/x86/boot/compressed/zero_init.inc"
#include "asm/boot_params_offsets.h"

#define EFI_UNSUPPORTED_32 0x80000003
// The Microsoft x64 caller's share of the stack: 32 bytes of home space and the return-address slot.
#define MS_ABI_CALL_FRAME 0x28

    .text
    .code32
    // The .compat entry: efi_status efi_image_entry32(handle, system_table), IA-32 convention. A
    // processor that cannot run the stub gets EFI_UNSUPPORTED back with the caller's registers intact.
    // Both 32-bit entries keep the caller's EBP, EBX, ESI, EDI and flags in one frame below its return
    // address, so that mixed_mode_return32 can give a failed boot's status back to whichever called them.
    .globl efi_image_entry32
    .hidden efi_image_entry32
efi_image_entry32:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushfl
    call check_long_mode_cpu
    testl %eax, %eax
    jnz 1f
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    jmp mixed_mode_enter32
1:  movl $EFI_UNSUPPORTED_32, %eax
    jmp .Lreturn_to_caller
    .type efi_image_entry32, @function
    .size efi_image_entry32, . - efi_image_entry32

    // The 32-bit handover body (efi_handover32 jumps here): handle, system table and the loader's
    // boot_params on the stack above the return address. Returns only when the boot fails while the
    // firmware's boot services are still there.
    .globl efi_handover32_start
    .hidden efi_handover32_start
efi_handover32_start:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushfl
    cld
    call 1f
1:  popl %ebx

    // The loader loaded the file; the zero-initialised span behind it is ours to clear.
    leal (zero_init_start - 1b)(%ebx), %edi
    leal (zero_init_end - 1b)(%ebx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl

    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    movl 16(%ebp), %esi
    movl %esi, (firmware32_state + F32_saved_params_addr - 1b)(%ebx)
    jmp mixed_mode_enter32
    .type efi_handover32_start, @function
    .size efi_handover32_start, . - efi_handover32_start

    // ECX = image handle, EDX = system table, on the firmware's stack. Never returns.
    .globl mixed_mode_enter32
    .hidden mixed_mode_enter32
mixed_mode_enter32:
    cli
    call 1f
1:  popl %ebx
    leal (firmware32_state - 1b)(%ebx), %edi

    // Descriptor-table images with their upper four bytes zero, so that a 64-bit load reads them too.
    sgdtl F32_firmware_gdtr(%edi)
    movl $0, (F32_firmware_gdtr + 6)(%edi)
    sidtl F32_firmware_idtr(%edi)
    movl $0, (F32_firmware_idtr + 6)(%edi)
    movw %cs, F32_firmware_cs(%edi)
    movw %ds, F32_firmware_ds(%edi)
    movw %es, F32_firmware_es(%edi)
    movw %fs, F32_firmware_fs(%edi)
    movw %gs, F32_firmware_gs(%edi)
    movw %ss, F32_firmware_ss(%edi)
    movl %esp, F32_firmware_esp(%edi)
    movl %ecx, F32_saved_image_handle(%edi)
    movl %edx, F32_saved_system_table(%edi)
    // The firmware may page (PAE): every call, and a failed boot's way back, reach it in its own paging
    // state.
    movl %cr0, %eax
    movl %eax, F32_firmware_cr0(%edi)
    movl %cr3, %eax
    movl %eax, F32_firmware_cr3(%edi)
    movl %cr4, %eax
    movl %eax, F32_firmware_cr4(%edi)
    movb $0, (firmware_is_64bit - 1b)(%ebx)

    // The temporary boot_params below the saved stack pointer: of it head32_start reads the alignment
    // and inplace_size (the image's own span, so that it builds its tables inside the image) and uses
    // the scratch word as its first stack.
    subl $BOOT_PARAMS_SIZE, %esp
    // An alignment the image's start already has (the firmware loads it on its section alignment), so that
    // head32_start's copy target equals its relocation target.
    movl $PE_SECTION_ALIGNMENT, BP_image_alignment(%esp)
    movl (image_memory_size - 1b)(%ebx), %eax
    movl %eax, BP_inplace_size(%esp)
    movl %esp, %esi

    // The firmware identity-maps its memory, so the next instruction is where it was.
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    jmp head32_start
    .type mixed_mode_enter32, @function
    .size mixed_mode_enter32, . - mixed_mode_enter32

    // Entered from head32_start in 64-bit mode at the image's place. The stub runs on the firmware's
    // stack, aligned as a call would leave it: 16 bytes below the return-address slot.
    .code64
    .globl mixed_mode_resume64
    .hidden mixed_mode_resume64
mixed_mode_resume64:
    leaq firmware32_state(%rip), %rax
    movl F32_saved_image_handle(%rax), %edi
    movl F32_saved_system_table(%rax), %esi
    movl F32_firmware_esp(%rax), %esp
    andq $-16, %rsp
    movl F32_saved_params_addr(%rax), %edx
    testl %edx, %edx
    jz 1f
    pushq $0
    jmp efi_stub_entry
1:  subq $MS_ABI_CALL_FRAME, %rsp
    movq %rdi, %rcx
    movq %rsi, %rdx
    jmp efi_image_entry
    .type mixed_mode_resume64, @function
    .size mixed_mode_resume64, . - mixed_mode_resume64

    // [[noreturn]] mixed_mode_return32(u32 status): a failed boot goes back to the caller of the 32-bit
    // entry with the status, in the caller's own state: its descriptor tables, segments and paging, long
    // mode off, its stack as the entry left it, the caller's registers and flags from the entry's frame (its
    // task register was never changed on this road). The image is left as the entry found it, for whatever
    // enters it next: 64-bit firmware assumed, no saved record, its zero-initialised data zero.
    .globl mixed_mode_return32
    .hidden mixed_mode_return32
mixed_mode_return32:
    cli
    movl %edi, %esi
    leaq firmware32_state(%rip), %rbx
    movb $1, firmware_is_64bit(%rip)
    movl $0, F32_saved_params_addr(%rbx)
    // The stub runs on the caller's stack, so nothing of its own lies in this span any more.
    CLEAR_ZERO_INIT

    lidt F32_firmware_idtr(%rbx)
    lgdt F32_firmware_gdtr(%rbx)
    movzwl F32_firmware_cs(%rbx), %eax
    pushq %rax
    leaq 1f(%rip), %rax
    pushq %rax
    lretq

    .code32
1:  movzwl F32_firmware_ds(%ebx), %eax
    movl %eax, %ds
    movzwl F32_firmware_es(%ebx), %eax
    movl %eax, %es
    movzwl F32_firmware_fs(%ebx), %eax
    movl %eax, %fs
    movzwl F32_firmware_gs(%ebx), %eax
    movl %eax, %gs
    movzwl F32_firmware_ss(%ebx), %eax
    movl %eax, %ss
    movl F32_firmware_esp(%ebx), %esp

    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr
    movl F32_firmware_cr4(%ebx), %eax
    movl %eax, %cr4
    movl F32_firmware_cr3(%ebx), %eax
    movl %eax, %cr3
    movl F32_firmware_cr0(%ebx), %eax
    movl %eax, %cr0

    movl %esi, %eax
.Lreturn_to_caller:
    popfl
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .type mixed_mode_return32, @function
    .size mixed_mode_return32, . - mixed_mode_return32
