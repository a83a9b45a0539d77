// Device paths, volumes with files and a LoadFile2 initrd provider for the fake firmware.
//
//   fake_device_paths paths(fw);   // LocateDevicePath and the device-path-from-text protocol
//   fake_volume esp(fw, paths);    // a file system on its own handle, known to LocateDevicePath
//   esp.files[u"EFI\\a.img"] = {bytes};
//   paths.texts[u"HD(1)/\\a.img"] = paths.file_path(esp, u"\\a.img");
//   fake_load_file2 initrd(fw, paths, bytes);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/efi/support/fake_firmware.h"

class fake_device_paths {
  public:
    explicit fake_device_paths(fake_firmware& fw, bool with_from_text = true);

    // A device's own node; LocateDevicePath(guid) consumes it and answers with the handle.
    void add_device(const std::vector<u8>& node, const efi_guid& guid, efi_handle handle);

    // Texts that ConvertTextToDevicePath knows; any other text becomes a lone file-path node, as firmware
    // reads a text that names no device.
    std::map<std::u16string, std::vector<u8>> texts;
    std::vector<u8> file_path_node(const std::u16string& name) const;
    std::vector<u8> end_node() const { return {0x7F, 0xFF, 4, 0}; }

    int conversions = 0;
    efi_status locate_status_override = EFI_SUCCESS;  // when not success, LocateDevicePath answers it

  private:
    struct device {
        std::vector<u8> node;
        efi_guid guid;
        efi_handle handle;
    };
    std::vector<device> devices_;
    fake_firmware& fw_;
};

class fake_volume {
  public:
    fake_volume(fake_firmware& fw, fake_device_paths& paths);

    efi_handle handle;
    std::vector<u8> device_node;  // the node that leads LocateDevicePath to this volume

    struct file {
        std::vector<u8> bytes;
        bool directory = false;
        u64 reported_size = ~u64{0};  // what GetInfo claims; ~0: the true size
    };
    std::map<std::u16string, file> files;
    std::optional<file> any_name;  // opened for every name not in files

    std::vector<std::u16string> opened_names;
    std::vector<u64> read_requests;
    int open_now = 0;  // volumes and files opened and not closed

    efi_status open_volume_status = EFI_SUCCESS;
    efi_status get_info_status = EFI_SUCCESS;
    efi_status read_status = EFI_SUCCESS;
    enum class read_fault { none, nothing, more_than_asked } fault = read_fault::none;

  private:
    struct open_file {
        const file* f;  // null for the volume's top directory
        u64 position;
    };
    u64 new_file_record(const file* f);
    fake_firmware& fw_;
    fw_ref<efi_file> template_;
    std::map<u64, open_file> open_;
};

class fake_load_file2 {
  public:
    fake_load_file2(fake_firmware& fw, fake_device_paths& paths, std::vector<u8> bytes);

    std::vector<u8> bytes;
    efi_status size_query_status = EFI_BUFFER_TOO_SMALL;  // what the query with no buffer answers
    efi_status read_status = EFI_SUCCESS;
    u64 reported_size_after_read = ~u64{0};  // ~0: the true size

    std::vector<u64> buffer_sizes_seen;

  private:
    u64 interface_;
};
