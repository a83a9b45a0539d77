// The thunk probe's part in assembly: the handover pair (efi_handover32 goes on in the real 32-bit handover
// body; the probe takes no 64-bit handover) and a 32-bit "firmware function" that records the words and the
// processor state it is called with and returns the status the probe asked for.
#include "asm/boot_params_offsets.h"
#include "tests/efi/thunk_probe/probe_seen.h"

    .text
    .code32
    .balign 16
    .globl efi_handover32
    .hidden efi_handover32
efi_handover32:
    jmp efi_handover32_start
    .org efi_handover32 + HANDOVER64_DISTANCE, 0xcc
    .code64
    .globl efi_handover64
    .hidden efi_handover64
efi_handover64:
    hlt
    jmp efi_handover64

    .code32
    .globl probe_firmware_function32
    .hidden probe_firmware_function32
probe_firmware_function32:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    call 1f
1:  popl %ebx
    leal (probe_seen - 1b)(%ebx), %edi

    leal 8(%ebp), %esi
    movl $8, %ecx
    cld
    rep movsl
    leal (probe_seen - 1b)(%ebx), %edi

    movl %cr0, %eax
    movl %eax, (4 * SEEN_CR0)(%edi)
    movl %cr3, %eax
    movl %eax, (4 * SEEN_CR3)(%edi)
    movl %cr4, %eax
    movl %eax, (4 * SEEN_CR4)(%edi)
    movl $MSR_EFER, %ecx
    rdmsr
    movl %eax, (4 * SEEN_EFER)(%edi)
    xorl %eax, %eax
    movw %cs, %ax
    movl %eax, (4 * SEEN_CS)(%edi)
    movw %ds, %ax
    movl %eax, (4 * SEEN_DS)(%edi)
    movw %ss, %ax
    movl %eax, (4 * SEEN_SS)(%edi)
    leal 8(%ebp), %eax
    movl %eax, (4 * SEEN_ESP)(%edi)
    incl (4 * SEEN_CALLS)(%edi)
    movl (4 * SEEN_STATUS)(%edi), %eax

    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .data
    .balign 4
    .globl probe_seen
    .hidden probe_seen
probe_seen:
    .fill SEEN_WORDS, 4, 0
