// The parts of a URL that a signature covers: its decoded path and its query.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.hpp"

namespace utils {

struct URL {
  std::string Path;      // decoded; empty when the URL has none
  std::string RawQuery;  // as written, without "?"
};

// Parses an absolute or relative URL reference. Errors read like
// `parse "http://a/%zz": invalid URL escape "%zz"`.
tovra::Result<URL> ParseURL(std::string_view raw);

// The decoded names of a query with their values in order. Pairs that cannot be decoded or
// hold ";" are left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query);

// `value` as one query value: every byte but letters, digits and "-._~" percent-escaped, so
// that "&", "#", "+", "%" and blanks arrive as written.
std::string QueryEscape(std::string_view value);

}  // namespace utils
