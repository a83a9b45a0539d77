// The output stage on hand-made entries: whatever the shape of the links and wherever the block starts, its
// bytes and CRC are those of one walk from the first entry for as many steps as there are entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "arch/x86/boot/compressed/block_output.h"
#include "bzip2/bz_decoder.h"
#include "tests/bzip2/stream_oracles.h"

namespace {

// Links of one cycle through all n entries, in a random order.
std::vector<u32> one_cycle(u32 n, std::mt19937& rng) {
    std::vector<u32> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<u32> link(n);
    for (u32 i = 0; i < n; ++i)
        link[order[i]] = order[(i + 1) % n];
    return link;
}

// Links of a cycle of the first `short_length` entries and another one through the rest.
std::vector<u32> two_cycles(u32 n, u32 short_length) {
    std::vector<u32> link(n);
    for (u32 i = 0; i < n; ++i)
        link[i] = i + 1;
    link[short_length - 1] = 0;
    link[n - 1] = short_length;
    return link;
}

struct output_run {
    bool fits;
    bytes output;
    u32 crc;
};

output_run write_entries(const bytes& byte, const std::vector<u32>& link, u32 first, std::size_t room) {
    auto s = std::make_unique<bz_state>();
    auto o = std::make_unique<block_output>();
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ BZ_CRC_POLYNOMIAL : crc << 1;
        s->crc_table[i] = crc;
    }
    prepare_block_output(o.get(), s.get());
    std::vector<u32> entries(byte.size());
    for (std::size_t i = 0; i < byte.size(); ++i)
        entries[i] = byte[i] | link[i] << 8;
    s->block_entries = entries.data();
    s->entries_left = static_cast<i32>(entries.size());
    s->next_link = static_cast<i32>(first);
    s->run_countdown = 5;
    s->running_crc = 0xffffffff;
    bytes area(room);
    u8* out = area.data();
    survey_block(o.get(), s.get());
    bool fits = write_block(o.get(), s.get(), out, area.data() + area.size());
    area.resize(static_cast<std::size_t>(out - area.data()));
    return {fits, area, ~s->running_crc};
}

TEST(BlockOutput, WritesWhatOneWalkFromTheFirstEntryMeets) {
    std::mt19937 rng(7);
    struct row {
        const char* name;
        u32 entries;
        bool one;      // one cycle, else a short cycle holding the first entry and a long one
        u32 first;     // the first entry in output order
        u32 alphabet;  // byte values 0..alphabet-1: a small one makes runs and repeat counts
    } rows[] = {
        {"a single entry", 1, true, 0, 3},
        {"two entries", 2, true, 1, 3},
        {"first entry at a segment start", 5000, true, 64 * 7, 3},
        {"first entry at the last one", 70000, true, 69999, 2},
        {"more entries than the store keeps", 900000, true, 123457, 4},
        {"bytes of every value", 900000, true, 5, 256},
        {"first entry on a cycle of ten", 100000, false, 3, 2},
        {"first entry on a cycle of all but ten", 300000, false, 299990, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes byte(r.entries);
        for (auto& b : byte)
            b = static_cast<u8>(rng() % r.alphabet);
        std::vector<u32> link = r.one ? one_cycle(r.entries, rng) : two_cycles(r.entries, 10);
        bytes expected = walk_block(byte, link, r.first);
        output_run got = write_entries(byte, link, r.first, expected.size());
        EXPECT_TRUE(got.fits);
        EXPECT_TRUE(got.output == expected);
        EXPECT_EQ(got.crc, bzip2_crc(expected));
    }
}

TEST(BlockOutput, StopsAtTheEndOfTheArea) {
    std::mt19937 rng(3);
    bytes byte(200000, 'q');  // runs throughout: every fifth byte a repeat count
    for (std::size_t i = 4; i < byte.size(); i += 5)
        byte[i] = static_cast<u8>(rng() % 256);
    std::vector<u32> link(byte.size());
    std::iota(link.begin(), link.end(), 1u);
    link.back() = 0;
    bytes expected = walk_block(byte, link, 0);
    for (std::size_t shortfall : {1, 100, 1000}) {
        SCOPED_TRACE(shortfall);
        output_run got = write_entries(byte, link, 0, expected.size() - shortfall);
        EXPECT_FALSE(got.fits);
        EXPECT_LE(got.output.size(), expected.size() - shortfall);
        EXPECT_TRUE(std::equal(got.output.begin(), got.output.end(), expected.begin()));
    }
}

}  // namespace
