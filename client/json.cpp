// Boost.JSON is used header-only: its implementation is compiled here, once for the client.
#include <boost/json/src.hpp>
