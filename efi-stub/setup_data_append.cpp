/*
 * Appends by walking the chain to its last node and writing that node's link, or the head field
 * when there is none. The walk must finish before anything is written, so a refused node leaves
 * the chain as it was.
 */
#include "efi-stub/setup_data_append.h"

#include "arch/x86/boot/compressed/shared/setup_data_walk.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

// The firmware maps all of memory one to one, so a node may lie anywhere.
constexpr u64 ANYWHERE = ~u64{0};

u64 chain_next_of(u64 node) { return reinterpret_cast<const setup_data*>(node)->chain_next; }

}  // namespace

bool append_setup_data(boot_params* params, u64 node) {
    const chain_walk walk =
        walk_setup_data(params->hdr.setup_data_head, ANYWHERE, chain_next_of, [](u64) { return true; });
    if (walk.end != chain_end::finished)
        return false;
    // A finished walk with node 0 means the chain was empty.
    if (walk.node)
        reinterpret_cast<setup_data*>(walk.node)->chain_next = node;
    else
        params->hdr.setup_data_head = node;
    return true;
}

// After this call the node belongs either to the chain or to the pool again, so the caller must
// not free it.
void append_pool_node(boot_params* params, u64 node) {
    if (append_setup_data(params, node))
        return;
    efi_log_print(STUB_LEVEL_ERROR "ERROR: The setup_data chain has no end; a node is left out\n");
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), reinterpret_cast<void*>(node));
}
