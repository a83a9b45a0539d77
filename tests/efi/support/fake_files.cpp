/*
 * Gives the fake firmware device paths, a file volume and a LoadFile2 source for the initrd.
 * fake_device_paths comes first: the other two register a node and a handle with it, and
 * LocateDevicePath then finds them by that node and a protocol GUID. The firmware calls are
 * lambdas that hold this, so the objects must stay at their address for as long as the firmware
 * may call them. Tests steer failures through public members and read back what was asked for.
 */
#include "tests/efi/support/fake_files.h"

#include <algorithm>
#include <cstring>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/initrd.h"

namespace {

// The header is type, subtype and a 16-bit little-endian length that includes the header itself: 8
// data bytes give a length of 12.
std::vector<u8> node_bytes(u8 type, u8 sub_type, const std::vector<u8>& data) {
    std::vector<u8> node(4 + data.size());
    node[0] = type;
    node[1] = sub_type;
    node[2] = u8(node.size());
    node[3] = u8(node.size() >> 8);
    std::copy(data.begin(), data.end(), node.begin() + 4);
    return node;
}

std::u16string name_at(const efi_char16* s) { return std::u16string(s); }

}  // namespace

fake_device_paths::fake_device_paths(fake_firmware& fw, bool with_from_text) : fw_(fw) {
    fw.set(fw.boot_services, EFI_MEMBER(locate_device_path),
           [this](const efi_guid* guid, void** path, efi_handle* handle) -> efi_status {
               // A forced status comes before any search, leaving path and handle untouched.
               if (locate_status_override != EFI_SUCCESS)
                   return locate_status_override;
               const u8* at = static_cast<const u8*>(*path);
               for (auto& d : devices_) {
                   // Byte by byte: a shorter path differs before its end is passed.
                   size_t same = 0;
                   while (same < d.node.size() && at[same] == d.node[same])
                       ++same;
                   // Only a whole node under the same protocol matches. The path then moves on to
                   // what follows the node, and the first registered match wins.
                   if (guid_key(d.guid) == guid_key(*guid) && same == d.node.size()) {
                       *path = const_cast<u8*>(at + d.node.size());
                       *handle = d.handle;
                       return EFI_SUCCESS;
                   }
               }
               return EFI_NOT_FOUND;
           });
    // Without the protocol a caller finds no text conversion at all.
    if (!with_from_text)
        return;
    auto protocol = fw.new_record<efi_device_path_from_text>();
    fw.set(protocol, EFI_MEMBER(convert_text_to_device_path), [this](const efi_char16* text) -> void* {
        ++conversions;
        std::u16string key = name_at(text);
        auto it = texts.find(key);
        // A text the test has not listed becomes a single file path node; either way the end node
        // is added below.
        std::vector<u8> path = it != texts.end() ? it->second : file_path_node(key);
        std::vector<u8> end = end_node();
        path.insert(path.end(), end.begin(), end.end());
        // Pool memory, since the UEFI specification leaves freeing the path to the caller.
        u64 memory = fw_.firmware_pool(path.size());
        std::memcpy(reinterpret_cast<void*>(memory), path.data(), path.size());
        return reinterpret_cast<void*>(memory);
    });
    fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, protocol.address);
}

void fake_device_paths::add_device(const std::vector<u8>& node, const efi_guid& guid, efi_handle handle) {
    devices_.push_back({node, guid, handle});
}

// Stores the name as little-endian UTF-16 with its terminator: "ab" takes 6 bytes, so the node has
// 10.
std::vector<u8> fake_device_paths::file_path_node(const std::u16string& name) const {
    std::vector<u8> data;
    for (char16_t c : name) {
        data.push_back(u8(c));
        data.push_back(u8(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return node_bytes(4, 4, data);
}

fake_volume::fake_volume(fake_firmware& fw, fake_device_paths& paths) : fw_(fw) {
    handle = fw.new_handle();
    // The handle's value serves as node data, which gives each volume a node of its own.
    u64 id = reinterpret_cast<u64>(handle);
    std::vector<u8> data(8);
    std::memcpy(data.data(), &id, 8);
    device_node = node_bytes(1, 1, data);
    paths.add_device(device_node, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, handle);

    // One set of file functions, copied into every opened file's record.
    template_ = fw.new_record<efi_file>();
    fw.set(template_, EFI_MEMBER(open),
           [this](void* self, void** out, const efi_char16* name, efi_u64 mode, efi_u64) -> efi_status {
               // The file opened from must itself still be open, and only reading is allowed.
               if (open_.count(reinterpret_cast<u64>(self)) == 0 || mode.value != EFI_FILE_MODE_READ)
                   return EFI_INVALID_PARAMETER;
               // Noted before the lookup, so names that are not found are recorded too.
               opened_names.push_back(name_at(name));
               auto it = files.find(name_at(name));
               // A listed file goes first, then any_name if it is set.
               const file* found = it != files.end() ? &it->second : any_name ? &*any_name : nullptr;
               if (!found)
                   return EFI_NOT_FOUND;
               *out = reinterpret_cast<void*>(new_file_record(found));
               return EFI_SUCCESS;
           });
    fw.set(template_, EFI_MEMBER(close), [this](void* self) -> efi_status {
        // Closing twice, or closing an unknown record, goes to the ledger for the test to see.
        if (open_.erase(reinterpret_cast<u64>(self)) == 0) {
            fw_.ledger_faults.push_back("Close of a file that is not open");
            return EFI_INVALID_PARAMETER;
        }
        --open_now;
        return EFI_SUCCESS;
    });
    fw.set(template_, EFI_MEMBER(read), [this](void* self, u64* size, void* buffer) -> efi_status {
        auto it = open_.find(reinterpret_cast<u64>(self));
        // A volume's root has no file behind it and cannot be read.
        if (it == open_.end() || !it->second.f)
            return EFI_INVALID_PARAMETER;
        // Recorded before any fault, so failed requests count as well.
        read_requests.push_back(*size);
        if (read_status != EFI_SUCCESS)
            return read_status;
        if (fault == read_fault::nothing) {
            *size = 0;
            return EFI_SUCCESS;
        }
        // Claims one byte more than was asked without touching the buffer.
        if (fault == read_fault::more_than_asked) {
            *size += 1;
            return EFI_SUCCESS;
        }
        const auto& bytes = it->second.f->bytes;
        u64 left = bytes.size() - it->second.position;
        // At the end of the file nothing is left, so the read succeeds with a size of 0.
        u64 n = *size < left ? *size : left;
        std::memcpy(buffer, bytes.data() + it->second.position, n);
        it->second.position += n;
        *size = n;
        return EFI_SUCCESS;
    });
    fw.set(template_, EFI_MEMBER(get_info),
           [this](void* self, const efi_guid* type, u64* size, void* buffer) -> efi_status {
               auto it = open_.find(reinterpret_cast<u64>(self));
               if (it == open_.end() || guid_key(*type) != guid_key(EFI_FILE_INFO_ID))
                   return EFI_INVALID_PARAMETER;
               if (get_info_status != EFI_SUCCESS)
                   return get_info_status;
               const std::u16string name = u"file";
               u64 needed = sizeof(efi_file_info) + 2 * (name.size() + 1);
               // The usual two-call pattern: a buffer that is too small gets the needed size back.
               // The name "file" adds 10 bytes with its terminator.
               if (*size < needed) {
                   *size = needed;
                   return EFI_BUFFER_TOO_SMALL;
               }
               efi_file_info info{};
               info.size = needed;
               // A reported_size of ~0 means not set; any other value lets the reported size
               // differ from the real content. The root has size 0 and counts as a directory.
               info.file_size = !it->second.f                            ? 0
                                : it->second.f->reported_size != ~u64{0} ? it->second.f->reported_size
                                                                         : it->second.f->bytes.size();
               info.attribute = !it->second.f || it->second.f->directory ? 0x10 : 0;
               std::memcpy(buffer, &info, sizeof info);
               std::memcpy(static_cast<u8*>(buffer) + sizeof info, name.c_str(), 2 * (name.size() + 1));
               *size = needed;
               return EFI_SUCCESS;
           });

    auto file_system = fw.new_record<efi_simple_file_system>();
    fw.set(file_system, EFI_MEMBER(open_volume), [this](void*, void** root) -> efi_status {
        if (open_volume_status != EFI_SUCCESS)
            return open_volume_status;
        *root = reinterpret_cast<void*>(new_file_record(nullptr));
        return EFI_SUCCESS;
    });
    fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, file_system.address);
}

// Every open gets its own copy of the function table. The copy's address is the key to its file
// and read position, so one file can be open twice with separate positions. The file pointer is
// kept, not the content, and must stay valid until the close.
u64 fake_volume::new_file_record(const file* f) {
    u64 size = fw_.is_64bit() ? sizeof(efi_file<efi_layout64>) : sizeof(efi_file<efi_layout32>);
    u64 record = fw_.low_copy(reinterpret_cast<const void*>(template_.address), size);
    open_[record] = {f, 0};
    ++open_now;
    return record;
}

fake_load_file2::fake_load_file2(fake_firmware& fw, fake_device_paths& paths, std::vector<u8> content)
    : bytes(std::move(content)) {
    auto protocol = fw.new_record<efi_load_file2>();
    fw.set(protocol, EFI_MEMBER(load_file),
           [this](void*, void* path, u8 boot_policy, u64* size, void* buffer) -> efi_status {
               const u8* rest = static_cast<const u8*>(path);
               // The path must already be at its end node, as it is after LocateDevicePath has
               // stepped over the whole initrd node.
               if (boot_policy != 0 || rest[0] != 0x7F || rest[1] != 0xFF)
                   return EFI_INVALID_PARAMETER;
               buffer_sizes_seen.push_back(*size);
               // A null buffer asks for the size, which is filled in only when the status is
               // EFI_BUFFER_TOO_SMALL.
               if (!buffer) {
                   if (size_query_status == EFI_BUFFER_TOO_SMALL)
                       *size = bytes.size();
                   return size_query_status;
               }
               // Checked before read_status, so a buffer that is too small is reported even when a
               // read error is set.
               if (*size < bytes.size())
                   return EFI_BUFFER_TOO_SMALL;
               if (read_status != EFI_SUCCESS)
                   return read_status;
               std::memcpy(buffer, bytes.data(), bytes.size());
               *size = reported_size_after_read != ~u64{0} ? reported_size_after_read : bytes.size();
               return EFI_SUCCESS;
           });
    interface_ = protocol.address;
    efi_handle handle = fw.new_handle();
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, interface_);
    // Takes the first 20 bytes, a 4-byte header and a 16-byte GUID, and so leaves the end node out
    // of the match.
    std::vector<u8> node(reinterpret_cast<const u8*>(&initrd_media_device_path),
                         reinterpret_cast<const u8*>(&initrd_media_device_path) + 20);
    paths.add_device(node, EFI_LOAD_FILE2_PROTOCOL_GUID, handle);
}
