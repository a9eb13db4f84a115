#pragma once
// A URL text fit to be shown: the user name and password, the query and the
// fragment replaced by "[REDIGIDO]". Works on any text, also one the parser
// refused, so that an error message never echoes a credential or a token.

#include <string>
#include <string_view>

namespace zel::url {

// For the text of a parsed URL (its serialization).
std::string redacted_url_text(std::string_view text);

// For a text the parser refused: there a "/", "?" or "#" may stand inside
// a password, so everything up to the last "@" counts as the user part.
std::string redacted_refused_url_text(std::string_view text);

}  // namespace zel::url
