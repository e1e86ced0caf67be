// Dag::check_mermaid: what keeps Mermaid's renderer from drawing the flowchart
// text of to_mermaid as the DAG. Each trap below was measured against mermaid.js
// in a browser; mermaid()'s text is written around every one of them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/finding_text.hpp"
#include "dag/map_node.hpp"
#include "mermaid/arrows.hpp"
#include "mermaid/drawable_names.hpp"

namespace nodeweave {
namespace {

// Limits of Mermaid's default renderer (maxEdges, maxTextSize). Only the page
// that embeds it can raise them, not the text.
constexpr std::size_t max_arrows = 500;
constexpr std::size_t max_text_length = 50'000;
// Subgraphs nested deeper, with arrows among their nodes, fail the whole
// diagram ("Cannot set properties of undefined"), and from about 70 deep the
// renderer draws a single box: measured with mermaid.js 11.16.0.
constexpr std::size_t max_subgraph_depth = 21;

// Characters as the renderer counts them: UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0U) != 0x80U) {
            length += (byte & 0xf8U) == 0xf0U ? 2 : 1;  // four-byte sequences need a surrogate pair
        }
    }
    return length;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_word(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Line ends as JavaScript's '.' knows them, which bound the renderer's rewrites.
bool is_line_end(char32_t c) noexcept { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// Whether `line` (no line ends in it) holds what the renderer reads as a style
// statement, /<word>.*:\S*#.*;/, and deletes the last ';' of.
bool reads_as_style_statement(std::string_view line, std::string_view word) {
    const std::size_t start = line.find(word);
    if (start == std::string_view::npos) {
        return false;
    }
    bool after_colon = false;  // a ':' with no whitespace since
    for (std::size_t at = start + word.size(); at < line.size();) {
        const CodePoint c = code_point_at(line, at);
        if (c.value == '#' && after_colon) {
            return line.find(';', at + 1) != std::string_view::npos;
        }
        if (c.value == ':') {
            after_colon = true;
        } else if (is_trimmed_space(c.value)) {
            after_colon = false;
        }
        at += c.length;
    }
    return false;
}

bool has_style_statement(std::string_view text) {
    std::size_t line_start = 0;
    for (std::size_t at = 0; at <= text.size();) {
        const CodePoint c = at < text.size() ? code_point_at(text, at) : CodePoint{'\n', 1};
        if (is_line_end(c.value)) {
            const std::string_view line = text.substr(line_start, at - line_start);
            if (reads_as_style_statement(line, "style") || reads_as_style_statement(line, "classDef")) {
                return true;
            }
            line_start = at + c.length;
        }
        at += c.length;
    }
    return false;
}

char32_t last_code_point(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0U) == 0x80U) {
        --start;
    }
    return code_point_at(text, start).value;
}

bool has_whitespace_at_start(std::string_view text) {
    return !text.empty() && is_trimmed_space(code_point_at(text, 0).value);
}
bool has_whitespace_at_end(std::string_view text) { return !text.empty() && is_trimmed_space(last_code_point(text)); }
bool has_whitespace_at_an_end(std::string_view text) {
    return has_whitespace_at_start(text) || has_whitespace_at_end(text);
}

constexpr std::string_view trimmed_ends = "the renderer trims the whitespace at the ends of the label";
constexpr std::string_view style_statement = "it reads as a style statement, whose last ';' the renderer deletes";
constexpr std::string_view direction_statement =
    "'direction' in it reads as a direction statement, which swallows the line it stands on";
constexpr std::string_view math = "what stands between two '$$' in it is drawn as math, or fails the diagram";

enum class NameRole : std::uint8_t { label, first_source, variable };

struct Trap {
    bool breaks;  // the text does not parse; otherwise it is drawn wrong
    std::string why;
};

std::string quoted_character(char c) { return std::string("'") + c + "'"; }

// Where `name` ends the text it stands in early, or is other syntax: the text no longer parses.
std::optional<Trap> syntax_trap(std::string_view name, NameRole role) {
    if (role == NameRole::label) {
        if (name.empty()) {
            return Trap{true, "it is empty"};
        }
        if (name.find('"') != std::string_view::npos) {
            return Trap{true, "it contains '\"'"};
        }
        if (name.front() == '`') {
            return Trap{true, "it starts with a backtick"};
        }
    } else {
        if (const std::size_t bad = name.find_first_of("\"|{}[]()"); bad != std::string_view::npos) {
            return Trap{true, "it contains " + quoted_character(name[bad])};
        }
    }
    if (role == NameRole::first_source) {
        // The first word of an arrow's label, where an edge id or an invisible link may start.
        std::size_t start = 0;
        while (start < name.size() && is_trimmed_space(code_point_at(name, start).value)) {
            start += code_point_at(name, start).length;
        }
        const std::string_view words = name.substr(start);
        if (words.starts_with("~~~")) {
            return Trap{true, "it starts with '~~~'"};
        }
        std::size_t end = 0;
        while (end < words.size() && !is_trimmed_space(code_point_at(words, end).value)) {
            end += code_point_at(words, end).length;
        }
        if (words.substr(0, end).find('@') != std::string_view::npos) {
            return Trap{true, "its first word contains '@'"};
        }
    }
    return std::nullopt;
}

// A line break, then '%%' after any whitespace JavaScript knows: the rest of
// the line is a comment, and the text no longer parses.
std::optional<Trap> comment_trap(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint c = code_point_at(name, at);
        at += c.length;
        if (is_line_end(c.value)) {
            std::size_t next = at;
            while (next < name.size() && is_trimmed_space(code_point_at(name, next).value)) {
                next += code_point_at(name, next).length;
            }
            if (name.substr(next).starts_with("%%")) {
                return Trap{true, "a line break in it is followed by '%%'"};
            }
        }
    }
    return std::nullopt;
}

// Whether a line of `text` holds "$$", then "$$" again: the renderer draws what
// is between as math, and fails the whole diagram on math it cannot read.
bool has_math(std::string_view text) {
    bool opened = false;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = code_point_at(text, at);
        if (is_line_end(c.value)) {
            opened = false;
        } else if (text.substr(at).starts_with("$$")) {
            if (opened) {
                return true;
            }
            opened = true;
            at += 2;
            continue;
        }
        at += c.length;
    }
    return false;
}

// What the renderer reads as HTML, as its own codes or as a directive, which the text then draws otherwise.
std::optional<Trap> misread_trap(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint c = code_point_at(name, at);
        const std::string_view rest = name.substr(at);
        const char next = rest.size() > 1 ? rest[1] : '\0';
        if (rest.starts_with("%%{")) {
            std::size_t word = at + 3;
            while (word < name.size() && is_trimmed_space(code_point_at(name, word).value)) {
                word += code_point_at(name, word).length;
            }
            if (word < name.size() && is_ascii_word(name[word])) {
                return Trap{false, "'%%{' in it starts a directive, which the renderer cuts out and applies"};
            }
        }
        if (c.value == '<' && (is_ascii_letter(next) || next == '/' || next == '!' || next == '?')) {
            return Trap{false, "'<' followed by " + quoted_character(next) +
                                   " in it starts HTML, which hides the text from there on"};
        }
        if (c.value == '&' && starts_character_reference(rest)) {
            return Trap{false, "'&' in it starts an HTML character reference, which is drawn decoded"};
        }
        if (c.value == '#') {
            std::size_t end = 1;
            while (end < rest.size() && is_ascii_word(rest[end])) {
                ++end;
            }
            if (end > 1 && end < rest.size() && rest[end] == ';') {
                return Trap{false, quoted(rest.substr(0, end + 1)) + " in it is one of Mermaid's entity codes, "
                                                                      "which is drawn decoded"};
            }
        }
        if (c.value == 'f' && icon_prefix_length(rest) > 0) {
            return Trap{false, quoted(rest.substr(0, rest.find('-') + 2)) + " in it is drawn as an icon, in place of its text"};
        }
        if (c.value == '\\' && next == 'n') {
            return Trap{false, "'\\n' in it is drawn as a line break"};
        }
        if (c.value == 0) {
            return Trap{false, "the renderer drops the NUL in it"};
        }
        if ((c.value == 0xfb02 && rest.substr(c.length).starts_with("\u00b0")) ||
            (c.value == 0xb6 && rest.substr(c.length).starts_with("\u00df"))) {
            return Trap{false, quoted(rest.substr(0, c.length + 2)) +
                                   " in it is a placeholder of the renderer's, drawn as '" +
                                   (c.value == 0xb6 ? ";" : "&") + "'"};
        }
        at += c.length;
    }
    return std::nullopt;
}

// Whether the first line of `text`, the text of a box or an arrow's label, holds
// "direction", whitespace and a direction: the renderer's lexer reads the line
// of the text it starts as a direction statement. On a later line of the
// label, inside the quoted text, it does not.
bool has_direction_statement(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = code_point_at(text, at);
        if (is_line_end(c.value)) {
            return false;
        }
        if (c.value == 'd' && starts_direction_statement(text.substr(at))) {
            return true;
        }
        at += c.length;
    }
    return false;
}

// What the renderer does wrong with `name` written as it is, or nothing.
std::optional<Trap> trap_of(std::string_view name, NameRole role) {
    if (auto trap = syntax_trap(name, role)) {
        return trap;
    }
    if (auto trap = comment_trap(name)) {
        return trap;
    }
    if (auto trap = misread_trap(name)) {
        return trap;
    }
    if (has_style_statement(name)) {
        return Trap{false, std::string(style_statement)};
    }
    if (has_math(name)) {
        return Trap{false, std::string(math)};
    }
    if (role == NameRole::label && has_direction_statement(name)) {
        return Trap{false, std::string(direction_statement)};
    }
    if (role == NameRole::label && has_whitespace_at_an_end(name)) {
        return Trap{false, std::string(trimmed_ends)};
    }
    return std::nullopt;
}

// What mermaid() makes of a name that to_mermaid() draws wrong.
std::string mermaid_remedy(std::string_view name) {
    std::vector<std::string_view> instead;
    if (name.find('\0') != std::string_view::npos) {
        instead.emplace_back("U+FFFD for its NUL");
    }
    if (name.find('\r') != std::string_view::npos) {
        instead.emplace_back("a line break for its carriage return");
    }
    if (instead.empty()) {
        return "it is safe in mermaid()";
    }
    std::string remedy = "mermaid() draws it with " + std::string(instead[0]);
    if (instead.size() > 1) {
        remedy += " and " + std::string(instead[1]);
    }
    return remedy;
}

std::string describe_trap(const Trap& trap, std::string_view name) {
    return std::string(trap.breaks ? "breaks the Mermaid diagram: " : "is drawn wrong in the Mermaid diagram: ") +
           trap.why + "; " + mermaid_remedy(name);
}

// Where each node's label ends in to_mermaid's text: its node lines come first, in node order.
std::vector<std::size_t> label_ends(const std::vector<Node>& nodes) {
    std::vector<std::size_t> ends;
    ends.reserve(nodes.size());
    std::size_t at = std::string_view("graph TD\n").size();
    for (const Node& node : nodes) {
        const std::size_t id_length = std::to_string(node.id).size();
        const std::size_t label_length = node.label ? node.label->size() : std::string_view("Node ").size() + id_length;
        at += std::string_view("    [\"").size() + id_length + label_length;
        ends.push_back(at);
        at += std::string_view("\"]\n").size();
    }
    return ends;
}

// The renderer rewrites ="..." to ='...' inside what it takes for an HTML tag:
// '<', a word character, then anything up to the next '>', across lines. In
// to_mermaid's text '="' is written only where a label ends with '=' (a '"' in
// a name is a trap of its own), so a "tag" opened in one label and reaching
// past such a label, with another label's '"' before its '>', takes the quotes
// that close and open boxes: the lines between are drawn wrong. Each label
// alone is fine: only the whole text tells. Returns (opening node, closing node) positions.
std::vector<std::pair<std::size_t, std::size_t>> quote_rewrites(std::string_view text,
                                                                 const std::vector<std::size_t>& ends) {
    std::vector<std::pair<std::size_t, std::size_t>> rewrites;
    const std::size_t node_lines_end = ends.empty() ? 0 : ends.back();
    for (std::size_t open = text.find('<'); open != std::string_view::npos && open < node_lines_end;
         open = text.find('<', open + 1)) {
        if (open + 1 >= text.size() || !is_ascii_word(text[open + 1])) {
            continue;
        }
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            break;  // no '>' after this '<', so none after any later one either
        }
        const std::string_view attributes = text.substr(open + 1, close - open - 1);
        const std::size_t equals = attributes.find("=\"");
        if (equals != std::string_view::npos && attributes.find('"', equals + 2) != std::string_view::npos) {
            const std::size_t at = open + 1 + equals + 1;  // the '"' after the '='
            const auto node_at = [&](std::size_t position) {
                return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), position) - ends.begin());
            };
            // Only a label's end counts: a '"' inside a label is flagged with that label.
            const std::size_t closing = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), at) - ends.begin());
            if (closing < ends.size() && ends[closing] == at) {
                rewrites.emplace_back(node_at(open), closing);
            }
        }
        open = close;
    }
    return rewrites;
}

// Whether mermaid() draws a pipeline that to_mermaid() does not.
bool has_map(const std::vector<Node>& nodes) {
    return std::any_of(nodes.begin(), nodes.end(), [](const Node& node) { return MapNodeFunction::of(node) != nullptr; });
}

}  // namespace

std::vector<std::string> Dag::check_mermaid() const {
    std::vector<std::string> findings;
    for (const Node& node : nodes_) {
        if (node.label) {
            if (const auto trap = trap_of(*node.label, NameRole::label)) {
                findings.push_back(describe_node(node) + " has a label that " + describe_trap(*trap, *node.label));
            }
        }
        // Each entry of the arrows into this node, "<broadcast_var> → <impl_var>", and what is wrong with it.
        std::map<std::pair<std::string_view, std::string_view>, std::string> trapped;
        RepeatedDependencies repeats(node.dependencies);
        for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
            if (repeats.repeated(i)) {
                continue;
            }
            std::vector<std::pair<std::string_view, std::string_view>> entries;
            for_each_arrow_entry(find_node(node.dependencies[i]), node,
                                 [&](std::string_view source, std::string_view target) {
                                     entries.emplace_back(source, target);
                                 });
            std::string line;  // the arrow's label as to_mermaid writes it
            bool entry_trapped = false;
            for (std::size_t k = 0; k < entries.size(); ++k) {
                const auto [source, target] = entries[k];
                const std::string entry = std::string(source) + " \u2192 " + std::string(target);
                line += (k == 0 ? "" : "<br/>") + entry;
                std::optional<Trap> trap = trap_of(source, k == 0 ? NameRole::first_source : NameRole::variable);
                std::string_view culprit = source;
                if (!trap) {
                    trap = trap_of(target, NameRole::variable);
                    culprit = target;
                }
                if (!trap && has_style_statement(entry)) {
                    trap = Trap{false, std::string(style_statement)};
                    culprit = entry;
                }
                if (!trap && has_math(entry)) {
                    trap = Trap{false, std::string(math)};
                    culprit = entry;
                }
                // The label's ends: the first source's start, the last target's end (or the
                // arrow's spaces beside an empty one).
                if (!trap && ((k == 0 && has_whitespace_at_start(entry)) ||
                              (k + 1 == entries.size() && has_whitespace_at_end(entry)))) {
                    trap = Trap{false, std::string(trimmed_ends)};
                    culprit = entry;
                }
                if (trap) {
                    trapped.emplace(std::pair(source, target), describe_trap(*trap, culprit));
                    entry_trapped = true;
                }
            }
            // What only the whole label spells: a style statement across entries, a direction on its first line.
            for (const auto& [spelt, why] : {std::pair(has_style_statement(line), style_statement),
                                             std::pair(has_direction_statement(line), direction_statement)}) {
                if (!entry_trapped && spelt) {
                    findings.push_back("an arrow into " + describe_node(node) + " is labelled " + quoted(line) +
                                       ", which is drawn wrong in the Mermaid diagram: " + std::string(why) +
                                       "; it is safe in mermaid()");
                    break;
                }
            }
        }
        for (const auto& [entry, description] : trapped) {
            findings.push_back("an arrow into " + describe_node(node) + " is labelled " +
                               quoted(std::string(entry.first) + " \u2192 " + std::string(entry.second)) +
                               ", which " + description);
        }
    }
    // mermaid() draws each map's pipeline too, and the data flow's picture the
    // same names along other arrows: a limit that only one of them passes is named apart.
    const bool draws_pipelines = has_map(nodes_);
    const std::size_t arrows = mermaid_counts(MermaidNames::as_given).arrows;
    const ChartCounts drawn = draws_pipelines ? mermaid_counts(MermaidNames::drawable) : ChartCounts{arrows, 0};
    if (arrows > max_arrows) {
        findings.push_back("the diagram has " + std::to_string(arrows) + " arrows; Mermaid draws at most " +
                           std::to_string(max_arrows));
    } else if (drawn.arrows > max_arrows) {
        findings.push_back("the diagram in mermaid(), each map's pipeline drawn, has " + std::to_string(drawn.arrows) +
                           " arrows; Mermaid draws at most " + std::to_string(max_arrows));
    } else if (const std::size_t flow_arrows = mermaid_counts(MermaidNames::drawable, MermaidArrows::data_flow).arrows;
               flow_arrows > max_arrows) {
        findings.push_back("the data flow's diagram (mermaid(flow=True)) has " + std::to_string(flow_arrows) +
                           " arrows; Mermaid draws at most " + std::to_string(max_arrows));
    }
    if (drawn.subgraph_depth > max_subgraph_depth) {
        findings.push_back("mermaid() draws maps nested " + std::to_string(drawn.subgraph_depth) +
                           " deep, each map's pipeline a subgraph inside the one before; Mermaid draws at most " +
                           std::to_string(max_subgraph_depth));
    }
    const std::string text = to_mermaid();
    for (const auto& [opening, closing] : quote_rewrites(text, label_ends(nodes_))) {
        findings.push_back(describe_node(nodes_[opening]) + " has a label with '<' and a word character, and " +
                           describe_node(nodes_[closing]) + " a label ending with '=': the renderer reads the text "
                           "between as an HTML tag and rewrites its quotes, so the lines between are drawn wrong "
                           "in the Mermaid diagram; it is safe in mermaid()");
    }
    // mermaid()'s escapes only lengthen a name, and a pipeline's subgraph is
    // longer than the box it replaces: its text is over the limit whenever to_mermaid's is.
    if (const std::size_t length = utf16_length(text); length > max_text_length) {
        findings.push_back("the diagram's text is " + std::to_string(length) +
                           " characters long; Mermaid draws at most " + std::to_string(max_text_length));
    } else if (const std::size_t drawable_length = utf16_length(mermaid(mermaid_directions[0]));
               drawable_length > max_text_length) {
        findings.push_back(std::string("the diagram's text in mermaid(), its names escaped") +
                           (draws_pipelines ? " and each map's pipeline drawn" : "") + ", is " +
                           std::to_string(drawable_length) + " characters long; Mermaid draws at most " +
                           std::to_string(max_text_length));
    } else if (const std::size_t flow_length = utf16_length(mermaid(mermaid_directions[0], MermaidArrows::data_flow));
               flow_length > max_text_length) {
        findings.push_back("the data flow's diagram's text (mermaid(flow=True)) is " + std::to_string(flow_length) +
                           " characters long; Mermaid draws at most " + std::to_string(max_text_length));
    }
    return findings;
}

bool Dag::mermaid_within_limits(std::string_view text, MermaidNames names, MermaidArrows arrows) const {
    const ChartCounts counts = mermaid_counts(names, arrows);
    return counts.arrows <= max_arrows && counts.subgraph_depth <= max_subgraph_depth &&
           utf16_length(text) <= max_text_length;
}

}  // namespace nodeweave
