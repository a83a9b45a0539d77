/*
 * Simulates a network controller at register and frame level. Writes act on the page CR selects,
 * and a command with TXP copies a frame out of buffer memory, which then goes back into the same
 * chip in loopback or onto a wire. Frames wait there until deliver() offers them to the other
 * stations, whose address filter and ring test decide what is stored. Status changes go through
 * ISR and a callback that can run in the middle of a register write or a receive, so finishing a
 * send and storing a frame update their registers before signalling. Broken register and ring
 * rules are recorded as faults, not thrown.
 */
#include "tests/dp8390/dp8390_model.h"

#include <algorithm>
#include <cstdio>

namespace dp8390 {

namespace {

// 192 is 0xC0, so a saturated tally keeps bit 7 set and further events still raise CNT in bump().
constexpr u8 counter_ceiling = 192;  // the tallies stop here instead of wrapping
constexpr u8 page0 = 0, page1 = 1;
constexpr u8 rd_mask = 0x38;

std::string hex(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
}

// Reads six bytes without a length check. hears() tests min_frame before it calls accepts(); a
// direct caller of accepts() has to supply at least six bytes itself.
bool is_broadcast(std::span<const u8> frame) {
    return std::all_of(frame.begin(), frame.begin() + 6, [](u8 b) { return b == 0xFF; });
}

}  // namespace

chip::chip() : memory_(memory_size, 0) {}

// Ring pointers, address filter, tallies and buffer memory survive a reset. Overwriting CR also
// drops TXP, so the held frame goes with it.
void chip::reset() {
    cr_ = cr::stp | cr::rd_abort;
    imr_ = 0;
    held_frame_.clear();
    raise(isr::rst);
}

unsigned chip::multicast_bucket(const u8* address) {
    // The chip runs its CRC generator over the destination as the bits leave the wire, least significant bit
    // of each byte first, and indexes the filter with the top six bits of the (non-reflected) register.
    std::uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t in = (address[i] >> bit) & 1u;
            const std::uint32_t top = crc >> 31;
            crc <<= 1;
            // The polynomial is applied when the bit shifted out differs from the incoming one, so
            // the top bit must be saved before the shift.
            if (top ^ in)
                crc ^= 0x04C11DB7;
        }
    }
    return crc >> 26;
}

// The order of the tests matters: a broadcast also has the group bit set but depends on AB, not on
// the hash. PRO widens just the last test, so a group frame still needs AM and its bucket bit.
bool chip::accepts(std::span<const u8> frame) const {
    if (is_broadcast(frame))
        return (rcr_ & rcr::ab) != 0;
    if (frame[0] & 1) {
        // The bucket is 0 to 63: the upper three bits pick the MAR byte, the lower three the bit
        // in it. Bucket 31 is bit 7 of mar_[3].
        const unsigned h = multicast_bucket(frame.data());
        return (rcr_ & rcr::am) && (mar_[h >> 3] >> (h & 7) & 1);
    }
    return (rcr_ & rcr::pro) || std::equal(frame.begin(), frame.begin() + 6, par_);
}

u8 chip::read(unsigned offset) {
    offset &= 0x0F;
    const unsigned pg = page();
    u8 value = 0;
    if (offset == reg::cr) {
        value = cr_;
    } else if (pg == page0) {
        switch (offset) {
        case reg::bnry:
            value = bnry_misread_.on ? bnry_misread_.value : bnry_;
            break;
        case reg::tsr_r:
            value = tsr_;
            break;
        case reg::isr:
            value = isr_ | stuck_isr_;
            break;
        case reg::cntr0_r:
            // Reading a tally empties it, so a second read in a row returns 0.
            value = cntr0_;
            cntr0_ = 0;
            break;
        case reg::cntr1_r:
            value = cntr1_;
            cntr1_ = 0;
            break;
        case reg::cntr2_r:
            value = cntr2_;
            cntr2_ = 0;
            break;
        default:
            break;  // local-DMA addresses, FIFO and the like: not modelled, read as 0
        }
    } else if (pg == page1) {
        // Offset 0 was handled as CR above, so offset - 1 stays within 0 to 5 here; offsets 8 to
        // 15 map onto the eight MAR bytes.
        if (offset <= 6)
            value = par_[offset - 1] ^ par_stuck_[offset - 1];
        else if (offset == reg::curr)
            value = curr_misread_.on ? curr_misread_.value : curr_;
        else
            value = mar_[offset - reg::mar0];
    } else {
        fault("read of offset " + hex(offset) + " in page " + std::to_string(pg));
    }
    log_.push_back({false, offset, pg, value});
    return value;
}

void chip::write(unsigned offset, u8 value) {
    offset &= 0x0F;
    const unsigned pg = page();
    // Logged before it takes effect, so a CR write appears under the page that was selected until
    // then.
    log_.push_back({true, offset, pg, value});
    if (offset == reg::cr) {
        write_cr(value);
        return;
    }
    if (pg == page0) {
        switch (offset) {
        case reg::pstart_w:
            pstart_ = value;
            break;
        case reg::pstop_w:
            pstop_ = value;
            break;
        case reg::bnry:
            // Checked only on a running chip with a valid ring, since set-up may write BNRY before
            // PSTOP. A stray value is stored all the same, and store() faults on it again.
            if (started() && ring_configured() && !in_ring(value))
                fault("BNRY " + hex(value) + " written outside the ring " + hex(pstart_) + ".." + hex(pstop_ - 1));
            bnry_ = value;
            break;
        case reg::tpsr_w:
            tpsr_ = value;
            break;
        case reg::tbcr0_w:
            tbcr0_ = value;
            break;
        case reg::tbcr1_w:
            tbcr1_ = value;
            break;
        case reg::isr:
            set_isr_bits(value);
            break;
        case reg::rsar0_w:
            rsar0_ = value;
            break;
        case reg::rsar1_w:
            rsar1_ = value;
            break;
        case reg::rbcr0_w:
            rbcr0_ = value;
            break;
        case reg::rbcr1_w:
            rbcr1_ = value;
            break;
        case reg::rcr_w:
            rcr_ = value & 0x3F;
            break;
        case reg::tcr_w:
            tcr_ = value & 0x1F;
            break;
        case reg::dcr_w:
            dcr_ = value & 0x7F;
            break;
        case reg::imr_w:
            imr_ = value & 0x7F;
            // A new mask can assert or release the interrupt line while ISR stays the same.
            if (on_interrupt_change)
                on_interrupt_change();
            break;
        default:
            break;
        }
    } else if (pg == page1) {
        if (offset <= 6)
            par_[offset - 1] = value;
        else if (offset == reg::curr)
            curr_ = value;
        else
            mar_[offset - reg::mar0] = value;
    } else {
        fault("write of offset " + hex(offset) + " in page " + std::to_string(pg));
    }
}

// Applies a command in a fixed order: run state, then stop, then leaving reset, then transmit.
// Stop wins when both run bits are given, and a stop returns before TXP is looked at.
void chip::write_cr(u8 value) {
    const bool was_sending = transmitting();
    // TXP cannot be cleared by a write; start and stop keep their state when neither bit is given.
    u8 run = cr_ & (cr::sta | cr::stp);
    if (value & cr::stp)
        run = cr::stp;
    else if (value & cr::sta)
        run = cr::sta;
    // TXP is carried over from the old value only; a newly requested one is set by
    // start_transmit().
    cr_ = static_cast<u8>((value & (cr::page_mask | rd_mask)) | run | (cr_ & cr::txp));
    if ((value & rd_mask) != 0 && (value & rd_mask) != cr::rd_abort)
        fault("remote DMA command " + hex(value & rd_mask) + " (this card uses shared memory)");
    if (run == cr::stp) {
        if (was_sending) {
            cr_ &= static_cast<u8>(~cr::txp);  // a stop abandons the frame on the wire without a status
            held_frame_.clear();
        }
        raise(isr::rst);
        return;
    }
    if (isr_ & isr::rst) {
        isr_ &= static_cast<u8>(~isr::rst);
        if (on_interrupt_change)
            on_interrupt_change();
    }
    // A repeated TXP during a send is ignored, which keeps the held frame intact.
    if ((value & cr::txp) && !was_sending)
        start_transmit();
}

void chip::start_transmit() {
    const std::size_t start = static_cast<std::size_t>(tpsr_) * page_size;
    const std::size_t count = tbcr();
    held_frame_.resize(count);
    // The frame is copied now, so later changes to buffer memory do not reach a held send.
    // Addresses wrap at 64 KiB.
    for (std::size_t i = 0; i < count; ++i)
        held_frame_[i] = memory_[(start + i) % memory_size];
    cr_ |= cr::txp;
    ++sends_started_;
    if (tx_mode_ == tx_completion::immediate)
        finish_transmit(tsr::ptx);
}

// TXP and TSR are settled before the interrupt callback runs, so a handler sees a finished send.
// Without PTX in the status the frame is dropped and TXE is raised.
void chip::finish_transmit(u8 status) {
    if (!transmitting()) {
        fault("transmit completion without a frame on the wire");
        return;
    }
    cr_ &= static_cast<u8>(~cr::txp);
    tsr_ = status;
    // Taken out of the member first, because a callback below may start a new send that refills
    // held_frame_.
    std::vector<u8> frame = std::move(held_frame_);
    held_frame_.clear();
    if (status & tsr::ptx) {
        if (tcr_ & tcr::loopback_mask)
            receive_frame(frame, true);
        else if (wire_)
            wire_->carry(this, std::move(frame));
        raise(isr::ptx);
    } else {
        raise(isr::txe);
    }
}

void chip::misread(ring_pointer which, u8 value) {
    (which == ring_pointer::curr ? curr_misread_ : bnry_misread_) = {true, value};
}

void chip::clear_misread(ring_pointer which) { (which == ring_pointer::curr ? curr_misread_ : bnry_misread_) = {}; }

void chip::receive(std::span<const u8> frame) { receive_frame(frame, false); }

void chip::receive_damaged(std::span<const u8> frame, rx_error error) {
    if (!hears(frame, false)) {
        ++frames_rejected_;
        return;
    }
    bump(error == rx_error::crc ? cntr1_ : cntr0_);
    raise(isr::rxe);
}

// The length tests come before accepts(), which reads the first six bytes.
bool chip::hears(std::span<const u8> frame, bool looped) const {
    // In loopback the receiver listens to its own transmitter only.
    const bool deaf = !started() || (!looped && (tcr_ & tcr::loopback_mask));
    return !deaf && frame.size() >= min_frame && frame.size() <= max_frame && accepts(frame);
}

void chip::receive_frame(std::span<const u8> frame, bool looped) {
    if (!hears(frame, looped)) {
        ++frames_rejected_;
        return;
    }
    if (rcr_ & rcr::mon) {  // monitor mode: examined, counted as missed, never stored
        bump(cntr2_);
        return;
    }
    // PHY marks a group destination, broadcast included.
    store(frame, static_cast<u8>(rsr::prx | ((frame[0] & 1) ? rsr::phy : 0)));
}

void chip::store(std::span<const u8> frame, u8 status) {
    if (!ring_configured() || !in_ring(curr_)) {
        fault("frame arrived with CURR " + hex(curr_) + " outside the ring " + hex(pstart_) + ".." + hex(pstop_));
        return;
    }
    // Records the fault but carries on, so the full test below still runs with the stray boundary.
    if (!in_ring(bnry_))
        fault("ring full test against BNRY " + hex(bnry_) + " outside the ring");
    const unsigned ring_pages = pstop_ - pstart_;
    const std::size_t total = frame.size() + 4;
    // The next frame starts on the page after the one holding this frame's last byte, so a frame that fills
    // its last page exactly leaves the following page unused.
    const unsigned need = static_cast<unsigned>(total / page_size + 1);
    // Equal pointers give 0, a full ring, so at most ring_pages - 1 pages are ever free. With BNRY
    // 0x46, CURR 0x5F and 26 pages: (-25 + 26) % 26 = 1.
    const unsigned free_pages = (bnry_ - curr_ + ring_pages) % ring_pages;
    if (need > free_pages) {  // writing on would reach BNRY: the frame is lost
        bump(cntr2_);
        raise(isr::ovw);
        return;
    }
    // With PSTART 0x46, CURR 0x5E, 26 pages and need 3: 0x46 + (24 + 3) % 26 = 0x47.
    const unsigned next = pstart_ + (curr_ - pstart_ + need) % ring_pages;
    const std::size_t ring_begin = static_cast<std::size_t>(pstart_) * page_size;
    const std::size_t ring_end = static_cast<std::size_t>(pstop_) * page_size;
    std::size_t at = static_cast<std::size_t>(curr_) * page_size;
    // Wraps after the write, so the address is back inside the ring before the next byte. PSTOP
    // itself is exclusive.
    auto put = [&](u8 b) {
        memory_[at++] = b;
        if (at == ring_end)
            at = ring_begin;
    };
    put(status);
    put(static_cast<u8>(next));
    put(static_cast<u8>(total & 0xFF));
    put(static_cast<u8>(total >> 8));
    for (u8 b : frame)
        put(b);
    // CURR moves once the whole frame is in memory and before PRX, so a handler finds a complete
    // frame behind it.
    curr_ = static_cast<u8>(next);
    ++frames_stored_;
    raise(isr::prx);
}

void chip::check_ring_read(unsigned page, const char* what) {
    if (!ring_configured() || !in_ring(page))
        fault(std::string(what) + " at page " + hex(page) + " outside the ring " + hex(pstart_) + ".." +
              hex(pstop_ - 1));
}

void chip::raise(u8 bits) {
    isr_ |= bits;
    if (on_interrupt_change)
        on_interrupt_change();
}

// Despite its name this clears the bits given as ones, the acknowledgement a write to ISR
// performs.
void chip::set_isr_bits(u8 value) {
    isr_ &= static_cast<u8>(~(value & 0x7F));  // RST follows the run state, not an acknowledgement
    if (on_interrupt_change)
        on_interrupt_change();
}

void chip::bump(u8& counter) {
    if (counter < counter_ceiling)
        ++counter;
    // Tested on the new value: the 128th event is the first to raise CNT.
    if (counter & 0x80)
        raise(isr::cnt);
}

// Repeats until nothing is in flight, so frames sent in answer during delivery go out in the same
// call. Stations that keep answering one another would keep it running.
std::size_t wire::deliver() {
    std::size_t delivered = 0;
    while (!in_flight_.empty()) {
        // The batch is moved out because a station's callback may send during receive(), and
        // appending to the vector being walked would invalidate the loop.
        std::vector<flight> now = std::move(in_flight_);
        in_flight_.clear();
        for (flight& f : now) {
            for (chip* station : stations_)
                if (station != f.from)
                    station->receive(f.frame);
            // Moved into the history after the last station has read it.
            history_.push_back(std::move(f.frame));
            ++delivered;
        }
    }
    return delivered;
}

}  // namespace dp8390
