#include "arch/x86/boot/compressed/block_output.h"

#include "bzip2/bz_decoder.h"

namespace {

constexpr i32 RUN_COUNTDOWN_START = 5;
constexpr i32 RUN_COUNTDOWN_AFTER_CHANGE = 4;
// Set in a segment's first entry for the survey; links never reach this bit, and the next block's decoding
// writes every entry afresh.
constexpr u32 SEGMENT_START = 0x80000000u;
// Small blocks still get segments of a few dozen entries: shorter ones would cost more to hand out than the
// walks gain.
constexpr u32 SEGMENT_SPACING_MIN = 64;
// Steps per round of the survey; a walk whose store part is full writes its bytes to a scratch area of this
// size (the window, unused until the writing pass).
constexpr u32 SURVEY_ROUND = 1024;
constexpr u32 STORE_PART = OUTPUT_STORE_SIZE / OUTPUT_WALKS;
static_assert(SURVEY_ROUND <= OUTPUT_WINDOW_SIZE);

inline u32 link_of(u32 entry) { return (entry >> 8) & BZ_LINK_MASK; }

u32 load_be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Carries the running CRC over n written bytes: eight at a step, each table taking one byte position.
u32 crc_over(const u32* t0, const u32 (&t)[7][256], u32 crc, const u8* p, u64 n) {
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

// Where a piece's bytes lie: in the store, or in the window for offsets beyond it.
u8* piece_bytes(block_output* o, u32 at) {
    return at < OUTPUT_STORE_SIZE ? o->store + at : o->window + (at - OUTPUT_STORE_SIZE);
}

// The survey's walks. Each follows one segment at a time and stops at the next marked entry; the walks move
// in step, so their store parts fill at one pace.
struct survey {
    block_output* o;
    u32* entries;
    u32 next_segment;  // the next one to hand out
    u32 active;
    u32 link[OUTPUT_WALKS];  // the next entry to follow
    u8* dst[OUTPUT_WALKS];   // where its next byte goes
    u8* base[OUTPUT_WALKS];  // dst when count was last brought up to date
    u32 count[OUTPUT_WALKS];
    u32 segment[OUTPUT_WALKS];
    u8* part_end[OUTPUT_WALKS];
    bool keeping[OUTPUT_WALKS];

    u32 segment_at(u32 entry) const { return entry == o->first_entry ? 0 : entry / o->segment_spacing; }

    // Hands walk w the next segment and takes its first (marked) entry; false when none is left.
    bool begin(u32 w) {
        u32 j = next_segment;
        // A spaced start that is also the block's first entry belongs to segment 0.
        while (j < o->segment_count && j != 0 && o->segments[j].start == o->first_entry)
            ++j;
        if (j >= o->segment_count)
            return false;
        next_segment = j + 1;
        output_segment& seg = o->segments[j];
        segment[w] = j;
        count[w] = 0;
        base[w] = dst[w];
        seg.kept_at = keeping[w] ? static_cast<u32>(dst[w] - o->store) : 0;
        seg.kept = 0;
        seg.resume = seg.start;
        u32 e = entries[seg.start];
        *dst[w]++ = static_cast<u8>(e);
        link[w] = link_of(e);
        return true;
    }

    // Brings the counts up to date, retires the keeping of walks whose store part is full, and points the
    // other walks at the scratch area; the number of steps every walk can take before its part is full.
    u32 start_round() {
        u32 m = SURVEY_ROUND;
        for (u32 w = 0; w < active; ++w) {
            count[w] += static_cast<u32>(dst[w] - base[w]);
            if (keeping[w] && dst[w] == part_end[w]) {
                output_segment& seg = o->segments[segment[w]];
                seg.kept = count[w];
                seg.resume = link[w];
                keeping[w] = false;
            }
            if (!keeping[w])
                dst[w] = o->window;
            base[w] = dst[w];
            if (keeping[w] && static_cast<u32>(part_end[w] - dst[w]) < m)
                m = static_cast<u32>(part_end[w] - dst[w]);
        }
        return m;
    }

    // Walk w reached the marked entry that starts the segment after its own.
    void end_segment(u32 w) {
        count[w] += static_cast<u32>(dst[w] - base[w]);
        base[w] = dst[w];
        output_segment& seg = o->segments[segment[w]];
        seg.length = count[w];
        seg.next = segment_at(link[w]);
        if (keeping[w])
            seg.kept = count[w];
        if (begin(w))
            return;
        --active;
        link[w] = link[active];
        dst[w] = dst[active];
        base[w] = base[active];
        count[w] = count[active];
        segment[w] = segment[active];
        part_end[w] = part_end[active];
        keeping[w] = keeping[active];
    }

    // Up to m steps of every walk; the walk that reached a marked entry, or OUTPUT_WALKS when none did. With all
    // walks busy, their links and places are locals the unrolled steps keep in registers.
    u32 steps(u32 m) {
        u32* const e = entries;
        if (active == OUTPUT_WALKS) {
            u32 at[OUTPUT_WALKS];
            u8* to[OUTPUT_WALKS];
            for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                at[w] = link[w];
                to[w] = dst[w];
            }
            u32 ended = OUTPUT_WALKS;
            for (u32 k = 0; k < m && ended == OUTPUT_WALKS; ++k) {
#pragma GCC unroll 8
                for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                    u32 entry = e[at[w]];
                    if ((entry & SEGMENT_START) != 0) {
                        ended = w;
                        break;
                    }
                    *to[w]++ = static_cast<u8>(entry);
                    at[w] = link_of(entry);
                }
            }
            for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                link[w] = at[w];
                dst[w] = to[w];
            }
            return ended;
        }
        for (u32 k = 0; k < m; ++k) {
            for (u32 w = 0; w < active; ++w) {
                u32 entry = e[link[w]];
                if ((entry & SEGMENT_START) != 0)
                    return w;
                *dst[w]++ = static_cast<u8>(entry);
                link[w] = link_of(entry);
            }
        }
        return OUTPUT_WALKS;
    }

    void run() {
        while (active > 0) {
            u32 ended = steps(start_round());
            if (ended != OUTPUT_WALKS)
                end_segment(ended);
        }
    }
};

// The writing pass's walks: each gathers a known number of bytes of one segment to a known place.
struct gather {
    block_output* o;
    u32* entries;
    u32 next_piece;
    u32 piece_count;
    u32 active;
    u32 link[OUTPUT_WALKS];
    u8* dst[OUTPUT_WALKS];
    u32 left[OUTPUT_WALKS];
    u32 segment[OUTPUT_WALKS];

    // Hands walk w the next piece to gather; false when none is left.
    bool begin(u32 w) {
        while (next_piece < piece_count && o->pieces[next_piece].at < OUTPUT_STORE_SIZE)
            ++next_piece;
        if (next_piece >= piece_count)
            return false;
        const output_piece& p = o->pieces[next_piece++];
        segment[w] = p.segment;
        link[w] = o->segments[p.segment].resume;
        dst[w] = piece_bytes(o, p.at);
        left[w] = p.length;
        return true;
    }

    // m steps of every walk; with all walks busy, their links and places are locals the unrolled steps keep in
    // registers.
    void steps(u32 m) {
        u32* const e = entries;
        if (active == OUTPUT_WALKS) {
            u32 at[OUTPUT_WALKS];
            u8* to[OUTPUT_WALKS];
            for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                at[w] = link[w];
                to[w] = dst[w];
            }
            for (u32 k = 0; k < m; ++k) {
#pragma GCC unroll 8
                for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                    u32 entry = e[at[w]];
                    *to[w]++ = static_cast<u8>(entry);
                    at[w] = link_of(entry);
                }
            }
            for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
                link[w] = at[w];
                dst[w] = to[w];
            }
            return;
        }
        for (u32 k = 0; k < m; ++k) {
            for (u32 w = 0; w < active; ++w) {
                u32 entry = e[link[w]];
                *dst[w]++ = static_cast<u8>(entry);
                link[w] = link_of(entry);
            }
        }
    }

    void run() {
        active = 0;
        while (active < OUTPUT_WALKS && begin(active))
            ++active;
        while (active > 0) {
            u32 m = left[0];
            for (u32 w = 1; w < active; ++w)
                m = left[w] < m ? left[w] : m;
            steps(m);
            for (u32 w = 0; w < active;) {
                left[w] -= m;
                if (left[w] != 0) {
                    ++w;
                    continue;
                }
                o->segments[segment[w]].resume = link[w];
                if (begin(w)) {
                    ++w;
                    continue;
                }
                --active;
                link[w] = link[active];
                dst[w] = dst[active];
                left[w] = left[active];
                segment[w] = segment[active];
            }
        }
    }
};

}  // namespace

void prepare_block_output(block_output* o, const bz_state* s) {
    const u32* previous = s->crc_table;
    for (auto& slice : o->crc_slices) {
        for (u32 i = 0; i < 256; ++i)
            slice[i] = (previous[i] << 8) ^ s->crc_table[previous[i] >> 24];
        previous = slice;
    }
}

void survey_block(block_output* o, bz_state* s) {
    u32 n = static_cast<u32>(s->entries_left);
    u32* entries = s->block_entries;
    o->first_entry = static_cast<u32>(s->next_link);
    if (n == 0) {
        o->segment_count = 0;
        return;
    }
    u32 spacing = (n + OUTPUT_SEGMENTS - 1) / OUTPUT_SEGMENTS;
    spacing = spacing < SEGMENT_SPACING_MIN ? SEGMENT_SPACING_MIN : spacing;
    u32 count = (n + spacing - 1) / spacing;
    o->segment_spacing = spacing;
    o->segment_count = count;
    for (u32 j = 0; j < count; ++j) {
        u32 start = j == 0 ? o->first_entry : j * spacing;
        o->segments[j] = {start, 0, 0, 0, 0, start};
        entries[start] |= SEGMENT_START;
    }

    survey v{};
    v.o = o;
    v.entries = entries;
    for (u32 w = 0; w < OUTPUT_WALKS; ++w) {
        v.dst[w] = o->store + w * STORE_PART;
        v.part_end[w] = v.dst[w] + STORE_PART;
        v.keeping[w] = true;
        if (!v.begin(w))
            break;
        v.active = w + 1;
    }
    v.run();

    // One cycle through every entry leads from segment 0 back to it over lengths that add up to the entry
    // count. Otherwise the block's bytes are what one walk from the first entry meets in that many steps.
    u32 total = 0;
    u32 j = 0;
    u32 hops = 0;
    do {
        total += o->segments[j].length;
        j = o->segments[j].next;
    } while (j != 0 && ++hops < count);
    if (j != 0 || total != n)
        o->segments[0] = {o->first_entry, n, 0, 0, 0, o->first_entry};
}

bool write_block(block_output* o, bz_state* s, u8*& out, u8* const out_end) {
    u32 n = static_cast<u32>(s->entries_left);
    i32 countdown = s->run_countdown;
    u32 current = static_cast<u32>(s->current_byte);
    u32 crc = s->running_crc;
    u8* o_at = out;
    bool fits = true;
    u32 j = 0;
    u32 done = 0;  // bytes of segment j already planned
    bool finished = n == 0;
    while (!finished && fits) {
        // Plan a round: kept bytes straight from the store, the rest into the window.
        u32 pieces = 0;
        u32 used = 0;
        while (!finished && pieces < OUTPUT_PIECES) {
            const output_segment& seg = o->segments[j];
            if (done < seg.kept) {
                o->pieces[pieces++] = {seg.kept_at + done, seg.kept - done, j};
                done = seg.kept;
            } else {
                u32 room = OUTPUT_WINDOW_SIZE - used;
                if (room == 0)
                    break;
                u32 take = seg.length - done < room ? seg.length - done : room;
                o->pieces[pieces++] = {OUTPUT_STORE_SIZE + used, take, j};
                used += take;
                done += take;
            }
            if (done == seg.length) {
                j = seg.next;
                done = 0;
                finished = j == 0;
            }
        }
        gather g{};
        g.o = o;
        g.entries = s->block_entries;
        g.piece_count = pieces;
        g.run();

        u8* const round_start = o_at;
        for (u32 p = 0; p < pieces && fits; ++p) {
            const u8* src = piece_bytes(o, o->pieces[p].at);
            const u8* const src_end = src + o->pieces[p].length;
            for (; src < src_end; ++src) {
                u32 b = *src;
                if (--countdown > 0) {
                    if (b != current)
                        countdown = RUN_COUNTDOWN_AFTER_CHANGE;
                    current = b;
                    if (o_at == out_end) {
                        fits = false;
                        break;
                    }
                    *o_at++ = static_cast<u8>(b);
                } else {
                    // The four bytes before this one were equal: this one counts further copies of them.
                    countdown = RUN_COUNTDOWN_START;
                    if (static_cast<u64>(out_end - o_at) < b) {
                        fits = false;
                        break;
                    }
                    o_at = fill(o_at, current, b);
                }
            }
        }
        crc = crc_over(s->crc_table, o->crc_slices, crc, round_start, static_cast<u64>(o_at - round_start));
    }
    s->running_crc = crc;
    s->entries_left = 0;
    s->run_countdown = countdown;
    s->current_byte = static_cast<i32>(current);
    out = o_at;
    return fits;
}
