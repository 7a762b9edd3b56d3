#pragma once
// HTML helpers used by the renderings: escaping text into HTML and flattening HTML to text.

#include <string>
#include <string_view>

namespace mailcore {
namespace html {

// &, <, >, " escaped; CR LF, CR and LF each become "<br/>".
std::string escapeText(std::string_view text);
// The text a reader sees: tags, comments, scripts and styles removed, entities decoded, runs of blanks
// made one space, block elements (br, p, div, li, tr, headings) ending a line, no empty lines.
std::string flatten(std::string_view htmlText);

}  // namespace html
}  // namespace mailcore
