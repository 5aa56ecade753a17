// The one translation unit that compiles Boost.Asio and Asio SSL.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
