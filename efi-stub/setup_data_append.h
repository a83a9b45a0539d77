// Adding nodes to the setup_data chain the kernel proper receives: the stub's own nodes go after whatever
// the loader's chain already holds.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// Links node (its chain_next already 0) at the end of the params' setup_data chain, or as its head when the
// chain is empty. False, with nothing linked, when the chain has no end: it leads back into itself.
[[nodiscard]] bool append_setup_data(boot_params* params, u64 node);

// append_setup_data for a node in pool memory while boot services last: a node that cannot be linked is
// reported and given back to the pool.
void append_pool_node(boot_params* params, u64 node);
