/*
 * Decodes a stream block by block and charges the thread's processor time to three stages. One
 * decoder state is shared by all stages, so each block has to be decoded, surveyed and written in
 * that order before the next. The times are added to what the caller's totals already hold.
 */
#include "tests/bzip2/decode_stages.h"

#include <time.h>

#include <memory>

#include "arch/x86/boot/compressed/block_output.h"
#include "bzip2/bz_decoder.h"

namespace {

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

bool decode_by_stages(std::vector<u8>& input, std::vector<u8>& output, stage_seconds& t) {
    auto s = std::make_unique<bz_state>();
    auto o = std::make_unique<block_output>();
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ BZ_CRC_POLYNOMIAL : crc << 1;
        s->crc_table[i] = crc;
    }
    prepare_block_output(o.get(), s.get());
    s->input = input.data();
    s->input_length = static_cast<i64>(input.size());
    s->refill = bz_input_exhausted;
    // The header's last byte is the level as an ASCII digit: '9' is 0x39, whose low four bits give
    // 9 units of capacity.
    s->block_capacity = BZ_BLOCK_UNIT * (bz_take_bits(s.get(), 32) & 0xf);
    std::vector<u32> entries(s->block_capacity);
    s->block_entries = entries.data();
    u8* out = output.data();
    for (;;) {
        double t0 = thread_seconds();
        i32 result = bz_decode_block(s.get());
        double t1 = thread_seconds();
        t.blocks += t1 - t0;
        // The normal end of the stream also leaves the loop here, as a result other than BZ_OK.
        if (result != BZ_OK)
            return result == BZ_END_OF_STREAM;
        s->running_crc = 0xffffffff;
        survey_block(o.get(), s.get());
        double t2 = thread_seconds();
        bool fits = write_block(o.get(), s.get(), out, output.data() + output.size());
        double t3 = thread_seconds();
        t.survey += t2 - t1;
        t.writing += t3 - t2;
        if (!fits || ~s->running_crc != s->stored_crc)
            return false;
    }
}
