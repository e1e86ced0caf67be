// How a name is written into a flowchart so that Mermaid's renderer draws
// exactly it, and what the renderer does to a name written as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mermaid/text_writer.hpp"

namespace nodeweave {

// Where a name stands: the quoted text of a box, or a variable name in an
// arrow's label (between the bars), where more characters are syntax.
enum class NamePlace : std::uint8_t { label, variable };

// `name` as write_drawable_name writes it when it holds something the
// renderer reads specially: the rare case, out of line.
std::string escaped_name(std::string_view name, NamePlace place);

namespace drawable_names {

// What a byte of a name may start: nothing the renderer reads specially; a
// sequence that may need more than a copy (everything the renderer reads
// specially starts with one of these bytes, or is a space at an end; bytes of
// multi-byte characters all count: the renderer's placeholder pairs and the
// wider spaces are among them); or the first letter of a word that does.
enum class NameByte : std::uint8_t { plain, special, word_start };

// The renderer deletes the last ';' of a line that has "style" or "classDef",
// then ':' and '#': its own codes end in ';', so these words are never spelt out.
inline constexpr std::string_view style_words[] = {"style", "classDef"};
// Words that start what the renderer reads otherwise within a name: an icon
// ("fa:fa-car", and the prefixes fab, fas, ...) and a direction statement
// ("direction LR"), which swallows the node or arrow it stands in.
inline constexpr std::string_view icon_infix = ":fa-";
inline constexpr std::string_view direction_word = "direction";
inline constexpr std::string_view special_words[] = {style_words[0], style_words[1], icon_infix, direction_word};

constexpr std::array<NameByte, 256> name_bytes(NamePlace place) {
    std::array<NameByte, 256> kinds{};
    for (const std::string_view word : special_words) {
        kinds[static_cast<unsigned char>(word.front())] = NameByte::word_start;
    }
    for (const char c : std::string_view("\0\r\n\"#&<`\\%$", 11)) {
        kinds[static_cast<unsigned char>(c)] = NameByte::special;
    }
    if (place == NamePlace::variable) {
        for (const char c : std::string_view("|{}[]()@~")) {
            kinds[static_cast<unsigned char>(c)] = NameByte::special;
        }
    }
    for (std::size_t byte = 0x80; byte < 0x100; ++byte) {
        kinds[byte] = NameByte::special;
    }
    return kinds;
}
inline constexpr std::array<NameByte, 256> label_bytes = name_bytes(NamePlace::label);
inline constexpr std::array<NameByte, 256> variable_bytes = name_bytes(NamePlace::variable);

constexpr bool is_space_byte(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Whether one of the special words starts `rest`.
inline bool starts_special_word(std::string_view rest) noexcept {
    for (const std::string_view word : special_words) {
        if (rest.starts_with(word)) {
            return true;
        }
    }
    return false;
}

// Whether `name` is written as it is: nothing in it needs more than a copy.
// One pass over the name, on every name of every flowchart mermaid() writes: a
// word is looked for only where a byte could start it.
inline bool is_plain(std::string_view name, NamePlace place) noexcept {
    if (name.empty() || is_space_byte(name.front()) || is_space_byte(name.back())) {
        return false;
    }
    const std::array<NameByte, 256>& kinds = place == NamePlace::label ? label_bytes : variable_bytes;
    for (std::size_t i = 0; i < name.size(); ++i) {
        switch (kinds[static_cast<unsigned char>(name[i])]) {
            case NameByte::plain:
                break;
            case NameByte::special:
                return false;
            case NameByte::word_start:
                if (starts_special_word(name.substr(i))) {
                    return false;
                }
                break;
        }
    }
    return true;
}

}  // namespace drawable_names

// Writes `name` so that the renderer draws exactly it (NUL, which nothing
// draws, as U+FFFD; CR and CR LF as the line break they are drawn as). A name
// without anything the renderer reads specially is written as it is.
template <class Writer>
void write_drawable_name(Writer& text, std::string_view name, NamePlace place) {
    if (drawable_names::is_plain(name, place)) [[likely]] {
        text << name;
        return;
    }
    text << escaped_name(name, place);
}

// Writes one entry "<broadcast_var> → <impl_var>" of an arrow's label as
// write_drawable_name writes its names, with the arrow's spaces kept where a
// name beside them is empty (the renderer trims a label's ends).
template <class Writer>
void write_drawable_arrow_entry(Writer& text, std::string_view broadcast_var, std::string_view impl_var) {
    write_drawable_name(text, broadcast_var, NamePlace::variable);
    text << (broadcast_var.empty() ? "#32;\u2192" : " \u2192") << (impl_var.empty() ? "#32;" : " ");
    write_drawable_name(text, impl_var, NamePlace::variable);
}

// Whether the '&' that `rest` starts with begins a character reference that
// HTML decodes: numeric, or a name of the HTML standard's table, closed by ';'
// or one of the few decoded without it. Any other "&name;" is drawn as it is.
bool starts_character_reference(std::string_view rest) noexcept;

// The characters JavaScript's trim() removes, which the renderer trims from
// the ends of a label's text.
bool is_trimmed_space(char32_t code_point) noexcept;

// The length of the prefix ("fa", or fab, fak, fal, far, fas) when `rest`
// starts an icon, the prefix, ":fa-" and a word character or '-', which the
// renderer draws in place of that text; 0 when it does not.
std::size_t icon_prefix_length(std::string_view rest) noexcept;

// Whether `rest` starts "direction", whitespace and TB, BT, RL, LR or TD: the
// renderer's lexer reads it as a direction statement wherever it stands.
bool starts_direction_statement(std::string_view rest) noexcept;


}  // namespace nodeweave
