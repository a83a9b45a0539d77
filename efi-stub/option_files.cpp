/*
 * Reads the files that the load options name after a prefix into one run of pages, joined in
 * order. For each name, load_option_files tries open_volume_by_path and turns to open_boot_volume
 * when that answers EFI_NOT_FOUND; it then checks the file's info, has grow make room and has
 * read_file fill it. loaded_files carries the address and total from name to name, while
 * open_handles serves a single name. A failure at one name ends the whole load and gives the pages
 * back.
 */
#include "efi-stub/option_files.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/load_options.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_pages.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr int NAME_UNITS = 256;  // 255 and the NUL
constexpr u64 READ_CHUNK = 0x100000;
constexpr u64 PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr u64 EFI_FILE_DIRECTORY = 0x10;
constexpr u8 MEDIA_DEVICE_PATH = 4;
constexpr u8 MEDIA_FILE_PATH = 4;

// GetInfo fills the fixed part and the file's name as the firmware knows it.
struct file_info_work {
    efi_file_info info;
    efi_char16 name[NAME_UNITS];
};
// 80 bytes of fixed fields and 256 two-byte units.
static_assert(sizeof(file_info_work) == 592);

// Read by bytes because the text can start at an odd address once the options are unwrapped.
u16 unit_at(const u8* text, u64 i) { return u16(text[2 * i] | (text[2 * i + 1] << 8)); }

// 0 stays 0, 1 gives 4096 and 4096 stays 4096. The sum must not wrap; grow checks that before it
// calls.
u64 align_page(u64 n) { return (n + PAGE_MASK) & ~PAGE_MASK; }

// Where the options name the next file: the unit after the first prefix match, or none.
bool find_prefix(const u8* text, u64 units, const efi_char16* prefix, int prefix_bytes, u64& at) {
    u64 p = u64(prefix_bytes) / 2;
    // i is the unit just behind the candidate, so the prefix is compared with the p units before
    // it. With "initrd=" p is 7, and a match at the start of the text gives at = 7. A prefix that
    // ends the text is not found, as no name follows it.
    for (u64 i = p; i < units; ++i) {
        if (!boot::bytes_differ(text + 2 * (i - p), prefix, 2 * p)) {
            at = i;
            return true;
        }
    }
    return false;
}

// The running state of one call: the opened volume and file, closed before the next name.
struct open_handles {
    fw_ref<efi_file> volume{};
    fw_ref<efi_file> file{};
    void close() {
        // The file is closed before the volume it came from. The checks allow for a name that got
        // no further than its volume, and clearing both makes a second close do nothing.
        if (file)
            protocol_call(file, EFI_MEMBER(close));
        if (volume)
            protocol_call(volume, EFI_MEMBER(close));
        file = {};
        volume = {};
    }
};

fw_ref<efi_simple_file_system> as_file_system(void* interface) { return {reinterpret_cast<u64>(interface)}; }

// Opens the volume the name's device-path text leads to. Returns EFI_SUCCESS with the volume open,
// EFI_NOT_FOUND when the name is to be opened on the boot volume instead, or a status that ends the load.
// The name buffer then holds the path on the volume.
efi_status open_volume_by_path(efi_char16* name, open_handles& handles) {
    auto boot_services = stub_boot_services();
    // The protocol is looked up once and kept in stub_state for later names. Without it, every
    // name is taken as a path on the boot volume.
    if (!stub_state.path_from_text_protocol) {
        void* interface = nullptr;
        if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                          &interface) != EFI_SUCCESS)
            return EFI_NOT_FOUND;
        stub_state.path_from_text_protocol = {reinterpret_cast<u64>(interface)};
    }
    void* path = firmware_call(stub_state.path_from_text_protocol, EFI_MEMBER(convert_text_to_device_path), name);
    if (!path)
        return EFI_NOT_FOUND;
    // locate_device_path moves rest to the part of the path behind the matched device. path keeps
    // the start, which is what must be freed.
    void* rest = path;
    efi_handle device = nullptr;
    void* file_system = nullptr;
    efi_status status = firmware_call(boot_services, EFI_MEMBER(locate_device_path),
                                      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device);
    if (status == EFI_SUCCESS)
        status = firmware_call(boot_services, EFI_MEMBER(handle_protocol), device,
                               &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    // No file system lies along the path, as with a plain file name, so the caller tries the boot
    // volume with the name unchanged.
    if (status != EFI_SUCCESS) {
        firmware_call(boot_services, EFI_MEMBER(free_pool), path);
        return EFI_NOT_FOUND;
    }
    // node points into path, so its type and name must be read before path is freed.
    const u8* node = static_cast<const u8*>(rest);
    if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILE_PATH) {
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node[0], node[1]);
        firmware_call(boot_services, EFI_MEMBER(free_pool), path);
        return EFI_LOAD_ERROR;
    }
    // The node's name need not end in a NUL: at most 255 units are taken and the NUL always follows.
    u32 length = u32(node[2] | (node[3] << 8));
    // A length of 26 gives (26 - 4) / 2 = 11 units. A length of 4 or less gives 0 instead of
    // wrapping, and the name becomes empty.
    u32 units = length > DEVICE_PATH_NODE_HEADER ? (length - DEVICE_PATH_NODE_HEADER) / 2 : 0;
    if (units > NAME_UNITS - 1)
        units = NAME_UNITS - 1;
    for (u32 i = 0; i < units; ++i)
        name[i] = unit_at(node + DEVICE_PATH_NODE_HEADER, i);
    name[units] = 0;
    firmware_call(boot_services, EFI_MEMBER(free_pool), path);

    void* root = nullptr;
    status = protocol_call(as_file_system(file_system), EFI_MEMBER(open_volume), &root);
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
        // Only these two statuses send the caller on to the boot volume, by now with the name cut
        // down to the node's path. Any other status ends the load.
        return status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND ? EFI_NOT_FOUND : status;
    }
    handles.volume = {reinterpret_cast<u64>(root)};
    return EFI_SUCCESS;
}

efi_status open_boot_volume(fw_ref<efi_loaded_image> image, open_handles& handles) {
    void* file_system = nullptr;
    // The volume is the one on the device the image itself was loaded from. There is no further
    // fallback, so a failure here ends the load.
    efi_handle device = reinterpret_cast<efi_handle>(firmware_read(image, EFI_MEMBER(device_handle)));
    efi_status status = firmware_call(stub_boot_services(), EFI_MEMBER(handle_protocol), device,
                                      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    void* root = nullptr;
    status = protocol_call(as_file_system(file_system), EFI_MEMBER(open_volume), &root);
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
        return status;
    }
    handles.volume = {reinterpret_cast<u64>(root)};
    return EFI_SUCCESS;
}

efi_status allocate_below_limits(u64 size, u64* address, u64 soft_limit, u64 hard_limit) {
    if (soft_limit < hard_limit) {
        efi_status status = alloc_pages_below(size, address, soft_limit);
        // Only a lack of room below the soft limit leads to the second try; success and other
        // errors are returned at once.
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, address, hard_limit);
}

// The pages of one call: where they are and how many bytes they hold.
struct loaded_files {
    u64 address = 0;
    u64 total = 0;
};

// Makes room for size more bytes after the loaded ones, moving them to a larger allocation when the total
// outgrows its last page.
efi_status grow(loaded_files& loaded, u64 size, u64 soft_limit, u64 hard_limit) {
    u64 new_total;
    // The second test keeps align_page from wrapping for totals within a page of the top of the
    // range.
    if (__builtin_add_overflow(loaded.total, size, &new_total) || new_total > ~u64{0} - PAGE_MASK)
        return EFI_OUT_OF_RESOURCES;
    // With 5000 bytes loaded the pages hold 8192: 3000 more still fit, but 4000 more need 12288
    // and a new allocation. An empty first file needs no pages at all, so the address stays 0.
    if (align_page(new_total) <= align_page(loaded.total))
        return EFI_SUCCESS;
    u64 address = 0;
    efi_status status = allocate_below_limits(new_total, &address, soft_limit, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The old pages are released only after the new ones are allocated and filled, so if the
    // allocation fails, loaded still describes valid pages for the caller to free.
    if (loaded.address) {
        boot::memcpy(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(loaded.address), loaded.total);
        free_stub_pages(loaded.total, loaded.address);
    }
    // total is left alone; the caller adds the file's size once it has been read.
    loaded.address = address;
    return EFI_SUCCESS;
}

// Reads size bytes of the file into place, in chunks. A read that reports success but delivers nothing, or
// more than was asked, ends the load as a failed read.
efi_status read_file(fw_ref<efi_file> file, u8* into, u64 size) {
    // With read_files_whole the chunk is larger than any size, so each request asks for all that
    // remains.
    u64 chunk = stub_options.read_files_whole ? ~u64{0} : READ_CHUNK;
    while (size > 0) {
        u64 asked = size < chunk ? size : chunk;
        u64 count = asked;
        efi_status status = protocol_call(file, EFI_MEMBER(read), &count, static_cast<void*>(into));
        // A count of 0 would repeat this loop forever, and a count above asked could wrap size
        // below zero. A short but nonzero read is fine and the loop asks for the rest.
        if (status == EFI_SUCCESS && (count == 0 || count > asked))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        into += count;
        size -= count;
    }
    return EFI_SUCCESS;
}

}  // namespace

efi_status load_option_files(fw_ref<efi_loaded_image> image, const efi_char16* prefix, int prefix_bytes, u64 soft_limit,
                             u64 hard_limit, u64* address, u64* size) {
    if (!address || !size)
        return EFI_INVALID_PARAMETER;
    const void* options = reinterpret_cast<const void*>(firmware_read(image, EFI_MEMBER(load_options)));
    u32 options_size = u32(firmware_read(image, EFI_MEMBER(load_options_size)));
    // Unwrapped here as it is for the command line, so names are searched in the same text. Only
    // the local pointer and size change, not the image.
    unwrap_load_option(&options, &options_size);
    const u8* text = static_cast<const u8*>(options);
    u64 units = options ? options_size / 2 : 0;

    loaded_files loaded;
    // Bytes to give back on failure. It must cover the same pages as the latest allocation, so
    // each failing step sets it before leaving the loop.
    u64 release = 0;
    efi_status status = EFI_SUCCESS;
    file_info_work work;
    efi_char16 name[NAME_UNITS];
    u64 at;
    while (find_prefix(text, units, prefix, prefix_bytes, at)) {
        // Leading separators are dropped, so "/a.img" and "a.img" name the same file.
        while (at < units && (unit_at(text, at) == '/' || unit_at(text, at) == '\\'))
            ++at;
        int length = 0;
        while (length < NAME_UNITS - 1 && at < units) {
            // at moves past the ending character too. In "initrd=/a.img ro" the name starts at
            // unit 8, the blank is unit 13 and at ends as 14.
            u16 c = unit_at(text, at++);
            if (c == 0 || c == ' ' || c == '\n')
                break;
            name[length++] = c;
        }
        name[length] = 0;
        // The next search starts behind this name, and at is counted from there.
        text += 2 * at;
        units -= at;

        open_handles handles;
        status = open_volume_by_path(name, handles);
        if (status == EFI_NOT_FOUND)
            status = open_boot_volume(image, handles);
        if (status != EFI_SUCCESS) {
            release = loaded.total;
            break;
        }
        // Done only after the device-path attempt, because a slash separates nodes in that text
        // and changing it earlier would spoil the conversion. Files on an EFI volume are opened
        // with backslashes.
        for (efi_char16* c = name; *c; ++c)
            if (*c == '/')
                *c = '\\';
        void* opened = nullptr;
        status = protocol_call(handles.volume, EFI_MEMBER(open), &opened, static_cast<const efi_char16*>(name),
                               efi_u64{EFI_FILE_MODE_READ}, efi_u64{0});
        if (status != EFI_SUCCESS) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", name);
            handles.close();
            release = loaded.total;
            break;
        }
        handles.file = {reinterpret_cast<u64>(opened)};
        // info_size goes in as the buffer's size. A file whose name does not fit makes the call
        // fail, and that ends the load.
        u64 info_size = sizeof work;
        status =
            protocol_call(handles.file, EFI_MEMBER(get_info), &EFI_FILE_INFO_ID, &info_size, static_cast<void*>(&work));
        if (status != EFI_SUCCESS) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to get file info\n");
            handles.close();
            release = loaded.total;
            break;
        }
        // Reading a directory would hand its entries to the kernel as data.
        if (work.info.attribute & EFI_FILE_DIRECTORY) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: %ls is a directory, not a file\n", name);
            handles.close();
            status = EFI_INVALID_PARAMETER;
            release = loaded.total;
            break;
        }
        u64 file_size = work.info.file_size;
        status = grow(loaded, file_size, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
            handles.close();
            release = loaded.total;
            break;
        }
        status = read_file(handles.file, reinterpret_cast<u8*>(loaded.address + loaded.total), file_size);
        // Closed before the status is looked at, so both outcomes release the handles.
        handles.close();
        if (status != EFI_SUCCESS) {
            // grow has already made room for this file although total does not count it yet. With
            // 5000 bytes loaded and a 9000-byte file failing, 14000 bytes cover four pages, while
            // total alone would cover two.
            release = loaded.total + file_size;
            break;
        }
        loaded.total += file_size;
    }
    if (status != EFI_SUCCESS) {
        free_stub_pages(release, loaded.address);
        return status;
    }
    *address = loaded.address;
    *size = loaded.total;
    // Empty files count as success inside the loop and take no pages, so a total of 0 goes with an
    // address of 0.
    return loaded.total ? EFI_SUCCESS : EFI_NOT_READY;
}
