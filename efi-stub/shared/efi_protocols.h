// The protocol interfaces and firmware records the stub uses, each a template over the layout (efi_types.h)
// with its two forms checked below. Every interface function takes the interface itself first ("this").
#pragma once

#include "efi-stub/shared/efi_types.h"

// Gives C++ shapes to interfaces that live in firmware memory, so a caller can reach a function or
// field by name at the offset the firmware uses. Members with a signature can be called through
// the layout's fn form; the bare addr members mostly hold a slot open, though a few, such as
// wait_for_key, are data addresses or handles. In the signatures, efi_u64 marks a value that is 64
// bits wide under either firmware, while a plain u64 count or size stands for a UINTN of the
// firmware's own width. Nothing here runs: the static_asserts at the end stop the build if a
// member moves.
template <class L>
struct efi_simple_text_output {
    using layout = L;
    typename L::addr reset;
    typename L::template fn<efi_status(void* self, const efi_char16* string)> output_string;
    typename L::addr test_string;
    typename L::addr query_mode;
    typename L::addr set_mode;
    typename L::addr set_attribute;
    typename L::addr clear_screen;
    typename L::addr set_cursor_position;
    typename L::addr enable_cursor;
    typename L::addr mode;
};

// The header every device-path node starts with; its length counts the header, and nodes follow each other
// unaligned, so the length is read byte by byte.
struct efi_device_path_node {
    u8 node_type;
    u8 node_subtype;
    // Two bytes rather than a u16 keep the record's alignment at 1, so it may be laid over a node
    // at any address. The low byte comes first: bytes 0x04, 0x00 mean 4, a node that is nothing
    // but its header.
    u8 node_length[2];
};
static_assert(sizeof(efi_device_path_node) == 4);
// Also the smallest length a well-formed node can state, since the length includes these four
// bytes. A walk that steps by a smaller value would land inside the header, or with 0 never
// advance.
inline constexpr u32 DEVICE_PATH_NODE_HEADER = sizeof(efi_device_path_node);

// One keystroke. Keys without a character, such as the arrows, arrive with unicode_char 0 and a
// nonzero scan_code, so both members have to be looked at.
struct efi_input_key {
    u16 scan_code;
    efi_char16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

template <class L>
struct efi_simple_text_input {
    using layout = L;
    typename L::addr reset;
    // Does not block: with no key pending it returns EFI_NOT_READY. To sleep until a key arrives,
    // pass the wait_for_key event to the boot services' wait_for_event first, then read.
    typename L::template fn<efi_status(void* self, efi_input_key* key)> read_key_stroke;
    typename L::addr wait_for_key;
};

// Describes a loaded image: where it sits, which device it came from and what options it was
// given. The u32 members between pointers make the two forms pad differently, so an IA-32 offset
// cannot be had by halving the x64 one.
template <class L>
struct efi_loaded_image {
    using layout = L;
    u32 revision;
    typename L::addr parent_handle;
    typename L::addr system_table;
    typename L::addr device_handle;
    typename L::addr file_path;
    typename L::addr reserved;
    // Counts bytes, not characters: 20 bytes of UTF-16 options are ten efi_char16 units.
    u32 load_options_size;
    typename L::addr load_options;
    typename L::addr image_base;
    // A UINT64 in both forms. In the IA-32 form image_base ends at 0x24, so four bytes of padding
    // bring this member to 0x28.
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    typename L::addr unload;
};

// Each mask selects the bits of one colour within a pixel. They carry meaning only when
// pixel_format names the bit-mask format; the fixed formats imply their own channel order.
struct efi_pixel_bitmask {
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
};

struct efi_graphics_output_mode_information {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    efi_pixel_bitmask pixel_information;
    // The distance between rows, in pixels, which may exceed horizontal_resolution. With 1366
    // visible pixels, 1376 per scan line and 4 bytes per pixel, the next row starts 5504 bytes on,
    // not 5464.
    u32 pixels_per_scan_line;
};

template <class L>
struct efi_graphics_output_mode {
    using layout = L;
    // A count, so valid mode numbers run from 0 to max_mode - 1; the next member is the number of
    // the current mode.
    u32 max_mode;
    u32 mode;
    typename L::addr info;
    typename L::uintn size_of_info;
    // Stays 64 bits wide in the IA-32 form, because a frame buffer may lie above 4 GiB even when
    // the firmware's pointers cannot reach it.
    u64 frame_buffer_base;
    typename L::uintn frame_buffer_size;
};

template <class L>
struct efi_graphics_output {
    using layout = L;
    // The firmware allocates the mode information and stores its address through info, so the
    // caller releases it with free_pool. The record behind it is
    // efi_graphics_output_mode_information, which is the same in both layouts.
    typename L::template fn<efi_status(void* self, u32 mode_number, u64* size_of_info, void** info)> query_mode;
    typename L::template fn<efi_status(void* self, u32 mode_number)> set_mode;
    typename L::addr blt;
    // Address of an efi_graphics_output_mode in the same layout as this record. It describes the
    // current mode, so its contents must be read again after set_mode.
    typename L::addr mode;
};

template <class L>
struct efi_uga_draw {
    using layout = L;
    typename L::template fn<efi_status(void* self, u32* horizontal, u32* vertical, u32* color_depth, u32* refresh_rate)>
        get_mode;
    typename L::addr set_mode;
    typename L::addr blt;
};

// A code for the access width, not a number of bytes. The count argument of pci_read and pci_write
// is in units of that width, so count 1 with this code moves two bytes.
inline constexpr u32 EFI_PCI_IO_WIDTH_UINT16 = 1;

template <class L>
struct efi_pci_io {
    using layout = L;
    typename L::addr poll_mem;
    typename L::addr poll_io;
    typename L::addr mem_read;
    typename L::addr mem_write;
    typename L::addr io_read;
    typename L::addr io_write;
    typename L::template fn<efi_status(void* self, u32 width, u32 offset, u64 count, void* buffer)> pci_read;
    typename L::template fn<efi_status(void* self, u32 width, u32 offset, u64 count, void* buffer)> pci_write;
    typename L::addr copy_mem;
    typename L::addr map;
    typename L::addr unmap;
    typename L::addr allocate_buffer;
    typename L::addr free_buffer;
    typename L::addr flush;
    typename L::template fn<efi_status(void* self, u64* segment, u64* bus, u64* device, u64* function)> get_location;
    typename L::addr attributes;
    typename L::addr get_bar_attributes;
    typename L::addr set_bar_attributes;
    // The size in bytes of the ROM copy that rom_image points to. Both are data, sitting after
    // eighteen function slots.
    u64 rom_size;
    typename L::addr rom_image;
};

template <class L>
struct efi_memory_attribute {
    using layout = L;
    typename L::template fn<efi_status(void* self, efi_u64 base, efi_u64 length, efi_u64* attributes)>
        get_memory_attributes;
    // Adds the given attributes to a range and leaves the others alone; clear_memory_attributes
    // removes them. Turning writable memory into read-only executable memory therefore takes two
    // calls: set EFI_MEMORY_RO and clear EFI_MEMORY_XP. Base and length must be multiples of the
    // page size.
    typename L::template fn<efi_status(void* self, efi_u64 base, efi_u64 length, efi_u64 attributes)>
        set_memory_attributes;
    typename L::template fn<efi_status(void* self, efi_u64 base, efi_u64 length, efi_u64 attributes)>
        clear_memory_attributes;
};

template <class L>
struct efi_load_file2 {
    using layout = L;
    // Usually called twice. The first call, without a buffer, returns EFI_BUFFER_TOO_SMALL and
    // leaves the needed size in buffer_size; the second, with a buffer of that size, loads the
    // data.
    typename L::template fn<efi_status(void* self, void* file_path, u8 boot_policy, u64* buffer_size, void* buffer)>
        load_file;
};

template <class L>
struct efi_device_path_from_text {
    using layout = L;
    typename L::addr convert_text_to_device_node;
    // Takes only the text, without the interface argument, and returns a pointer instead of a
    // status. Failure is a null result, so efi_error does not apply. The firmware allocates the
    // path, and the caller frees it from the pool.
    typename L::template fn<void*(const efi_char16* text)> convert_text_to_device_path;
};

template <class L>
struct efi_simple_file_system {
    using layout = L;
    u64 revision;
    // Stores the volume's root directory through root, as an efi_file on which files are then
    // opened by name. That root is an open handle too and needs its own close.
    typename L::template fn<efi_status(void* self, void** root)> open_volume;
};

inline constexpr u64 EFI_FILE_MODE_READ = 1;

template <class L>
struct efi_file {
    using layout = L;
    u64 revision;
    // The name is looked up relative to the directory this is called on, and new_handle receives
    // another efi_file. EFI_FILE_MODE_READ alone opens an existing file without creating it, and
    // attributes matter only on creation.
    typename L::template fn<efi_status(void* self, void** new_handle, const efi_char16* name, efi_u64 open_mode,
                                       efi_u64 attributes)>
        open;
    typename L::template fn<efi_status(void* self)> close;
    typename L::addr delete_file;
    // buffer_size holds the capacity on entry and the bytes actually read on return. At the end of
    // the file the call succeeds with 0, so a loop has to test the size as well as the status.
    typename L::template fn<efi_status(void* self, u64* buffer_size, void* buffer)> read;
    typename L::addr write;
    typename L::addr get_position;
    typename L::addr set_position;
    // For file information the buffer needs room for efi_file_info and the name after it: a
    // six-letter name takes 80 + 7 * 2 = 94 bytes with its terminator. A smaller buffer gives
    // EFI_BUFFER_TOO_SMALL and the needed size.
    typename L::template fn<efi_status(void* self, const efi_guid* type, u64* buffer_size, void* buffer)> get_info;
    typename L::addr set_info;
    typename L::addr flush;
    // The four _ex members came with a later revision of the interface. A firmware record of the
    // first revision ends at flush, so revision must be checked before they are touched.
    typename L::addr open_ex;
    typename L::addr read_ex;
    typename L::addr write_ex;
    typename L::addr flush_ex;
};

struct efi_time {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    // Fills the eighth byte so that nanosecond starts at offset 8.
    u8 pad1;
    u32 nanosecond;
    i16 time_zone;
    u8 daylight;
    u8 pad2;
};

// The fixed part of a file-information record; the file name follows it.
struct efi_file_info {
    // Size of this whole record including the name, not of the file; file_size is the length of
    // the contents.
    u64 size;
    u64 file_size;
    u64 physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    u64 attribute;
};

// TCG2 and confidential-computing measurement share their first three members.
template <class L>
struct efi_tcg2 {
    using layout = L;
    typename L::addr get_capability;
    // last_entry receives the address where the last event begins, not where the log ends, so the
    // total length also needs the size of that event. It is 0 when the log is empty.
    typename L::template fn<efi_status(void* self, u32 log_format, efi_u64* first_entry, efi_u64* last_entry,
                                       u8* truncated)>
        get_event_log;
    // data is a physical address, hence efi_u64 and not a pointer, with length counting the bytes
    // to hash. The event record carries the register index and the bytes to be logged.
    typename L::template fn<efi_status(void* self, efi_u64 flags, efi_u64 data, efi_u64 length, void* event)>
        hash_log_extend_event;
    typename L::addr submit_command;
    typename L::addr get_active_pcr_banks;
    typename L::addr set_active_pcr_banks;
    typename L::addr get_result_of_set_active_pcr_banks;
};

template <class L>
struct efi_cc_measurement {
    using layout = L;
    typename L::addr get_capability;
    typename L::template fn<efi_status(void* self, u32 log_format, efi_u64* first_entry, efi_u64* last_entry,
                                       u8* truncated)>
        get_event_log;
    typename L::template fn<efi_status(void* self, efi_u64 flags, efi_u64 data, efi_u64 length, void* event)>
        hash_log_extend_event;
    // Occupies the slot where efi_tcg2 has submit_command, so the two interfaces must not be
    // interchanged past the third member. It turns a PCR number into the measurement register that
    // an event has to name.
    typename L::template fn<efi_status(void* self, u32 pcr_index, u32* mr_index)> map_pcr_to_mr_index;
};

template <class L>
struct efi_rng {
    using layout = L;
    typename L::addr get_info;
    typename L::template fn<efi_status(void* self, const efi_guid* algorithm, u64 length, u8* value)> get_rng;
};

template <class L>
struct efi_smbios {
    using layout = L;
    typename L::addr add;
    typename L::addr update_string;
    typename L::addr remove;
    // handle is both input and output: the search continues after the record it names and writes
    // back the one found, so a loop reuses the same variable. record receives a pointer to the
    // firmware's own data.
    typename L::template fn<efi_status(void* self, u16* handle, u8* type, void** record, efi_handle* producer)>
        get_next;
    u8 major_version;
    u8 minor_version;
};

template <class L>
struct apple_device_properties {
    using layout = L;
    typename L::uintn version;
    typename L::addr get_property;
    typename L::addr set_property;
    typename L::addr delete_property;
    // size is a u32 in both layouts, unlike the UINTN sizes elsewhere here, so a u64 variable must
    // not stand in for it.
    typename L::template fn<efi_status(void* self, void* buffer, u32* size)> get_all;
};

// Apple's OS-identification operations take only their text, no interface argument.
template <class L>
struct apple_set_os {
    using layout = L;
    // A fixed u64, whereas apple_device_properties starts with a UINTN. The first function is
    // therefore at 0x08 in both forms here, but at 0x08 and 0x04 there.
    u64 version;
    typename L::template fn<efi_status(const char* text)> set_os_version;
    typename L::template fn<efi_status(const char* text)> set_os_vendor;
};

// A size check notices a missing or extra member but not two swapped members of equal width, which
// is why offsets are checked as well. In each macro the x64 number comes first and the IA-32
// number second.
EFI_CHECK_LAYOUTS(efi_simple_text_output, 0x50, 0x28);
EFI_CHECK_MEMBER(efi_simple_text_output, output_string, 0x08, 0x04);
EFI_CHECK_LAYOUTS(efi_simple_text_input, 0x18, 0x0C);
EFI_CHECK_MEMBER(efi_simple_text_input, read_key_stroke, 0x08, 0x04);
EFI_CHECK_MEMBER(efi_simple_text_input, wait_for_key, 0x10, 0x08);

EFI_CHECK_LAYOUTS(efi_loaded_image, 0x60, 0x40);
EFI_CHECK_MEMBER(efi_loaded_image, system_table, 0x10, 0x08);
EFI_CHECK_MEMBER(efi_loaded_image, device_handle, 0x18, 0x0C);
EFI_CHECK_MEMBER(efi_loaded_image, load_options_size, 0x30, 0x18);
EFI_CHECK_MEMBER(efi_loaded_image, load_options, 0x38, 0x1C);
EFI_CHECK_MEMBER(efi_loaded_image, image_base, 0x40, 0x20);
EFI_CHECK_MEMBER(efi_loaded_image, image_size, 0x48, 0x28);
EFI_CHECK_MEMBER(efi_loaded_image, image_code_type, 0x50, 0x30);
EFI_CHECK_MEMBER(efi_loaded_image, unload, 0x58, 0x38);

// Built of u32 members only, so one set of checks serves both layouts: 4 * 4 + 16 + 4 = 36.
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(__builtin_offsetof(efi_graphics_output_mode_information, pixel_format) == 12);
static_assert(__builtin_offsetof(efi_graphics_output_mode_information, pixels_per_scan_line) == 32);
// The IA-32 members end at 0x1C; the u64 inside raises the record's alignment to 8, which rounds
// the size up to 0x20.
EFI_CHECK_LAYOUTS(efi_graphics_output_mode, 0x28, 0x20);
EFI_CHECK_MEMBER(efi_graphics_output_mode, info, 0x08, 0x08);
EFI_CHECK_MEMBER(efi_graphics_output_mode, size_of_info, 0x10, 0x0C);
EFI_CHECK_MEMBER(efi_graphics_output_mode, frame_buffer_base, 0x18, 0x10);
EFI_CHECK_MEMBER(efi_graphics_output_mode, frame_buffer_size, 0x20, 0x18);
EFI_CHECK_LAYOUTS(efi_graphics_output, 0x20, 0x10);
EFI_CHECK_MEMBER(efi_graphics_output, set_mode, 0x08, 0x04);
EFI_CHECK_MEMBER(efi_graphics_output, mode, 0x18, 0x0C);
EFI_CHECK_LAYOUTS(efi_uga_draw, 0x18, 0x0C);

EFI_CHECK_LAYOUTS(efi_pci_io, 0xA0, 0x58);
EFI_CHECK_MEMBER(efi_pci_io, pci_read, 0x30, 0x18);
EFI_CHECK_MEMBER(efi_pci_io, pci_write, 0x38, 0x1C);
EFI_CHECK_MEMBER(efi_pci_io, get_location, 0x70, 0x38);
EFI_CHECK_MEMBER(efi_pci_io, rom_size, 0x90, 0x48);
EFI_CHECK_MEMBER(efi_pci_io, rom_image, 0x98, 0x50);

EFI_CHECK_LAYOUTS(efi_memory_attribute, 0x18, 0x0C);
EFI_CHECK_MEMBER(efi_memory_attribute, clear_memory_attributes, 0x10, 0x08);
EFI_CHECK_LAYOUTS(efi_load_file2, 0x08, 0x04);
EFI_CHECK_LAYOUTS(efi_device_path_from_text, 0x10, 0x08);
EFI_CHECK_MEMBER(efi_device_path_from_text, convert_text_to_device_path, 0x08, 0x04);
EFI_CHECK_LAYOUTS(efi_simple_file_system, 0x10, 0x10);
EFI_CHECK_MEMBER(efi_simple_file_system, open_volume, 0x08, 0x08);
EFI_CHECK_LAYOUTS(efi_file, 0x78, 0x40);
EFI_CHECK_MEMBER(efi_file, open, 0x08, 0x08);
EFI_CHECK_MEMBER(efi_file, close, 0x10, 0x0C);
EFI_CHECK_MEMBER(efi_file, read, 0x20, 0x14);
EFI_CHECK_MEMBER(efi_file, get_info, 0x40, 0x24);
static_assert(sizeof(efi_time) == 16 && sizeof(efi_file_info) == 80);

EFI_CHECK_LAYOUTS(efi_tcg2, 0x38, 0x1C);
EFI_CHECK_MEMBER(efi_tcg2, get_event_log, 0x08, 0x04);
EFI_CHECK_MEMBER(efi_tcg2, hash_log_extend_event, 0x10, 0x08);
EFI_CHECK_LAYOUTS(efi_cc_measurement, 0x20, 0x10);
EFI_CHECK_MEMBER(efi_cc_measurement, get_event_log, 0x08, 0x04);
EFI_CHECK_MEMBER(efi_cc_measurement, map_pcr_to_mr_index, 0x18, 0x0C);
EFI_CHECK_LAYOUTS(efi_rng, 0x10, 0x08);
EFI_CHECK_MEMBER(efi_rng, get_rng, 0x08, 0x04);
EFI_CHECK_LAYOUTS(efi_smbios, 0x28, 0x14);
EFI_CHECK_MEMBER(efi_smbios, get_next, 0x18, 0x0C);
EFI_CHECK_MEMBER(efi_smbios, major_version, 0x20, 0x10);
EFI_CHECK_LAYOUTS(apple_device_properties, 0x28, 0x14);
EFI_CHECK_MEMBER(apple_device_properties, get_all, 0x20, 0x10);
EFI_CHECK_LAYOUTS(apple_set_os, 0x18, 0x10);
EFI_CHECK_MEMBER(apple_set_os, set_os_version, 0x08, 0x08);
EFI_CHECK_MEMBER(apple_set_os, set_os_vendor, 0x10, 0x0C);
