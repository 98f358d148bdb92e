// printf-style formatting with the agent's verbs: %v (default form), %+v (records with field
// names), %s, %d, %f, %t, %q, %x, %w (an error's text, kept inside the new error by Errorf).
// A text with no arguments is used unchanged, so a "%" in it is no directive.
//
// Default forms: records {v1 v2} (%+v: {Member:v1 Other:v2}, by the members' C++ names), vectors
// [a b], maps map[k:v] in key order, an absent optional <nil>, an Error its text,
// std::chrono durations as DurationString, a Value as its untyped tree (map[a:1 b:[x y]]), a type
// with a String() member that text. Flags, width and precision (also '*') work as in printf; %e
// %g %x %X %o %b %c %q %U %T are there too. Mistakes show inline: %!d(string=x), %!v(MISSING),
// %!(EXTRA int=1), %!(NOVERB).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tovra/error.hpp"

namespace tovra {

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args);

// Like Sprintf; the first %w argument (an Error) becomes the new error's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

// "1m30s", "250ms", "0s", "2h0m0s": the duration text of the agent's logs and errors.
std::string DurationString(std::chrono::nanoseconds d);

// Unicode-aware helpers of the Parts' text rules.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tovra

#include "tovra/format_impl.hpp"
