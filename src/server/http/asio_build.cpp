// The compiled parts of Asio and Beast, built once for the whole program (every other source
// includes them with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION).
// This file never changes, so the slow compile happens once per build directory.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
