/*
 * Joins the module's entry points to a chip model through a simulated host. Register accesses by
 * the module arrive at port_read and port_write and go on to the chip, while packet data takes the
 * callbacks, which copy to and from the chip's memory. A callback receives just the net_device, so
 * the constructor stores a pointer to the board behind ei_private and of() fetches it back. In the
 * other direction, a change of the chip's interrupt output becomes a raise of the host line, on
 * which the module's handler is installed.
 */
#include "tests/modules_8390/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ns8390_test {
namespace {

// A missing export stops the run here with its name, not later in a call through null. The cast is
// unchecked: T must match the symbol's real type.
template <typename T>
T resolve(const host_sim::loaded_module& m, const char* name) {
    void* address = m.symbol(name);
    if (address == nullptr) {
        std::fprintf(stderr, "8390 module lacks %s\n", name);
        std::abort();
    }
    return reinterpret_cast<T>(address);
}

// The span of the chip's register window; attach and detach must agree on it.
constexpr std::uint16_t chip_ports = 16;
constexpr std::size_t page_size = dp8390::page_size;

}  // namespace

core_exports::core_exports(const host_sim::loaded_module& m)
    : init(resolve<decltype(init)>(m, "NS8390_init")),
      alloc(resolve<decltype(alloc)>(m, "__alloc_ei_netdev")),
      close(resolve<decltype(close)>(m, "ei_close")),
      get_stats(resolve<decltype(get_stats)>(m, "ei_get_stats")),
      interrupt(resolve<decltype(interrupt)>(m, "ei_interrupt")),
      ops(resolve<const device_op_table*>(m, "ei_netdev_ops")),
      open(resolve<decltype(open)>(m, "ei_open")),
      set_multicast_list(resolve<decltype(set_multicast_list)>(m, "ei_set_multicast_list")),
      start_xmit(resolve<decltype(start_xmit)>(m, "ei_start_xmit")),
      tx_timeout(resolve<decltype(tx_timeout)>(m, "ei_tx_timeout")) {}

board::board(host_sim::host& h, const core_exports& core, dp8390::wire& w, std::uint16_t io_base, unsigned irq_line,
             std::array<u8, 6> address, board_layout layout, const char* label)
    : host_(h), io_base_(io_base), irq_(irq_line) {
    w.attach(chip_);
    h.cpu().attach(io_base, chip_ports, *this);
    // The size asks for room behind ei_private for one pointer, which the memcpy below fills.
    dev_ = core.alloc(static_cast<int>(sizeof(board*)));
    if (dev_ == nullptr)
        return;
    board* self = this;
    // Stores the address of this object, so the board must stay where it was built; copying is
    // deleted for that reason too.
    std::memcpy(reinterpret_cast<char*>(ei()) + sizeof(ei_private), &self, sizeof self);
    dev_->base_addr = io_base;
    dev_->irq = static_cast<int>(irq_line);
    std::memcpy(dev_->dev_addr, address.data(), address.size());
    ei_private* e = ei();
    e->board_label = label;
    e->board_reset = reset_cb;
    e->board_read_header = read_header_cb;
    e->board_write_tx = write_tx_cb;
    e->board_read_frame = read_frame_cb;
    e->tx_first_page = layout.tx_first_page;
    e->ring_first_page = layout.ring_first_page;
    e->ring_end_page = layout.ring_end_page;
    e->state_bits = layout.state_bits;
    // The handler goes in before the hook below, so the first rising edge already finds it, with
    // the device fields filled in.
    line().request(core.interrupt, dev_);
    chip_.on_interrupt_change = [this] { interrupt_level_changed(); };
}

board::~board() {
    // The hook goes first so that the chip can no longer raise a line being released. The line is
    // released before the device is freed, because its handler was registered with that device.
    chip_.on_interrupt_change = nullptr;
    line().release();
    host_.cpu().detach(io_base_, chip_ports);
    if (dev_ != nullptr)
        host_.free_device(dev_);
}

host_sim::irq_line& board::line() { return host_.cpu().irq(irq_); }

board& board::of(net_device* dev) {
    board* b;
    std::memcpy(&b, reinterpret_cast<char*>(ei_priv(dev)) + sizeof(ei_private), sizeof b);
    return *b;
}

std::uint32_t board::port_read(std::uint16_t port, unsigned width) {
    if (width != 1)
        host_.fault("8390 board: a DP8390 register read that is not one byte wide");
    // The chip counts registers from 0: port 0x307 on a board at 0x300 is register 7.
    return chip_.read(port - io_base_);
}

void board::port_write(std::uint16_t port, std::uint32_t value, unsigned width) {
    if (width != 1)
        host_.fault("8390 board: a DP8390 register write that is not one byte wide");
    chip_.write(port - io_base_, static_cast<u8>(value));
}

// Turns the chip's level into edges: a second cause arriving while the output is already high
// raises nothing.
void board::interrupt_level_changed() {
    const bool now = chip_.interrupt_asserted();
    const bool rising = now && !asserted_;
    // Must precede raise(): the handler may run inside it, touch the chip and re-enter this
    // function. Storing afterwards would overwrite the newer level.
    asserted_ = now;
    if (rising)
        line().raise();
}

HOST_CALL void board::reset_cb(net_device* dev) {
    board& b = of(dev);
    ++b.resets_;
    // Keeps the low select bit as it stood at this reset; -1 means no reset has happened yet.
    b.transceiver_ = b.ei()->xcvr_select & 1;
    b.chip_.reset();
}

HOST_CALL void board::read_header_cb(net_device* dev, rx_ring_header* header, int ring_page) {
    board& b = of(dev);
    b.chip_.check_ring_read(static_cast<unsigned>(ring_page), "ring header read");
    const auto memory = b.chip_.memory();
    // The mask keeps the index within 256 pages even for a page number the check has objected to.
    const std::size_t at = (static_cast<std::size_t>(ring_page) & 0xFF) * page_size;
    header->status = memory[at];
    header->nxpg = memory[at + 1];
    // The size is little-endian: bytes 0x40, 0x01 give 0x0140, or 320.
    header->size = static_cast<host_abi::u16>(memory[at + 2] | memory[at + 3] << 8);
}

HOST_CALL void board::write_tx_cb(net_device* dev, int count, const unsigned char* bytes, int start_page) {
    board& b = of(dev);
    // Keeps a copy of the frame and its page for the tests, apart from the card memory, which
    // later frames may overwrite.
    b.written_.emplace_back(bytes, bytes + count);
    b.written_pages_.push_back(start_page);
    const auto memory = b.chip_.memory();
    for (int i = 0; i < count; ++i)
        memory[(static_cast<std::size_t>(start_page) * page_size + static_cast<std::size_t>(i)) % memory.size()] =
            bytes[i];
}

HOST_CALL void board::read_frame_cb(net_device* dev, int count, sk_buff* skb, int card_offset) {
    board& b = of(dev);
    const ei_private* e = b.ei();
    const std::size_t ring_begin = e->ring_first_page * page_size;
    const std::size_t ring_end = e->ring_end_page * page_size;
    b.chip_.check_ring_read(static_cast<unsigned>(card_offset) / page_size, "frame read");
    // The caller must have extended the buffer by count bytes already, since the copy starts at
    // data and leaves tail alone.
    if (skb->tail - skb->data < count)
        b.host_.fault("8390 board: frame read beyond the extended data area");
    const auto memory = b.chip_.memory();
    std::size_t at = static_cast<std::size_t>(card_offset);
    for (int i = 0; i < count; ++i) {
        // With the default ring, pages 0x4C to 0x80, a 32-byte read from 0x7FF0 takes 16 bytes up
        // to 0x7FFF and the other 16 from 0x4C00.
        if (at >= ring_end)
            at = ring_begin + (at - ring_end);  // the frame continues at the ring's start
        skb->data[i] = memory[at++];
    }
}

}  // namespace ns8390_test
