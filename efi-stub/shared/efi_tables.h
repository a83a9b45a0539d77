// The firmware's own tables as the stub reads them: system table, boot services, runtime services,
// configuration-table entries, memory descriptors and the DXE services table. Each record is one template
// over the layout (efi_types.h); the _x64 and _ia32 names are its two forms, checked member by member below.
// Functions the stub never calls keep their place as a bare address.
#pragma once

#include "efi-stub/shared/efi_types.h"

// Maps the root of the firmware's data and what hangs from it. The system table holds the
// addresses of the boot services, the runtime services and an array of efi_config_entry, through
// which further tables such as the DXE services are found by GUID. A reader must pick the form
// matching the firmware's width before following any address, since offsets and array strides
// differ. Boot services, and the console with them, are usable only until exit_boot_services
// succeeds; the runtime services remain.
template <class L>
struct efi_system_table {
    using layout = L;
    efi_table_header hdr;
    typename L::addr firmware_vendor;
    // A u32 before a pointer: the x64 form pads four bytes after it, so console_in_handle is at
    // 0x28, while the IA-32 form continues directly at 0x20.
    u32 firmware_revision;
    typename L::addr console_in_handle;
    typename L::addr con_in;
    typename L::addr console_out_handle;
    typename L::addr con_out;
    typename L::addr standard_error_handle;
    typename L::addr std_err;
    typename L::addr runtime_services;
    typename L::addr boot_services;
    // Number of efi_config_entry records at configuration_table. They are 24 bytes apart in the
    // x64 form and 20 in the IA-32 form, so entry 3 starts at byte 72 or 60.
    typename L::uintn number_of_table_entries;
    typename L::addr configuration_table;
};

// After the header every member is one function slot wide, so the IA-32 offset follows from the
// x64 one as 0x18 + (offset - 0x18) / 2; handle_protocol at 0x98 becomes 0x58. Dropping or adding
// one member would shift every later call to the wrong function.
template <class L>
struct efi_boot_services {
    using layout = L;
    efi_table_header hdr;
    typename L::addr raise_tpl;
    typename L::addr restore_tpl;
    // memory is read as well as written: with EFI_ALLOCATE_MAX_ADDRESS it holds the highest
    // acceptable address on entry, with EFI_ALLOCATE_ADDRESS the exact one. The firmware writes
    // all eight bytes in either layout. Sizes are in whole 4096-byte pages, so 10000 bytes need 3.
    typename L::template fn<efi_status(u32 type, u32 memory_type, u64 pages, efi_u64* memory)> allocate_pages;
    // The caller must remember the page count, as it is passed again here. Memory from
    // allocate_pool goes back through free_pool instead.
    typename L::template fn<efi_status(efi_u64 memory, u64 pages)> free_pages;
    // map_size is the buffer's capacity on entry and the map's size on return; if the buffer is
    // too small, the call gives EFI_BUFFER_TOO_SMALL and the needed size. Allocating a buffer can
    // itself add descriptors, so leave room for a few more. map_key identifies this state of the
    // map for exit_boot_services.
    typename L::template fn<efi_status(u64* map_size, void* map, u64* map_key, u64* descriptor_size,
                                       u32* descriptor_version)>
        get_memory_map;
    typename L::template fn<efi_status(u32 pool_type, u64 size, void** buffer)> allocate_pool;
    typename L::template fn<efi_status(void* buffer)> free_pool;
    // A timer wait runs through create_event, set_timer, wait_for_event and finally close_event,
    // which releases the event.
    typename L::template fn<efi_status(u32 type, u64 notify_tpl, void* notify_function, void* notify_context,
                                       efi_event* event)>
        create_event;
    // trigger_time counts units of 100 ns, so one second is 10000000. It is an efi_u64 because it
    // keeps 64 bits on 32-bit firmware.
    typename L::template fn<efi_status(efi_event event, u32 type, efi_u64 trigger_time)> set_timer;
    // The event list is an array of the firmware's handle width, so it goes as a plain address.
    typename L::template fn<efi_status(u64 number_of_events, void* events, u64* index)> wait_for_event;
    typename L::addr signal_event;
    typename L::template fn<efi_status(efi_event event)> close_event;
    typename L::addr check_event;
    typename L::addr install_protocol_interface;
    typename L::addr reinstall_protocol_interface;
    typename L::addr uninstall_protocol_interface;
    // Asks one known handle for its interface, whereas locate_protocol returns the first instance
    // found on any handle.
    typename L::template fn<efi_status(efi_handle handle, const efi_guid* protocol, void** interface)> handle_protocol;
    // An unused slot in the firmware's table. It must stay, or locate_handle and everything after
    // it would be one slot too low.
    typename L::addr reserved;
    typename L::addr register_protocol_notify;
    // The handle buffer holds handles of the firmware's width, so it goes as a plain address.
    typename L::template fn<efi_status(u32 search_type, const efi_guid* protocol, void* search_key, u64* buffer_size,
                                       void* buffer)>
        locate_handle;
    // Finds the device whose path matches the longest leading part of the given one, and moves
    // device_path on to the unmatched rest. A caller that still needs the start of the path has to
    // pass a copy of the pointer.
    typename L::template fn<efi_status(const efi_guid* protocol, void** device_path, efi_handle* device)>
        locate_device_path;
    // The firmware records the address, not a copy, so the table must stay allocated for as long
    // as anyone may look it up. An existing entry with the same GUID is replaced, and a null table
    // removes it.
    typename L::template fn<efi_status(const efi_guid* guid, void* table)> install_configuration_table;
    typename L::addr load_image;
    typename L::addr start_image;
    // The status is wrapped so that it can be narrowed for 32-bit firmware: EFI_LOAD_ERROR,
    // 0x8000000000000001, becomes 1 | 0x80000000 = 0x80000001. Plain truncation would leave 1 and
    // lose the error bit.
    typename L::template fn<efi_status(efi_handle image, efi_status_arg exit_status, u64 exit_data_size,
                                       efi_char16* exit_data)>
        exit;
    typename L::addr unload_image;
    // Succeeds only if map_key belongs to the current memory map. An allocation after
    // get_memory_map can make the key stale, which gives EFI_INVALID_PARAMETER; the map must then
    // be fetched again before another try.
    typename L::template fn<efi_status(efi_handle image, u64 map_key)> exit_boot_services;
    typename L::addr get_next_monotonic_count;
    typename L::template fn<efi_status(u64 microseconds)> stall;
    typename L::addr set_watchdog_timer;
    typename L::addr connect_controller;
    // A null driver means every driver managing the controller, and a null child means all of its
    // children.
    typename L::template fn<efi_status(efi_handle controller, efi_handle driver, efi_handle child)>
        disconnect_controller;
    typename L::addr open_protocol;
    typename L::addr close_protocol;
    typename L::addr open_protocol_information;
    typename L::addr protocols_per_handle;
    typename L::addr locate_handle_buffer;
    typename L::template fn<efi_status(const efi_guid* protocol, void* registration, void** interface)> locate_protocol;
    typename L::addr install_multiple_protocol_interfaces;
    typename L::addr uninstall_multiple_protocol_interfaces;
    typename L::addr calculate_crc32;
    typename L::addr copy_mem;
    typename L::addr set_mem;
    typename L::addr create_event_ex;
};

template <class L>
struct efi_runtime_services {
    using layout = L;
    efi_table_header hdr;
    typename L::addr get_time;
    typename L::addr set_time;
    typename L::addr get_wakeup_time;
    typename L::addr set_wakeup_time;
    typename L::addr set_virtual_address_map;
    typename L::addr convert_pointer;
    // data_size is the buffer's capacity on entry and the variable's size on return, also when the
    // result is EFI_BUFFER_TOO_SMALL. Name and vendor GUID together identify a variable.
    typename L::template fn<efi_status(const efi_char16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                                       void* data)>
        get_variable;
    typename L::addr get_next_variable_name;
    // Here attributes and data_size are plain values, not pointers as in get_variable. A variable
    // visible to the running system needs boot-service access too: EFI_VARIABLE_BOOTSERVICE_ACCESS
    // | EFI_VARIABLE_RUNTIME_ACCESS = 6, or 7 when it must also survive a reset.
    typename L::template fn<efi_status(const efi_char16* name, const efi_guid* vendor, u32 attributes, u64 data_size,
                                       const void* data)>
        set_variable;
    typename L::addr get_next_high_monotonic_count;
    typename L::addr reset_system;
    typename L::addr update_capsule;
    typename L::addr query_capsule_capabilities;
    typename L::addr query_variable_info;
};

template <class L>
struct efi_config_entry {
    using layout = L;
    // An efi_guid is aligned to 4, not 8, so the IA-32 entry is exactly 16 + 4 = 20 bytes with no
    // tail padding, and array steps stay right.
    efi_guid vendor_guid;
    typename L::addr vendor_table;
};

// The same in both layouts; the firmware reports the stride (descriptor_size), which may exceed this.
struct efi_memory_descriptor {
    // Followed by four bytes of padding, since physical_start needs 8-byte alignment. When walking
    // a map, step by the reported descriptor_size: at a stride of 48, entry 2 starts at byte 96,
    // not at 2 * 40 = 80.
    u32 type;
    u64 physical_start;
    u64 virtual_start;
    // In units of EFI_PAGE_SIZE whatever the processor's page size: 0x100 pages from 0x100000 end
    // at 0x200000, exclusive.
    u64 number_of_pages;
    u64 attribute;
};

template <class L>
struct efi_dxe_services {
    using layout = L;
    efi_table_header hdr;
    typename L::addr add_memory_space;
    typename L::addr allocate_memory_space;
    typename L::addr free_memory_space;
    typename L::addr remove_memory_space;
    // Fills an efi_gcd_memory_space_descriptor in the firmware's own layout. The argument is void*
    // because the caller has to choose the matching form, and reading the other one would misplace
    // the handles.
    typename L::template fn<efi_status(efi_u64 base_address, void* descriptor)> get_memory_space_descriptor;
    // Replaces the attributes of the range rather than adding to them, so bits to be kept must be
    // included in the value.
    typename L::template fn<efi_status(efi_u64 base_address, efi_u64 length, efi_u64 attributes)>
        set_memory_space_attributes;
    typename L::addr get_memory_space_map;
    typename L::addr add_io_space;
    typename L::addr allocate_io_space;
    typename L::addr free_io_space;
    typename L::addr remove_io_space;
    typename L::addr get_io_space_descriptor;
    typename L::addr get_io_space_map;
    typename L::addr dispatch;
    typename L::addr schedule;
    typename L::addr trust;
    typename L::addr process_firmware_volume;
    typename L::addr set_memory_space_capabilities;
};

template <class L>
struct efi_gcd_memory_space_descriptor {
    using layout = L;
    u64 base_address;
    u64 length;
    // What the range can support, while attributes is what is set now. Setting an attribute
    // outside the capabilities is refused.
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    typename L::addr image_handle;
    typename L::addr device_handle;
};
// Belongs to gcd_memory_type, whose numbering is separate from the memory-map types: there 2 is
// EFI_LOADER_DATA.
inline constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;

using efi_system_table_x64 = efi_system_table<efi_layout64>;
using efi_system_table_ia32 = efi_system_table<efi_layout32>;
using efi_boot_services_x64 = efi_boot_services<efi_layout64>;
using efi_boot_services_ia32 = efi_boot_services<efi_layout32>;
using efi_runtime_services_x64 = efi_runtime_services<efi_layout64>;
using efi_runtime_services_ia32 = efi_runtime_services<efi_layout32>;
using efi_config_entry_x64 = efi_config_entry<efi_layout64>;
using efi_config_entry_ia32 = efi_config_entry<efi_layout32>;
using efi_dxe_services_x64 = efi_dxe_services<efi_layout64>;
using efi_dxe_services_ia32 = efi_dxe_services<efi_layout32>;

// These checks name each form separately, as the offsets drift apart at the first pointer after
// the 24-byte header, which is the same in both.
static_assert(sizeof(efi_system_table_x64) == 0x78 && sizeof(efi_system_table_ia32) == 0x48);
EFI_CHECK_OFFSET(efi_system_table_x64, firmware_vendor, 0x18);
EFI_CHECK_OFFSET(efi_system_table_x64, firmware_revision, 0x20);
EFI_CHECK_OFFSET(efi_system_table_x64, con_in, 0x30);
EFI_CHECK_OFFSET(efi_system_table_x64, con_out, 0x40);
EFI_CHECK_OFFSET(efi_system_table_x64, runtime_services, 0x58);
EFI_CHECK_OFFSET(efi_system_table_x64, boot_services, 0x60);
EFI_CHECK_OFFSET(efi_system_table_x64, number_of_table_entries, 0x68);
EFI_CHECK_OFFSET(efi_system_table_x64, configuration_table, 0x70);
EFI_CHECK_OFFSET(efi_system_table_ia32, firmware_vendor, 0x18);
EFI_CHECK_OFFSET(efi_system_table_ia32, firmware_revision, 0x1C);
EFI_CHECK_OFFSET(efi_system_table_ia32, con_in, 0x24);
EFI_CHECK_OFFSET(efi_system_table_ia32, con_out, 0x2C);
EFI_CHECK_OFFSET(efi_system_table_ia32, runtime_services, 0x38);
EFI_CHECK_OFFSET(efi_system_table_ia32, boot_services, 0x3C);
EFI_CHECK_OFFSET(efi_system_table_ia32, number_of_table_entries, 0x40);
EFI_CHECK_OFFSET(efi_system_table_ia32, configuration_table, 0x44);

// Forty-four slots follow the header: 0x18 + 44 * 8 = 0x178 and 0x18 + 44 * 4 = 0xC8.
static_assert(sizeof(efi_boot_services_x64) == 0x178 && sizeof(efi_boot_services_ia32) == 0xC8);
EFI_CHECK_OFFSET(efi_boot_services_x64, allocate_pages, 0x28);
EFI_CHECK_OFFSET(efi_boot_services_x64, free_pages, 0x30);
EFI_CHECK_OFFSET(efi_boot_services_x64, get_memory_map, 0x38);
EFI_CHECK_OFFSET(efi_boot_services_x64, allocate_pool, 0x40);
EFI_CHECK_OFFSET(efi_boot_services_x64, free_pool, 0x48);
EFI_CHECK_OFFSET(efi_boot_services_x64, create_event, 0x50);
EFI_CHECK_OFFSET(efi_boot_services_x64, set_timer, 0x58);
EFI_CHECK_OFFSET(efi_boot_services_x64, wait_for_event, 0x60);
EFI_CHECK_OFFSET(efi_boot_services_x64, close_event, 0x70);
EFI_CHECK_OFFSET(efi_boot_services_x64, handle_protocol, 0x98);
EFI_CHECK_OFFSET(efi_boot_services_x64, locate_handle, 0xB0);
EFI_CHECK_OFFSET(efi_boot_services_x64, locate_device_path, 0xB8);
EFI_CHECK_OFFSET(efi_boot_services_x64, install_configuration_table, 0xC0);
EFI_CHECK_OFFSET(efi_boot_services_x64, exit, 0xD8);
EFI_CHECK_OFFSET(efi_boot_services_x64, exit_boot_services, 0xE8);
EFI_CHECK_OFFSET(efi_boot_services_x64, stall, 0xF8);
EFI_CHECK_OFFSET(efi_boot_services_x64, disconnect_controller, 0x110);
EFI_CHECK_OFFSET(efi_boot_services_x64, locate_protocol, 0x140);
EFI_CHECK_OFFSET(efi_boot_services_ia32, allocate_pages, 0x20);
EFI_CHECK_OFFSET(efi_boot_services_ia32, free_pages, 0x24);
EFI_CHECK_OFFSET(efi_boot_services_ia32, get_memory_map, 0x28);
EFI_CHECK_OFFSET(efi_boot_services_ia32, allocate_pool, 0x2C);
EFI_CHECK_OFFSET(efi_boot_services_ia32, free_pool, 0x30);
EFI_CHECK_OFFSET(efi_boot_services_ia32, create_event, 0x34);
EFI_CHECK_OFFSET(efi_boot_services_ia32, set_timer, 0x38);
EFI_CHECK_OFFSET(efi_boot_services_ia32, wait_for_event, 0x3C);
EFI_CHECK_OFFSET(efi_boot_services_ia32, close_event, 0x44);
EFI_CHECK_OFFSET(efi_boot_services_ia32, handle_protocol, 0x58);
EFI_CHECK_OFFSET(efi_boot_services_ia32, locate_handle, 0x64);
EFI_CHECK_OFFSET(efi_boot_services_ia32, locate_device_path, 0x68);
EFI_CHECK_OFFSET(efi_boot_services_ia32, install_configuration_table, 0x6C);
EFI_CHECK_OFFSET(efi_boot_services_ia32, exit, 0x78);
EFI_CHECK_OFFSET(efi_boot_services_ia32, exit_boot_services, 0x80);
EFI_CHECK_OFFSET(efi_boot_services_ia32, stall, 0x88);
EFI_CHECK_OFFSET(efi_boot_services_ia32, disconnect_controller, 0x94);
EFI_CHECK_OFFSET(efi_boot_services_ia32, locate_protocol, 0xAC);

static_assert(sizeof(efi_runtime_services_x64) == 0x88 && sizeof(efi_runtime_services_ia32) == 0x50);
EFI_CHECK_OFFSET(efi_runtime_services_x64, get_variable, 0x48);
EFI_CHECK_OFFSET(efi_runtime_services_x64, set_variable, 0x58);
EFI_CHECK_OFFSET(efi_runtime_services_ia32, get_variable, 0x30);
EFI_CHECK_OFFSET(efi_runtime_services_ia32, set_variable, 0x38);

static_assert(sizeof(efi_config_entry_x64) == 24 && sizeof(efi_config_entry_ia32) == 20);
EFI_CHECK_OFFSET(efi_config_entry_x64, vendor_table, 16);
EFI_CHECK_OFFSET(efi_config_entry_ia32, vendor_table, 16);

static_assert(sizeof(efi_memory_descriptor) == 40);
EFI_CHECK_OFFSET(efi_memory_descriptor, physical_start, 8);
EFI_CHECK_OFFSET(efi_memory_descriptor, number_of_pages, 24);
EFI_CHECK_OFFSET(efi_memory_descriptor, attribute, 32);

// Eighteen slots follow the header, giving 0x18 + 18 * 8 = 0xA8 and 0x18 + 18 * 4 = 0x60.
static_assert(sizeof(efi_dxe_services_x64) == 0xA8 && sizeof(efi_dxe_services_ia32) == 0x60);
EFI_CHECK_OFFSET(efi_dxe_services_x64, get_memory_space_descriptor, 0x38);
EFI_CHECK_OFFSET(efi_dxe_services_x64, set_memory_space_attributes, 0x40);
EFI_CHECK_OFFSET(efi_dxe_services_ia32, get_memory_space_descriptor, 0x28);
EFI_CHECK_OFFSET(efi_dxe_services_ia32, set_memory_space_attributes, 0x2C);

// The IA-32 members end at 0x2C, and the u64 members round the size up to 0x30. The handles follow
// the type directly at 0x24 there, but only after padding, at 0x28, in the x64 form.
static_assert(sizeof(efi_gcd_memory_space_descriptor<efi_layout64>) == 0x38);
static_assert(sizeof(efi_gcd_memory_space_descriptor<efi_layout32>) == 0x30);
EFI_CHECK_OFFSET(efi_gcd_memory_space_descriptor<efi_layout64>, gcd_memory_type, 0x20);
EFI_CHECK_OFFSET(efi_gcd_memory_space_descriptor<efi_layout64>, device_handle, 0x30);
EFI_CHECK_OFFSET(efi_gcd_memory_space_descriptor<efi_layout32>, image_handle, 0x24);
EFI_CHECK_OFFSET(efi_gcd_memory_space_descriptor<efi_layout32>, device_handle, 0x28);
