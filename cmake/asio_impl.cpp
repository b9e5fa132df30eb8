// The one translation unit that holds Boost.Asio's compiled parts
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every user of the library).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
