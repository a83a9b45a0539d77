// Entries of the boot interrupt table's two gates. Each saves the fifteen general registers under the
// error-code word (the processor's for a page fault, a pushed zero for an NMI), so that the body sees the
// whole boot_exception_frame, then restores them and returns to the interrupted instruction.
    .text
    .code64

.macro EXCEPTION_ENTRY name, body, push_error_code=0
    .globl \name
    .hidden \name
\name:
    .if \push_error_code
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq 15*8(%rsp), %rsi
    // The body is compiled for a 16-byte aligned stack; RBX is saved in the frame and kept by the call.
    movq %rsp, %rbx
    andq $-16, %rsp
    call \body
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
    .type \name, @function
    .size \name, . - \name
.endm

    EXCEPTION_ENTRY fault_entry_stub, boot_fault_handler
    EXCEPTION_ENTRY nmi_entry_stub, boot_nmi_handler, push_error_code=1
