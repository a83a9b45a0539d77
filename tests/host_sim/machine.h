// The processor and bus the modules run on, as far as they reach past the host's services: the interrupt
// flag, port I/O and interrupt lines.
//
// Module code runs natively in the test process. The privileged instructions it may execute (CLI, STI, IN,
// OUT with a byte, word or doubleword, port in DX or as an immediate) fault in user mode; the machine's
// fault handler emulates them against this record and resumes after the instruction. PUSHF and POPF do not
// fault: they show and keep the process's own interrupt flag, so module code must not rely on them to see or
// restore the emulated flag. The one exception is the saving idiom `pushf; pop reg; cli`, whose saved copy
// the CLI emulation corrects to the emulated flag; such a copy is restored by a conditional STI.
//
// Device models attach to port ranges (port_device) and raise interrupt lines (irq_line). A test plays the
// board driver: it requests a line with the module's handler, and the host runs that handler with the
// interrupt flag clear, as the hosts do.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/host_abi/netdev.h"

namespace host_sim {

class port_device {
  public:
    virtual ~port_device() = default;
    // width is 1, 2 or 4 bytes.
    virtual std::uint32_t port_read(std::uint16_t port, unsigned width) = 0;
    virtual void port_write(std::uint16_t port, std::uint32_t value, unsigned width) = 0;
};

struct port_access {
    bool write;
    std::uint16_t port;
    unsigned width;
    std::uint32_t value;
    bool operator==(const port_access&) const = default;
};

class machine;

class irq_line {
  public:
    // What a board driver does with its line; one handler per line here.
    void request(irq_handler_fn handler, void* dev_id);
    void release();
    // The device asserts the line. The handler runs at once when the line is unmasked and the processor takes
    // interrupts; otherwise the interrupt stays pending until both hold. Returns the handler's result, or -1
    // when nothing ran.
    int raise();
    bool masked() const { return disable_depth_ > 0; }
    int disable_depth() const { return disable_depth_; }
    bool pending() const { return pending_; }
    int delivered() const { return delivered_; }

  private:
    friend class machine;
    int deliver();
    machine* machine_ = nullptr;
    unsigned number_ = 0;
    irq_handler_fn handler_ = nullptr;
    void* dev_id_ = nullptr;
    int disable_depth_ = 0;
    bool pending_ = false;
    int delivered_ = 0;
};

class machine {
  public:
    machine();
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    void attach(std::uint16_t first_port, std::uint16_t count, port_device& device);
    void detach(std::uint16_t first_port, std::uint16_t count);
    // Every emulated port access, in order.
    const std::vector<port_access>& port_log() const { return port_log_; }
    void clear_port_log() { port_log_.clear(); }

    bool interrupts_enabled() const { return interrupts_enabled_; }
    void set_interrupts_enabled(bool on);
    bool in_interrupt_handler() const { return handler_depth_ > 0; }
    irq_line& irq(unsigned line);

    // Used by the host's services and by the fault handler.
    std::uint32_t port_in(std::uint16_t port, unsigned width);
    void port_out(std::uint16_t port, std::uint32_t value, unsigned width);
    void disable_irq(unsigned line);
    void enable_irq(unsigned line);
    void deliver_pending();
    // Faults the machine saw (unclaimed ports, unbalanced enables); the host reports them with its own.
    const std::vector<std::string>& faults() const { return faults_; }
    std::vector<std::string> take_faults();

    // What module code did to interrupts and preemption, in order: "cli", "sti", "disable_irq N",
    // "enable_irq N", and the host's "preempt+1", "preempt-1", "preempt_point".
    const std::vector<std::string>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    void note(std::string event) { events_.push_back(std::move(event)); }

  private:
    friend class irq_line;
    std::map<std::uint16_t, port_device*> ports_;
    std::vector<port_access> port_log_;
    std::map<unsigned, irq_line> lines_;
    std::vector<std::string> faults_;
    std::vector<std::string> events_;
    bool interrupts_enabled_ = true;
    int handler_depth_ = 0;
};

}  // namespace host_sim
