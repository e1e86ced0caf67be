"""Writes the C++ header of the names HTML decodes after '&', from the
interpreter's own copy of the HTML standard's table (html.entities.html5).

    python generate_character_references.py OUTPUT_HEADER
"""

import html.entities
import sys


def string_views(names):
    lines = []
    line = "   "
    for name in names:
        item = f' "{name}",'
        if len(line) + len(item) > 118:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    return "\n".join(lines)


def main(output):
    keys = html.entities.html5.keys()
    closed = sorted(key[:-1] for key in keys if key.endswith(";"))
    open_ = sorted(key for key in keys if not key.endswith(";"))
    header = f"""\
// Generated from html.entities.html5 by src/mermaid/generate_character_references.py; not to be edited.
#pragma once

#include <array>
#include <string_view>

namespace nodeweave {{

// The names HTML decodes after '&' when a ';' closes them, without the ';'; sorted.
inline constexpr std::array<std::string_view, {len(closed)}> character_references_closed = {{
{string_views(closed)}
}};

// The names HTML decodes after '&' even with no ';' after them; sorted.
inline constexpr std::array<std::string_view, {len(open_)}> character_references_unclosed = {{
{string_views(open_)}
}};

}}  // namespace nodeweave
"""
    with open(output, "w", encoding="ascii", newline="\n") as file:
        file.write(header)


if __name__ == "__main__":
    main(sys.argv[1])
