// A port table for host tests: it records every access in order and answers reads from a script (a fixed
// value per port, or a queue of values consumed one read at a time).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/port_io.h"

struct port_access {
    enum class kind { read8, write8, write16 } op;
    std::uint16_t port;
    std::uint16_t value;
    bool operator==(const port_access&) const = default;
};

class fake_ports {
  public:
    // Installs this fake in port_io for the object's lifetime; one at a time.
    fake_ports();
    ~fake_ports();
    fake_ports(const fake_ports&) = delete;
    fake_ports& operator=(const fake_ports&) = delete;

    void set_value(std::uint16_t port, std::uint8_t value) { values_[port] = value; }
    // Called after every write, so a fake device can react (an A20 gate that opens, say).
    std::function<void(std::uint16_t port, std::uint16_t value)> on_write;
    void queue_values(std::uint16_t port, std::vector<std::uint8_t> values);

    const std::vector<port_access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Bytes written with write8 to one port, as a string.
    std::string written_to(std::uint16_t port) const;
    std::size_t reads_of(std::uint16_t port) const;

  private:
    static std::uint8_t read8(std::uint16_t port);
    static void write8(std::uint8_t value, std::uint16_t port);
    static void write16(std::uint16_t value, std::uint16_t port);

    static fake_ports* current_;
    port_io_table saved_{};
    std::map<std::uint16_t, std::uint8_t> values_;
    std::map<std::uint16_t, std::deque<std::uint8_t>> queued_;
    std::vector<port_access> log_;
};
