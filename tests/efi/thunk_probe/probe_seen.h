// What the probe's 32-bit firmware function records of the state it is called in, as word indexes of
// probe_seen, for the assembly that writes them and the C++ that reads them.
#pragma once

#define SEEN_WORD_0 0  // the eight stack words, 0 .. 7
#define SEEN_CR0    8
#define SEEN_CR3    9
#define SEEN_CR4    10
#define SEEN_EFER   11
#define SEEN_CS     12
#define SEEN_DS     13
#define SEEN_SS     14
#define SEEN_ESP    15
#define SEEN_STATUS 16  // set by the probe before a call: what the function returns
#define SEEN_CALLS  17
#define SEEN_WORDS  18
