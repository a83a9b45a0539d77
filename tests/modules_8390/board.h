// A board driver of our own for a shared-memory DP8390 card, run against the loaded 8390 module. It
// allocates its device with the module's `__alloc_ei_netdev`, fills the board members of `ei_private`, puts
// the chip model on the I/O ports and installs the module's `ei_interrupt` on an interrupt line. Its four
// callbacks move bytes between host memory and the chip's buffer memory; ring reads are checked against the
// ring so that a core that leaves the ring is caught.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/8390/8390.h"
#include "tests/dp8390/dp8390_model.h"
#include "tests/host_sim/host.h"
#include "tests/host_sim/loader.h"

namespace ns8390_test {

using host_abi::u8;

// The module's exports, resolved by name in the loaded module.
struct core_exports {
    explicit core_exports(const host_sim::loaded_module& m);
    decltype(&NS8390_init) init;
    decltype(&__alloc_ei_netdev) alloc;
    decltype(&ei_close) close;
    decltype(&ei_get_stats) get_stats;
    decltype(&ei_interrupt) interrupt;
    const device_op_table* ops;
    decltype(&ei_open) open;
    decltype(&ei_set_multicast_list) set_multicast_list;
    decltype(&ei_start_xmit) start_xmit;
    decltype(&ei_tx_timeout) tx_timeout;
};

struct board_layout {
    u8 tx_first_page = 0x40;
    u8 ring_first_page = 0x4C;
    u8 ring_end_page = 0x80;
    u8 state_bits = 0;
};

class board : public host_sim::port_device {
  public:
    board(host_sim::host& h, const core_exports& core, dp8390::wire& w, std::uint16_t io_base, unsigned irq_line,
          std::array<u8, 6> address, board_layout layout = {}, const char* label = "testcard");
    ~board() override;
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    net_device* dev() const { return dev_; }
    ei_private* ei() const { return ei_priv(dev_); }
    dp8390::chip& chip() { return chip_; }
    host_sim::irq_line& line();
    std::uint16_t io_base() const { return io_base_; }

    // What the callbacks saw.
    int resets() const { return resets_; }
    int transceiver_at_last_reset() const { return transceiver_; }
    const std::vector<std::vector<u8>>& written_frames() const { return written_; }
    const std::vector<int>& written_pages() const { return written_pages_; }

    std::uint32_t port_read(std::uint16_t port, unsigned width) override;
    void port_write(std::uint16_t port, std::uint32_t value, unsigned width) override;

  private:
    static board& of(net_device* dev);
    static HOST_CALL void reset_cb(net_device* dev);
    static HOST_CALL void read_header_cb(net_device* dev, rx_ring_header* header, int ring_page);
    static HOST_CALL void write_tx_cb(net_device* dev, int count, const unsigned char* bytes, int start_page);
    static HOST_CALL void read_frame_cb(net_device* dev, int count, sk_buff* skb, int card_offset);
    void interrupt_level_changed();

    host_sim::host& host_;
    dp8390::chip chip_;
    std::uint16_t io_base_;
    unsigned irq_;
    net_device* dev_ = nullptr;
    bool asserted_ = false;
    int resets_ = 0;
    int transceiver_ = -1;
    std::vector<std::vector<u8>> written_;
    std::vector<int> written_pages_;
};

}  // namespace ns8390_test
