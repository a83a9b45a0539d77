// The host's module loader: it reads a relocatable module file for this host (ELF64 x86-64 in the 64-bit
// test process, ELF32 i386 in the 32-bit one), places its sections in the low 2 GiB so that 32-bit absolute
// and PC-relative relocations fit, resolves its imports against the host's exports, checks the version magic
// and each import's version checksum, relocates, protects each section by its flags, applies parameters
// through the module's parameter records, runs the initialisation routine named by the module record and
// then makes .init.text unusable. It publishes the module's export table (__ksymtab with its names and
// __kcrctab checksums) before the initialisation runs. Unloading runs the exit routine and frees the sections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/host_sim/host.h"

namespace host_sim {

struct module_load;
module_load place_module(std::vector<std::uint8_t> file);
module_load load_module_bytes(host& h, std::vector<std::uint8_t> file, const std::vector<std::string>& params);

// A symbol the module exports to other modules, as its export table publishes it.
struct module_export {
    std::string name;
    void* address;
    std::uint32_t checksum;
};

class loaded_module {
  public:
    ~loaded_module();
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;

    // Runs the exit routine, then frees the module's memory; the module is gone afterwards.
    void unload();
    // Address of a symbol the module defines (any binding), null when it has none of that name.
    void* symbol(std::string_view name) const;
    const std::string& name() const { return name_; }
    // The published exports, in export-table order (by name), and one looked up by name (null when absent).
    const std::vector<module_export>& exports() const { return exports_; }
    void* exported(std::string_view name) const;
    // Whether an address lies in the module's placed sections.
    bool holds(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        const auto start = reinterpret_cast<std::uintptr_t>(memory_);
        return at >= start && at - start < memory_size_;
    }
    // Whether the initialisation code has been made inaccessible.
    bool init_text_sealed() const { return init_sealed_; }

  private:
    friend module_load place_module(std::vector<std::uint8_t>);
    friend module_load load_module_bytes(host&, std::vector<std::uint8_t>, const std::vector<std::string>&);
    loaded_module() = default;
    void release_memory();

    std::string name_;
    std::uint8_t* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    std::vector<std::pair<std::string, void*>> symbols_;
    std::vector<module_export> exports_;
    module_record* record_ = nullptr;
    const param_record* params_ = nullptr;
    std::size_t param_count_ = 0;
    void* init_text_ = nullptr;
    std::size_t init_text_size_ = 0;
    bool init_sealed_ = false;
    bool unloaded_ = false;
};

struct [[nodiscard]] module_load {
    // 0 when the module is loaded and initialised; otherwise the loader's refusal (-error_no_exec bad file,
    // -error_not_found unknown symbol, -error_invalid version disagreement or bad parameter) or the initialisation routine's error.
    int status = 0;
    std::string error;  // the loader's reason for a refusal, empty otherwise
    std::unique_ptr<loaded_module> module;
};

// Everything a load does before the module's own code runs: checks, placement, imports, relocation,
// protection and the export table. The module's parameters and initialisation are not touched.
module_load place_module(std::vector<std::uint8_t> file);

// `params` are "name=value" texts, as a user gives them at load time.
module_load load_module_bytes(host& h, std::vector<std::uint8_t> file, const std::vector<std::string>& params = {});
module_load load_module(host& h, const std::string& path, const std::vector<std::string>& params = {});

// The file's bytes, for tests that plant faults in a copy.
std::vector<std::uint8_t> read_module_file(const std::string& path);

}  // namespace host_sim
