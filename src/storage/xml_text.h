// Just enough XML for the S3 API's small documents: reading one element's text and escaping
// text that we put into a request body.
#pragma once

#include <string>
#include <string_view>

namespace tarven::storage {

// The text of the first <tag>...</tag> in `xml`, with the five predefined entities and numeric
// character references decoded; empty when there is no such element.
std::string XmlElementText(std::string_view xml, std::string_view tag);

// `text` with &, <, >, " and ' written as entities.
std::string XmlEscape(std::string_view text);

}  // namespace tarven::storage
