// The scene every 8390 scenario plays in: the simulated host with the real 8390 module file loaded, boards of
// our own on one wire, and the checks that hold after every operation (no host or chip fault, preemption
// count back at 0, processor interrupts on, every board's line enabled).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/modules_8390/board.h"

namespace ns8390_test {

constexpr std::array<u8, 6> station_a = {0x00, 0x00, 0xC0, 0x11, 0x22, 0x33};
constexpr std::array<u8, 6> station_b = {0x00, 0x00, 0xC0, 0x44, 0x55, 0x66};

// A register access as a short text: "CR<-21", "p0 W0c=04", "p1 R01=00"; failures then read like a trace.
std::string describe(const dp8390::access& a);
std::vector<std::string> describe(const std::vector<dp8390::access>& log);
std::vector<std::string> writes_only(const std::vector<dp8390::access>& log);

// An Ethernet frame: destination, source, type 0x0800, then a counting pattern.
std::vector<u8> ethernet_frame(std::array<u8, 6> dest, std::array<u8, 6> source, std::size_t length, u8 seed = 0);
// What the host receives of a frame: the bytes behind its 14-byte Ethernet header.
std::vector<u8> payload_of(const std::vector<u8>& frame);

class Core : public ::testing::Test {
  protected:
    ~Core() override;
    void TearDown() override;

    void load(const std::vector<std::string>& params = {});
    board& add_board(std::array<u8, 6> address, board_layout layout = {}, std::uint16_t io_base = 0, unsigned irq = 0);
    // The host opens the device (the module's open runs, then the device is marked running).
    void open(board& b);
    // A frame buffer the host hands to the transmit operation.
    sk_buff* frame(const std::vector<u8>& bytes, u8 tx_flags = 0);
    int transmit(board& b, const std::vector<u8>& bytes, u8 tx_flags = 0);
    // Puts the wire's frames into the receivers; their interrupt handlers run as the lines rise.
    void deliver() { wire.deliver(); }

    // The state every operation leaves behind. A line a test holds disabled itself is left out.
    void expect_settled(const char* after);
    void hold_line(board& b);
    void release_line(board& b);
    int* module_int(const char* name);
    // The host's log from the mark on (set after a scene is built, so set-up messages such as the banner stay out).
    void mark_log() { log_mark_ = host.log().size(); }
    std::string new_log() const { return host.log().substr(log_mark_); }
    // The level digit of the first message containing `fragment` ('?' when there is none).
    char level_of(const std::string& fragment) const;

    host_sim::host host;
    std::unique_ptr<host_sim::loaded_module> module;
    std::unique_ptr<core_exports> core;
    dp8390::wire wire;
    std::vector<std::unique_ptr<board>> boards;
    std::vector<const board*> held_;
    std::size_t log_mark_ = 0;
};

}  // namespace ns8390_test
