// The block decoder on hand-made streams: each case builds the structure (or the fault) it is about.
#include <gtest/gtest.h>

#include <memory>

#include "bzip2/bz_decoder.h"
#include "tests/bzip2/stream_writer.h"

namespace {

// The two run digits of the symbol alphabet: at digit k (from 0) RUNA adds 1 * 2^k copies of the
// front byte and RUNB adds 2 * 2^k. They take symbols 0 and 1, so symbol 2 stands for
// move-to-front position 1, and end of block is the number of used bytes plus 1.
constexpr int RUNA = 0;
constexpr int RUNB = 1;

// Shared by all readers and set to 0 by each block_reader constructor, so a count belongs to the
// reader built last.
int refill_calls;
// Supplies nothing and answers -1, so the bytes handed over at construction are the whole input,
// and a test can count how often the decoder asked for more.
i64 counting_refill(u8*, u64) {
    ++refill_calls;
    return -1;
}

// A decoder over a whole stream held in memory, as the payload decoding sets it up.
struct block_reader {
    // The state holds raw pointers into `input` and `entries`, so neither vector may be resized
    // once the constructor has run.
    bytes input;
    std::unique_ptr<bz_state> s = std::make_unique<bz_state>();
    std::vector<u32> entries;
    u32 header = 0;

    // Takes the 4-byte stream header itself, which leaves the state at the first block marker,
    // where next() expects it.
    explicit block_reader(bytes stream) : input(std::move(stream)) {
        refill_calls = 0;
        s->input = input.data();
        s->input_length = static_cast<i64>(input.size());
        s->refill = counting_refill;
        header = bz_take_bits(s.get(), 32);
        // The level is an ASCII digit, so its low four bits are its value: '9' is 0x39 and gives
        // nine block units.
        s->block_capacity = BZ_BLOCK_UNIT * (header & 0xf);
        entries.assign(s->block_capacity, 0);
        s->block_entries = entries.data();
    }
    // Each call consumes one block, or the end-of-stream trailer. The state carries the bit
    // position on, so calls must follow stream order.
    i32 next() { return bz_decode_block(s.get()); }
    // The low 8 bits of an entry are the byte and the bits above them hold the link. The index
    // counts entries in decoded order, not in the order of the final output.
    u8 byte_at(u32 i) const { return static_cast<u8>(entries[i] & 0xff); }
};

// Bijective base-2 digits of a run length, least significant first, as the encoder writes them.
std::vector<int> run_symbols(u32 length) {
    std::vector<int> out;
    // Each step takes off the digit's value (1 or 2) and halves the rest. For 6: even, so RUNB,
    // leaving (6 - 2) / 2 = 2; even again, RUNB, leaving 0; and 2 + 2 * 2 = 6. A length of 0 gives
    // no symbols.
    while (length > 0) {
        if (length & 1) {
            out.push_back(RUNA);
            length = (length - 1) / 2;
        } else {
            out.push_back(RUNB);
            length = (length - 2) / 2;
        }
    }
    return out;
}

// One block over the used bytes with a flat code in every group, selectors cycling over the groups.
bytes one_block(int level, const std::vector<int>& used, const std::vector<int>& symbols, u32 origin, int groups = 2) {
    // Both CRC fields are written as 0. Callers still expect BZ_OK, because these tests check the
    // decoded structure and not the checksum of the output. `symbols` must bring its own
    // end-of-block symbol.
    stream_writer w;
    w.put_header(level);
    w.put_block_start(0, origin);
    w.put_used(used);
    // One selector serves 50 symbols, rounded up: 50 symbols need (50 + 49) / 50 = 1 and 51 need
    // 2.
    std::vector<int> selectors((symbols.size() + 49) / 50);
    for (std::size_t i = 0; i < selectors.size(); ++i)
        selectors[i] = static_cast<int>(i) % groups;
    w.put_selectors(groups, selectors);
    // With n used bytes there are two run digits, n - 1 move-to-front positions (position 0 is
    // only reached through runs) and the end of block, n + 2 symbols in all.
    int alphabet = static_cast<int>(used.size()) + 2;
    std::vector<std::vector<int>> lengths(static_cast<std::size_t>(groups), flat_lengths(alphabet));
    for (const auto& l : lengths)
        w.put_lengths(l);
    w.put_symbols(lengths, selectors, symbols);
    w.put_end(0);
    return w.finish();
}

std::vector<int> plus(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BlockDecoder, EndOfStreamFirstGivesItsCrc) {
    stream_writer w;
    w.put_header(9);
    w.put_end(0xdeadbeef);
    block_reader r(w.finish());
    // The bytes 'B', 'Z', 'h', '9' read as one big-endian word.
    EXPECT_EQ(r.header, 0x425a6839u);
    EXPECT_EQ(r.next(), BZ_END_OF_STREAM);
    EXPECT_EQ(r.s->stored_crc, 0xdeadbeefu);
}

// Apart from the marker or the flag every row writes the same well-formed block, so only the field
// under test can change the result. The crossed row joins the first half of the end marker to the
// second half of the block marker: each half is valid alone, and the pair must still be refused.
TEST(BlockDecoder, MarkersAndFlags) {
    struct row {
        const char* name;
        u32 high, low;
        bool randomised;
        i32 expected;
    } rows[] = {
        {"block marker", 0x314159, 0x265359, false, BZ_OK},
        {"randomised block", 0x314159, 0x265359, true, BZ_RANDOMISED},
        {"bad first half", 0x314158, 0x265359, false, BZ_NOT_BZIP2},
        {"bad second half", 0x314159, 0x265358, false, BZ_NOT_BZIP2},
        {"end marker halves crossed", 0x177245, 0x265359, false, BZ_NOT_BZIP2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stream_writer w;
        w.put_header(1);
        w.put(row.high, 24);
        w.put(row.low, 24);
        // The fields after the marker, in stream order: 32-bit block CRC, one randomised bit,
        // 24-bit origin.
        w.put(0, 32);
        w.put(row.randomised, 1);
        w.put(0, 24);
        w.put_used({'a', 'b'});
        w.put_selectors(2, {0});
        w.put_lengths(flat_lengths(4));
        w.put_lengths(flat_lengths(4));
        w.put_symbols({flat_lengths(4), flat_lengths(4)}, {0}, {2, 3});
        block_reader r(w.finish());
        EXPECT_EQ(r.next(), row.expected);
    }
}

// The group count must be 2 to 6 and a selector index must be below it. The field has 3 bits, so
// 0, 1 and 7 are all the bad counts it can express. Index 1 of 2 groups passes and index 2 does
// not.
TEST(BlockDecoder, GroupCountsAndSelectorIndexes) {
    struct row {
        int groups;
        int unary_index;  // of the only selector
        i32 expected;
    } rows[] = {
        {1, 0, BZ_DATA_ERROR}, {7, 0, BZ_DATA_ERROR}, {0, 0, BZ_DATA_ERROR}, {2, 0, BZ_OK},         {6, 0, BZ_OK},
        {2, 1, BZ_OK},         {2, 2, BZ_DATA_ERROR}, {6, 5, BZ_OK},         {6, 6, BZ_DATA_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "groups " << row.groups << ", selector " << row.unary_index);
        stream_writer w;
        w.put_header(1);
        w.put_block_start(0, 0);
        w.put_used({'a', 'b'});
        w.put(static_cast<u32>(row.groups), 3);
        w.put(1, 15);
        w.put_unary(row.unary_index);
        std::vector<std::vector<int>> lengths(static_cast<std::size_t>(row.groups), flat_lengths(4));
        for (const auto& l : lengths)
            w.put_lengths(l);
        // With 0 groups there is no code to write symbols with. Otherwise group 0 does for writing
        // whatever the selector picks, since all groups have the same flat code and so give the
        // same bits.
        if (!lengths.empty())
            w.put_symbols(lengths, {0}, {2, 3});
        block_reader r(w.finish());
        EXPECT_EQ(r.next(), row.expected) << row.groups << " groups, index " << row.unary_index;
    }
}

// The group count is valid and the stream stops after the zero selector count, so that count is
// the fault under test.
TEST(BlockDecoder, NoSelectorsIsCorrupt) {
    stream_writer w;
    w.put_header(1);
    w.put_block_start(0, 0);
    w.put_used({'a'});
    w.put(2, 3);
    w.put(0, 15);
    block_reader r(w.finish());
    EXPECT_EQ(r.next(), BZ_DATA_ERROR);
}

TEST(BlockDecoder, CodeLengthLimits) {
    // The first symbol of the first group: its start length and steps (2 = "10", +1; 3 = "11", -1). Every row
    // then comes back into 1..20 and the rest of the block is well-formed, so the one faulty field alone
    // decides: a decoder that let it through would decode the block.
    struct row {
        const char* name;
        u32 start;
        std::vector<u32> steps;
        i32 expected;
    } rows[] = {
        {"start 0, up to 1", 0, {2}, BZ_DATA_ERROR},
        {"start 21, down to 20", 21, {3}, BZ_DATA_ERROR},
        {"start 31, down to 20", 31, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, BZ_DATA_ERROR},
        {"step down to 0 and back", 1, {3, 2}, BZ_DATA_ERROR},
        {"step up to 21 and back", 20, {2, 3}, BZ_DATA_ERROR},
        {"start 1", 1, {}, BZ_OK},
        {"start 20", 20, {}, BZ_OK},
        {"up to 20 and back", 19, {2, 3, 3}, BZ_OK},
        {"down to 1 and back", 2, {3, 2, 2}, BZ_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replays the steps to find the length the first symbol ends with: start 19 with steps +1,
        // -1, -1 gives 18. The bad rows pass through a forbidden length but end on a legal one.
        int first = static_cast<int>(row.start);
        for (u32 step : row.steps)
            first += step == 2 ? 1 : -1;
        // The other three symbols take lengths 3, 3, 2: with any first length from 1 to 20 a prefix code.
        std::vector<int> lengths = {first, 3, 3, 2};
        // Lengths 3, 3 and 2 use 1/8 + 1/8 + 1/4, half of the code space. A first length of 1
        // takes exactly the other half, and longer ones leave part of it unassigned, which must be
        // accepted.
        stream_writer w;
        w.put_header(1);
        w.put_block_start(0, 0);
        w.put_used({'a', 'b'});
        w.put_selectors(2, {0});
        w.put(row.start, 5);
        for (u32 step : row.steps)
            w.put(step, 2);
        // A single 0 bit ends the steps of a symbol.
        w.put(0, 1);
        // Lengths are coded as differences, so `current` carries over from one symbol to the next:
        // from 20 the second symbol needs seventeen down steps to reach 3.
        int current = first;
        for (std::size_t sym = 1; sym < lengths.size(); ++sym) {
            for (; current < lengths[sym]; ++current)
                w.put(2, 2);
            for (; current > lengths[sym]; --current)
                w.put(3, 2);
            w.put(0, 1);
        }
        w.put_lengths(flat_lengths(4));
        w.put_symbols({lengths, flat_lengths(4)}, {0}, {2, 3});
        w.put_end(0);
        block_reader r(w.finish());
        EXPECT_EQ(r.next(), row.expected);
        if (row.expected == BZ_OK) {
            EXPECT_EQ(r.s->entries_left, 1);
        }
    }
}

// n RUNA digits make 2^n - 1 copies: 16 give 65535, which fits 100000 entries, and 17 give 131071,
// which does not. A run must end below the capacity, so one of exactly 100000 is refused, while a
// single symbol may still fill the last entry. The 200 RUNB row makes a total far beyond 32 bits,
// which must be refused before it can wrap to a small value.
TEST(BlockDecoder, RunLengthsAgainstTheBlockCapacity) {
    struct row {
        const char* name;
        int level;
        std::vector<int> symbols;
        i32 expected;
        // Compared only when the row expects BZ_OK; the 0 of the failing rows is a filler.
        u32 entries;
    } rows[] = {
        {"16 RUNA at level 1", 1, plus(std::vector<int>(16, RUNA), {3}), BZ_OK, 65535},
        {"17 RUNA at level 1", 1, plus(std::vector<int>(17, RUNA), {3}), BZ_DATA_ERROR, 0},
        {"19 RUNA at level 9", 9, plus(std::vector<int>(19, RUNA), {3}), BZ_OK, 524287},
        {"20 RUNA at level 9", 9, plus(std::vector<int>(20, RUNA), {3}), BZ_DATA_ERROR, 0},
        {"200 RUNB never wraps", 9, plus(std::vector<int>(200, RUNB), {3}), BZ_DATA_ERROR, 0},
        {"run filling the block", 1, plus(run_symbols(100000), {3}), BZ_DATA_ERROR, 0},
        {"run one short, then end", 1, plus(run_symbols(99999), {3}), BZ_OK, 99999},
        {"symbol fills the last entry", 1, plus(run_symbols(99999), {2, 3}), BZ_OK, 100000},
        {"symbol past the block", 1, plus(run_symbols(99999), {2, 2, 3}), BZ_DATA_ERROR, 0},
        {"run after a full block", 1, plus(run_symbols(99999), {2, RUNA, 3}), BZ_DATA_ERROR, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Used bytes 'a', 'b': symbols RUNA, RUNB, 2 (move-to-front position 1), end of block 3.
        block_reader r(one_block(row.level, {'a', 'b'}, row.symbols, 0));
        EXPECT_EQ(r.next(), row.expected);
        if (row.expected == BZ_OK) {
            EXPECT_EQ(static_cast<u32>(r.s->entries_left), row.entries);
        }
    }
}

TEST(BlockDecoder, RunEndedByEndOfBlockIsStored) {
    // RUNA then RUNB make 1 + 2 * 2 = 5 copies of the front byte; the second run ends at the end of block.
    block_reader r(one_block(1, {'a', 'b', 'c'}, {RUNA, RUNB, 2, RUNA, RUNB, 4}, 0));
    ASSERT_EQ(r.next(), BZ_OK);
    // Five copies of 'a', one 'b' from symbol 2, which also moves 'b' to the front, then five more
    // copies of 'b'.
    ASSERT_EQ(r.s->entries_left, 11);
    std::string sorted;
    for (u32 i = 0; i < 11; ++i)
        sorted += static_cast<char>(r.byte_at(i));
    EXPECT_EQ(sorted, "aaaaabbbbbb");
}

// The block decodes to three entries, so origins 0 to 2 are valid. The bound is the decoded count
// and not the capacity: 99999 would be a legal index in a full level 1 block, yet it is refused
// here.
TEST(BlockDecoder, OriginMustLieAmongTheDecodedEntries) {
    struct row {
        u32 origin;
        i32 expected;
    } rows[] = {{0, BZ_OK}, {2, BZ_OK}, {3, BZ_DATA_ERROR}, {99999, BZ_DATA_ERROR}, {100000, BZ_DATA_ERROR}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "origin " << row.origin);
        block_reader r(one_block(1, {'a', 'b', 'c'}, {2, 3, 2, 4}, row.origin));
        EXPECT_EQ(r.next(), row.expected);
    }
}

// With one used byte, symbol 2 is the end of block. Origin 50 is not held against a block without
// entries, and the second call shows that the reader stands exactly at the trailer.
TEST(BlockDecoder, EmptyBlockIsAcceptedWithNothingToProduce) {
    block_reader r(one_block(1, {'a'}, {2}, 50));
    EXPECT_EQ(r.next(), BZ_OK);
    EXPECT_EQ(r.s->entries_left, 0);
    EXPECT_EQ(r.next(), BZ_END_OF_STREAM);
}

TEST(BlockDecoder, SelectorsRunningOutIsCorrupt) {
    // 60 symbols need two selectors; the stream declares one.
    stream_writer w;
    w.put_header(1);
    w.put_block_start(0, 0);
    w.put_used({'a', 'b'});
    w.put_selectors(2, {0});
    w.put_lengths(flat_lengths(4));
    w.put_lengths(flat_lengths(4));
    // The first 50 codes use up the only selector, so the 51st has no group to be read with.
    for (int i = 0; i < 60; ++i)
        w.put_code(flat_lengths(4), 2);
    block_reader r(w.finish());
    EXPECT_EQ(r.next(), BZ_DATA_ERROR);
}

TEST(BlockDecoder, CodeResolvingToNothingIsCorrupt) {
    // Lengths 1, 2, 3, 3 over four symbols, but the group is read with the fifth code (all ones) missing:
    // lengths 2, 2, 2, 3 leave the code 111 unassigned.
    stream_writer w;
    w.put_header(1);
    w.put_block_start(0, 0);
    w.put_used({'a', 'b'});
    w.put_selectors(2, {0});
    // In canonical order these lengths give the codes 00, 01, 10 and 110.
    w.put_lengths({2, 2, 2, 3});
    w.put_lengths(flat_lengths(4));
    w.put(0x7, 3);
    block_reader r(w.finish());
    EXPECT_EQ(r.next(), BZ_DATA_ERROR);
}

TEST(BlockDecoder, InputEndingMidBlockStopsWithoutFurtherRefills) {
    bytes whole = one_block(9, {'a', 'b'}, plus(std::vector<int>(300, 2), {3}), 0);
    // The header and block marker take 10 bytes, so a cut at 12 falls inside the block CRC. The
    // trailer is 10 bytes plus less than a byte of padding, so dropping the last 12 also removes
    // the end of the block.
    for (std::size_t cut : {std::size_t{12}, std::size_t{20}, std::size_t{40}, whole.size() - 12}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        block_reader r(bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        i32 result = BZ_OK;
        // Stops at the first failure; the limit of four keeps a decoder that goes on reporting
        // BZ_OK from looping forever.
        for (int blocks = 0; blocks < 4 && result == BZ_OK; ++blocks)
            result = r.next();
        EXPECT_NE(result, BZ_OK);
        EXPECT_EQ(refill_calls, 1);
        EXPECT_EQ(r.s->input_error, BZ_INPUT_ENDED);
        // The error is sticky: a later read gives 0 without calling refill again, which the
        // unchanged count confirms.
        EXPECT_EQ(bz_take_bits(r.s.get(), 32), 0u);
        EXPECT_EQ(refill_calls, 1);
    }
}

// A reference reader over the same bytes: bit i of the stream is bit 7 - i % 8 of byte i / 8.
u32 reference_bits(const bytes& b, std::size_t pos, int n) {
    // Collects the bits most significant first, for n up to 32. Position 9 is bit 6 of byte 1. The
    // caller must keep pos + n within the bytes, as nothing here checks it.
    u32 v = 0;
    for (int i = 0; i < n; ++i, ++pos)
        v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
}

TEST(BitReader, WideRequestsWithManyBitsHeld) {
    bytes input = random_bytes(64, 3);
    const u32 reservoir = 0x9b3c5ae7;
    // Each request is wider than what is held, so the reader must combine held bits with fresh
    // input. With 31 bits held, adding a whole byte would need 39 bits, more than a 32-bit word
    // has. Stopping at 31 also keeps the shift by `held` defined.
    for (u32 held = 24; held < 32; ++held) {
        // The stream is the reservoir's low `held` bits (as after a read that gave bits back), then the input.
        stream_writer w;
        w.put(reservoir & ((1u << held) - 1), static_cast<int>(held));
        for (u8 b : input)
            w.put(b, 8);
        bytes stream = w.finish();
        for (int count = static_cast<int>(held) + 1; count <= 32; ++count) {
            bz_state s{};
            s.input = input.data();
            s.input_length = static_cast<i64>(input.size());
            s.refill = bz_input_exhausted;
            // The whole word goes in, although only its low `held` bits count: with 24 held, the
            // top byte 0x9b is stale and must not show up in the result.
            s.bit_reservoir = reservoir;
            s.held_bits = held;
            EXPECT_EQ(bz_take_bits(&s, static_cast<i8>(count)), reference_bits(stream, 0, count))
                << held << " held, " << count << " taken";
            // A second full-width read shows that the first one left the right bits over and lost
            // none.
            EXPECT_EQ(bz_take_bits(&s, 32), reference_bits(stream, static_cast<std::size_t>(count), 32));
        }
    }
}

TEST(BitReader, MixedRequestsFollowTheStream) {
    bytes input = random_bytes(4096, 11);
    bz_state s{};
    s.input = input.data();
    s.input_length = static_cast<i64>(input.size());
    s.refill = bz_input_exhausted;
    std::size_t pos = 0;
    u32 seed = 5;
    // A request takes at most 32 bits, so a margin of 64 keeps all of them inside the input.
    while (pos + 64 < input.size() * 8) {
        // A fixed seed with unsigned wrap-around gives the same widths, 1 to 32, on every run.
        seed = seed * 1103515245 + 12345;
        int n = static_cast<int>(seed >> 16) % 32 + 1;
        ASSERT_EQ(bz_take_bits(&s, static_cast<i8>(n)), reference_bits(input, pos, n)) << "at bit " << pos;
        pos += static_cast<std::size_t>(n);
    }
    // At the end, a request beyond the input yields 0 and every later one too, even where bits are held.
    while (bz_take_bits(&s, 1) != 0 || s.input_error == 0)
        ;
    // A 0 bit alone does not end the loop above; it takes a 0 with the error already set, so the
    // real zero bits of the input are read through first.
    EXPECT_EQ(s.input_error, BZ_INPUT_ENDED);
    EXPECT_EQ(bz_take_bits(&s, 1), 0u);
}

}  // namespace
