// TextWriter: appends the many small pieces of a diagram's text to a string.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "interpreter/internal_failure.hpp"

namespace nodeweave {

// Appends to a string through a small buffer: the pieces of a line are plain
// copies, and the string grows by one copy per buffer-full instead of a
// capacity check per piece. A million-node text is millions of pieces.
class TextWriter {
public:
    static constexpr std::size_t max_digits = 20;  // of a 64-bit number

    explicit TextWriter(std::string& text) noexcept : text_(text) {}
    ~TextWriter() { flush(); }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    TextWriter& operator<<(std::string_view piece) {
        if (piece.size() > room()) [[unlikely]] {
            return append_past_buffer(piece);
        }
        std::memcpy(cursor_, piece.data(), piece.size());
        cursor_ += piece.size();
        return *this;
    }
    TextWriter& operator<<(std::uint64_t number) {
        if (room() < max_digits) [[unlikely]] {
            flush();
        }
        cursor_ = std::to_chars(cursor_, buffer_end(), number).ptr;
        return *this;
    }
    void flush() {
        text_.append(buffer_, static_cast<std::size_t>(cursor_ - buffer_));
        cursor_ = buffer_;
    }

private:
    char* buffer_end() noexcept { return buffer_ + sizeof buffer_; }
    std::size_t room() const noexcept { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - cursor_); }

    // Kept out of line, so that the common case above stays small enough to inline.
    [[gnu::noinline]] TextWriter& append_past_buffer(std::string_view piece) {
        flush();
        if (piece.size() > sizeof buffer_) {
            text_.append(piece);
        } else {
            std::memcpy(cursor_, piece.data(), piece.size());
            cursor_ += piece.size();
        }
        return *this;
    }

    std::string& text_;
    char buffer_[512];
    char* cursor_ = buffer_;
};

// The code point that starts at text[at], and its length in bytes (valid UTF-8).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
inline CodePoint code_point_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    const char32_t lead = byte(0);
    if (lead < 0x80 || at + 1 >= text.size()) {
        return {lead, 1};
    }
    if (lead < 0xe0) {
        return {((lead & 0x1fU) << 6) | (byte(1) & 0x3fU), 2};
    }
    if (lead < 0xf0 && at + 2 < text.size()) {
        return {((lead & 0x0fU) << 12) | ((byte(1) & 0x3fU) << 6) | (byte(2) & 0x3fU), 3};
    }
    if (at + 3 < text.size()) {
        return {((lead & 0x07U) << 18) | ((byte(1) & 0x3fU) << 12) | ((byte(2) & 0x3fU) << 6) | (byte(3) & 0x3fU), 4};
    }
    return {lead, 1};
}

// What a text written through it would be, without writing it: its length in
// code points and its widest code point, for a caller that sizes a buffer of
// fixed-width characters (a str) before the text is written into it.
class TextMeasure {
public:
    TextMeasure& operator<<(std::string_view piece) noexcept {
        for (const char c : piece) {
            const auto byte = static_cast<unsigned char>(c);
            length_ += (byte & 0xc0U) != 0x80U;
            if (byte >= 0x80U) [[unlikely]] {
                widen_to(piece);
                break;
            }
        }
        return *this;
    }
    TextMeasure& operator<<(std::uint64_t number) noexcept {
        char digits[TextWriter::max_digits];
        const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
        length_ += count;
        return *this;
    }
    std::size_t length() const noexcept { return length_; }
    char32_t widest() const noexcept { return widest_; }

private:
    // Counts a piece that holds multi-byte characters, and notes the widest.
    [[gnu::noinline]] void widen_to(std::string_view piece) noexcept {
        // The loop above counted the piece up to its first multi-byte character: recount it whole.
        for (std::size_t at = 0; at < piece.size(); ++at) {
            length_ -= (static_cast<unsigned char>(piece[at]) & 0xc0U) != 0x80U;
            if (static_cast<unsigned char>(piece[at]) >= 0x80U) {
                break;
            }
        }
        for (std::size_t at = 0; at < piece.size();) {
            const CodePoint c = code_point_at(piece, at);
            ++length_;
            widest_ = c.value > widest_ ? c.value : widest_;
            at += c.length;
        }
    }

    std::size_t length_ = 0;
    char32_t widest_ = 0x7f;  // the text's syntax is ASCII
};

// Writes a text as fixed-width code units (one byte, two or four) into a
// buffer sized by a TextMeasure of the same text. Writing past its end is a
// fault of the caller's: it throws InternalFailure instead of writing.
template <class Unit>
class CodeUnitWriter {
public:
    CodeUnitWriter(Unit* begin, Unit* end) noexcept : cursor_(begin), end_(end) {}

    CodeUnitWriter& operator<<(std::string_view piece) {
        if (piece.size() > static_cast<std::size_t>(end_ - cursor_)) [[unlikely]] {
            return write_checked(piece);
        }
        for (std::size_t at = 0; at < piece.size(); ++at) {
            const auto byte = static_cast<unsigned char>(piece[at]);
            if (byte >= 0x80U) [[unlikely]] {
                return write_checked(piece.substr(at));
            }
            *cursor_++ = static_cast<Unit>(byte);
        }
        return *this;
    }
    CodeUnitWriter& operator<<(std::uint64_t number) {
        char digits[TextWriter::max_digits];
        const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    Unit* cursor() const noexcept { return cursor_; }

private:
    [[gnu::noinline]] CodeUnitWriter& write_checked(std::string_view piece);

    Unit* cursor_;
    Unit* end_;
};

template <class Unit>
CodeUnitWriter<Unit>& CodeUnitWriter<Unit>::write_checked(std::string_view piece) {
    for (std::size_t at = 0; at < piece.size();) {
        const CodePoint c = code_point_at(piece, at);
        if (cursor_ == end_) {
            throw InternalFailure("a diagram's text outgrew its measure");
        }
        *cursor_++ = static_cast<Unit>(c.value);
        at += c.length;
    }
    return *this;
}

}  // namespace nodeweave
