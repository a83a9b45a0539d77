/*
 * Holds the single program-wide instance of each per-run record.
 */
#include "efi-stub/stub_state.h"

stub_run_state stub_state;
stub_once_warnings stub_warnings;
