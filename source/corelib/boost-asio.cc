// The one translation unit that compiles Boost.Asio and Asio SSL.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

#include "corelib/template-class-probe.hh"

const void* template_class_static_data_1() { return &tulk::detail::template_class<int>::data; }
