/*
 * Drives the setup's video code, from adapter probing through the mode menu to the saved and
 * restored text screen, with a fake video BIOS, recorded ports and typed keys. Most tests build a
 * fake_video on the fixture's BIOS, put a request into the boot header and call video_setup, then
 * judge it by the teletype output, the BIOS call log, the CRTC writes and the boot parameters.
 * Others call one card's probe or set function directly. Tests that loop over cases reset the
 * setup state each time and must then raise the heap limit again if they need heap space.
 */
#include <deque>
#include <string>
#include <vector>

#include "arch/x86/boot/keyboard.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video.h"
#include "arch/x86/boot/video_adapters.h"
#include "tests/realmode/fake_video.h"
#include "tests/realmode/realmode_test.h"

namespace {

// Keys, clock and ports shared by the video tests. The key and clock handlers work together: a
// typed key stays hidden until the clock has been read once.
class Video : public realmode_test {
  protected:
    Video() {
        ports.set_value(0x3cc, 0x01);  // colour: CRTC at 0x3d4
        // Mode lists and the saved screen take their space from the setup heap, so the limit has
        // to leave room for both.
        setup_heap.setup_heap_limit = 0xf000;
        // Typed keys arrive once the menu has flushed the keyboard and started its clock.
        bios.on_ah(BIOS_KEYBOARD, 0x01, [this](bios_register_block& r) {
            // A key reported before the first clock read would be swallowed by the flush, and the
            // menu would then run into its timeout.
            const bool waiting = keys_arrived && !keys.empty();
            r.eflags = waiting ? (r.eflags & ~EFLAGS_ZERO) : (r.eflags | EFLAGS_ZERO);
        });
        bios.on_ah(BIOS_KEYBOARD, 0x00, [this](bios_register_block& r) {
            // The assertion leaves the handler at once, so front() is not reached on an empty
            // queue.
            ASSERT_FALSE(keys.empty()) << "the setup waits for a key the test did not give";
            // Only the character is given and the scan code in AH is 0. The cast to u8 keeps a
            // negative char from filling AH with ones.
            r.set_ax(static_cast<u8>(keys.front()));
            keys.pop_front();
        });
        bios.on_ah(BIOS_CLOCK, 0x02, [this](bios_register_block& r) {
            keys_arrived = true;
            // Every read is a new second in DH, so a 30-second wait is over after some thirty
            // reads.
            r.set_dx(static_cast<u16>(++clock << 8));
        });
    }

    void type(const std::string& text) { keys.insert(keys.end(), text.begin(), text.end()); }

    // The CRTC registers written since the last call, in order, as {index, value}.
    std::vector<std::pair<u8, u8>> crtc_writes() {
        std::vector<std::pair<u8, u8>> out;
        // A 16-bit write to 0x3d4 carries the index in its low byte and the data for 0x3d5 in its
        // high byte: 0x1f12 sets register 0x12 to 0x1f. Byte-wide writes are not collected.
        for (const auto& a : ports.log())
            if (a.op == port_access::kind::write16 && a.port == 0x3d4)
                out.emplace_back(static_cast<u8>(a.value), static_cast<u8>(a.value >> 8));
        // This drops the accesses to all ports, not just the CRTC ones, so a test that also
        // inspects other ports must do so first.
        ports.clear_log();
        return out;
    }

    std::deque<char> keys;
    // Nothing in the fixture sets this back, so keys typed after the first clock read are visible
    // at once.
    bool keys_arrived = false;
    u8 clock = 0;
};

TEST_F(Video, TheAdapterClassDecidesNameAndTextModes) {
    struct {
        fake_video::adapter kind;
        adapter_class adapter;
        int count;
        const char* name;
        u8 video_kind;
    } cases[] = {
        {fake_video::adapter::cga, adapter_class::cga, 1, "CGA/MDA/HGC", 0},
        {fake_video::adapter::ega, adapter_class::ega, 2, "EGA", 0},
        {fake_video::adapter::vga, adapter_class::vga, 7, "VGA", 1},
    };
    // Each case gets its own fake adapter on a freshly reset BIOS. The probe must both recognise
    // the class and pick the matching list, which starts with 80x25 in all three.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        bios.reset();
        fake_video fv(bios, c.kind);
        EXPECT_EQ(vga_card_probe(), c.count);
        EXPECT_EQ(setup_video.video_adapter, c.adapter);
        EXPECT_STREQ(setup_video.video_card_table[0].card_label, c.name);
        EXPECT_EQ(setup_video.video_card_table[0].card_modes[0].entry_id, VIDEO_MODE_80X25);
        EXPECT_EQ(setup_boot_params.screen_info.video_kind, c.video_kind);
    }
}

TEST_F(Video, RequestsSetAndAreWrittenBackAsGiven) {
    // The requests name modes in different ways: the special values 0xffff and 0xfffe, ids from
    // 0x0f00 up, a menu position, and rows and columns packed into one word. Bit 0x8000 on top of
    // 0x0f01 selects the same 80x50 mode and also has the vertical display end rewritten.
    struct {
        u16 request;
        bool font_8x8, recalc;
        u8 rows;
    } cases[] = {
        {0xffff, false, false, 25}, {0x0f04, false, false, 25}, {0xfffe, true, false, 50},
        {0x8f01, true, true, 50},   {0x0f02, true, false, 43},  {0x0001, true, false, 50},  // menu position 1
        {0x3250, true, false, 50},                                                          // (50 << 8) + 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << std::hex << c.request);
        reset_setup_state();
        setup_heap.setup_heap_limit = 0xf000;
        ports.set_value(0x3cc, 0x01);
        bios.clear();
        fake_video fv(bios);
        setup_boot_params.hdr.video_mode_request = c.request;
        video_setup();
        // The header keeps the form the request came in: position 1 stays 1 and does not become
        // 0x0f01, the id it leads to.
        EXPECT_EQ(setup_boot_params.hdr.video_mode_request, c.request);
        EXPECT_EQ(bios.count(BIOS_VIDEO, 0x1112), c.font_8x8 ? 1u : 0u) << std::hex << c.request;
        // 0x0f04 is the one request here that must leave the BIOS mode alone; the others start
        // from a set of mode 3.
        EXPECT_EQ(bios.count(BIOS_VIDEO, 0x0003) >= 1, c.request != 0x0f04) << std::hex << c.request;
        EXPECT_EQ(setup_boot_params.screen_info.text_rows, c.rows) << std::hex << c.request;
        EXPECT_EQ(setup_boot_params.screen_info.text_cols, 80);
        EXPECT_EQ(setup_boot_params.screen_info.video_mode, 3);
        EXPECT_EQ(setup_boot_params.screen_info.font_height, 16);
        const auto crtc = crtc_writes();
        if (c.recalc) {
            // 50 rows x 16 lines - 1 = 799 = 0x31f: end 0x1f, overflow bits 1 and 6 both set.
            ASSERT_EQ(crtc.size(), 3u);
            // The first of the three writes is counted but not compared. Register 0x12 takes the
            // low eight bits of the display end.
            EXPECT_EQ(crtc[1], (std::pair<u8, u8>{0x12, 0x1f}));
            EXPECT_EQ(crtc[2].first, 0x07);
            // Bits 1 and 6 of the overflow register are bits 8 and 9 of the display end. The mask
            // leaves out the remaining bits, which belong to other timings.
            EXPECT_EQ(crtc[2].second & 0x42, 0x42);
        } else {
            EXPECT_TRUE(crtc.empty()) << std::hex << c.request;
        }
    }
}

TEST_F(Video, DisplayEndOfThe480LineModes) {
    fake_video fv(bios);
    struct {
        u16 id;
        u8 end;
    } cases[] = {{0x0f05, 0xdf}, {0x0f06, 0xdb}, {0x0f07, 0xdf}};
    // The display end is the last visible line: 0x1df is 479, for 480 lines, and 0x1db is 475, for
    // the 476 lines that 34 rows of 14 make.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.id);
        // Width and height are the same for all three ids, so the differing display ends can only
        // come from the id.
        video_mode_entry e = {c.id, 80, 30, 0};
        // Empties the log, so that the nine writes counted below belong to this one set.
        crtc_writes();
        vga_card_set(&e);
        const auto crtc = crtc_writes();
        ASSERT_EQ(crtc.size(), 9u);
        // 0x3e has bit 1 set and bit 6 clear, which puts bit 8 but not bit 9 into the display end:
        // 0x100 + 0xdf = 479.
        EXPECT_EQ(crtc[7], (std::pair<u8, u8>{0x07, 0x3e})) << std::hex << c.id;
        EXPECT_EQ(crtc[8], (std::pair<u8, u8>{0x12, c.end})) << std::hex << c.id;
    }
}

TEST_F(Video, AnUndefinedNumberIsReportedAndTheMenuFollows) {
    fake_video fv(bios);
    // Read as rows and columns this would be 9 rows of 153 columns, which no mode here has, so the
    // number finds nothing in any of its readings.
    setup_boot_params.hdr.video_mode_request = 0x999;
    // The space answers the prompt that follows the error message; the rejected number must then
    // give way to the keep value.
    type(" ");
    video_setup();
    EXPECT_EQ(bios.teletype(),
              "Undefined video mode number: 999\r\n"
              "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_EQ(setup_boot_params.hdr.video_mode_request, VIDEO_MODE_KEEP);
}

TEST_F(Video, AskWithoutAKeyKeepsTheModeAfter30Seconds) {
    fake_video fv(bios);
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    // No key is typed, so only the clock handler, one second further on each read, brings this
    // call to an end.
    video_setup();
    EXPECT_EQ(setup_boot_params.hdr.video_mode_request, VIDEO_MODE_KEEP);
    EXPECT_EQ(bios.count(BIOS_VIDEO, 0x0003), 0u);  // no mode was set
}

TEST_F(Video, OtherKeysRingTheBellAndEnterListsInOneColumn) {
    fake_video fv(bios);
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    // The x is refused with a bell, Enter opens the list, and "1" with Enter picks the second
    // line.
    type("x\r1\r");
    video_setup();
    const std::string prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
    // One character beyond the prompt is compared, which shows that the bell comes directly after
    // it.
    EXPECT_EQ(bios.teletype().substr(0, prompt.size() + 1), prompt + "\a");
    EXPECT_NE(bios.teletype().find("Mode: Resolution:  Type: \r\n"
                                   "0 F00   80x25      VGA   \r\n"
                                   "1 F01   80x50      VGA   \r\n"),
              std::string::npos)
        << bios.teletype();
    // Seven VGA modes are few enough for one column, and the last one is position 6.
    EXPECT_NE(bios.teletype().find("6 F07   80x60      VGA   \r\n"
                                   "Enter a video mode or \"scan\" to scan for additional modes: 1\r\n"),
              std::string::npos)
        << bios.teletype();
    // The typed position is stored as it is, not as the id 0x0f01 it stands for.
    EXPECT_EQ(setup_boot_params.hdr.video_mode_request, 1);
    EXPECT_EQ(setup_boot_params.screen_info.text_rows, 50);
}

// Each character is a digit worth up to 35, and the value so far is shifted by four bits before
// the next is added. Letters past f therefore spill into the higher digit: "sca" is 28 * 256 + 12
// * 16 + 10 = 0x1cca. One letter is enough for positions above 9, while longer entries read as
// hexadecimal numbers. Only the complete word "scan", in either case, means a scan.
TEST_F(Video, MenuEntryValues) {
    struct {
        const char* text;
        u32 value;
    } cases[] = {
        {"", VIDEO_MODE_KEEP},
        {"scan", VIDEO_MENU_SCAN_VALUE},
        {"SCAN", VIDEO_MENU_SCAN_VALUE},
        {"sca", 0x1cca},
        {"a", 10},
        {"z", 35},
        {"10", 16},
        {"317", 0x317},
        {"F00", 0xf00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(menu_entry_value(c.text, static_cast<int>(std::string(c.text).size())), c.value);
    }
}

TEST_F(Video, TheEntryLineKeepsFourCharactersAndEditsWithBackspace) {
    fake_video fv(bios);
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    // A backspace on the empty line prints nothing; "f000x" keeps "f000"; two backspaces and "1" give "f01".
    type("\r\bf0!00x\b\b1\r");
    // The exclamation mark is dropped without an echo, as is the x that comes when four characters
    // are already there.
    video_setup();
    const std::string& t = bios.teletype();
    const std::string prompt = "scan for additional modes: ";
    // Each backspace that removes a character prints back, space, back, which wipes it from the
    // screen and leaves the cursor in its place.
    EXPECT_EQ(t.substr(t.find(prompt) + prompt.size()), "f000\b \b\b \b1\r\n");
    EXPECT_EQ(setup_boot_params.hdr.video_mode_request, 0x0f01);
}

// E1 (80x25), E2 (width 80, height 0), E3 (80x50): the listing skips E2, but E2 takes a position.
video_mode_entry odd_entries[] = {{0x0100 + 1, 80, 25, 0}, {0x0100 + 2, 80, 0, 0}, {0x0100 + 3, 80, 50, 0}};
// Shared by every call of record_set and not reset by the fixture, so a test clears it before each
// step it wants to observe.
std::vector<u16> set_ids;
// Serves as a card's set function that changes no mode and only notes the id, so that a test can
// see which entry a number led to.
setup_result record_set(video_mode_entry* e) {
    set_ids.push_back(e->entry_id);
    return setup_result::ok;
}

TEST_F(Video, PositionsCountEntriesWithOneZeroDimension) {
    setup_video.video_card_table[0] = {"ODD", record_set, nullptr, odd_entries, 3, 0, 0, 0};
    // Marks the card as already probed, so that the hand-made table entry is used as it stands.
    setup_video.cards_probed[0] = 1;
    fake_video fv(bios);
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    type("\r1\r");
    set_ids.clear();
    video_setup();
    EXPECT_NE(bios.teletype().find("0 101   80x25      ODD   \r\n1 103   80x50      ODD   \r\n"), std::string::npos)
        << bios.teletype();
    // Entry E2 has a width but no height: it is not printed, yet it holds position 1, so the typed
    // 1 sets 0x102 and position 2 below sets 0x103.
    EXPECT_EQ(set_ids, std::vector<u16>{0x102});
    set_ids.clear();
    EXPECT_EQ(apply_video_mode(2), setup_result::ok);
    EXPECT_EQ(set_ids, std::vector<u16>{0x103});
}

TEST_F(Video, MoreThan19ModesAreListedInThreeColumns) {
    fake_video fv(bios);
    std::vector<fake_vbe_mode> modes;
    // Thirteen modes on top of the seven VGA ones make 20, one more than the single-column list
    // takes. The width grows with the index so that every line can be told apart: index 11 is 651
    // wide, has id 0x30b and sits at position 7 + 11 = 18, shown as i.
    for (u16 i = 0; i < 13; ++i)
        modes.push_back({static_cast<u16>(0x100 + i), VBE_LINEAR, static_cast<u16>(640 + i), 480, 32, 6, 1});
    fv.vesa(0x0300, modes);
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    // The first Enter opens the list; the second, on an empty line, keeps the current mode.
    type("\r\r");
    video_setup();
    const std::string& t = bios.teletype();
    EXPECT_NE(t.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"
                     "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos)
        << t;
    // 20 entries: the last line holds the 20th alone; characters run 0-9, then a-j.
    EXPECT_NE(t.find("i 30B  651x480x32  VESA  j 30C  652x480x32  VESA  \r\nEnter"), std::string::npos) << t;
}

TEST_F(Video, VesaNeedsVersion12AndFiltersTheModeList) {
    // The columns are mode number, attributes, width, height, bits per pixel, memory model and
    // planes. A graphics mode needs a linear framebuffer, a single plane and the packed-pixel (4)
    // or direct-colour (6) model; a text mode is listed with depth 0.
    const std::vector<fake_vbe_mode> modes = {
        {0x0101, VBE_LINEAR, 640, 480, 8, 4, 1},               // packed pixel: listed with its depth
        {0x0108, VBE_TEXT, 80, 60, 0, 0, 0},                   // text with BIOS output
        {0x0112, VBE_LINEAR, 640, 480, 24, 6, 1},              // direct colour
        {0x0105, VBE_LINEAR_BIOS_OUTPUT, 1024, 768, 8, 4, 1},  // graphics despite the BIOS-output bit
        {0x0102, 0x1b, 800, 600, 4, 3, 4},                     // planar, no linear framebuffer: skipped
        {0x0103, VBE_LINEAR, 800, 600, 8, 3, 1},               // linear but planar memory model: skipped
        {0x0104, VBE_LINEAR, 800, 600, 8, 4, 2},               // two planes: skipped
        {0x0200, VBE_LINEAR, 1024, 768, 8, 4, 1},              // above 0x1ff: not even asked about
    };
    for (u16 version : {0x0101, 0x0102}) {
        SCOPED_TRACE(testing::Message() << "VBE version " << std::hex << version);
        reset_setup_state();
        setup_heap.setup_heap_limit = 0xf000;
        bios.reset();
        fake_video fv(bios);
        fv.vesa(version, modes);
        const int count = vesa_card_probe();
        // Below version 1.2 the card must offer nothing, so there is no list to look at.
        if (version == 0x0101) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(count, 4);
        const video_mode_entry* e = setup_video.video_card_table[1].card_modes;
        // An id is the VBE number plus 0x200, so 0x101 becomes 0x301. Entries keep the order of
        // the BIOS list, which is why 0x305 comes last.
        EXPECT_EQ(e[0].entry_id, 0x301);
        EXPECT_EQ(e[0].entry_depth, 8);
        EXPECT_EQ(e[1].entry_id, 0x308);
        EXPECT_EQ(e[1].entry_depth, 0);
        EXPECT_EQ(e[2].entry_id, 0x312);
        EXPECT_EQ(e[3].entry_id, 0x305);
        EXPECT_EQ(e[3].entry_depth, 8);
        // Seven of the eight modes are queried, because 0x200 is turned down by its number alone.
        EXPECT_EQ(fv.mode_queries, 7);
        // Entries hold 16-bit fields, so the list has to start at an even offset in the heap.
        EXPECT_EQ(setup_offset(e) % 2, 0);
    }
}

TEST_F(Video, AModeListWithoutEndMarkerStopsAtTheEndOfItsSegment) {
    fake_video fv(bios);
    // The controller has no modes of its own; the list is written to memory by hand and the
    // handler below points to it.
    fv.vesa(0x0300, {});
    for (u32 a = 0xcfff0; a < 0xd0010; a += 2)
        machine().put16(a, 0x0101);  // no 0xffff before the segment ends
    bios.on_ax(BIOS_VIDEO, 0x4f00, [](bios_register_block& r) {
        auto* c = static_cast<vbe_controller_info*>(fake_bios::setup_buffer(r));
        std::memcpy(c->signature, "VESA", 4);
        c->version = 0x0300;
        // Segment 0xc000 with offset 0xfff0 is linear 0xcfff0. Eight words are left before the
        // offset would pass 0xffff, and the loop above filled eight more beyond that point to
        // catch a read across it.
        c->mode_list_offset = 0xfff0;
        c->mode_list_segment = 0xc000;
        r.set_ax(VBE_OK);
    });
    vesa_card_probe();
    EXPECT_EQ(fv.mode_queries, 8);  // the words at 0xfff0 ... 0xfffe, and none across the boundary
}

TEST_F(Video, AFullHeapEndsTheListing) {
    fake_video fv(bios);
    fv.vesa(0x0300, {{0x100, VBE_LINEAR, 640, 400, 8, 4, 1},
                     {0x101, VBE_LINEAR, 640, 480, 8, 4, 1},
                     {0x112, VBE_LINEAR, 640, 480, 32, 6, 1}});
    // The 17 bytes have room for two of the three entries. The third must end the listing without
    // moving the heap past its limit.
    setup_heap.setup_heap_next = 0x7000;
    setup_heap.setup_heap_limit = 0x7000 + 17;
    EXPECT_EQ(vesa_card_probe(), 2);
    EXPECT_LE(setup_heap.setup_heap_next, setup_heap.setup_heap_limit);
}

TEST_F(Video, AVesaGraphicsModeFillsTheFramebufferFields) {
    struct {
        u8 bpp;
        bool dac8;
        u8 colour_bits, red_shift;
        u16 attributes = VBE_LINEAR;
    } cases[] = {
        {32, false, 8, 16},
        {16, false, 8, 16},
        {8, false, 6, 0},
        {8, true, 8, 0},
        {32, false, 8, 16, VBE_LINEAR_BIOS_OUTPUT},  // set as graphics, never as text
    };
    // The colour width is the point of the 8-bit cases: palette entries have 6 bits per colour
    // unless the DAC could be switched to 8. The direct-colour cases expect the mode's own layout,
    // with red at bit 16.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        setup_heap.setup_heap_limit = 0xf000;
        bios.reset();
        fake_video fv(bios);
        // Memory model 4 goes with 8 bits per pixel and 6 with the deeper modes; together with the
        // single plane this gets each mode past the list filter.
        fv.vesa(0x0300, {{0x118, c.attributes, 1024, 768, c.bpp, static_cast<u8>(c.bpp == 8 ? 4 : 6), 1}}, c.dac8);
        // VBE mode 0x118 plus the 0x200 of the VESA ids.
        setup_boot_params.hdr.video_mode_request = 0x318;
        video_setup();
        const screen_info& si = setup_boot_params.screen_info;
        EXPECT_EQ(fv.set_vbe_mode, 0x4118);  // linear framebuffer
        EXPECT_EQ(si.video_kind, VIDEO_KIND_VESA_LFB);
        EXPECT_EQ(si.gfx_width, 1024);
        EXPECT_EQ(si.gfx_height, 768);
        EXPECT_EQ(si.gfx_bpp, c.bpp);
        EXPECT_EQ(si.gfx_base_lo, 0xfd000000u);
        // Bits are rounded up to whole bytes: 32 bits per pixel give 1024 * 4 = 4096 bytes a line.
        EXPECT_EQ(si.gfx_stride, 1024 * ((c.bpp + 7) / 8));
        EXPECT_EQ(si.gfx_size, 256u);
        EXPECT_EQ(si.gfx_page_count, 3);
        EXPECT_EQ(si.vbe_mode_attrs, c.attributes);
        EXPECT_EQ(si.red_bits, c.colour_bits) << int(c.bpp) << c.dac8;
        EXPECT_EQ(si.spare_bits, c.colour_bits);
        EXPECT_EQ(si.red_shift, c.red_shift);
        EXPECT_EQ(si.vbe_pm_segment, 0xc000);
        EXPECT_EQ(si.vbe_pm_offset, 0x1234);
        EXPECT_EQ(setup_video.graphics_mode_set, 1);
        EXPECT_EQ(setup_boot_params.hdr.video_mode_request, 0x318);
        // The text fields stay as they were before the set.
        EXPECT_EQ(si.text_cols, 80);
        EXPECT_EQ(si.text_rows, 25);
    }
}

// The fake's EDID block holds its own index in the bytes checked, so byte 5 is 5 and byte 127 is
// 127. Without EDID, with VBE below 2.0 or with no VESA at all, both must still hold the 0x13 the
// block was filled with beforehand. Checking the last byte as well shows that the whole block
// arrived.
TEST_F(Video, EdidIsReadFromVbe2OrLeftAsTheFill) {
    struct {
        u16 version;
        bool edid;
        u8 byte5;
    } cases[] = {{0x0300, true, 5}, {0x0300, false, 0x13}, {0x0102, true, 0x13}, {0, false, 0x13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        setup_heap.setup_heap_limit = 0xf000;
        bios.reset();
        fake_video fv(bios);
        if (c.version)
            fv.vesa(c.version, {}, false, c.edid);
        setup_boot_params.hdr.video_mode_request = VIDEO_MODE_KEEP;
        video_setup();
        EXPECT_EQ(setup_boot_params.edid_info.bytes[5], c.byte5) << std::hex << c.version << c.edid;
        EXPECT_EQ(setup_boot_params.edid_info.bytes[127], c.byte5 == 5 ? 127 : 0x13);
    }
}

TEST_F(Video, TheTextScreenIsSavedAndRestoredIntoTheNewMode) {
    fake_video fv(bios);
    // Attribute 0x17 with the letters A to Z repeating. 26 does not divide 80, so a shifted row
    // would show up.
    for (u32 i = 0; i < 80 * 25; ++i)
        machine().put16(0xb8000 + 2 * i, static_cast<u16>(0x1700 | ('A' + i % 26)));
    setup_boot_params.hdr.video_mode_request = 0x0f01;  // 80x50
    video_setup();
    EXPECT_NE(setup_video.saved_cells, 0u);
    for (u32 i = 0; i < 80 * 25; ++i)
        ASSERT_EQ(machine().memory[0xb8000 + 2 * i], 'A' + i % 26) << i;
    // Rows 25 to 49 have no saved text behind them and must be blank in the normal attribute.
    for (u32 i = 80 * 25; i < 80 * 50; ++i) {
        ASSERT_EQ(machine().memory[0xb8000 + 2 * i], ' ') << i;
        ASSERT_EQ(machine().memory[0xb8000 + 2 * i + 1], 0x07) << i;
    }
    // The cursor goes back where it was found (row 5, column 16).
    ASSERT_GE(bios.count_ah(BIOS_VIDEO, 0x02), 1u);
    // Every cursor call in the log has to carry this position; the count before the loop keeps it
    // from passing on an empty log.
    for (const auto& c : bios.calls()) {
        if (c.vector == BIOS_VIDEO && c.in.ah() == 0x02) {
            EXPECT_EQ(c.in.dx(), 0x0510);
        }
    }
}

TEST_F(Video, TheSavedScreenKeepsItsOwnRowStrideAndTheCursorIsClampedIntoTheNewMode) {
    // The saved screen is 80x25 with a cell per position telling its row and column apart.
    const auto original = [](u32 row, u32 col) { return static_cast<u16>(0x1700 | ((row * 80 + col) % 200 + 32)); };
    // 0x184f is row 24, column 79, the last cell of the old screen. With 40 columns the column
    // becomes 39, giving 0x1827; with 20 rows the row becomes 19, giving 0x134f. The last two
    // cases sit on either side of both limits at once.
    struct {
        u16 cols, rows;
        u16 cursor;           // as found before the set: (row << 8) | column
        u16 restored_cursor;  // as set after the restore
    } cases[] = {
        {132, 43, 0x0510, 0x0510},  // wider and taller: each saved row lands at the new row's start
        {40, 25, 0x184f, 0x1827},   // narrower: the rows are cut, the column clamped
        {132, 20, 0x184f, 0x134f},  // shorter: the row clamped
        {40, 20, 0x1428, 0x1327},   // a cursor exactly one past both bounds
        {40, 20, 0x1327, 0x1327},   // one inside both: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " cursor " << std::hex << c.cursor);
        reset_setup_state();
        setup_heap.setup_heap_limit = 0xf000;
        bios.reset();
        fake_video fv(bios);
        fv.cursor = c.cursor;
        fv.vesa(0x0300, {{0x109, VBE_TEXT, c.cols, c.rows, 0, 0, 0}});
        for (u32 row = 0; row < 25; ++row)
            for (u32 col = 0; col < 80; ++col)
                machine().put16(0xb8000 + 2 * (row * 80 + col), original(row, col));
        setup_boot_params.hdr.video_mode_request = 0x309;
        video_setup();
        // A text mode is set by its bare number, without the 0x4000 that asks for a linear
        // framebuffer.
        ASSERT_EQ(fv.set_vbe_mode, 0x109);
        for (u32 row = 0; row < c.rows; ++row) {
            for (u32 col = 0; col < c.cols; ++col) {
                // The offset uses the new width while the cells were written with a stride of 80,
                // so a block copy of the old screen would fail here for any other width.
                const u32 at = 0xb8000 + 2 * (row * c.cols + col);
                const u16 cell = static_cast<u16>(machine().memory[at] | machine().memory[at + 1] << 8);
                // Positions outside the old 80x25 screen hold a space with attribute 0x07.
                ASSERT_EQ(cell, row < 25 && col < 80 ? original(row, col) : 0x0720) << row << "," << col;
            }
        }
        // Later calls overwrite earlier ones, so what is compared is where the cursor finally ends
        // up.
        u16 restored = 0;
        for (const auto& call : bios.calls())
            if (call.vector == BIOS_VIDEO && call.in.ah() == 0x02)
                restored = call.in.dx();
        EXPECT_EQ(restored, c.restored_cursor);
    }
}

TEST_F(Video, TheScreenIsSavedOnlyWith4000Plus512BytesOfHeap) {
    for (u32 extra : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "extra heap " << extra);
        reset_setup_state();
        bios.reset();
        fake_video fv(bios);
        // The screen takes 80 * 25 * 2 = 4000 bytes. With extra 0 the heap is one byte short of
        // 4512 and nothing may be saved; with extra 1 it fits exactly.
        setup_heap.setup_heap_limit = FAKE_STORAGE_END + 4000 + 512 + extra - 1;
        setup_boot_params.hdr.video_mode_request = VIDEO_MODE_KEEP;
        video_setup();
        EXPECT_EQ(setup_video.saved_cells != 0, extra == 1);
    }
}

TEST_F(Video, TheBiosCardListsTextModesOnlyAfterScan) {
    fake_video fv(bios);
    // Both numbers are accepted by the fake BIOS, so only the check for a text mode can keep 0x55
    // out of the list.
    fv.supported_bios_modes = {{0x54, true}, {0x55, true}};
    setup_boot_params.hdr.video_mode_request = VIDEO_REQUEST_ASK;
    setup_video.video_adapter = adapter_class::vga;
    // Mode 0x55 shows as a graphics mode through the attribute controller.
    ports.set_value(0x3c1, 0x00);
    ports.set_value(0x3cf, 0x00);  // graphics controller: alphanumeric
    ports.set_value(0x3d5, 0x00);  // CRTC cursor-location low byte
    // Writing 0x10 to 0x3c0 selects the attribute mode control register, whose bit 0 means
    // graphics. The value read back at 0x3c1 has to follow the current mode, because the scan
    // switches modes between its checks.
    ports.on_write = [&](u16 port, u16 value) {
        if (port == 0x3c0)
            ports.set_value(0x3c1, (value == 0x10 && fv.mode == 0x55) ? 1 : 0);
    };
    // Enter opens the list, "scan" with Enter lists again with the BIOS modes, and Enter on an
    // empty line keeps the mode.
    type("\rscan\r\r");
    video_setup();
    const std::string& t = bios.teletype();
    // Equal first and last positions mean at most one match; the next check rules out none at all.
    EXPECT_EQ(t.find("BIOS"), t.rfind("BIOS")) << t;  // one listed BIOS mode, after the scan
    EXPECT_NE(t.find("154   80x25      BIOS"), std::string::npos) << t;
    // The scan tries modes by setting them, so it has to put the starting one back.
    EXPECT_EQ(fv.mode, 3);  // back in the mode it started from
    EXPECT_EQ(setup_boot_params.hdr.video_mode_request, VIDEO_MODE_KEEP);
}

// Success is judged by the mode the BIOS reports afterwards. A miss needs a second mode set only
// if the machine ended up somewhere other than the recorded mode.
TEST_F(Video, ABiosModeSwitchThatMissesGoesBackToTheRecordedMode) {
    struct {
        u8 requested;
        setup_result result;
        u8 final_mode;
        std::size_t mode_sets;
    } cases[] = {
        {0x54, setup_result::ok, 0x54, 1},   // taken
        {0x56, setup_result::failed, 3, 1},  // refused: still in the recorded mode, nothing to undo
        {0x57, setup_result::failed, 3, 2},  // landed in a third mode: followed back to the recorded one
        {0x58, setup_result::failed, 3, 1},  // landed in the recorded mode itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << int{c.requested});
        reset_setup_state();
        bios.reset();
        fake_video fv(bios);
        fv.supported_bios_modes = {{0x54, true}};
        // 0x57 is taken to mode 0x12 and 0x58 to mode 3, while 0x56 is in neither table and
        // changes nothing.
        fv.lands_in = {{0x57, 0x12}, {0x58, 0x03}};
        // The recorded mode is both what a result is compared with and where a miss returns to, so
        // it must match the mode the fake starts in.
        setup_boot_params.screen_info.video_mode = 3;
        EXPECT_EQ(bios_switch_mode(c.requested), c.result);
        EXPECT_EQ(fv.mode, c.final_mode);
        EXPECT_EQ(bios.count_ah(BIOS_VIDEO, 0x00), c.mode_sets);
        // The restore mark is expected after failures too, even when the mode did not change.
        EXPECT_EQ(setup_video.screen_needs_restore, 1);
    }
}

TEST_F(Video, ACgaListsNoBiosModesEvenAfterScan) {
    bios.reset();
    fake_video fv(bios, fake_video::adapter::cga);
    // This probe records the adapter class, so it has to come before the BIOS card's probe.
    vga_card_probe();
    EXPECT_EQ(bios_card_probe(), 0);
    // An empty list is not enough: scanning means switching modes, and on a CGA not one may be
    // tried.
    EXPECT_EQ(bios.count_ah(BIOS_VIDEO, 0x00), 0u);
}

}  // namespace
