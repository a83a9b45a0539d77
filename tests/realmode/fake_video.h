// A video BIOS for host tests: a VGA (or EGA/CGA) with its BIOS data area, and optionally a VESA BIOS with a
// list of modes in far memory and an EDID block.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video_adapters.h"
#include "tests/realmode/fake_bios.h"
#include "tests/realmode/fake_machine.h"

struct fake_vbe_mode {
    u16 number;
    u16 attributes;
    u16 width, height;
    u8 bpp;
    u8 memory_model;
    u8 planes;
};

class fake_video {
  public:
    enum class adapter { cga, ega, vga };

    fake_video(fake_bios& bios, adapter kind = adapter::vga) : bios_(bios) {
        machine().put16(0x44a, 80);
        machine().memory[0x484] = 24;
        machine().put16(0x485, 16);
        bios.on_ah(BIOS_VIDEO, 0x0f, [this](bios_register_block& r) {
            r.set_ax(static_cast<u16>(0x5000 | mode));
            r.set_bh(0);
        });
        bios.on_ah(BIOS_VIDEO, 0x00, [this](bios_register_block& r) {
            if (auto landed = lands_in.find(r.al()); landed != lands_in.end())
                mode = landed->second;
            else if (r.al() < 0x14 || supported_bios_modes.count(r.al()))
                mode = r.al();
        });
        bios.on_ah(BIOS_VIDEO, 0x03, [this](bios_register_block& r) {
            r.set_cx(0x0607);
            r.set_dx(cursor);
        });
        bios.on_ax(BIOS_VIDEO, 0x1200, [kind](bios_register_block& r) {
            if (r.bl() == 0x10 && kind != adapter::cga)
                r.set_bx(0x0003);
        });
        bios.on_ax(BIOS_VIDEO, 0x1a00, [kind](bios_register_block& r) {
            if (kind == adapter::vga)
                r.set_ax(0x001a);
        });
    }

    // A VESA BIOS of the given version with these modes; the mode list lies in far memory at 0xc000:0x100.
    void vesa(u16 version, std::vector<fake_vbe_mode> list, bool dac8 = false, bool edid = true) {
        modes = std::move(list);
        for (std::size_t i = 0; i < modes.size(); ++i)
            machine().put16(0xc0100 + 2 * i, modes[i].number);
        machine().put16(0xc0100 + 2 * modes.size(), 0xffff);
        bios_.on_ax(BIOS_VIDEO, 0x4f00, [=](bios_register_block& r) {
            auto* c = static_cast<vbe_controller_info*>(fake_bios::setup_buffer(r));
            ASSERT_EQ(c, &setup_vbe.vbe_controller_block);
            std::memcpy(c->signature, "VESA", 4);
            c->version = version;
            c->capabilities = dac8 ? 1 : 0;
            c->mode_list_offset = 0x100;
            c->mode_list_segment = 0xc000;
            c->total_memory = 256;
            r.set_ax(VBE_OK);
        });
        bios_.on_ax(BIOS_VIDEO, 0x4f01, [this](bios_register_block& r) {
            auto* m = static_cast<vbe_mode_info*>(fake_bios::setup_buffer(r));
            ASSERT_EQ(m, &setup_vbe.vbe_mode_block);
            ++mode_queries;
            for (const auto& f : modes) {
                if (f.number != r.cx())
                    continue;
                m->attributes = f.attributes;
                m->x_resolution = f.width;
                m->y_resolution = f.height;
                m->bits_per_pixel = f.bpp;
                m->memory_model = f.memory_model;
                m->planes = f.planes;
                m->bytes_per_scan_line = static_cast<u16>(f.width * ((f.bpp + 7) / 8));
                m->image_pages = 3;
                m->red_size = 8, m->red_position = 16, m->green_size = 8, m->green_position = 8;
                m->blue_size = 8, m->blue_position = 0, m->rsvd_size = 8, m->rsvd_position = 24;
                m->phys_base = 0xfd000000;
                r.set_ax(VBE_OK);
                return;
            }
            r.set_ax(0x014f);
        });
        bios_.on_ax(BIOS_VIDEO, 0x4f02, [this](bios_register_block& r) {
            set_vbe_mode = r.bx();
            r.set_ax(VBE_OK);
        });
        bios_.on_ax(BIOS_VIDEO, 0x4f08, [dac8](bios_register_block& r) {
            if (dac8) {
                r.set_ax(VBE_OK);
                r.set_bh(8);
            }
        });
        bios_.on_ax(BIOS_VIDEO, 0x4f0a, [](bios_register_block& r) {
            r.set_ax(VBE_OK);
            r.es = 0xc000;
            r.set_di(0x1234);
        });
        bios_.on_ax(BIOS_VIDEO, 0x4f15, [edid](bios_register_block& r) {
            if (!edid)
                return;
            r.set_ax(VBE_OK);
            if (r.bx() == 1) {
                u8* block = static_cast<u8*>(fake_bios::setup_buffer(r));
                ASSERT_EQ(block, setup_boot_params.edid_info.bytes);
                for (int i = 0; i < 128; ++i)
                    block[i] = static_cast<u8>(i);
            }
        });
    }

    u8 mode = 3;
    u16 cursor = 0x0510;  // row 5, column 16
    std::map<u8, bool> supported_bios_modes;
    // Modes whose set leaves the adapter in another mode: requested -> the one it lands in.
    std::map<u8, u8> lands_in;
    std::vector<fake_vbe_mode> modes;
    int mode_queries = 0;
    u16 set_vbe_mode = 0;

  private:
    fake_bios& bios_;
};

inline constexpr u16 VBE_TEXT = 0x07;    // supported, BIOS output, colour
inline constexpr u16 VBE_LINEAR = 0x9b;  // supported, colour, graphics, linear, (bit 1)
// A linear graphics mode that also offers BIOS output, as many VGA BIOSes report their graphics modes: only the
// graphics bit tells it from a text mode.
inline constexpr u16 VBE_LINEAR_BIOS_OUTPUT = 0x9f;
