// Gzip-compressed bytes of a text, for the import's ".gz" files.
#pragma once

#include <sstream>
#include <string>

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace vivev_testing {

inline std::string gzip(const std::string& text) {
  std::ostringstream out;
  {
    boost::iostreams::filtering_ostream z;
    z.push(boost::iostreams::gzip_compressor());
    z.push(out);
    z << text;
  }
  return out.str();
}

}  // namespace vivev_testing
