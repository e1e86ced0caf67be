// write_drawable_name: names written for Mermaid's renderer, which reads some
// of their characters as syntax, HTML or its own codes. What each escape
// answers was measured against mermaid.js in a browser.
#include "mermaid/drawable_names.hpp"

#include <algorithm>
#include <array>

#include "mermaid/html_character_references.hpp"

namespace nodeweave {
namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_word(char c) noexcept { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_hex_digit(char c) noexcept { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

static_assert(std::ranges::is_sorted(character_references_closed) &&
              std::ranges::is_sorted(character_references_unclosed));
// The longest name decoded without ';' (the others are longer than this).
constexpr std::size_t longest_unclosed_reference =
    std::ranges::max(character_references_unclosed, {}, [](std::string_view name) { return name.size(); }).size();

// Whether `rest` starts with one of the renderer's own codes: '#', a word, ';'.
bool starts_entity_code(std::string_view rest) noexcept {
    std::size_t end = 1;
    while (end < rest.size() && is_ascii_word(rest[end])) {
        ++end;
    }
    return end > 1 && end < rest.size() && rest[end] == ';';
}

// Whether the character at the start of `rest` is written as an entity code.
// Its own codes start with '#', which is no letter, digit or '%': what follows
// a character in the name is what decides.
bool needs_code(char32_t c, std::string_view rest, NamePlace place) noexcept {
    const char next = rest.size() > 1 ? rest[1] : '\0';
    switch (c) {
        case '"': case '`':  // ends the quoted text; starts a Markdown string
            return true;
        case '#': return starts_entity_code(rest);
        case '&': return starts_character_reference(rest);
        // An HTML tag; or, after a digit or '_' too, the start of what the renderer takes for one and
        // rewrites the quotes of up to the next '>', across the lines of later boxes.
        case '<': return is_ascii_word(next) || next == '/' || next == '!' || next == '?';
        case '\\': return next == 'n';  // a line break
        case '%': return next == '%';    // a directive or a comment
        case 's': return rest.starts_with(drawable_names::style_words[0]);
        case 'c': return rest.starts_with(drawable_names::style_words[1]);
        case 'd': return starts_direction_statement(rest);
        case '|': case '{': case '}': case '[': case ']': case '(': case ')':
        case '@':   // an edge id, in the first word of an arrow's label
        case '~':   // "~~~", an invisible link
            return place == NamePlace::variable;
        default: return false;
    }
}

// Whether `c` and the text after it make one of the pairs the renderer uses
// as its own placeholders for '&' and ';', and replaces over the finished picture.
bool starts_placeholder_pair(char32_t c, std::string_view after) noexcept {
    return (c == U'\uFB02' && after.starts_with("\u00B0")) || (c == U'\u00B6' && after.starts_with("\u00DF"));
}

void write_escaped(TextWriter& text, std::string_view name, NamePlace place) {
    if (name.empty()) {
        if (place == NamePlace::label) {
            text << "#32;";  // an empty box's text is a syntax error
        }
        return;
    }
    // The spaces of the two ends, which the renderer trims: [0, lead_end) and [trail_start, size).
    std::size_t lead_end = name.size();
    std::size_t trail_start = 0;
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint c = code_point_at(name, at);
        if (!is_trimmed_space(c.value)) {
            lead_end = std::min(lead_end, at);
            trail_start = at + c.length;
        }
        at += c.length;
    }
    for (std::size_t at = 0; at < name.size();) {
        CodePoint c = code_point_at(name, at);
        const std::string_view rest = name.substr(at);
        const bool next_is_dollar = rest.size() > 1 && rest[1] == '$';
        if (c.value == 0) {
            text << "\uFFFD";  // what the renderer draws for "#0;"; a raw NUL is dropped
        } else if (c.value == '\n' || c.value == '\r') {
            text << "<br/>";  // CR LF is one line break
            c.length = rest.starts_with("\r\n") ? 2 : 1;
        } else if (const std::size_t icon_prefix = icon_prefix_length(rest); icon_prefix > 0) {
            // Entity codes on a label's later lines are decoded before icons are looked for.
            text << rest.substr(0, icon_prefix) << "<wbr>";
            c.length = icon_prefix;
        } else if (needs_code(c.value, rest, place) ||
                   (is_trimmed_space(c.value) && (at < lead_end || at >= trail_start))) {
            text << "#" << std::uint64_t{c.value} << ";";
        } else {
            // C1 controls stay raw too: the HTML parser maps most of their codes to other characters.
            text << rest.substr(0, c.length);
            // "$$" starts and ends math, which the renderer reads before it decodes entity codes
            // on a label's later lines: only a break between the two keeps it text.
            if (starts_placeholder_pair(c.value, rest.substr(c.length)) || (c.value == '$' && next_is_dollar)) {
                text << "<wbr>";  // invisible, and breaks the pair
            }
        }
        at += c.length;
    }
}

}  // namespace

bool starts_character_reference(std::string_view rest) noexcept {
    const std::string_view after = rest.substr(1);
    if (after.starts_with('#')) {
        if (after.size() > 2 && (after[1] == 'x' || after[1] == 'X')) {
            return is_hex_digit(after[2]);
        }
        return after.size() > 1 && is_ascii_digit(after[1]);
    }
    // HTML decodes the longest name of its table that the text starts with.
    std::size_t end = 0;
    while (end < after.size() && is_ascii_alphanumeric(after[end])) {
        ++end;
    }
    if (end < after.size() && after[end] == ';' &&
        std::ranges::binary_search(character_references_closed, after.substr(0, end))) {
        return true;
    }
    for (std::size_t length = 1; length <= std::min(end, longest_unclosed_reference); ++length) {
        if (std::ranges::binary_search(character_references_unclosed, after.substr(0, length))) {
            return true;
        }
    }
    return false;
}

std::size_t icon_prefix_length(std::string_view rest) noexcept {
    if (!rest.starts_with("fa")) {
        return 0;
    }
    std::size_t at = 2;
    if (at < rest.size() && std::string_view("bklrs").find(rest[at]) != std::string_view::npos) {
        ++at;
    }
    const std::string_view after = rest.substr(at);
    const std::size_t infix = drawable_names::icon_infix.size();
    const bool icon = after.starts_with(drawable_names::icon_infix) && after.size() > infix &&
                      (is_ascii_word(after[infix]) || after[infix] == '-');
    return icon ? at : 0;
}

bool starts_direction_statement(std::string_view rest) noexcept {
    if (!rest.starts_with(drawable_names::direction_word)) {
        return false;
    }
    std::size_t at = drawable_names::direction_word.size();
    const std::size_t spaces_start = at;
    while (at < rest.size()) {
        const CodePoint c = code_point_at(rest, at);
        if (!is_trimmed_space(c.value)) {
            break;
        }
        at += c.length;
    }
    if (at == spaces_start) {
        return false;
    }
    const std::string_view word = rest.substr(at, 2);
    return word == "TB" || word == "BT" || word == "RL" || word == "LR" || word == "TD";
}

std::string escaped_name(std::string_view name, NamePlace place) {
    std::string escaped;
    TextWriter text(escaped);
    write_escaped(text, name, place);
    text.flush();
    return escaped;
}

bool is_trimmed_space(char32_t c) noexcept {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
            return true;
        default: return c >= 0x2000 && c <= 0x200a;
    }
}

}  // namespace nodeweave
