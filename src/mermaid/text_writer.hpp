// TextWriter: appends the many small pieces of a diagram's text to a string.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace nodeweave
