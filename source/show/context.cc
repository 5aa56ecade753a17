#include "show/context.hh"

#include <algorithm>
#include <thread>

namespace tulk {

unsigned Context::pool_size() noexcept { return std::max(2u, std::thread::hardware_concurrency()); }

Context::Context(GApplication* app) : _main(app), _pool(pool_size()) {}

}  // namespace tulk
