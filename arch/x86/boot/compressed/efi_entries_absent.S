// The UEFI entries that the image's headers name, for an image built without the EFI stub: each refuses
// with EFI_UNSUPPORTED in its caller's convention, so firmware or a handover loader gets a clean failure
// instead of running into missing code. firmware_is_64bit stays 1, so head32_start never takes the
// mixed-mode road; mixed_mode_resume64 only has to exist.
#define EFI_UNSUPPORTED_32 0x80000003
#define EFI_UNSUPPORTED_64 0x8000000000000003

    .text
    .code64
    .globl efi_image_entry
    .hidden efi_image_entry
efi_image_entry:
    movabsq $EFI_UNSUPPORTED_64, %rax
    ret

    .globl mixed_mode_resume64
    .hidden mixed_mode_resume64
mixed_mode_resume64:
    hlt
    jmp mixed_mode_resume64

    .code32
    .globl efi_image_entry32
    .hidden efi_image_entry32
efi_image_entry32:
    movl $EFI_UNSUPPORTED_32, %eax
    ret

    // Loaders find efi_handover64 0x200 bytes after efi_handover32.
    .balign 16
    .globl efi_handover32
    .hidden efi_handover32
efi_handover32:
    movl $EFI_UNSUPPORTED_32, %eax
    ret
    .org efi_handover32 + 0x200, 0xcc
    .code64
    .globl efi_handover64
    .hidden efi_handover64
efi_handover64:
    movabsq $EFI_UNSUPPORTED_64, %rax
    ret

    .data
    .globl firmware_is_64bit
    .hidden firmware_is_64bit
firmware_is_64bit:
    .byte 1
