/*
 * Swaps the global port_io table for functions that answer from a script and log each access.
 * Those functions are static, so they find the installed object and its state through current_.
 * The log they append to is what written_to and reads_of scan afterwards. The destructor puts back
 * the table the constructor saved.
 */
#include "tests/support/fake_ports.h"

#include <cassert>

fake_ports* fake_ports::current_;

fake_ports::fake_ports() {
    assert(current_ == nullptr);
    current_ = this;
    saved_ = port_io;
    port_io = {read8, write8, write16};
}

fake_ports::~fake_ports() {
    port_io = saved_;
    current_ = nullptr;
}

void fake_ports::queue_values(std::uint16_t port, std::vector<std::uint8_t> values) {
    auto& q = queued_[port];
    q.insert(q.end(), values.begin(), values.end());
}

std::string fake_ports::written_to(std::uint16_t port) const {
    std::string out;
    for (const auto& a : log_)
        if (a.op == port_access::kind::write8 && a.port == port)
            out += static_cast<char>(a.value);
    return out;
}

std::size_t fake_ports::reads_of(std::uint16_t port) const {
    std::size_t n = 0;
    for (const auto& a : log_)
        n += a.op == port_access::kind::read8 && a.port == port;
    return n;
}

std::uint8_t fake_ports::read8(std::uint16_t port) {
    fake_ports& f = *current_;
    std::uint8_t value = 0xff;  // an absent device floats high
    // A queued value wins over the fixed one, and a drained queue falls back to it: with 1 queued
    // and 5 fixed, two reads give 1, then 5.
    if (auto q = f.queued_.find(port); q != f.queued_.end() && !q->second.empty()) {
        value = q->second.front();
        q->second.pop_front();
    } else if (auto v = f.values_.find(port); v != f.values_.end()) {
        value = v->second;
    }
    f.log_.push_back({port_access::kind::read8, port, value});
    return value;
}

void fake_ports::write8(std::uint8_t value, std::uint16_t port) {
    current_->log_.push_back({port_access::kind::write8, port, value});
    // The write is logged first, so a callback that inspects the log already finds it there.
    if (current_->on_write)
        current_->on_write(port, value);
}

void fake_ports::write16(std::uint16_t value, std::uint16_t port) {
    current_->log_.push_back({port_access::kind::write16, port, value});
    if (current_->on_write)
        current_->on_write(port, value);
}
