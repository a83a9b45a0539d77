// Walking the setup_data chain a loader hands over, by physical address.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/phys_mem.h"

// Calls visit(node) for each node from head along chain_next until 0 or until visit returns false;
// chain_next is read after visit. A chain that leads back into itself would otherwise be walked for ever:
// the walk ends once it has closed the loop (a node may be visited more than once, never endlessly).
// Brent's cycle detection keeps one remembered node and needs nothing from the chain but its links.
// A node whose header lies beyond the identity map's reach ends the walk unread (reading it would fault or
// read another page); the walk returns that node's address, otherwise 0.
template <typename Visit>
u64 walk_setup_data_chain(u64 head, Visit visit) {
    u64 remembered = 0;
    u64 steps = 0;
    u64 stretch = 1;
    for (u64 node = head; node != 0;) {
        if (node >= identity_map_limit() - sizeof(setup_data))
            return node;
        if (!visit(node))
            return 0;
        node = phys_read<u64>(node + offsetof(setup_data, chain_next));
        if (node == remembered)
            return 0;
        if (++steps == stretch) {
            remembered = node;
            steps = 0;
            stretch *= 2;
        }
    }
    return 0;
}
