// Asio is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION), so that its headers stay light elsewhere.
#include <boost/asio/impl/src.hpp>
