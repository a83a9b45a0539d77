// A test-side bzip2 writer: fields put bit by bit, so that tests can build streams with exactly the
// structure (or the fault) a case needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "tests/bzip2/stream_oracles.h"

class stream_writer {
  public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            pending_ = static_cast<std::uint8_t>(pending_ << 1 | ((value >> i) & 1));
            if (++pending_bits_ == 8) {
                out_.push_back(pending_);
                pending_bits_ = 0;
            }
        }
    }
    void put_header(int level) {
        put(0x425a68, 24);
        put('0' + level, 8);
    }
    void put_block_start(std::uint32_t crc, std::uint32_t origin, bool randomised = false) {
        put(0x314159, 24);
        put(0x265359, 24);
        put(crc, 32);
        put(randomised ? 1 : 0, 1);
        put(origin, 24);
    }
    void put_end(std::uint32_t stream_crc) {
        put(0x177245, 24);
        put(0x385090, 24);
        put(stream_crc, 32);
    }
    // Range map and byte maps for the used byte values (ascending).
    void put_used(const std::vector<int>& used) {
        std::uint32_t ranges = 0;
        for (int b : used)
            ranges |= 0x8000u >> (b / 16);
        put(ranges, 16);
        for (int r = 0; r < 16; ++r) {
            if (!(ranges & (0x8000u >> r)))
                continue;
            std::uint32_t map = 0;
            for (int b : used)
                if (b / 16 == r)
                    map |= 0x8000u >> (b % 16);
            put(map, 16);
        }
    }
    // Group count, selector count and the selectors, move-to-front coded.
    void put_selectors(int groups, const std::vector<int>& selectors) {
        put(static_cast<std::uint32_t>(groups), 3);
        put(static_cast<std::uint32_t>(selectors.size()), 15);
        std::vector<int> order(std::max(groups, 8));
        std::iota(order.begin(), order.end(), 0);
        for (int sel : selectors) {
            int index = static_cast<int>(std::find(order.begin(), order.end(), sel) - order.begin());
            put_unary(index);
            order.erase(order.begin() + index);
            order.insert(order.begin(), sel);
        }
    }
    void put_unary(int index) {
        for (int i = 0; i < index; ++i)
            put(1, 1);
        put(0, 1);
    }
    // Code lengths of one group, delta coded from the first symbol's length.
    void put_lengths(const std::vector<int>& lengths) {
        int current = lengths.at(0);
        put(static_cast<std::uint32_t>(current), 5);
        for (int l : lengths) {
            for (; current < l; ++current)
                put(2, 2);
            for (; current > l; --current)
                put(3, 2);
            put(0, 1);
        }
    }
    // Symbols in the canonical code of the group their selector names (50 symbols per selector).
    void put_symbols(const std::vector<std::vector<int>>& group_lengths, const std::vector<int>& selectors,
                     const std::vector<int>& symbols) {
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const auto& lengths = group_lengths.at(static_cast<std::size_t>(selectors.at(i / 50)));
            put_code(lengths, symbols[i]);
        }
    }
    void put_code(const std::vector<int>& lengths, int symbol) {
        std::vector<int> order(lengths.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
        std::uint32_t code = 0;
        int length = lengths[order[0]];
        for (int s : order) {
            code <<= lengths[s] - length;
            length = lengths[s];
            if (s == symbol) {
                put(code, length);
                return;
            }
            ++code;
        }
    }
    // Pads to a byte boundary with zero bits.
    bytes finish() {
        if (pending_bits_ != 0)
            put(0, 8 - pending_bits_);
        return out_;
    }

  private:
    bytes out_;
    std::uint8_t pending_ = 0;
    int pending_bits_ = 0;
};

// Equal code lengths, just enough bits for n symbols.
inline std::vector<int> flat_lengths(int n) {
    int bits = 1;
    while ((1 << bits) < n)
        ++bits;
    return std::vector<int>(static_cast<std::size_t>(n), bits);
}
