/*
 * Turns the SIGSEGV raised by a privileged instruction into a call on the active machine object.
 * on_fault passes the saved registers to emulate, which decodes the opcode, calls port_in,
 * port_out or set_interrupts_enabled, and returns the instruction length so that on_fault can step
 * past it. Interrupts take a second path: raise latches a line, and deliver runs its handler
 * either at once or later from enable_irq or from an emulated STI. Both paths share the interrupt
 * flag, the handler depth and the fault list kept in the machine. The signal handler finds its
 * machine through one file-level pointer, so one machine at a time can be served.
 */
#include "tests/host_sim/machine.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>

namespace host_sim {
namespace {

// A signal handler receives no user pointer, so the machine it works on has to be reachable from
// here.
machine* active_machine = nullptr;
struct sigaction previous_action;

#if defined(__x86_64__)
constexpr int reg_ip = REG_RIP;
constexpr int reg_ax = REG_RAX;
constexpr int reg_dx = REG_RDX;
// The order is the processor's own register encoding, so the three register bits of an opcode
// index this table directly; reordering it would make correct_saved_flags patch the wrong
// register.
constexpr int general_registers[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
#else
constexpr int reg_ip = REG_EIP;
constexpr int reg_ax = REG_EAX;
constexpr int reg_dx = REG_EDX;
constexpr int general_registers[] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};
#endif
// The interrupt flag is bit 9 of EFLAGS.
constexpr greg_t eflags_interrupt = 0x200;

// Module code saves the interrupt flag as `pushf; pop reg; cli` (the interrupt-saving lock form). PUSHF shows
// the process's own flag, so at that CLI the popped copy is corrected to the emulated flag before it changes.
void correct_saved_flags(const machine& m, greg_t* regs, const std::uint8_t* at) {
    // Worked example: bytes 9C 5B before the CLI give 0x5B & 0xF8 = 0x58 and index 3, which is
    // RBX. Bytes 9C 41 5C give index 8 + 4 = 12, which is R12.
    constexpr std::uint8_t pushf = 0x9C, pop_base = 0x58, rex_b = 0x41;
    int index = -1;
    if (at[-2] == pushf && (at[-1] & 0xF8) == pop_base)
        index = at[-1] & 7;
    else if (sizeof(void*) == 8 && at[-3] == pushf && at[-2] == rex_b && (at[-1] & 0xF8) == pop_base)
        index = 8 + (at[-1] & 7);
    // A CLI without the saving idiom in front of it has no copy to correct.
    if (index < 0)
        return;
    // The POP has already run, so the copy sits in the interrupted context's register and must be
    // changed there.
    greg_t& saved = regs[general_registers[index]];
    saved = m.interrupts_enabled() ? (saved | eflags_interrupt) : (saved & ~eflags_interrupt);
}

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t width_mask(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// Emulates one privileged instruction; returns its length, 0 when it is none of ours.
unsigned emulate(machine& m, greg_t* regs) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(regs[reg_ip]);
    unsigned length = 0;
    unsigned wide = 4;
    // The operand-size prefix turns the doubleword forms into word forms and counts towards the
    // length: 66 ED is a word read from DX, two bytes long.
    if (at[0] == 0x66) {
        wide = 2;
        length = 1;
    }
    const std::uint8_t op = at[length];
    const auto dx = static_cast<std::uint16_t>(regs[reg_dx]);
    const auto ax = static_cast<std::uint32_t>(regs[reg_ax]);
    // Merges a read result into the accumulator as the processor does: a byte or word read leaves
    // the higher bits alone, so 0x7E read into 0x11223344 gives 0x1122337E.
    auto set_ax = [&](std::uint32_t value, unsigned width) {
        const std::uint32_t mask = width_mask(width);
        regs[reg_ax] = static_cast<greg_t>(
            (static_cast<std::uint64_t>(regs[reg_ax]) & ~static_cast<std::uint64_t>(mask)) | (value & mask));
        if (width == 4)
            regs[reg_ax] = static_cast<greg_t>(value);  // a 32-bit write clears the upper half
    };
    switch (op) {
    case 0xFA:
        // Must come before the flag is cleared, since the saved copy has to show the state from
        // before this CLI.
        correct_saved_flags(m, regs, at);
        m.note("cli");
        m.set_interrupts_enabled(false);
        return length + 1;
    case 0xFB:
        m.note("sti");
        m.set_interrupts_enabled(true);
        return length + 1;
    case 0xE4:
        set_ax(m.port_in(at[length + 1], 1), 1);
        return length + 2;
    case 0xE5:
        set_ax(m.port_in(at[length + 1], wide), wide);
        return length + 2;
    case 0xEC:
        set_ax(m.port_in(dx, 1), 1);
        return length + 1;
    case 0xED:
        set_ax(m.port_in(dx, wide), wide);
        return length + 1;
    case 0xE6:
        m.port_out(at[length + 1], ax & 0xFF, 1);
        return length + 2;
    case 0xE7:
        m.port_out(at[length + 1], ax & width_mask(wide), wide);
        return length + 2;
    case 0xEE:
        m.port_out(dx, ax & 0xFF, 1);
        return length + 1;
    case 0xEF:
        m.port_out(dx, ax & width_mask(wide), wide);
        return length + 1;
    // Nothing has been changed at this point, so on_fault can treat the instruction as a genuine
    // fault.
    default:
        return 0;
    }
}

void on_fault(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* regs = uc->uc_mcontext.gregs;
    const auto* at = reinterpret_cast<const std::uint8_t*>(regs[reg_ip]);
    // A privileged instruction raises a general-protection fault, reported with SI_KERNEL; anything else is a
    // memory access fault (possibly fetching the instruction itself), which must not be decoded.
    const bool privileged = info->si_code == SI_KERNEL;
    const unsigned length = active_machine == nullptr || !privileged ? 0 : emulate(*active_machine, regs);
    if (length == 0) {
        // A real memory fault: hand it back to the previous handler (or the default action) by faulting again.
        std::fprintf(stderr, "host_sim: memory fault at instruction %p\n", static_cast<const void*>(at));
        // The instruction pointer is left alone, so returning runs the same instruction again,
        // this time under the restored action.
        sigaction(SIGSEGV, &previous_action, nullptr);
        return;
    }
    // Step past the instruction before delivering anything, so the interrupted code resumes after
    // the STI once the handlers have run.
    regs[reg_ip] += length;
    if (at[0] == 0xFB)
        active_machine->deliver_pending();
}

}  // namespace

machine::machine() {
    active_machine = this;
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // SA_NODEFER keeps SIGSEGV unblocked while on_fault runs. An interrupt handler started from
    // there executes port instructions of its own, and those must be able to trap again.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_action);
}

machine::~machine() {
    sigaction(SIGSEGV, &previous_action, nullptr);
    active_machine = nullptr;
}

void machine::attach(std::uint16_t first_port, std::uint16_t count, port_device& device) {
    // Stores a plain pointer, so the device must outlive its claim or be detached first. A later
    // attach to the same port replaces the earlier one.
    for (unsigned i = 0; i < count; ++i)
        ports_[static_cast<std::uint16_t>(first_port + i)] = &device;
}

void machine::detach(std::uint16_t first_port, std::uint16_t count) {
    for (unsigned i = 0; i < count; ++i)
        ports_.erase(static_cast<std::uint16_t>(first_port + i));
}

std::uint32_t machine::port_in(std::uint16_t port, unsigned width) {
    // Starts as all ones for the width, which is what a port without a device reads as; a byte
    // read gives 0xFF.
    std::uint32_t value = width_mask(width);
    const auto it = ports_.find(port);
    if (it == ports_.end()) {
        faults_.push_back("read of unclaimed port 0x" + std::to_string(port));
    } else {
        value = it->second->port_read(port, width) & width_mask(width);
    }
    port_log_.push_back({false, port, width, value});
    return value;
}

void machine::port_out(std::uint16_t port, std::uint32_t value, unsigned width) {
    // Logged before the device sees the write, so accesses to unclaimed ports are in the log too
    // and the order is kept if the device causes further accesses.
    port_log_.push_back({true, port, width, value});
    const auto it = ports_.find(port);
    if (it == ports_.end()) {
        faults_.push_back("write of unclaimed port 0x" + std::to_string(port));
        return;
    }
    it->second->port_write(port, value, width);
}

void machine::set_interrupts_enabled(bool on) { interrupts_enabled_ = on; }

irq_line& machine::irq(unsigned line) {
    // Creates the line on first use. References into a std::map stay valid when others are added,
    // so callers may keep the result.
    irq_line& l = lines_[line];
    l.machine_ = this;
    l.number_ = line;
    return l;
}

void machine::disable_irq(unsigned line) {
    note("disable_irq " + std::to_string(line));
    ++irq(line).disable_depth_;
}

void machine::enable_irq(unsigned line) {
    note("enable_irq " + std::to_string(line));
    irq_line& l = irq(line);
    if (l.disable_depth_ == 0) {
        faults_.push_back("enable_irq of line " + std::to_string(line) + " that is not disabled");
        return;
    }
    // Disables nest: after two disable_irq calls only the second enable_irq can deliver. If the
    // interrupt flag is clear then, the line stays pending until an STI.
    if (--l.disable_depth_ == 0 && l.pending_ && interrupts_enabled_)
        l.deliver();
}

void machine::deliver_pending() {
    // Goes through the lines in ascending number and tests the conditions afresh for each, since a
    // handler may mask another line.
    for (auto& [number, line] : lines_) {
        if (line.pending_ && !line.masked() && interrupts_enabled_)
            line.deliver();
    }
}

std::vector<std::string> machine::take_faults() {
    std::vector<std::string> out;
    out.swap(faults_);
    return out;
}

void irq_line::request(irq_handler_fn handler, void* dev_id) {
    handler_ = handler;
    dev_id_ = dev_id;
}

void irq_line::release() {
    handler_ = nullptr;
    dev_id_ = nullptr;
    // Drops an undelivered interrupt with the handler, but keeps the disable depth and the
    // delivery count.
    pending_ = false;
}

int irq_line::raise() {
    // Latched before the checks, so a refused interrupt is remembered. It is a single bit: several
    // raises while masked lead to one delivery.
    pending_ = true;
    if (masked() || !machine_->interrupts_enabled_ || machine_->handler_depth_ > 0)
        return -1;
    return deliver();
}

int irq_line::deliver() {
    // Cleared before the handler runs, so that a raise from inside the handler is latched anew and
    // not wiped out afterwards.
    pending_ = false;
    if (handler_ == nullptr) {
        machine_->faults_.push_back("interrupt on line " + std::to_string(number_) + " with no handler");
        return -1;
    }
    ++delivered_;
    // Saved and put back around the call, so a CLI or STI inside the handler does not leak into
    // the interrupted code.
    const bool was_enabled = machine_->interrupts_enabled_;
    machine_->interrupts_enabled_ = false;
    ++machine_->handler_depth_;
    const int result = handler_(static_cast<int>(number_), dev_id_);
    --machine_->handler_depth_;
    machine_->interrupts_enabled_ = was_enabled;
    return result;
}

}  // namespace host_sim
