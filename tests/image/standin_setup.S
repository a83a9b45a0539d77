// A real-mode setup of known content for the image-format tests: code at the entry, data with a version
// text, and zero-initialised storage, placed the way a real setup is linked (standin_setup.ld.S).
    .code16
    .section .setup.text, "ax"
    .globl realmode_setup_entry
realmode_setup_entry:
    cli
1:  hlt
    jmp 1b

    .section .setup.data, "a"
    .globl version_text
version_text:
    .asciz "Orvek stand-in setup"
    .fill 0x1000, 1, 0x5a       // enough data to carry the part past 0x5000

    .section .setup.bss, "aw", @nobits
    .skip 0x300
