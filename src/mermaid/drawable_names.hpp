// How a name is written into a flowchart so that Mermaid's renderer draws
// exactly it, and what the renderer does to a name written as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "mermaid/text_writer.hpp"

namespace nodeweave {

// Where a name stands: the quoted text of a box, or a variable name in an
// arrow's label (between the bars), where more characters are syntax.
enum class NamePlace : std::uint8_t { label, variable };

// Writes `name` so that the renderer draws exactly it (NUL, which nothing
// draws, as U+FFFD; CR and CR LF as the line break they are drawn as). A name
// without anything the renderer reads specially is written as it is.
void write_drawable_name(TextWriter& text, std::string_view name, NamePlace place);

// Writes one entry "<broadcast_var> → <impl_var>" of an arrow's label as
// write_drawable_name writes its names, with the arrow's spaces kept where a
// name beside them is empty (the renderer trims a label's ends).
void write_drawable_arrow_entry(TextWriter& text, std::string_view broadcast_var, std::string_view impl_var);

// The characters JavaScript's trim() removes, which the renderer trims from
// the ends of a label's text.
bool is_trimmed_space(char32_t code_point) noexcept;

// The code point that starts at text[at], and its length in bytes (valid UTF-8).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
CodePoint code_point_at(std::string_view text, std::size_t at) noexcept;

}  // namespace nodeweave
