#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// What exception_common hands over: the stub's two pushes, then the processor's frame.
struct exception_frame {
    u64 vector;
    u64 error_code;
    u64 rip;
    u64 cs;
    u64 rflags;
    u64 rsp;
    u64 ss;
};

void install_interrupt_table();
extern "C" [[noreturn]] void kernel_exception(const exception_frame* frame);
