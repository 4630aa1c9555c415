#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

// End-to-end tests change mounts, namespaces and owners: without root they skip and say why.
#define QUENVAR_REQUIRE_ROOT(what)                                                                                     \
    do {                                                                                                               \
        if (::geteuid() != 0) {                                                                                        \
            GTEST_SKIP() << "needs root (" << (what) << "); run the tests as root to include it";                      \
        }                                                                                                              \
    } while (false)
