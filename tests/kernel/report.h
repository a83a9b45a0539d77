// Reports over COM1, shared by the test kernel and the test loader. Every machine-readable line is
//     <report_prefix> <key>=<value>
// (KREPORT for the kernel, LREPORT for the loader)
// with the value running to the end of the line; numbers are 0x-prefixed lower-case hex unless the key says
// otherwise, text is printed as is with bytes outside printable ASCII (and the backslash) as \xNN. Anything
// else on the line-oriented serial log is for people.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u16 COM1_BASE = 0x3f8;

// Defined once by each program.
extern const char report_prefix[];

void serial_init();
void put_char(char c);
void put_text(const char* s);
void put_hex(u64 value);  // 0x..., no padding
void put_decimal(u32 value);
void put_escaped(const char* s, u64 n);  // stops at a NUL byte

// A report key built from pieces ("setup." 3 ".kind"), bounded and always NUL-terminated.
class report_key {
  public:
    explicit report_key(const char* text) { append(text); }
    report_key& append(const char* text);
    report_key& append_decimal(u32 value);
    report_key& append_hex(u64 value);
    const char* text() const { return buffer_; }

  private:
    char buffer_[64] = {};
    u32 used_ = 0;
};

void report_hex(const char* key, u64 value);
void report_decimal(const char* key, u32 value);
void report_text(const char* key, const char* text, u64 max_len);
void report_bytes(const char* key, const void* bytes, u64 n);  // two hex digits per byte, in memory order

// Opens "KREPORT key=" for a value written piecewise with put_*; report_line_end closes it.
void report_line_start(const char* key);
void report_line_end();
