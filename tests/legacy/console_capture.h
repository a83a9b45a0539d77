// The early console mirrored to a recording serial port, for tests that check what the boot code prints.
#pragma once

#include <string>

#include "arch/x86/boot/compressed/shared/console.h"
#include "tests/support/fake_ports.h"

class console_capture {
  public:
    static constexpr std::uint16_t port = 0x3f8;

    console_capture() { console.console_serial_port = port; }
    ~console_capture() { console = {}; }

    // The text as printed, without the carriage returns the serial console adds before line feeds.
    std::string printed() const {
        std::string out;
        for (char c : ports_.written_to(port))
            if (c != '\r')
                out += c;
        return out;
    }
    void clear() { ports_.clear_log(); }
    fake_ports& ports() { return ports_; }

  private:
    fake_ports ports_;
};
