#pragma once
#include <string>
#include <string_view>

namespace qm {

// Every CR LF pair becomes a single LF; lone CRs stay.
std::string crlf_to_lf(std::string_view text);

// ASCII letters lowered; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are compared without case (header names, tokens).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qm
