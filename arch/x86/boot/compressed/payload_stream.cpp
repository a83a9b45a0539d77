#include "arch/x86/boot/compressed/payload_stream.h"

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/string.h"
#include "bzip2/bz_decoder.h"

namespace {

constexpr u32 CRC_INITIAL = 0xffffffff;
constexpr i32 RUN_COUNTDOWN_START = 5;
constexpr i32 RUN_COUNTDOWN_AFTER_CHANGE = 4;

void report(payload_error_callback error, const char* message) {
    if (error != nullptr)
        error(message);
}

void build_crc_tables(bz_state* s) {
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ BZ_CRC_POLYNOMIAL : crc << 1;
        s->crc_table[i] = crc;
    }
    const u32* previous = s->crc_table;
    for (auto& slice : s->crc_slices) {
        for (u32 i = 0; i < 256; ++i)
            slice[i] = (previous[i] << 8) ^ s->crc_table[previous[i] >> 24];
        previous = slice;
    }
}

u32 load_be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Carries the running CRC over n written bytes: eight at a step, each table taking one byte position.
u32 crc_over(const bz_state* s, u32 crc, const u8* p, u64 n) {
    const u32* t0 = s->crc_table;
    const auto& t = s->crc_slices;
    for (; n >= 8; n -= 8, p += 8) {
        u32 x = crc ^ load_be32(p);
        u32 y = load_be32(p + 4);
        crc = t[6][x >> 24] ^ t[5][(x >> 16) & 0xff] ^ t[4][(x >> 8) & 0xff] ^ t[3][x & 0xff] ^ t[2][y >> 24] ^
              t[1][(y >> 16) & 0xff] ^ t[0][(y >> 8) & 0xff] ^ t0[y & 0xff];
    }
    for (; n > 0; --n, ++p)
        crc = (crc << 8) ^ t0[(crc >> 24) ^ *p];
    return crc;
}

// Writes n copies of byte b (n no more than 255).
u8* fill(u8* o, u32 b, u32 n) {
    u64 pattern = b * 0x0101010101010101ull;
    for (; n >= 8; n -= 8, o += 8)
        __builtin_memcpy(o, &pattern, 8);
    for (; n > 0; --n)
        *o++ = static_cast<u8>(b);
    return o;
}

// Follows the entries' links in output order. Each step waits for the load of an entry chosen by the one
// before, from an array far larger than the caches, so a lone walk runs at the memory's latency, not its
// bandwidth. Further walks therefore start at entries the first has not reached and follow the links from
// there at the same time, each gathering its bytes ahead in its own part of ahead_bytes; when the first walk
// arrives at such a start, the gathered bytes are exactly the ones it would have read next, so it takes them
// and carries on from where that walk stopped, and that walk starts again elsewhere. Entries are marked as
// followed, so a new start is never behind the first walk. Should the links not form one cycle (a corrupt
// block), the first walk may never arrive: it then produces the same bytes alone and the block's CRC rejects
// them.
constexpr u32 AHEAD_WALKS = 3;
constexpr u32 AHEAD_SHARE = BZ_AHEAD_CAPACITY / AHEAD_WALKS;

struct ahead_walk {
    u32 start;     // the first entry, or the entry count while the walk has none
    u32 link;      // the next entry
    u32 gathered;  // bytes in its part of ahead_bytes
};

// One step of a walk: the entry's byte, marking the entry and moving the link on.
inline u8 step(u32* entries, u32& link) {
    u32 entry = entries[link];
    entries[link] = entry | BZ_ENTRY_FOLLOWED;
    link = (entry >> 8) & BZ_LINK_MASK;
    return static_cast<u8>(entry);
}

struct link_walks {
    u32* entries;
    u32 entry_count;
    u32 link;          // the first walk's next entry
    u32 start_cursor;  // entries below this one are no candidates for a new start
    const u8* replay;  // gathered bytes the first walk takes before it follows links again
    u32 replay_left;
    ahead_walk ahead[AHEAD_WALKS];

    void start_ahead(ahead_walk& w) {
        u32 c = start_cursor;
        while (c < entry_count && ((entries[c] & BZ_ENTRY_FOLLOWED) != 0 || c == link))
            ++c;
        start_cursor = c + 1;
        w.start = c < entry_count ? c : entry_count;
        w.link = c;
        w.gathered = 0;
    }

    // Writes the next n bytes of the output order to out.
    void follow(bz_state* s, u8* out, u32 n) {
        u32 k = 0;
        while (k < n) {
            if (replay_left != 0) {
                u32 m = replay_left < n - k ? replay_left : n - k;
                boot::memcpy(out + k, replay, m);
                replay += m;
                replay_left -= m;
                k += m;
                continue;
            }
            // Locals, since the byte stores could otherwise alias every field.
            u32* const e = entries;
            u32 a = link;
            u32 m = n - k;
            bool on[AHEAD_WALKS];
            u32 stop[AHEAD_WALKS], b[AHEAD_WALKS], g[AHEAD_WALKS];
            u8* part[AHEAD_WALKS];
            for (u32 j = 0; j < AHEAD_WALKS; ++j) {
                ahead_walk& w = ahead[j];
                if (w.start == entry_count && start_cursor < entry_count)
                    start_ahead(w);
                stop[j] = w.start;
                b[j] = w.link;
                g[j] = w.gathered;
                part[j] = s->ahead_bytes + j * AHEAD_SHARE;
                on[j] = w.start < entry_count && w.gathered < AHEAD_SHARE;
                if (on[j] && AHEAD_SHARE - w.gathered < m)
                    m = AHEAD_SHARE - w.gathered;
            }
            static_assert(AHEAD_WALKS == 3, "the loop below steps each further walk by name");
            u32 end = k + m;
            while (k < end && a != stop[0] && a != stop[1] && a != stop[2]) {
                out[k++] = step(e, a);
                if (on[0])
                    part[0][g[0]++] = step(e, b[0]);
                if (on[1])
                    part[1][g[1]++] = step(e, b[1]);
                if (on[2])
                    part[2][g[2]++] = step(e, b[2]);
            }
            link = a;
            for (u32 j = 0; j < AHEAD_WALKS; ++j) {
                ahead_walk& w = ahead[j];
                w.link = b[j];
                w.gathered = g[j];
                if (a == w.start) {
                    replay = part[j];
                    replay_left = w.gathered;
                    link = w.link;
                    w.start = entry_count;
                }
            }
        }
    }
};

// Writes the decoded block at out, following the entries' links and undoing the run coding of the input
// (four equal bytes, then a count of further copies), and carries the block's CRC. False when the output
// area would overflow; a block whose bytes do not fit is corrupt, since the build sized the area for it.
//
// The links are followed over a stretch of entries on their own, free of the data-dependent branches of the
// run decoding (a mispredicted branch would add its penalty to the wait for the loads); the stretch is then
// expanded, and the CRC taken over the bytes written.
bool emit_block(bz_state* s, u8*& out, u8* const out_end) {
    u8* chain = s->chain_bytes;
    u32 count = static_cast<u32>(s->entries_left);
    link_walks walks{s->block_entries, count, static_cast<u32>(s->next_link), 0, nullptr, 0, {}};
    for (auto& w : walks.ahead)
        w.start = count;
    i32 left = s->entries_left;
    i32 countdown = s->run_countdown;
    u32 current = static_cast<u32>(s->current_byte);
    u8* o = out;
    bool fits = true;
    while (left > 0 && fits) {
        u32 n = static_cast<u32>(left) < BZ_CHAIN_STRETCH ? static_cast<u32>(left) : BZ_CHAIN_STRETCH;
        walks.follow(s, chain, n);
        left -= static_cast<i32>(n);
        for (u32 k = 0; k < n; ++k) {
            u32 b = chain[k];
            if (--countdown > 0) {
                if (b != current)
                    countdown = RUN_COUNTDOWN_AFTER_CHANGE;
                current = b;
                if (o == out_end) {
                    fits = false;
                    break;
                }
                *o++ = static_cast<u8>(b);
            } else {
                // The four bytes before this one were equal: this one counts further copies of them.
                countdown = RUN_COUNTDOWN_START;
                if (static_cast<u64>(out_end - o) < b) {
                    fits = false;
                    break;
                }
                o = fill(o, current, b);
            }
        }
    }
    s->running_crc = crc_over(s, s->running_crc, out, static_cast<u64>(o - out));
    s->next_link = static_cast<i32>(walks.link);
    s->entries_left = left;
    s->run_countdown = countdown;
    s->current_byte = static_cast<i32>(current);
    s->extra_copies = 0;
    out = o;
    return fits;
}

// Decodes block after block until the decoder stops; true when the stream ended with every CRC matching.
bool decode_blocks(bz_state* s, u8* output, u64 capacity, payload_error_callback error, i64* produced) {
    u8* out = output;
    u8* const out_end = output + capacity;
    i32 result;
    for (;;) {
        result = bz_decode_block(s);
        if (result != BZ_OK)
            break;
        s->running_crc = CRC_INITIAL;
        if (!emit_block(s, out, out_end)) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
        u32 block_crc = ~s->running_crc;
        s->combined_crc = ((s->combined_crc << 1) | (s->combined_crc >> 31)) ^ block_crc;
        if (block_crc != s->stored_crc) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
    }
    s->entries_left = result;
    *produced = out - output;
    if (result == BZ_END_OF_STREAM) {
        if (out == output || s->stored_crc == s->combined_crc)
            return true;
        report(error, MESSAGE_DATA_INTEGRITY);
        return false;
    }
    if (result == BZ_OUTPUT_ENDED)
        report(error, MESSAGE_INPUT_ENDED);
    return false;
}

}  // namespace

i64 decode_payload_stream(u8* input, i64 length, u8* output, u64 capacity, payload_error_callback error) {
    auto* s = static_cast<bz_state*>(boot_heap_alloc(sizeof(bz_state)));
    if (s == nullptr)
        return -1;
    boot::memset(s, 0, sizeof(bz_state));
    s->input_length = length;
    s->input = input;
    s->refill = bz_input_exhausted;
    build_crc_tables(s);

    i64 produced = -1;
    u32 magic = bz_take_bits(s, 32);
    if (magic >= BZ_STREAM_MAGIC_LOW && magic <= BZ_STREAM_MAGIC_HIGH) {
        s->block_capacity = BZ_BLOCK_UNIT * (magic - BZ_STREAM_MAGIC_LOW + 1);
        s->block_entries = static_cast<u32*>(boot_heap_alloc(static_cast<i32>(4 * s->block_capacity)));
        if (s->block_entries == nullptr) {
            boot_heap_release(s);
            return -1;
        }
        i64 decoded = 0;
        if (decode_blocks(s, output, capacity, error, &decoded))
            produced = decoded;
        boot_heap_release(s->block_entries);
    }
    boot_heap_release(s);
    return produced;
}
