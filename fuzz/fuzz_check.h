#pragma once

#include <cstdio>
#include <cstdlib>

namespace lecternix::fuzz {

// Stops the run with `what` when an invariant of the code under test does not hold; libFuzzer
// then keeps the input that broke it.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace lecternix::fuzz
