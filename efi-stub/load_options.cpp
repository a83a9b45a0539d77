/*
 * Turns a loaded image's load options into the kernel's command line. load_options_to_cmdline
 * reads the pointer and size from the image, measures those bytes first, and then lets
 * unwrap_load_option narrow them to the optional data if they form a whole record.
 * command_line_bytes works out the length of the UTF-8 result, and that one count sets both the
 * pool allocation and the limit of the conversion. The warning flags live in stub_warnings, so
 * unwrapping the same options again later in the boot stays quiet.
 */
#include "efi-stub/load_options.h"

#include "efi-stub/shared/bounded_format.h"
#include "efi-stub/char_class.h"
#include "efi-stub/measurement.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u32 LOAD_OPTION_FIXED_BYTES = 6;            // Attributes and FilePathListLength
constexpr u32 LOAD_OPTION_FOREIGN_BITS = 0xFFFFE0F6;  // anything but ACTIVE, HIDDEN and the category bits
constexpr u8 DEVICE_PATH_END_TYPE = 0x7F;
constexpr u8 DEVICE_PATH_END_ENTIRE = 0xFF;

// Built from single bytes, low byte first, so p may have any alignment.
u16 read_u16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 read_u32(const u8* p) { return u32(read_u16(p)) | (u32(read_u16(p + 2)) << 16); }

bool is_high_surrogate(u16 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(u16 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The UTF-8 length of the command line within the units, cut as the conversion will cut it.
u32 command_line_bytes(const u8* text, u32 units) {
    u32 n = 0;
    // Length of the text before the last unquoted blank. It stays 0 when there is none, so an
    // overlong line without such a blank is cut to nothing.
    u32 safe_cut = 0;
    bool quoted = false;
    for (u32 i = 0; text && i < units; ++i) {
        u16 c = read_u16(text + 2 * i);
        if (c == 0 || c == '\n')
            break;
        if (c <= 0x7F) {
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && is_stub_space(char(c)))
                safe_cut = n;
            n += 1;
        } else if (c <= 0x7FF) {
            n += 2;
        } else if (is_high_surrogate(c) && i + 1 == units) {
            // The last unit has no partner to look at. Stopping here also keeps the next branch
            // from reading past the units.
            break;
        } else if (is_high_surrogate(c) && is_low_surrogate(read_u16(text + 2 * (i + 1)))) {
            // A surrogate pair takes two units and four bytes, hence the extra step of i. A
            // surrogate without its partner falls to the three-byte case.
            n += 4;
            ++i;
        } else {
            n += 3;
        }
        if (n > STUB_OPTIONS_MAX) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int(safe_cut));
            return safe_cut;
        }
    }
    return n;
}

}  // namespace

void unwrap_load_option(const void** options, u32* size) {
    const u8* p = static_cast<const u8*>(*options);
    u32 n = *size;
    if (!p || n < LOAD_OPTION_FIXED_BYTES)
        return;
    // Ordinary text fails here: "ro" in UTF-16 reads as 0x006F0072, which has foreign bits set, so
    // the options stay as they are.
    if (read_u32(p) & LOAD_OPTION_FOREIGN_BITS)
        return;
    u32 path_list_length = read_u16(p + 4);
    u32 pos = LOAD_OPTION_FIXED_BYTES;
    for (;;) {
        // pos never passes n, here or in the node walk, so the unsigned difference cannot wrap.
        if (n - pos < 2)
            return;
        u16 unit = read_u16(p + pos);
        pos += 2;
        if (unit == 0)
            break;
    }
    u32 path_start = pos;
    for (;;) {
        if (n - pos < DEVICE_PATH_NODE_HEADER)
            return;
        u8 type = p[pos];
        u8 sub_type = p[pos + 1];
        u32 length = read_u16(p + pos + 2);
        if (length < DEVICE_PATH_NODE_HEADER || length > n - pos)
            return;
        pos += length;
        // The mask accepts both 0x7F and 0xFF as the end type. An end node with another subtype
        // only closes one instance, and the walk goes on.
        if ((type & DEVICE_PATH_END_TYPE) == DEVICE_PATH_END_TYPE && sub_type == DEVICE_PATH_END_ENTIRE)
            break;
    }
    if (pos - path_start != path_list_length)
        return;
    if (!stub_warnings.load_option_record_warned) {
        stub_warnings.load_option_record_warned = 1;
        efi_log_print(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!stub_warnings.optional_data_warned) {
        stub_warnings.optional_data_warned = 1;
        efi_log_print(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = pos < n ? p + pos : nullptr;
    *size = n - pos;
}

char* load_options_to_cmdline(fw_ref<efi_loaded_image> image, int* length) {
    u32 size = u32(firmware_read(image, EFI_MEMBER(load_options_size)));
    const void* options = reinterpret_cast<const void*>(firmware_read(image, EFI_MEMBER(load_options)));
    // The status is dropped: a failed measurement does not keep the command line from being built.
    if (size != 0)
        measure_tagged_data(reinterpret_cast<u64>(options), size, TAGGED_EVENT_LOAD_OPTIONS);
    unwrap_load_option(&options, &size);
    // Halving the size drops an odd last byte.
    u32 n = command_line_bytes(static_cast<const u8*>(options), size / 2);

    void* line = nullptr;
    if (firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, u64{n} + 1, &line) !=
        EFI_SUCCESS)
        return nullptr;
    bounded_format_v(static_cast<char*>(line), n + 1, "%.*ls", int(n), options);
    *length = int(n + 1);
    return static_cast<char*>(line);
}
