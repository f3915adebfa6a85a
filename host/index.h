// The picture index: a thumbnail of every picture of a folder and a page
// that shows them all in a grid, for looking through a collection in a
// browser.
#pragma once

#include <string>

namespace dibhost {

// Text from a file made safe inside HTML: & < > " ' as character
// references.
std::string htmlEscaped(const std::string& text);

// A relative path made safe as a URL: every byte other than letters,
// digits, "-._~" and '/' percent-encoded.
std::string urlEscaped(const std::string& path);

}  // namespace dibhost
