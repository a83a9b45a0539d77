// Walking the setup_data chain a loader hands over, by physical address, on the legacy road.
#pragma once

#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/shared/setup_data_walk.h"

// Calls visit(node) for each node from head along chain_next until 0 or until visit returns false;
// chain_next is read after visit, and a looping chain ends once the loop is closed. A node whose header lies
// beyond the identity map's reach ends the walk unread (reading it would fault or read another page); the
// walk returns that node's address, otherwise 0.
template <typename Visit>
u64 walk_setup_data_chain(u64 head, Visit visit) {
    const chain_walk walk = walk_setup_data(
        head, identity_map_limit(), [](u64 node) { return phys_read<u64>(node + offsetof(setup_data, chain_next)); },
        visit);
    return walk.end == chain_end::out_of_reach ? walk.node : 0;
}
