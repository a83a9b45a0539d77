// A DP8390 network interface controller as the host simulator's boards see it: sixteen byte-wide registers
// in pages chosen by CR bits 6-7, 64 KiB of buffer memory addressed in 256-byte pages, a receive ring the
// chip fills at CURR and a reader empties behind BNRY, a transmitter that puts frames onto a shared wire.
//
// The model keeps a log of every register access and records faults: accesses the data sheet forbids and
// ring pointers a correct reader never produces (a boundary outside the ring, a ring read outside the ring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace dp8390 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;

// Register offsets from the I/O base.
namespace reg {
inline constexpr unsigned cr = 0x00;
// page 0, write
inline constexpr unsigned pstart_w = 0x01, pstop_w = 0x02, tpsr_w = 0x04, tbcr0_w = 0x05, tbcr1_w = 0x06;
inline constexpr unsigned rsar0_w = 0x08, rsar1_w = 0x09, rbcr0_w = 0x0A, rbcr1_w = 0x0B;
inline constexpr unsigned rcr_w = 0x0C, tcr_w = 0x0D, dcr_w = 0x0E, imr_w = 0x0F;
// page 0, both directions
inline constexpr unsigned bnry = 0x03, isr = 0x07;
// page 0, read
inline constexpr unsigned tsr_r = 0x04, cntr0_r = 0x0D, cntr1_r = 0x0E, cntr2_r = 0x0F;
// page 1
inline constexpr unsigned par0 = 0x01, curr = 0x07, mar0 = 0x08;
}  // namespace reg

namespace cr {
inline constexpr u8 stp = 0x01, sta = 0x02, txp = 0x04, rd_abort = 0x20, page_mask = 0xC0;
}
namespace isr {
inline constexpr u8 prx = 0x01, ptx = 0x02, rxe = 0x04, txe = 0x08, ovw = 0x10, cnt = 0x20, rdc = 0x40, rst = 0x80;
}
namespace tsr {
inline constexpr u8 ptx = 0x01, col = 0x04, abt = 0x08, crs = 0x10, fu = 0x20, cdh = 0x40, owc = 0x80;
}
namespace rsr {
inline constexpr u8 prx = 0x01, phy = 0x20;
}
namespace rcr {
inline constexpr u8 ab = 0x04, am = 0x08, pro = 0x10, mon = 0x20;
}
namespace tcr {
inline constexpr u8 loopback_mask = 0x06;
}

inline constexpr std::size_t page_size = 256;
inline constexpr std::size_t memory_size = 0x10000;
inline constexpr std::size_t min_frame = 60;
inline constexpr std::size_t max_frame = 1518;

// One register access as the chip saw it.
struct access {
    bool write;
    unsigned offset;
    unsigned page;  // the page selected when the access happened (for CR: before a write changed it)
    u8 value;
    bool operator==(const access&) const = default;
};

class wire;

class chip {
  public:
    enum class tx_completion { immediate, held };

    chip();

    // The card's reset line: the chip stops, masks every source and shows the reset state.
    void reset();

    // Port side.
    u8 read(unsigned offset);
    void write(unsigned offset, u8 value);

    // Buffer memory, reached by the board directly (a shared-memory card).
    std::span<u8> memory() { return memory_; }
    // Ring reads by a board: records a fault when the page lies outside the configured ring.
    void check_ring_read(unsigned page, const char* what);

    // Network side.
    void attach(wire* w) { wire_ = w; }
    void receive(std::span<const u8> frame);  // a frame arriving from the wire
    // A frame arriving damaged. The receiver is never told to save errored frames, so it stores nothing: it
    // counts the frame in the matching tally and reports RXE alone.
    enum class rx_error { crc, alignment };
    void receive_damaged(std::span<const u8> frame, rx_error error);
    void tally_alignment_error() { bump(cntr0_); }
    void tally_crc_error() { bump(cntr1_); }
    void tally_missed() { bump(cntr2_); }

    // Transmit completion: immediate (PTX at once) or held until finish_transmit.
    void set_tx_completion(tx_completion mode) { tx_mode_ = mode; }
    bool transmitting() const { return (cr_ & cr::txp) != 0; }
    // Ends the held send with the given transmit status; the frame reaches the wire when PTX is in it.
    void finish_transmit(u8 status);

    // What the interrupt line sees: an unmasked pending cause.
    bool interrupt_asserted() const { return (isr_ & imr_ & 0x7F) != 0; }
    std::function<void()> on_interrupt_change;

    // Inspection for tests.
    const std::vector<access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    const std::vector<std::string>& faults() const { return faults_; }
    void clear_faults() { faults_.clear(); }
    bool started() const { return (cr_ & (cr::sta | cr::stp)) == cr::sta; }
    u8 cr_value() const { return cr_; }
    u8 isr_value() const { return isr_; }
    u8 imr_value() const { return imr_; }
    u8 rcr_value() const { return rcr_; }
    u8 tcr_value() const { return tcr_; }
    u8 dcr_value() const { return dcr_; }
    u8 pstart() const { return pstart_; }
    u8 pstop() const { return pstop_; }
    u8 bnry() const { return bnry_; }
    u8 curr() const { return curr_; }
    u8 tpsr() const { return tpsr_; }
    u16 tbcr() const { return static_cast<u16>(tbcr0_ | tbcr1_ << 8); }
    const u8* par() const { return par_; }
    const u8* mar() const { return mar_; }
    unsigned frames_stored() const { return frames_stored_; }
    unsigned frames_rejected() const { return frames_rejected_; }
    unsigned sends_started() const { return sends_started_; }

    // Test set-up without register traffic.
    void set_isr(u8 bits) { raise(bits); }
    void set_curr(u8 page) { curr_ = page; }
    void set_bnry(u8 page) { bnry_ = page; }
    // A source that keeps asserting: these ISR bits read as set whatever is acknowledged (a card in an
    // interrupt storm).
    void stick_isr(u8 bits) { stuck_isr_ = bits; }
    // Makes a PAR register read back a different value (a stuck address line).
    void corrupt_par_readback(unsigned index, u8 xor_mask) { par_stuck_[index] = xor_mask; }
    // Makes CURR or BNRY read as `value` (a glitching bus, a damaged or a removed card) until cleared; what the
    // chip does and what is written still go to the register.
    enum class ring_pointer { curr, bnry };
    void misread(ring_pointer which, u8 value);
    void clear_misread(ring_pointer which);

    // The receive filter as the data sheet gives it (exposed for the hash tests).
    static unsigned multicast_bucket(const u8* address);
    bool accepts(std::span<const u8> frame) const;

  private:
    unsigned page() const { return cr_ >> 6; }
    void write_cr(u8 value);
    void start_transmit();
    void raise(u8 bits);
    void set_isr_bits(u8 value);
    void bump(u8& counter);
    void fault(std::string text) { faults_.push_back(std::move(text)); }
    bool ring_configured() const { return pstart_ < pstop_; }
    bool in_ring(unsigned page) const { return page >= pstart_ && page < pstop_; }
    bool hears(std::span<const u8> frame, bool looped) const;
    void receive_frame(std::span<const u8> frame, bool looped);
    void store(std::span<const u8> frame, u8 status);

    std::vector<u8> memory_;
    std::vector<access> log_;
    std::vector<std::string> faults_;
    wire* wire_ = nullptr;
    tx_completion tx_mode_ = tx_completion::immediate;

    u8 cr_ = cr::stp | cr::rd_abort;
    u8 isr_ = isr::rst;
    u8 imr_ = 0, rcr_ = 0, tcr_ = 0, dcr_ = 0, tsr_ = 0;
    u8 pstart_ = 0, pstop_ = 0, bnry_ = 0, curr_ = 0, tpsr_ = 0, tbcr0_ = 0, tbcr1_ = 0;
    u8 rsar0_ = 0, rsar1_ = 0, rbcr0_ = 0, rbcr1_ = 0;
    u8 cntr0_ = 0, cntr1_ = 0, cntr2_ = 0;
    u8 par_[6] = {}, mar_[8] = {}, par_stuck_[6] = {}, stuck_isr_ = 0;
    struct misreading {
        bool on = false;
        u8 value = 0;
    };
    misreading curr_misread_, bnry_misread_;
    unsigned frames_stored_ = 0, frames_rejected_ = 0, sends_started_ = 0;
    std::vector<u8> held_frame_;
};

// A shared segment: what one station sends, every other attached station receives when the wire delivers.
class wire {
  public:
    void attach(chip& c) {
        stations_.push_back(&c);
        c.attach(this);
    }
    void carry(const chip* from, std::vector<u8> frame) { in_flight_.push_back({from, std::move(frame)}); }
    // Hands every frame in flight to the other stations; returns how many frames were delivered.
    std::size_t deliver();
    const std::vector<std::vector<u8>>& history() const { return history_; }
    std::size_t in_flight() const { return in_flight_.size(); }

  private:
    struct flight {
        const chip* from;
        std::vector<u8> frame;
    };
    std::vector<chip*> stations_;
    std::vector<flight> in_flight_;
    std::vector<std::vector<u8>> history_;
};

}  // namespace dp8390
