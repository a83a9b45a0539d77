#include "bzip2/bz_decoder.h"

namespace {

constexpr u32 low_bits(u32 value, u32 n) { return n >= 32 ? value : value & ((u32{1} << n) - 1); }

}  // namespace

u32 bz_take_bits(bz_state* s, i8 count) {
    // After a failed refill the buffer's length says nothing about what may be read, so nothing is: every
    // request yields zero bits.
    if (s->input_error != 0)
        return 0;
    u32 n = static_cast<u32>(count);
    u32 high = 0;
    while (s->held_bits < n) {
        if (s->input_pos >= s->input_length) {
            i64 supplied = s->refill(s->input, BZ_REFILL_UNIT);
            if (supplied <= 0) {
                s->input_error = BZ_INPUT_ENDED;
                s->held_bits = 0;  // the bits gathered so far are dropped with the rest
                return 0;
            }
            s->input_length = supplied;
            s->input_pos = 0;
        }
        // A 32-bit reservoir cannot take another byte above 24 held bits: those go to the result first.
        if (s->held_bits >= 24) {
            high = low_bits(s->bit_reservoir, s->held_bits) << (n - s->held_bits);
            n -= s->held_bits;
            s->held_bits = 0;
        }
        s->bit_reservoir = (s->bit_reservoir << 8) | s->input[s->input_pos++];
        s->held_bits += 8;
    }
    s->held_bits -= n;
    return high | low_bits(s->bit_reservoir >> s->held_bits, n);
}

i64 bz_input_exhausted(u8*, u64) { return -1; }
