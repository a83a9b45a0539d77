#include "bzip2/bz_decoder.h"

namespace {

constexpr u32 FAST_LENGTH_SHIFT = 9;
constexpr u32 FAST_SYMBOL_MASK = (1u << FAST_LENGTH_SHIFT) - 1;
constexpr i32 LIMIT_SENTINEL = 0x7fffffff;
constexpr u32 SYMBOL_RUNB = 1;

// Hands back bits that a read took beyond what was used; the reservoir still holds them, since no byte is
// appended in between. Once the input has ended there is nothing to give back.
void give_back(bz_state* s, u32 n) {
    if (s->input_error == 0)
        s->held_bits += n;
}

// Smallest code length whose limit covers the longest_code-bit value v; longest_code + 1 when only the
// sentinel does.
i32 code_length_of(const bz_group& g, i32 v) {
    i32 length = g.shortest_code;
    while (g.code_limit[length - 1] < v)
        ++length;
    return length;
}

// Symbol of a code of the given length read as the longest_code-bit value v, or -1 when the code resolves
// to no entry of symbol_order.
i32 symbol_of(const bz_group& g, i32 v, i32 length) {
    if (length > g.longest_code)
        return -1;
    i32 j = (v >> (g.longest_code - length)) - g.code_base[length - 1];
    if (j < 0 || j >= BZ_MAX_SYMBOLS)
        return -1;
    return g.symbol_order[j];
}

void build_group(bz_group& g, const u8* lengths, i32 symbols) {
    u16 count[BZ_MAX_CODE_LENGTH + 2];
    for (i32 l = 0; l < BZ_MAX_CODE_LENGTH + 2; ++l)
        count[l] = 0;
    i32 shortest = BZ_MAX_CODE_LENGTH;
    i32 longest = 1;
    for (i32 sym = 0; sym < symbols; ++sym) {
        i32 l = lengths[sym];
        ++count[l];
        shortest = l < shortest ? l : shortest;
        longest = l > longest ? l : longest;
    }
    g.shortest_code = shortest;
    g.longest_code = longest;

    i32 t = 0;
    for (i32 l = shortest; l <= longest; ++l)
        for (i32 sym = 0; sym < symbols; ++sym)
            if (lengths[sym] == l)
                g.symbol_order[t++] = sym;

    // Canonical codes: within one length the codes count up in symbol order, and the first code of the next
    // length is the one after the last of this length, doubled.
    i32 c = 0;
    t = 0;
    for (i32 l = shortest; l < longest; ++l) {
        c += count[l];
        g.code_limit[l - 1] = (c << (longest - l)) - 1;
        c *= 2;
        t += count[l];
        g.code_base[l] = c - t;
    }
    g.code_limit[longest - 1] = c + count[longest] - 1;
    g.code_limit[longest] = LIMIT_SENTINEL;
    g.code_base[shortest - 1] = 0;

    // A prefix of fast_bits bits is decided by the table when every longer value that starts with it resolves
    // to the same length (code_limit only grows with the length, so the length of the smallest and of the
    // largest such value say it) and that length lies within the prefix.
    i32 fast = longest < BZ_FAST_BITS ? longest : BZ_FAST_BITS;
    i32 spread = longest - fast;
    g.fast_bits = fast;
    i32 length = shortest;
    for (i32 prefix = 0; prefix < (1 << fast); ++prefix) {
        i32 smallest = prefix << spread;
        i32 largest = smallest | ((1 << spread) - 1);
        while (g.code_limit[length - 1] < smallest)
            ++length;
        u16 entry = 0;
        if (length <= fast && g.code_limit[length - 1] >= largest) {
            i32 sym = symbol_of(g, smallest, length);
            if (sym >= 0)
                entry = static_cast<u16>(static_cast<u32>(sym) | static_cast<u32>(length) << FAST_LENGTH_SHIFT);
        }
        g.fast_lookup[prefix] = entry;
    }
}

// Reads the start length and the length changes of one group's symbols, then builds its tables.
bool read_group(bz_state* s, bz_group& g, i32 symbols) {
    u8 lengths[BZ_MAX_SYMBOLS];
    i32 length = static_cast<i32>(bz_take_bits(s, 5));
    if (length < 1 || length > BZ_MAX_CODE_LENGTH)
        return false;
    for (i32 sym = 0; sym < symbols; ++sym) {
        for (;;) {
            u32 step = bz_take_bits(s, 2);
            if (step < 2) {
                give_back(s, 1);
                break;
            }
            length += step == 2 ? 1 : -1;
            if (length < 1 || length > BZ_MAX_CODE_LENGTH)
                return false;
        }
        lengths[sym] = static_cast<u8>(length);
    }
    build_group(g, lengths, symbols);
    return true;
}

// The symbol loop keeps the reader's bits in a 64-bit local and appends input bytes to it directly; on the
// way out, whole bytes beyond what the 32-bit reservoir can hold go back to the input. They are always bytes
// this cursor appended from the current buffer, because a refill happens only inside bz_take_bits, which is
// called with the cursor stored.
struct bit_cursor {
    bz_state* s;
    u64 bits;
    u32 held;
    i64 pos;
    i64 end;
    const u8* input;

    explicit bit_cursor(bz_state* state) : s(state) { load(); }
    ~bit_cursor() { store(); }

    void load() {
        bits = s->bit_reservoir;
        held = s->input_error != 0 ? 0 : s->held_bits;
        pos = s->input_pos;
        end = s->input_length;
        input = s->input;
    }
    void store() {
        if (s->input_error != 0)
            return;
        while (held > 31) {
            bits >>= 8;
            held -= 8;
            --pos;
        }
        s->bit_reservoir = static_cast<u32>(bits);
        s->held_bits = held;
        s->input_pos = pos;
    }
    // Called with fewer than BZ_MAX_CODE_LENGTH bits held, so at least five whole bytes fit.
    void top_up() {
        if (end - pos >= 8) {
            u64 word;
            __builtin_memcpy(&word, input + pos, 8);
            u32 fit = (63 - held) >> 3;
            bits = bits << (8 * fit) | __builtin_bswap64(word) >> (64 - 8 * fit);
            held += 8 * fit;
            pos += fit;
            return;
        }
        while (held <= 56 && pos < end) {
            bits = (bits << 8) | input[pos++];
            held += 8;
        }
    }
    u32 peek(u32 n) const { return static_cast<u32>(bits >> (held - n)) & ((1u << n) - 1); }
};

// Takes the entry at position index of a move-to-front list and moves it to the front; the entries before it
// move up one place. Eight at a time from the bottom up (little-endian words: the entry at k is the lowest
// byte), each word carrying its top byte into the next, and the word that holds index merged so that the
// entries above it stay: no byte loop, and no load that overlaps an earlier store.
inline u8 move_to_front(u8* list, u32 index) {
    u8 front = list[index];
    u64 carry = front;
    u32 k = 0;
    for (; k + 8 <= index; k += 8) {
        u64 word;
        __builtin_memcpy(&word, list + k, 8);
        u64 moved = word << 8 | carry;
        carry = word >> 56;
        __builtin_memcpy(list + k, &moved, 8);
    }
    u64 word;
    __builtin_memcpy(&word, list + k, 8);
    u64 keep = ~u64{0} << (8 * (index - k)) << 8;
    word = (word & keep) | ((word << 8 | carry) & ~keep);
    __builtin_memcpy(list + k, &word, 8);
    return front;
}

// The group of the current stretch, with what every symbol reads held in locals: stores into the entries and
// the move-to-front list could otherwise alias the group's fields and force them to be read again.
struct group_view {
    const bz_group* g;
    const u16* fast;
    u32 fast_bits;
    u32 longest;

    explicit group_view(const bz_group* group)
        : g(group),
          fast(group->fast_lookup),
          fast_bits(static_cast<u32>(group->fast_bits)),
          longest(static_cast<u32>(group->longest_code)) {}
};

// Decodes one symbol of the group; -1 when its code resolves to nothing.
inline i32 decode_symbol(bit_cursor& c, const group_view& v) {
    if (c.held < v.longest)
        c.top_up();
    if (c.held >= v.longest) {
        u32 entry = v.fast[c.peek(v.fast_bits)];
        if (entry != 0) {
            c.held -= entry >> FAST_LENGTH_SHIFT;
            return static_cast<i32>(entry & FAST_SYMBOL_MASK);
        }
        i32 bits = static_cast<i32>(c.peek(v.longest));
        i32 length = code_length_of(*v.g, bits);
        i32 sym = symbol_of(*v.g, bits, length);
        if (sym >= 0)
            c.held -= static_cast<u32>(length);
        return sym;
    }
    // The buffer is used up: the bit reader refills it or latches the end of the input (then bits is 0).
    c.store();
    i32 bits = static_cast<i32>(bz_take_bits(c.s, static_cast<i8>(v.longest)));
    i32 length = code_length_of(*v.g, bits);
    i32 sym = symbol_of(*v.g, bits, length);
    if (sym >= 0)
        give_back(c.s, v.longest - static_cast<u32>(length));
    c.load();
    return sym;
}

// Decodes the block's symbols into entries (bytes only); the number of entries, or BZ_DATA_ERROR.
i32 decode_symbols(bz_state* s, u32 used, u32 selectors) {
    const u32 capacity = s->block_capacity;
    u32* entries = s->block_entries;
    i32* tally = s->byte_tally;
    u8* mtf = s->mtf_order;
    bit_cursor c(s);
    u32 e = 0;
    u32 selector = 0;
    i32 stretch_left = 0;
    group_view g(&s->group_tables[0]);
    u32 run_length = 0;
    u32 run_weight = 0;  // 0: no run in progress
    u32 limit = capacity / 2;
    s->split_entry = 0;
    for (;;) {
        if (stretch_left == 0) {
            if (selector >= selectors)
                return BZ_DATA_ERROR;
            g = group_view(&s->group_tables[s->selector_list[selector++]]);
            stretch_left = BZ_GROUP_STRETCH;
        }
        --stretch_left;
        i32 decoded = decode_symbol(c, g);
        if (decoded < 0)
            return BZ_DATA_ERROR;
        u32 sym = static_cast<u32>(decoded);

        if (sym <= SYMBOL_RUNB) {
            if (run_weight == 0) {
                run_length = 0;
                run_weight = 1;
            }
            run_length += run_weight << sym;
            run_weight <<= 1;
            if (run_length > capacity)
                return BZ_DATA_ERROR;
            continue;
        }
        if (run_weight != 0) {
            if (e + run_length >= capacity)
                return BZ_DATA_ERROR;
            u32 b = mtf[0];
            tally[b] += static_cast<i32>(run_length);
            for (u32 end = e + run_length; e < end; ++e)
                entries[e] = b;
            run_weight = 0;
        }
        if (sym > used)
            return static_cast<i32>(e);
        if (e >= limit) {
            if (limit == capacity)
                return BZ_DATA_ERROR;
            for (u32 b = 0; b < 256; ++b)
                s->split_tally[b] = tally[b];
            s->split_entry = e;
            limit = capacity;
        }
        u32 b = move_to_front(mtf, sym - 1);
        entries[e++] = b;
        ++tally[b];
    }
}

// Gives entries from..to-1 their links: each one's byte value places it at that value's next position.
void link_entries(u32* entries, i32* position, u32 from, u32 to) {
    for (u32 i = from; i < to; ++i) {
        u32 b = entries[i] & 0xff;
        entries[position[b]++] |= i << 8;
    }
}

}  // namespace

i32 bz_decode_block(bz_state* s) {
    u32 marker_high = bz_take_bits(s, 24);
    u32 marker_low = bz_take_bits(s, 24);
    s->stored_crc = bz_take_bits(s, 32);
    if (marker_high == BZ_END_MARKER_HIGH && marker_low == BZ_END_MARKER_LOW)
        return BZ_END_OF_STREAM;
    if (marker_high != BZ_BLOCK_MARKER_HIGH || marker_low != BZ_BLOCK_MARKER_LOW)
        return BZ_NOT_BZIP2;
    if (bz_take_bits(s, 1) != 0)
        return BZ_RANDOMISED;
    u32 origin = bz_take_bits(s, 24);
    if (origin >= s->block_capacity)
        return BZ_DATA_ERROR;

    u32 used = 0;
    u32 ranges = bz_take_bits(s, 16);
    for (u32 r = 0; r < 16; ++r) {
        if ((ranges & (0x8000u >> r)) == 0)
            continue;
        u32 map = bz_take_bits(s, 16);
        for (u32 k = 0; k < 16; ++k)
            if (map & (0x8000u >> k))
                s->used_bytes[used++] = static_cast<u8>(r * 16 + k);
    }

    i32 groups = static_cast<i32>(bz_take_bits(s, 3));
    if (groups < BZ_MIN_GROUPS || groups > BZ_MAX_GROUPS)
        return BZ_DATA_ERROR;
    u32 selectors = bz_take_bits(s, 15);
    if (selectors == 0)
        return BZ_DATA_ERROR;
    for (i32 i = 0; i < groups; ++i)
        s->mtf_order[i] = static_cast<u8>(i);
    for (u32 i = 0; i < selectors; ++i) {
        i32 index = 0;
        while (bz_take_bits(s, 1) != 0)
            if (++index >= groups)
                return BZ_DATA_ERROR;
        u8 group = s->mtf_order[index];
        for (; index > 0; --index)
            s->mtf_order[index] = s->mtf_order[index - 1];
        s->mtf_order[0] = group;
        s->selector_list[i] = group;
    }

    for (i32 i = 0; i < groups; ++i)
        if (!read_group(s, s->group_tables[i], static_cast<i32>(used) + 2))
            return BZ_DATA_ERROR;

    // The move-to-front list holds the byte values themselves, the i-th used byte at place i, so that a symbol
    // needs no second lookup to name its byte.
    for (i32 b = 0; b < 256; ++b) {
        s->byte_tally[b] = 0;
        s->mtf_order[b] = s->used_bytes[b];
    }
    i32 decoded = decode_symbols(s, used, selectors);
    if (decoded < 0)
        return decoded;
    u32 e = static_cast<u32>(decoded);

    // Inverse transform: entries of byte value b occupy the positions from b's start onwards, in the order
    // they appear; each gets the link to the entry that follows it in the output.
    i32 start = 0;
    for (i32 b = 0; b < 256; ++b) {
        i32 n = s->byte_tally[b];
        s->byte_tally[b] = start;
        start += n;
    }
    u32* entries = s->block_entries;
    u32 split = s->split_entry;
    if (split != 0) {
        // The entries before and from the split are linked side by side, each half with its own positions, so
        // that a run of equal bytes in one half does not hold up the other.
        for (u32 b = 0; b < 256; ++b)
            s->split_tally[b] += s->byte_tally[b];
        u32 both = split < e - split ? split : e - split;
        for (u32 i = 0; i < both; ++i) {
            u32 j = split + i;
            u32 b = entries[i] & 0xff;
            u32 c = entries[j] & 0xff;
            entries[s->byte_tally[b]++] |= i << 8;
            entries[s->split_tally[c]++] |= j << 8;
        }
        link_entries(entries, s->byte_tally, both, split);
        link_entries(entries, s->split_tally, split + both, e);
    } else {
        link_entries(entries, s->byte_tally, 0, e);
    }

    if (e != 0) {
        if (origin >= e)
            return BZ_DATA_ERROR;
        u32 first = entries[origin];
        s->current_byte = static_cast<i32>(first & 0xff);
        s->next_link = static_cast<i32>(first >> 8);
        s->run_countdown = 5;
    }
    s->entries_left = static_cast<i32>(e);
    return BZ_OK;
}
