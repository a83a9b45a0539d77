// What a board driver of a DP8390-family card shares with the 8390 core: the private record at the start of
// the device's private area, the ring header the chip stores in front of each received frame, and the
// core's exports. The record's layout is fixed per host (pointers and words are 8 bytes on the x86-64 host,
// 4 on the i386 host) because board drivers built separately reach its members by offset.
#pragma once

#include "modules/host_abi/netdev.h"
#include "modules/host_abi/spinlock.h"

// The 4 bytes in front of each frame in the receive ring; `size` counts them too.
struct rx_ring_header {
    host_abi::u8 status;
    host_abi::u8 nxpg;
    host_abi::u16 size;
};
static_assert(sizeof(rx_ring_header) == 4);

typedef void(HOST_CALL* board_reset_fn)(net_device* dev);
typedef void(HOST_CALL* board_read_header_fn)(net_device* dev, rx_ring_header* header, int ring_page);
typedef void(HOST_CALL* board_write_tx_fn)(net_device* dev, int count, const unsigned char* bytes, int start_page);
typedef void(HOST_CALL* board_read_frame_fn)(net_device* dev, int count, sk_buff* skb, int card_offset);

namespace ei {
// `state_bits`
inline constexpr host_abi::u8 wide_bus = 0x02;
inline constexpr host_abi::u8 big_endian_bus = 0x04;
inline constexpr host_abi::u8 tx_active = 0x08;
inline constexpr host_abi::u8 ints_masked = 0x10;
// `msg_classes`
inline constexpr host_abi::u32 msg_drv = 0x0001;
inline constexpr host_abi::u32 msg_probe = 0x0002;
inline constexpr host_abi::u32 msg_rx_err = 0x0040;
inline constexpr host_abi::u32 msg_tx_err = 0x0080;
inline constexpr host_abi::u32 msg_intr = 0x0200;
inline constexpr host_abi::u32 msg_rx_status = 0x0800;
// Transmit buffers: two of six pages each from `tx_first_page`. `tx1` and `tx2` hold the length of a frame
// loaded and not yet started (> 0), or one of these.
inline constexpr int tx_buffer_pages = 6;
inline constexpr host_abi::s16 tx_buffer_free = 0;
inline constexpr host_abi::s16 tx_buffer_on_wire = -1;
// `last_tx_buffer`: the last transmit decision, kept for the completion handling's consistency check. The
// values are part of the record board drivers read.
enum class tx_trace : host_abi::s16 {
    first_started_by_transmit = -1,
    second_started_by_transmit = -2,
    first_started_by_completion = 1,
    second_started_by_completion = 2,
    idle_after_second = 10,
    idle_after_first = 20,
};
}  // namespace ei

struct ei_private {
    // Board-owned.
    const char* board_label;
    board_reset_fn board_reset;
    board_read_header_fn board_read_header;
    board_write_tx_fn board_write_tx;
    board_read_frame_fn board_read_frame;
    host_abi::word board_words[3];
    // Core-owned unless marked.
    host_abi::u8 mcast_hash[8];
    host_abi::u8 state_bits;       // shared: the board sets the bus flags, the core the rest
    host_abi::u8 tx_first_page;    // board
    host_abi::u8 ring_first_page;  // board
    host_abi::u8 ring_end_page;    // board
    host_abi::u8 ring_next_page;
    host_abi::u8 xcvr_select;  // board reads it; the core flips bit 0
    host_abi::u8 tx_waiting;
    // Core-owned: where a fault of CURR read outside the ring stands (0 none, 1 reported, 2 ring renewed). It
    // fills what was padding, so no member a board driver reaches moves.
    host_abi::u8 curr_outside_walks;
    host_abi::s16 tx1;
    host_abi::s16 tx2;
    ei::tx_trace last_tx_buffer;
    host_abi::u8 board_bytes[3];  // board
    host_abi::word board_area_words[2];
    [[no_unique_address]] host_abi::spinlock regs_lock;
    host_abi::u32 msg_classes;
};

#define EI_ASSERT_OFFSET(member, x86_64, i386) \
    static_assert(offsetof(ei_private, member) == (host_abi::host_is_x86_64 ? (x86_64) : (i386)), #member)
EI_ASSERT_OFFSET(board_label, 0, 0);
EI_ASSERT_OFFSET(board_reset, 8, 4);
EI_ASSERT_OFFSET(board_read_header, 16, 8);
EI_ASSERT_OFFSET(board_write_tx, 24, 12);
EI_ASSERT_OFFSET(board_read_frame, 32, 16);
EI_ASSERT_OFFSET(board_words, 40, 20);
EI_ASSERT_OFFSET(mcast_hash, 64, 32);
EI_ASSERT_OFFSET(state_bits, 72, 40);
EI_ASSERT_OFFSET(tx_first_page, 73, 41);
EI_ASSERT_OFFSET(ring_first_page, 74, 42);
EI_ASSERT_OFFSET(ring_end_page, 75, 43);
EI_ASSERT_OFFSET(ring_next_page, 76, 44);
EI_ASSERT_OFFSET(xcvr_select, 77, 45);
EI_ASSERT_OFFSET(tx_waiting, 78, 46);
EI_ASSERT_OFFSET(curr_outside_walks, 79, 47);
EI_ASSERT_OFFSET(tx1, 80, 48);
EI_ASSERT_OFFSET(tx2, 82, 50);
EI_ASSERT_OFFSET(last_tx_buffer, 84, 52);
EI_ASSERT_OFFSET(board_bytes, 86, 54);
EI_ASSERT_OFFSET(board_area_words, 96, 60);
EI_ASSERT_OFFSET(msg_classes, 112, 68);
#undef EI_ASSERT_OFFSET
static_assert(sizeof(ei_private) == (host_abi::host_is_x86_64 ? 120 : 72));

inline ei_private* ei_priv(net_device* dev) { return static_cast<ei_private*>(host_abi::netdev_priv(dev)); }

// The core's exports.
extern "C" {
HOST_CALL void NS8390_init(net_device* dev, int startp);
HOST_CALL net_device* __alloc_ei_netdev(int extra_size);
HOST_CALL int ei_close(net_device* dev);
HOST_CALL netdev_counters* ei_get_stats(net_device* dev);
HOST_CALL int ei_interrupt(int line, void* dev_id);
extern const device_op_table ei_netdev_ops;
HOST_CALL int ei_open(net_device* dev);
HOST_CALL void ei_set_multicast_list(net_device* dev);
HOST_CALL int ei_start_xmit(sk_buff* skb, net_device* dev);
HOST_CALL void ei_tx_timeout(net_device* dev, unsigned queue);
}
