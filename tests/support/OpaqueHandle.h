#pragma once

#include <memory>

namespace quenvar::test {

// A shared handle of a type the test never uses, only compares (cores and leases are defined with their own
// parts): it points at a private anchor and must never be dereferenced.
template <class T>
std::shared_ptr<T> opaqueHandle() {
    auto anchor = std::make_shared<int>(0);
    return std::shared_ptr<T>(anchor, reinterpret_cast<T*>(anchor.get()));
}

} // namespace quenvar::test
