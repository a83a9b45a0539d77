// The 8390 core: a library for board drivers of Ethernet cards built around the DP8390 controller and its
// clones. It drives no card itself; board drivers allocate devices here, fill the board members of
// `ei_private`, and install `ei_interrupt` on the card's line.
//
// Every register access goes through outb/inb below, which the compiler may neither merge nor reorder
// against other memory accesses: the chip's page-select protocol depends on the exact order.
#include "modules/8390/8390.h"
#include "modules/8390/export_checksums.h"
#include "modules/host_abi/exports.h"
#include "modules/host_abi/host_abi.h"

using namespace host_abi;

// Module globals: the message-level parameter, whether the banner has been printed, and the banner.
int msg_enable;
int version_printed;
static const char version[] = "8390:v1.10cvs 9/23/94 core library for DP8390 network cards\n";

namespace {

// DP8390 register offsets (page 0 unless noted).
constexpr unsigned reg_cr = 0x00;
constexpr unsigned reg_pstart = 0x01;
constexpr unsigned reg_pstop = 0x02;
constexpr unsigned reg_bnry = 0x03;
constexpr unsigned reg_tpsr = 0x04;  // write
constexpr unsigned reg_tsr = 0x04;   // read
constexpr unsigned reg_tbcr0 = 0x05;
constexpr unsigned reg_tbcr1 = 0x06;
constexpr unsigned reg_isr = 0x07;
constexpr unsigned reg_rbcr0 = 0x0A;
constexpr unsigned reg_rbcr1 = 0x0B;
constexpr unsigned reg_rcr = 0x0C;
constexpr unsigned reg_tcr = 0x0D;    // write
constexpr unsigned reg_cntr0 = 0x0D;  // read
constexpr unsigned reg_dcr = 0x0E;    // write
constexpr unsigned reg_cntr1 = 0x0E;  // read
constexpr unsigned reg_imr = 0x0F;    // write
constexpr unsigned reg_cntr2 = 0x0F;  // read
constexpr unsigned reg_par0 = 0x01;   // page 1
constexpr unsigned reg_curr = 0x07;   // page 1
constexpr unsigned reg_mar0 = 0x08;   // page 1

// Command register values.
constexpr u8 cr_page0 = 0x20;
constexpr u8 cr_stop = 0x21;
constexpr u8 cr_start = 0x22;
constexpr u8 cr_transmit = 0x26;
constexpr u8 cr_page1 = 0x60;
constexpr u8 cr_stop_page1 = 0x61;
constexpr u8 cr_txp = 0x04;

// Interrupt status and mask bits.
constexpr u8 isr_prx = 0x01;
constexpr u8 isr_ptx = 0x02;
constexpr u8 isr_rxe = 0x04;
constexpr u8 isr_txe = 0x08;
constexpr u8 isr_ovw = 0x10;
constexpr u8 isr_cnt = 0x20;
constexpr u8 isr_rdc = 0x40;
constexpr u8 isr_all = 0xFF;
constexpr u8 isr_six_sources = 0x3F;
constexpr u8 imr_enable = 0x3F;
constexpr u8 imr_mask_all = 0x00;

// Transmit status bits.
constexpr u8 tsr_ptx = 0x01;
constexpr u8 tsr_col = 0x04;
constexpr u8 tsr_abt = 0x08;
constexpr u8 tsr_crs = 0x10;
constexpr u8 tsr_fu = 0x20;
constexpr u8 tsr_cdh = 0x40;
constexpr u8 tsr_owc = 0x80;

// Receive status bits.
constexpr u8 rsr_intact = 0x01;
constexpr u8 rsr_fifo_overrun = 0x08;
constexpr u8 rsr_multicast = 0x20;

// Receive, transmit and data configuration.
constexpr u8 rcr_monitor = 0x20;
constexpr u8 rcr_broadcast = 0x04;
constexpr u8 rcr_multicast = 0x0C;
constexpr u8 rcr_promiscuous = 0x1C;
constexpr u8 tcr_loopback = 0x02;
constexpr u8 tcr_normal = 0x00;
constexpr u8 dcr_bytes = 0x48;
constexpr u8 dcr_words = 0x49;
constexpr u8 dcr_words_big_endian = 0x4B;

constexpr int min_frame_length = 60;
constexpr unsigned min_ring_size = 64;    // ring header + minimum frame
constexpr unsigned max_ring_size = 1522;  // ring header + longest frame
constexpr int frames_per_walk = 9;
constexpr int max_passes = 12;
constexpr int default_watchdog_ticks = 50;
constexpr int xmit_busy = 0x10;
constexpr unsigned long udelay_1000us = 1000ul * 4295ul;
constexpr int overrun_wait_steps = 10;

constexpr unsigned queue_stopped_bit = 1u << queue_driver_stopped;
constexpr unsigned running_bit = 1u << state_running;

#define KERN_ERR  "\0013"
#define KERN_INFO "\0016"

inline void outb(u8 value, word port) {
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(static_cast<u16>(port)) : "memory");
}

inline u8 inb(word port) {
    u8 value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(static_cast<u16>(port)) : "memory");
    return value;
}

inline void write_reg(net_device* dev, unsigned offset, u8 value) { outb(value, dev->base_addr + offset); }
inline u8 read_reg(net_device* dev, unsigned offset) { return inb(dev->base_addr + offset); }

inline bool device_running(const net_device* dev) { return (dev->state & running_bit) != 0; }

inline void stop_queue(net_device* dev) {
    if constexpr (host_is_x86_64)
        dev->tx_queue.trans_start = jiffies;
    dev->tx_queue.state |= queue_stopped_bit;
}

inline void start_queue(net_device* dev) { dev->tx_queue.state &= ~static_cast<word>(queue_stopped_bit); }

inline void stamp_queue(net_device* dev) {
    const word now = jiffies;
    if (dev->tx_queue.trans_start != now)
        dev->tx_queue.trans_start = now;
}

// The page the boundary register holds while `page` is the next frame to read. Keeping it inside the ring
// matters: the chip compares it with CURR to decide whether the ring is full, and a value below the ring
// would let it overwrite frames not yet read.
inline bool in_ring(const ei_private* ei, u8 page) { return page >= ei->ring_first_page && page < ei->ring_end_page; }

inline u8 boundary_before(const ei_private* ei, u8 page) {
    return page > ei->ring_first_page ? static_cast<u8>(page - 1) : static_cast<u8>(ei->ring_end_page - 1);
}

HOST_CALL void ethdev_setup(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    ether_setup(dev);
    const u32 level = static_cast<u32>(msg_enable);
    if (level > 31)
        ei->msg_classes = ei::msg_drv | ei::msg_probe | ei::msg_rx_err | ei::msg_tx_err;
    else if (level == 0)
        ei->msg_classes = 0;
    else
        ei->msg_classes = (1u << level) - 1;
    if ((ei->msg_classes & ei::msg_drv) && version_printed++ == 0)
        _printk(KERN_INFO "%s", version);
}

void do_set_multicast_list(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    const bool promiscuous = (dev->flags & iff_promiscuous) != 0;
    const bool all_multicast = (dev->flags & iff_all_multicast) != 0;
    if (promiscuous || all_multicast) {
        for (u8& b : ei->mcast_hash)
            b = 0xFF;
    } else {
        for (u8& b : ei->mcast_hash)
            b = 0;
        if (dev->mc_count != 0) {
            for (const netdev_hw_addr* a = dev->mc_list; a != nullptr; a = a->next) {
                const u32 crc = crc32_le(0xFFFFFFFF, a->addr, ethernet_address_length);
                const unsigned bucket = byte_rev_table[crc & 0xFF] >> 2;
                ei->mcast_hash[bucket >> 3] |= static_cast<u8>(1u << (bucket & 7));
            }
        }
    }
    if (device_running(dev))
        write_reg(dev, reg_rcr, rcr_broadcast);
    write_reg(dev, reg_cr, cr_page1);
    for (unsigned i = 0; i < 8; ++i)
        write_reg(dev, reg_mar0 + i, ei->mcast_hash[i]);
    write_reg(dev, reg_cr, cr_page0);
    if (promiscuous)
        write_reg(dev, reg_rcr, rcr_promiscuous);
    else if (all_multicast || dev->mc_count != 0)
        write_reg(dev, reg_rcr, rcr_multicast);
    else
        write_reg(dev, reg_rcr, rcr_broadcast);
}

void ns8390_init(net_device* dev, int startp) {
    ei_private* ei = ei_priv(dev);
    u8 dcr = dcr_bytes;
    if (ei->state_bits & ei::wide_bus)
        dcr = (ei->state_bits & ei::big_endian_bus) ? dcr_words_big_endian : dcr_words;
    write_reg(dev, reg_cr, cr_stop);
    write_reg(dev, reg_dcr, dcr);
    write_reg(dev, reg_rbcr0, 0);
    write_reg(dev, reg_rbcr1, 0);
    write_reg(dev, reg_rcr, rcr_monitor);
    write_reg(dev, reg_tcr, tcr_loopback);
    write_reg(dev, reg_tpsr, ei->tx_first_page);
    ei->tx1 = ei::tx_buffer_free;
    ei->tx2 = ei::tx_buffer_free;
    write_reg(dev, reg_pstart, ei->ring_first_page);
    write_reg(dev, reg_bnry, static_cast<u8>(ei->ring_end_page - 1));
    ei->ring_next_page = ei->ring_first_page;
    write_reg(dev, reg_pstop, ei->ring_end_page);
    write_reg(dev, reg_isr, isr_all);
    write_reg(dev, reg_imr, imr_mask_all);
    write_reg(dev, reg_cr, cr_stop_page1);
    for (unsigned i = 0; i < 6; ++i) {
        write_reg(dev, reg_par0 + i, dev->dev_addr[i]);
        if ((ei->msg_classes & ei::msg_probe) && read_reg(dev, reg_par0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", static_cast<int>(i));
    }
    write_reg(dev, reg_curr, ei->ring_first_page);
    write_reg(dev, reg_cr, cr_stop);
    ei->state_bits &= static_cast<u8>(~ei::tx_active);
    ei->tx1 = ei::tx_buffer_free;
    ei->tx2 = ei::tx_buffer_free;
    if (startp == 0)
        return;
    write_reg(dev, reg_isr, isr_all);
    write_reg(dev, reg_imr, imr_enable);
    write_reg(dev, reg_cr, cr_start);
    write_reg(dev, reg_tcr, tcr_normal);
    write_reg(dev, reg_rcr, rcr_broadcast);
    do_set_multicast_list(dev);
}

void ns8390_trigger_send(net_device* dev, unsigned length, u8 start_page) {
    write_reg(dev, reg_cr, cr_page0);
    if (read_reg(dev, reg_cr) & cr_txp) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    write_reg(dev, reg_tbcr0, static_cast<u8>(length & 0xFF));
    write_reg(dev, reg_tbcr1, static_cast<u8>((length >> 8) & 0xFF));
    write_reg(dev, reg_tpsr, start_page);
    write_reg(dev, reg_cr, cr_transmit);
}

void ei_tx_intr(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    netdev_counters& stats = dev->stats;
    const u8 status = read_reg(dev, reg_tsr);
    write_reg(dev, reg_isr, isr_ptx);
    --ei->tx_waiting;
    if (ei->tx1 < 0) {
        if (ei->last_tx_buffer != ei::tx_trace::first_started_by_completion &&
            ei->last_tx_buffer != ei::tx_trace::first_started_by_transmit)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->board_label,
                    static_cast<int>(ei->last_tx_buffer), ei->tx1);
        ei->tx1 = ei::tx_buffer_free;
        if (ei->tx2 > 0) {
            ei->state_bits |= ei::tx_active;
            ns8390_trigger_send(dev, static_cast<unsigned>(ei->tx2),
                                static_cast<u8>(ei->tx_first_page + ei::tx_buffer_pages));
            stamp_queue(dev);
            ei->tx2 = ei::tx_buffer_on_wire;
            ei->last_tx_buffer = ei::tx_trace::second_started_by_completion;
        } else {
            ei->last_tx_buffer = ei::tx_trace::idle_after_first;
            ei->state_bits &= static_cast<u8>(~ei::tx_active);
        }
    } else if (ei->tx2 < 0) {
        if (ei->last_tx_buffer != ei::tx_trace::second_started_by_completion &&
            ei->last_tx_buffer != ei::tx_trace::second_started_by_transmit)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->board_label,
                    static_cast<int>(ei->last_tx_buffer), ei->tx2);
        ei->tx2 = ei::tx_buffer_free;
        if (ei->tx1 > 0) {
            ei->state_bits |= ei::tx_active;
            ns8390_trigger_send(dev, static_cast<unsigned>(ei->tx1), ei->tx_first_page);
            stamp_queue(dev);
            ei->tx1 = ei::tx_buffer_on_wire;
            ei->last_tx_buffer = ei::tx_trace::first_started_by_completion;
        } else {
            ei->last_tx_buffer = ei::tx_trace::idle_after_second;
            ei->state_bits &= static_cast<u8>(~ei::tx_active);
        }
    }
    if (status & tsr_col)
        ++stats.collisions;
    if (status & tsr_ptx) {
        ++stats.tx_packets;
    } else {
        ++stats.tx_errors;
        if (status & tsr_abt) {
            ++stats.tx_aborted_errors;
            stats.collisions += 16;
        }
        if (status & tsr_crs)
            ++stats.tx_carrier_errors;
        if (status & tsr_fu)
            ++stats.tx_fifo_errors;
        if (status & tsr_cdh)
            ++stats.tx_heartbeat_errors;
        if (status & tsr_owc)
            ++stats.tx_window_errors;
    }
    netif_tx_wake_queue(&dev->tx_queue);
}

// Stops the chip for work on the receive ring and lets a frame in flight settle. Tells whether a frame of ours
// was on the wire and the stop cut it off (neither PTX nor TXE came), so that it must go out again.
bool stop_for_ring_work(net_device* dev) {
    const bool was_sending = (read_reg(dev, reg_cr) & cr_txp) != 0;
    write_reg(dev, reg_cr, cr_stop);
    for (int i = 0; i < overrun_wait_steps; ++i)
        __const_udelay(udelay_1000us);
    write_reg(dev, reg_rbcr0, 0);
    write_reg(dev, reg_rbcr1, 0);
    return was_sending && (read_reg(dev, reg_isr) & (isr_ptx | isr_txe)) == 0;
}

// Sets the ring up empty, as initialisation leaves it, around a stop and restart like the overrun road's.
// Whatever the ring held is given up: without a write page inside the ring nothing in it can be trusted.
void renew_ring(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    const bool resend = stop_for_ring_work(dev);
    write_reg(dev, reg_bnry, static_cast<u8>(ei->ring_end_page - 1));
    write_reg(dev, reg_cr, cr_stop_page1);
    write_reg(dev, reg_curr, ei->ring_first_page);
    ei->ring_next_page = ei->ring_first_page;
    write_reg(dev, reg_cr, cr_start);
    if (resend)
        write_reg(dev, reg_cr, cr_transmit);
}

// CURR read outside the ring says nothing about where the chip's frames end, so the walk reads none of them
// and counts the walk as a receive error. One such read is taken for a glitch on the bus: the frames stay in
// the ring for the next walk, which delivers them if CURR reads right again. When the next walk reads it
// outside the ring too, the fault persists: the register itself holds the wrong page, and the chip stores
// every frame outside the ring, over the transmit buffers or whatever lies there. Waiting any longer only
// lets it overwrite more, so the ring is renewed then. A fault that outlives the renewal (a removed card
// reads 0xFF from every register) gains nothing from more of them: one renewal and one message per episode,
// which ends at the first walk that reads CURR inside the ring.
constexpr u8 curr_fault_reported = 1;
constexpr u8 curr_fault_renewed = 2;

void refuse_walk(net_device* dev, u8 curr) {
    ei_private* ei = ei_priv(dev);
    ++dev->stats.rx_errors;
    if (ei->curr_outside_walks == 0) {
        netdev_err(dev, "CURR %#2x read outside the receive ring %#2x-%#2x\n", curr, ei->ring_first_page,
                   ei->ring_end_page - 1);
        ei->curr_outside_walks = curr_fault_reported;
    } else if (ei->curr_outside_walks == curr_fault_reported) {
        ei->curr_outside_walks = curr_fault_renewed;
        renew_ring(dev);
    }
}

void ei_receive(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    netdev_counters& stats = dev->stats;
    for (int frames = 0; frames < frames_per_walk; ++frames) {
        write_reg(dev, reg_cr, cr_page1);
        const u8 curr = read_reg(dev, reg_curr);
        write_reg(dev, reg_cr, cr_page0);
        if (!in_ring(ei, curr)) {
            refuse_walk(dev, curr);
            break;
        }
        ei->curr_outside_walks = 0;
        const u8 boundary = read_reg(dev, reg_bnry);
        u8 read_page = static_cast<u8>(boundary + 1);
        if (read_page >= ei->ring_end_page)
            read_page = ei->ring_first_page;
        if ((ei->msg_classes & ei::msg_rx_status) && read_page != ei->ring_next_page)
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", read_page, ei->ring_next_page);
        // The walk never writes the boundary outside the ring, so one read back there is a wrong read: the
        // record of the next page stands in for it, and the first ring page only when the record is no
        // better. Restarting at the first page with frames already read in the ring would deliver them again.
        u8 this_frame = read_page;
        if (!in_ring(ei, boundary))
            this_frame = in_ring(ei, ei->ring_next_page) ? ei->ring_next_page : ei->ring_first_page;
        if (this_frame == curr)
            break;

        rx_ring_header header;
        ei->board_read_header(dev, &header, this_frame);
        const int next_frame = (this_frame + 1 + (header.size >> 8)) & 0xFF;
        const int ring_pages = ei->ring_end_page - ei->ring_first_page;
        const int nxpg = header.nxpg;
        if (nxpg != next_frame && nxpg != next_frame + 1 && nxpg != next_frame - ring_pages &&
            nxpg != next_frame + 1 - ring_pages) {
            // Skipping to CURR drops what the header made unreadable.
            ei->ring_next_page = curr;
            write_reg(dev, reg_bnry, boundary_before(ei, curr));
            ++stats.rx_errors;
            continue;
        }

        if (static_cast<unsigned>(header.size) - min_ring_size > max_ring_size - min_ring_size) {
            ++stats.rx_errors;
            ++stats.rx_length_errors;
        } else if ((header.status & 0x0F) == rsr_intact) {
            const unsigned length = header.size - sizeof(rx_ring_header);
            sk_buff* skb = __netdev_alloc_skb(dev, length + 2, gfp_atomic_rx);
            if (skb == nullptr) {
                if (ei->msg_classes & ei::msg_rx_err)
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", static_cast<int>(length));
                ++stats.rx_dropped;
                break;
            }
            skb->data += 2;
            skb->tail += 2;
            skb_put(skb, length);
            ei->board_read_frame(dev, static_cast<int>(length), skb, (this_frame * 256 + 4) & 0xFFFF);
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            ++stats.rx_packets;
            stats.rx_bytes += length;
            if (header.status & rsr_multicast)
                ++stats.multicast;
        } else {
            if (ei->msg_classes & ei::msg_rx_err)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", header.status, header.nxpg,
                           static_cast<int>(header.size));
            ++stats.rx_errors;
            if (header.status & rsr_fifo_overrun)
                ++stats.rx_fifo_errors;
        }

        u8 next = header.nxpg;
        // A next page below the ring is as wrong as one beyond it: both would aim the boundary register and
        // the next walk outside the ring.
        if (!in_ring(ei, next)) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
            next = ei->ring_first_page;
        }
        ei->ring_next_page = next;
        write_reg(dev, reg_bnry, boundary_before(ei, next));
    }
    write_reg(dev, reg_isr, isr_prx | isr_rxe);
}

void ei_rx_overrun(net_device* dev) {
    const bool resend = stop_for_ring_work(dev);
    ++dev->stats.rx_over_errors;
    write_reg(dev, reg_tcr, tcr_loopback);
    write_reg(dev, reg_cr, cr_start);
    ei_receive(dev);
    write_reg(dev, reg_isr, isr_ovw);
    write_reg(dev, reg_tcr, tcr_normal);
    if (resend)
        write_reg(dev, reg_cr, cr_transmit);
}

}  // namespace

extern "C" {

HOST_CALL void NS8390_init(net_device* dev, int startp) { ns8390_init(dev, startp); }

HOST_CALL net_device* __alloc_ei_netdev(int extra_size) {
    net_device* dev =
        alloc_netdev_mqs(static_cast<int>(sizeof(ei_private)) + extra_size, "eth%d", name_unknown, ethdev_setup, 1, 1);
    if (dev != nullptr)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

HOST_CALL int ei_close(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    const word flags = spin_lock_irqsave(ei->regs_lock);
    ns8390_init(dev, 0);
    spin_unlock_irqrestore(ei->regs_lock, flags);
    stop_queue(dev);
    return 0;
}

HOST_CALL netdev_counters* ei_get_stats(net_device* dev) {
    if (!device_running(dev))
        return &dev->stats;
    ei_private* ei = ei_priv(dev);
    const word flags = spin_lock_irqsave(ei->regs_lock);
    dev->stats.rx_frame_errors += read_reg(dev, reg_cntr0);
    dev->stats.rx_crc_errors += read_reg(dev, reg_cntr1);
    dev->stats.rx_missed_errors += read_reg(dev, reg_cntr2);
    spin_unlock_irqrestore(ei->regs_lock, flags);
    return &dev->stats;
}

HOST_CALL int ei_interrupt(int, void* dev_id) {
    net_device* dev = static_cast<net_device*>(dev_id);
    ei_private* ei = ei_priv(dev);
    netdev_counters& stats = dev->stats;
    spin_lock(ei->regs_lock);
    if (ei->state_bits & ei::ints_masked) {
        const u8 offset_0f = read_reg(dev, reg_cntr2);
        const u8 isr = read_reg(dev, reg_isr);
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, offset_0f);
        spin_unlock(ei->regs_lock);
        return 0;
    }
    write_reg(dev, reg_cr, cr_page0);
    int passes = 0;
    for (;;) {
        const u8 isr = read_reg(dev, reg_isr);
        if (isr == 0)
            break;
        if (++passes == max_passes) {
            if (ei->msg_classes & ei::msg_intr) {
                write_reg(dev, reg_cr, cr_start);
                if (isr != 0xFF)
                    netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", isr);
                write_reg(dev, reg_isr, isr_six_sources);
            }
            break;
        }
        if (!device_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            write_reg(dev, reg_isr, isr);
            break;
        }
        if (isr & isr_ovw)
            ei_rx_overrun(dev);
        else if (isr & (isr_prx | isr_rxe))
            ei_receive(dev);
        if (isr & isr_ptx) {
            ei_tx_intr(dev);
        } else if (isr & isr_txe) {
            const u8 status = read_reg(dev, reg_tsr);
            write_reg(dev, reg_isr, isr_txe);
            if (status & (tsr_abt | tsr_fu)) {
                ei_tx_intr(dev);
            } else {
                ++stats.tx_errors;
                if (status & tsr_crs)
                    ++stats.tx_carrier_errors;
                if (status & tsr_cdh)
                    ++stats.tx_heartbeat_errors;
                if (status & tsr_owc)
                    ++stats.tx_window_errors;
            }
        }
        if (isr & isr_cnt) {
            stats.rx_frame_errors += read_reg(dev, reg_cntr0);
            stats.rx_crc_errors += read_reg(dev, reg_cntr1);
            stats.rx_missed_errors += read_reg(dev, reg_cntr2);
            write_reg(dev, reg_isr, isr_cnt);
        }
        if (isr & isr_rdc)
            write_reg(dev, reg_isr, isr_rdc);
        write_reg(dev, reg_cr, cr_start);
    }
    spin_unlock(ei->regs_lock);
    return passes >= 1 ? 1 : 0;
}

HOST_CALL int ei_open(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = default_watchdog_ticks;
    const word flags = spin_lock_irqsave(ei->regs_lock);
    ns8390_init(dev, 1);
    start_queue(dev);
    spin_unlock_irqrestore(ei->regs_lock, flags);
    ei->state_bits &= static_cast<u8>(~ei::ints_masked);
    return 0;
}

HOST_CALL void ei_set_multicast_list(net_device* dev) {
    ei_private* ei = ei_priv(dev);
    const word flags = spin_lock_irqsave(ei->regs_lock);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(ei->regs_lock, flags);
}

HOST_CALL int ei_start_xmit(sk_buff* skb, net_device* dev) {
    ei_private* ei = ei_priv(dev);
    unsigned length = skb->len;
    const unsigned char* data = skb->data;
    unsigned char padded[min_frame_length];
    if (length < min_frame_length) {
        for (unsigned char& b : padded)
            b = 0;
        for (unsigned i = 0; i < length; ++i)
            padded[i] = data[i];
        data = padded;
        length = min_frame_length;
    }

    word flags = spin_lock_irqsave(ei->regs_lock);
    write_reg(dev, reg_imr, imr_mask_all);
    spin_unlock_irqrestore(ei->regs_lock, flags);

    disable_irq_nosync(static_cast<unsigned>(dev->irq));
    spin_lock(ei->regs_lock);
    ei->state_bits |= ei::ints_masked;

    u8 start_page;
    if (ei->tx1 == ei::tx_buffer_free) {
        ei->tx1 = static_cast<s16>(length);
        start_page = ei->tx_first_page;
    } else if (ei->tx2 == ei::tx_buffer_free) {
        ei->tx2 = static_cast<s16>(length);
        start_page = static_cast<u8>(ei->tx_first_page + ei::tx_buffer_pages);
    } else {
        ei->state_bits &= static_cast<u8>(~ei::ints_masked);
        stop_queue(dev);
        write_reg(dev, reg_imr, imr_enable);
        spin_unlock(ei->regs_lock);
        enable_irq(static_cast<unsigned>(dev->irq));
        ++dev->stats.tx_errors;
        return xmit_busy;
    }

    ei->board_write_tx(dev, static_cast<int>(length), data, start_page);

    if (ei->state_bits & ei::tx_active) {
        ++ei->tx_waiting;
    } else {
        ei->state_bits |= ei::tx_active;
        ns8390_trigger_send(dev, length, start_page);
        if (start_page == ei->tx_first_page) {
            ei->tx1 = ei::tx_buffer_on_wire;
            ei->last_tx_buffer = ei::tx_trace::first_started_by_transmit;
        } else {
            ei->tx2 = ei::tx_buffer_on_wire;
            ei->last_tx_buffer = ei::tx_trace::second_started_by_transmit;
        }
    }

    if (ei->tx1 != ei::tx_buffer_free && ei->tx2 != ei::tx_buffer_free)
        stop_queue(dev);
    else
        start_queue(dev);

    ei->state_bits &= static_cast<u8>(~ei::ints_masked);
    write_reg(dev, reg_imr, imr_enable);
    spin_unlock(ei->regs_lock);
    enable_irq(static_cast<unsigned>(dev->irq));

    if (skb->tx_flags & skb_tx_software_stamp)
        skb_tstamp_tx(skb, nullptr);
    if constexpr (host_is_x86_64)
        dev_kfree_skb_any_reason(skb, drop_reason_consumed);
    else
        __dev_kfree_skb_any(skb, free_kind_consumed);
    dev->stats.tx_bytes += length;
    return 0;
}

HOST_CALL void ei_tx_timeout(net_device* dev, unsigned) {
    ei_private* ei = ei_priv(dev);
    ++dev->stats.tx_errors;
    const word flags = spin_lock_irqsave(ei->regs_lock);
    read_reg(dev, reg_tsr);
    const u8 isr = read_reg(dev, reg_isr);
    spin_unlock_irqrestore(ei->regs_lock, flags);
    // A card that has never sent a frame and shows nothing pending is probably on the wrong cable port.
    if (isr == 0 && dev->stats.tx_packets == 0)
        ei->xcvr_select ^= 1;
    disable_irq_nosync(static_cast<unsigned>(dev->irq));
    spin_lock(ei->regs_lock);
    ei->board_reset(dev);
    ns8390_init(dev, 1);
    spin_unlock(ei->regs_lock);
    enable_irq(static_cast<unsigned>(dev->irq));
    netif_tx_wake_queue(&dev->tx_queue);
}

[[gnu::section(".rodata")]] const device_op_table ei_netdev_ops = {
    .op_prepare = nullptr,
    .op_release = nullptr,
    .op_open = ei_open,
    .op_close = ei_close,
    .op_transmit = ei_start_xmit,
    .unused_5_7 = {},
    .op_rx_filter = ei_set_multicast_list,
    .op_set_address = eth_mac_addr,
    .op_check_address = eth_validate_addr,
    .unused_11_18 = {},
    .op_tx_watchdog = ei_tx_timeout,
    .op_read_stats64 = nullptr,
    .unused_21_22 = {},
    .op_read_stats = ei_get_stats,
    .unused_24_carrier = {},
    .op_carrier = nullptr,
};

}  // extern "C"

ORVEK_MODULE_INIT int ns8390_module_init() { return 0; }
ORVEK_MODULE_EXIT void ns8390_module_exit() {}

// The entries are empty, so the compiler proves them free of exceptions, which the aliases' plain
// declarations do not say; with exceptions off the difference means nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
ORVEK_MODULE_ENTRY_ALIASES(ns8390_module_init, ns8390_module_exit);
#pragma GCC diagnostic pop
ORVEK_MODULE_RECORD("8390");

#define NS8390_EXPORT(name, x86_64, i386) ORVEK_EXPORT(name, x86_64);
NS8390_EXPORTS(NS8390_EXPORT)
#undef NS8390_EXPORT

ORVEK_MODULE_PARAM_INT(msg_enable, 0444);

#if ORVEK_HOST_X86_64
#define NS8390_DESCRIPTION ORVEK_MODINFO_ENTRY("description", "National Semiconductor 8390 core driver")
#else
#define NS8390_DESCRIPTION
#endif
ORVEK_MODULE_INFO(
    NS8390_DESCRIPTION ORVEK_MODINFO_ENTRY("parm", "msg_enable:Debug message level (see orvek/netdevice for bitmap)")
        ORVEK_MODINFO_ENTRY("parmtype", "msg_enable:int") ORVEK_MODINFO_ENTRY("depends", "")
            ORVEK_MODINFO_ENTRY("intree", "Y") ORVEK_MODINFO_ENTRY("name", "8390")
                ORVEK_MODINFO_ENTRY("retpoline", "Y") "vermagic=" ORVEK_VERMAGIC);

#if ORVEK_HOST_X86_64
#define NS8390_FREE_IMPORT ORVEK_IMPORT(dev_kfree_skb_any_reason)
#else
#define NS8390_FREE_IMPORT ORVEK_IMPORT(__dev_kfree_skb_any)
#endif
ORVEK_MODULE_VERSIONS(ORVEK_IMPORT(alloc_netdev_mqs), ORVEK_IMPORT(ether_setup), ORVEK_IMPORT(eth_mac_addr),
                      ORVEK_IMPORT(eth_validate_addr), ORVEK_IMPORT(_printk), ORVEK_IMPORT(netdev_err),
                      ORVEK_IMPORT(netdev_warn), ORVEK_IMPORT(netdev_notice), ORVEK_IMPORT(preempt_count_add),
                      ORVEK_IMPORT(preempt_count_sub), ORVEK_IMPORT(__SCT__preempt_schedule),
                      ORVEK_IMPORT(disable_irq_nosync), ORVEK_IMPORT(enable_irq), ORVEK_IMPORT(__const_udelay),
                      ORVEK_IMPORT(jiffies), ORVEK_IMPORT(netif_tx_wake_queue), ORVEK_IMPORT(skb_tstamp_tx),
                      NS8390_FREE_IMPORT, ORVEK_IMPORT(__netdev_alloc_skb), ORVEK_IMPORT(skb_put),
                      ORVEK_IMPORT(eth_type_trans), ORVEK_IMPORT(netif_rx), ORVEK_IMPORT(crc32_le),
                      ORVEK_IMPORT(byte_rev_table), ORVEK_IMPORT(param_ops_int));

ORVEK_MODULE_NOTES();
