#pragma once
// Unicode case folding: the one way the engine compares text "ignoring letter case". The store
// registers the same function in SQL as casefold(), so a comparison made in a query and one
// made in C++ always agree ("ÄRGER@example.de" and "ärger@example.de" are the same address).
#include <string>
#include <string_view>

namespace velmora {

// The full Unicode case folding of the text (so "Straße" and "STRASSE" fold alike). Invalid
// UTF-8 is first made valid, each bad byte becoming U+FFFD.
std::string foldCase(std::string_view text);

// Whether two texts are equal once folded.
bool equalFolded(std::string_view a, std::string_view b);

}  // namespace velmora
