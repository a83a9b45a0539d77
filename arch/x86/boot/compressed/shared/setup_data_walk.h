// The one walk of a setup_data chain that both the legacy road and the stub build on. What differs between
// them comes from the caller: how a node's link is read (through the physical-memory seam or as a plain
// pointer), how far away a node may lie (the bound) and when to stop before the end (the visit).
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/types.h"

enum class chain_end : u8 {
    finished,      // a node whose chain_next is 0 was visited, or the chain is empty
    stopped,       // the visit asked to stop
    looped,        // the chain leads back into itself
    out_of_reach,  // a node's header does not end below the bound
};

struct chain_walk {
    chain_end end;
    // The node out of reach, or the last node visited (0 when none was).
    u64 node;
};

// Calls visit(node) for each node from head along chain_next, read by next_of(node) after the visit, until
// a node's chain_next is 0 or visit returns false. A node whose header does not end below bound ends the
// walk unvisited and unread. A chain that leads back into itself would otherwise be walked for ever: the
// walk ends once it has closed the loop, so a node may be visited more than once but never endlessly.
// Brent's cycle detection keeps one remembered node and needs nothing from the chain but its links.
template <typename NextOf, typename Visit>
chain_walk walk_setup_data(u64 head, u64 bound, NextOf next_of, Visit visit) {
    u64 remembered = 0;
    u64 steps = 0;
    u64 stretch = 1;
    u64 last = 0;
    for (u64 node = head; node != 0;) {
        if (node >= bound || bound - node <= sizeof(setup_data))
            return {chain_end::out_of_reach, node};
        if (!visit(node))
            return {chain_end::stopped, node};
        last = node;
        node = next_of(node);
        if (node == 0)
            break;
        if (node == remembered)
            return {chain_end::looped, last};
        if (++steps == stretch) {
            remembered = node;
            steps = 0;
            stretch *= 2;
        }
    }
    return {chain_end::finished, last};
}
