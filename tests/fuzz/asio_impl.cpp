// Asio's compiled part for the fuzz targets (the SSL half is not needed here).
#include <boost/asio/impl/src.hpp>
