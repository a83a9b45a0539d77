/*
 * Builds and checks the scene, and turns register logs into text that tests can compare. load()
 * must succeed before add_board(), which uses the resolved exports, and a board must exist before
 * open() or transmit(). Those two finish with expect_settled(), so a leaked lock or disabled line
 * is reported at the operation that caused it. TearDown() repeats that check, then takes the scene
 * apart in dependency order.
 */
#include "tests/modules_8390/fixture.h"

#include <cstdio>
#include <algorithm>
#include <numeric>

namespace ns8390_test {

// Register 0 is the command register, which appears on every register page, so its text leaves the
// page out.
std::string describe(const dp8390::access& a) {
    char text[32];
    if (a.offset == 0)
        std::snprintf(text, sizeof text, "CR%s%02x", a.write ? "<-" : "->", a.value);
    else
        std::snprintf(text, sizeof text, "p%u %c%02x=%02x", a.page, a.write ? 'W' : 'R', a.offset, a.value);
    return text;
}

std::vector<std::string> describe(const std::vector<dp8390::access>& log) {
    std::vector<std::string> out;
    for (const auto& a : log)
        out.push_back(describe(a));
    return out;
}

std::vector<std::string> writes_only(const std::vector<dp8390::access>& log) {
    std::vector<std::string> out;
    for (const auto& a : log)
        if (a.write)
            out.push_back(describe(a));
    return out;
}

// The pattern fills the whole frame before the header overwrites its front, so with seed 0 the
// byte at offset 14 is 14, and values wrap after 255. length must be at least 12 for the two
// addresses; below 14 the type is left out.
std::vector<u8> ethernet_frame(std::array<u8, 6> dest, std::array<u8, 6> source, std::size_t length, u8 seed) {
    std::vector<u8> f(length);
    std::iota(f.begin(), f.end(), seed);
    std::copy(dest.begin(), dest.end(), f.begin());
    std::copy(source.begin(), source.end(), f.begin() + 6);
    if (length >= 14) {
        f[12] = 0x08;
        f[13] = 0x00;
    }
    return f;
}

// The frame must hold at least the 14 header bytes.
std::vector<u8> payload_of(const std::vector<u8>& frame) { return {frame.begin() + 14, frame.end()}; }

Core::~Core() = default;

void Core::TearDown() {
    // Chip faults live in the boards, so they are read before the boards are cleared.
    for (auto& b : boards) {
        EXPECT_THAT(b->chip().faults(), ::testing::IsEmpty()) << "chip of " << b->dev()->name;
    }
    expect_settled("the scenario");
    EXPECT_THAT(host.faults(), ::testing::IsEmpty());
    // Boards go before the module: their destructors release lines that still carry the module's
    // handler.
    boards.clear();
    if (module)
        module->unload();
}

void Core::load(const std::vector<std::string>& params) {
    host_sim::module_load result = host_sim::load_module(host, NS8390_MODULE_FILE, params);
    // A failed ASSERT leaves just this function, with module and core still null; the test body
    // itself carries on.
    ASSERT_EQ(result.status, 0) << result.error;
    module = std::move(result.module);
    core = std::make_unique<core_exports>(*module);
}

board& Core::add_board(std::array<u8, 6> address, board_layout layout, std::uint16_t io_base, unsigned irq) {
    const std::size_t n = boards.size();
    if (io_base == 0)
        io_base = static_cast<std::uint16_t>(0x300 + 0x20 * n);
    if (irq == 0)
        irq = static_cast<unsigned>(9 + n);
    boards.push_back(std::make_unique<board>(host, *core, wire, io_base, irq, address, layout));
    return *boards.back();
}

void Core::open(board& b) {
    EXPECT_EQ(host.open(b.dev()), 0);
    expect_settled("open");
}

sk_buff* Core::frame(const std::vector<u8>& bytes, u8 tx_flags) {
    sk_buff* skb = host.alloc_frame(nullptr, static_cast<unsigned>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), skb->data);
    // tail and len are set by hand to cover exactly the copied bytes.
    skb->tail = skb->data + bytes.size();
    skb->len = static_cast<host_abi::u32>(bytes.size());
    skb->tx_flags = tx_flags;
    return skb;
}

int Core::transmit(board& b, const std::vector<u8>& bytes, u8 tx_flags) {
    sk_buff* skb = frame(bytes, tx_flags);
    skb->dev = b.dev();
    // Goes through the device's operation table, as the host would, and hands the result back
    // unjudged.
    const int result = b.dev()->netdev_ops->op_transmit(skb, b.dev());
    expect_settled("transmit");
    return result;
}

void Core::expect_settled(const char* after) {
    SCOPED_TRACE(std::string("after ") + after);
    EXPECT_EQ(host.preempt_count, 0) << "a lock was left held";
    EXPECT_TRUE(host.cpu().interrupts_enabled()) << "processor interrupts were left off";
    for (auto& b : boards) {
        // A line held by the test should be disabled exactly once, so a module that enables it or
        // disables it again still fails here.
        const bool held = std::find(held_.begin(), held_.end(), b.get()) != held_.end();
        EXPECT_EQ(b->line().disable_depth(), held ? 1 : 0) << "line " << b->dev()->irq << " left disabled";
    }
}

void Core::hold_line(board& b) {
    host.cpu().disable_irq(static_cast<unsigned>(b.dev()->irq));
    // Recorded so that expect_settled() expects depth 1; hold a board once at a time.
    held_.push_back(&b);
}

void Core::release_line(board& b) {
    // The board must be held at this point, as erase needs an entry that was found.
    held_.erase(std::find(held_.begin(), held_.end(), &b));
    host.cpu().enable_irq(static_cast<unsigned>(b.dev()->irq));
}

char Core::level_of(const std::string& fragment) const {
    for (const auto& m : host.messages())
        if (m.text.find(fragment) != std::string::npos)
            return m.level;
    return '?';
}

// The symbol must really be an int, as the cast cannot tell; an absent name gives null.
int* Core::module_int(const char* name) { return static_cast<int*>(module->symbol(name)); }

}  // namespace ns8390_test
