// Our decoder against libbz2: every stream the bzip2 tool, libbz2's API and lbzip2 write decodes to the
// same bytes; where the two decoders differ on purpose, a table shows ours.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bzip2/bz_decoder.h"

#include "arch/x86/boot/compressed/shared/types.h"
#include "tests/bzip2/stream_oracles.h"
#include "tests/bzip2/stream_writer.h"

namespace {

struct named_input {
    std::string name;
    bytes data;
};

// Runs of exactly four equal bytes (a repeat count of 0), of 259 (a count of 255), and a run that crosses
// a 4096-byte boundary of the output.
bytes run_edges() {
    bytes out;
    for (int i = 0; i < 300; ++i) {
        out.insert(out.end(), 4, static_cast<u8>('a' + i % 3));
        out.push_back('-');
        out.insert(out.end(), 259, static_cast<u8>('x' + i % 2));
        out.push_back('|');
    }
    out.resize(4090);
    out.insert(out.end(), 600, 'r');
    return out;
}

const std::vector<named_input>& inputs() {
    static const std::vector<named_input> all = {
        {"empty", {}},
        {"one byte", {'Z'}},
        {"zeros", bytes(700000, 0)},
        {"random", random_bytes(250000, 1)},
        {"text", repetitive_text(450000)},
        {"binary", system_binary(1100000)},
        {"run edges", run_edges()},
    };
    return all;
}

void expect_same_as_libbz2(const bytes& stream, const named_input& input, const std::string& producer) {
    auto reference = decompress_libbz2(stream);
    ASSERT_TRUE(reference.has_value()) << producer << " / " << input.name;
    ASSERT_EQ(*reference, input.data) << producer << " / " << input.name;
    our_decoding ours = decode_ours(stream, input.data.size() + 4096);
    EXPECT_TRUE(ours.ok) << producer << " / " << input.name;
    EXPECT_TRUE(ours.messages.empty()) << producer << " / " << input.name;
    EXPECT_TRUE(ours.output == *reference) << producer << " / " << input.name;
}

// Walks the stream's blocks with the block capacity the header gives, plus `extra` entries; true when every
// block decodes up to the end-of-stream marker.
bool blocks_decode(bytes stream, u32 extra) {
    auto s = std::make_unique<bz_state>();
    s->input = stream.data();
    s->input_length = static_cast<i64>(stream.size());
    s->refill = bz_input_exhausted;
    s->block_capacity = BZ_BLOCK_UNIT * (bz_take_bits(s.get(), 32) & 0xf) + extra;
    std::vector<u32> entries(s->block_capacity);
    s->block_entries = entries.data();
    i32 result;
    while ((result = bz_decode_block(s.get())) == BZ_OK)
        ;
    return result == BZ_END_OF_STREAM;
}

// lbzip2 may end a block with a run that fills it to the last entry, which our decoder refuses on purpose: such
// a stream fails without a message, and one more entry of block capacity would have taken it.
void expect_same_or_block_filled_by_run(const bytes& stream, const named_input& input, const std::string& producer) {
    auto reference = decompress_libbz2(stream);
    ASSERT_TRUE(reference.has_value()) << producer << " / " << input.name;
    ASSERT_EQ(*reference, input.data) << producer << " / " << input.name;
    our_decoding ours = decode_ours(stream, input.data.size() + 4096);
    if (ours.ok) {
        EXPECT_TRUE(ours.output == *reference) << producer << " / " << input.name;
        return;
    }
    EXPECT_TRUE(ours.messages.empty()) << producer << " / " << input.name;
    EXPECT_FALSE(blocks_decode(stream, 0)) << producer << " / " << input.name;
    EXPECT_TRUE(blocks_decode(stream, 1)) << producer << " / " << input.name;
}

class ByLevel : public testing::TestWithParam<int> {};

TEST_P(ByLevel, BzipToolStreams) {
    for (const auto& input : inputs())
        expect_same_as_libbz2(compress_with_tool("bzip2", "-" + std::to_string(GetParam()), input.data), input,
                              "bzip2 -" + std::to_string(GetParam()));
}

TEST_P(ByLevel, LibraryStreams) {
    for (const auto& input : inputs())
        expect_same_as_libbz2(compress_libbz2(input.data, GetParam()), input,
                              "libbz2 block size " + std::to_string(GetParam()));
}

TEST_P(ByLevel, Lbzip2Streams) {
    for (const auto& input : inputs())
        expect_same_or_block_filled_by_run(
            compress_with_tool("lbzip2", "-n 1 -" + std::to_string(GetParam()), input.data), input,
            "lbzip2 -" + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Levels, ByLevel, testing::Range(1, 10));

TEST(Differential, LargeMultiBlockStreamAtLevel9) {
    named_input input{"binary, several 900k blocks", system_binary(4000000)};
    expect_same_as_libbz2(compress_libbz2(input.data, 9), input, "libbz2 -9");
    expect_same_or_block_filled_by_run(compress_with_tool("lbzip2", "-n 1 -9", input.data), input, "lbzip2 -9");
}

TEST(Differential, StreamCrcIsCheckedOnceEveryBlockHasDecoded) {
    // Every block decodes and checks out; only the stream CRC behind the end marker is wrong, in its first or
    // its last bit. One block (where the stream CRC equals the block's) and several (where it combines them).
    struct row {
        const char* name;
        bytes stream;
        std::size_t input_size;
    };
    const bytes text = repetitive_text(3000);
    const bytes binary = system_binary(350000);
    const row rows[] = {
        {"one block", compress_libbz2(text, 9), text.size()},
        {"several blocks", compress_libbz2(binary, 1), binary.size()},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(decode_ours(r.stream, r.input_size + 4096).ok) << r.name;
        for (std::size_t bit : {std::size_t{0}, std::size_t{31}}) {
            SCOPED_TRACE(testing::Message() << r.name << ", stream CRC bit " << bit);
            bytes stream = r.stream;
            std::size_t at = stream_crc_bit(stream) + bit;
            stream[at / 8] ^= static_cast<u8>(0x80 >> (at % 8));
            EXPECT_FALSE(decompress_libbz2(stream).has_value());
            our_decoding ours = decode_ours(stream, r.input_size + 4096);
            EXPECT_FALSE(ours.ok);
            EXPECT_EQ(ours.messages, std::vector<std::string>{"Data integrity error when decompressing."});
        }
    }
}

// Streams on which the decoders part company on purpose.
struct deviation {
    const char* name;
    bytes stream;
    bool libbz2_accepts;
    bool ours_accepts;  // a refusal of ours is silent: none of these reaches a CRC check
};

bytes single_block(int level, bool randomised, u32 crc, const std::vector<int>& used, const std::vector<int>& symbols,
                   u32 stream_crc) {
    stream_writer w;
    w.put_header(level);
    w.put_block_start(crc, 0, randomised);
    w.put_used(used);
    std::vector<int> selectors((symbols.size() + 49) / 50, 0);
    w.put_selectors(2, selectors);
    auto lengths = flat_lengths(static_cast<int>(used.size()) + 2);
    w.put_lengths(lengths);
    w.put_lengths(lengths);
    w.put_symbols({lengths, lengths}, selectors, symbols);
    w.put_end(stream_crc);
    return w.finish();
}

// Symbols for a run of `length` copies of the front byte (bijective base 2, least significant first).
std::vector<int> run_of(u32 length, int end_symbol) {
    std::vector<int> out;
    while (length > 0) {
        out.push_back((length & 1) ? 0 : 1);
        length = (length - ((length & 1) ? 1 : 2)) / 2;
    }
    out.push_back(end_symbol);
    return out;
}

// The bytes a block of these entries (byte values in transform order) decodes to, from the start entry on:
// each entry is linked to the next of its value's entries in sorted order, and the output undoes the run coding.
bytes reference_output(const bytes& entries, u32 origin) {
    std::vector<u32> start(257, 0), link(entries.size());
    for (u8 b : entries)
        ++start[b + 1u];
    for (std::size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    for (u32 i = 0; i < entries.size(); ++i)
        link[start[entries[i]]++] = i;
    return walk_block(entries, link, link[origin]);
}

TEST(Differential, LinksInSeveralCyclesDecodeAsLibbz2DecodesThem) {
    // Entries whose links do not form one cycle (no encoder writes them, but a CRC can be made to match): the
    // output stage must follow the links exactly, however it splits the walk.
    struct row {
        const char* name;
        u32 pairs;
        bool interleaved;  // "abab..." (cycles of many lengths), else "aa..bb.." (every entry its own cycle)
        u32 origin;
    };
    const row rows[] = {
        {"self-linked entries", 150000, false, 0},
        {"self-linked entries, start at the last", 150000, false, 299999},
        {"shuffled cycles", 400000, true, 1},
        {"shuffled cycles, short block", 3000, true, 2999},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes entries;
        std::vector<int> symbols;
        for (u32 i = 0; i < 2 * r.pairs; ++i) {
            bool second = r.interleaved ? (i & 1) != 0 : i >= r.pairs;
            entries.push_back(second ? 'b' : 'a');
        }
        // Move-to-front over {a, b}: index 1 (symbol 2) where the byte changes, runs of index 0 otherwise.
        u8 front = 'a';
        u32 run = 0;
        for (u8 b : entries) {
            if (b == front) {
                ++run;
                continue;
            }
            if (run > 0) {
                auto digits = run_of(run, 2);
                symbols.insert(symbols.end(), digits.begin(), digits.end() - 1);
            }
            run = 0;
            symbols.push_back(2);
            front = b;
        }
        auto tail = run_of(run, 3);
        symbols.insert(symbols.end(), tail.begin(), tail.end());
        bytes expected = reference_output(entries, r.origin);
        u32 crc = bzip2_crc(expected);
        stream_writer w;
        w.put_header(9);
        w.put_block_start(crc, r.origin);
        w.put_used({'a', 'b'});
        std::vector<int> selectors((symbols.size() + 49) / 50, 0);
        w.put_selectors(2, selectors);
        auto lengths = flat_lengths(4);
        w.put_lengths(lengths);
        w.put_lengths(lengths);
        w.put_symbols({lengths, lengths}, selectors, symbols);
        w.put_end(crc);  // one block: the stream CRC is the block CRC
        bytes stream = w.finish();
        auto theirs = decompress_libbz2(stream);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_TRUE(*theirs == expected);
        our_decoding ours = decode_ours(stream, expected.size() + 4096);
        EXPECT_TRUE(ours.ok);
        EXPECT_TRUE(ours.output == expected);
    }
}

TEST(Differential, IntendedDifferencesFromLibbz2) {
    // 100000 entries of 'a' decode as groups of four 'a' and a count of 0x61 more: 101 bytes per group.
    const u32 full_run_crc = bzip2_crc(bytes(100000 / 5 * 101, 'a'));
    // A randomised block of one byte: randomisation first touches a byte far beyond it.
    const u32 one_byte_crc = bzip2_crc(bytes{'a'});
    stream_writer empty_stream;
    empty_stream.put_header(9);
    empty_stream.put_end(0x12345678);
    deviation rows[] = {
        {"randomised block", single_block(1, true, one_byte_crc, {'a'}, {0, 2}, one_byte_crc), true, false},
        {"empty block", single_block(1, false, 0, {'a'}, {2}, 0), false, true},
        {"run filling the block", single_block(1, false, full_run_crc, {'a'}, run_of(100000, 2), full_run_crc), true,
         false},
        {"stream CRC with nothing produced", empty_stream.finish(), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decompress_libbz2(row.stream).has_value(), row.libbz2_accepts);
        our_decoding ours = decode_ours(row.stream, 4 << 20);
        EXPECT_EQ(ours.ok, row.ours_accepts);
        EXPECT_TRUE(ours.output.empty());
        EXPECT_TRUE(ours.messages.empty());
    }
}

}  // namespace
