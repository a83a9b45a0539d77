// A scripted BIOS behind the setup's call gate. Each service is a handler keyed by interrupt vector and AX
// (or AH alone); a handler receives the input registers and turns them into the output registers. Services
// without a handler return the registers unchanged, so the carry flag the caller preset reads as failure.
// Teletype output (int 10h AH 0Eh) is collected as text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/boot/bios.h"

struct bios_call_record {
    u8 vector;
    bios_register_block in;
    bool wants_output;
};

class fake_bios {
  public:
    using handler = std::function<void(bios_register_block& regs)>;

    fake_bios();
    ~fake_bios();
    fake_bios(const fake_bios&) = delete;
    fake_bios& operator=(const fake_bios&) = delete;

    // A handler for one function: matched by AX first, then by AH (register it with by_ah).
    void on_ax(u8 vector, u16 ax, handler h) { by_ax_[{vector, ax}] = std::move(h); }
    void on_ah(u8 vector, u8 ah, handler h) { by_ah_[{vector, ah}] = std::move(h); }

    const std::vector<bios_call_record>& calls() const { return calls_; }
    std::size_t count(u8 vector, u16 ax) const;
    std::size_t count_ah(u8 vector, u8 ah) const;
    const std::string& teletype() const { return teletype_; }
    void clear() {
        calls_.clear();
        teletype_.clear();
    }
    // No handlers and no record: a BIOS that supports nothing.
    void reset() {
        clear();
        by_ax_.clear();
        by_ah_.clear();
    }

    // The setup buffer an ES:DI pair names: ES is the setup segment and DI the low 16 bits of a known buffer.
    static void* setup_buffer(const bios_register_block& regs);

    static fake_bios* current() { return current_; }
    void call(u8 vector, const bios_register_block* in, bios_register_block* out);

  private:
    static fake_bios* current_;
    std::map<std::pair<u8, u16>, handler> by_ax_;
    std::map<std::pair<u8, u8>, handler> by_ah_;
    std::vector<bios_call_record> calls_;
    std::string teletype_;
};

inline void set_carry(bios_register_block& r, bool on) {
    r.eflags = on ? (r.eflags | EFLAGS_CARRY) : (r.eflags & ~EFLAGS_CARRY);
}
