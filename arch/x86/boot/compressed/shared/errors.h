// The error values the boot code's routines return: 0 is success and a failure is one of these, so that a
// caller compares against a name and one kind of failure never has two numbers.
#pragma once

inline constexpr int ERR_NO_MEMORY = -12;  // no table, page or heap space left for the request
inline constexpr int ERR_INVALID = -22;    // an argument or the state it names is not one the routine serves
inline constexpr int ERR_RANGE = -34;      // a number does not fit where it is to be held
