// NodeLabel: a node's optional label in one pointer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nodeweave {

// Reads like std::optional<std::string>, but an absent label, the common case,
// costs one null pointer instead of optional's 40 bytes; a present one lives on
// the heap. Copies are deep.
//
//     NodeLabel label = std::optional<std::string>("load");
//     if (label) { use(*label); }
class NodeLabel {
public:
    NodeLabel() noexcept = default;
    NodeLabel(std::optional<std::string> label)  // NOLINT: implicit, as optional's own
        : text_(label ? std::make_unique<std::string>(std::move(*label)) : nullptr) {}
    NodeLabel(const NodeLabel& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    NodeLabel(NodeLabel&& other) noexcept = default;
    NodeLabel& operator=(const NodeLabel& other) {
        if (this != &other) {
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        }
        return *this;
    }
    NodeLabel& operator=(NodeLabel&& other) noexcept = default;
    NodeLabel& operator=(std::string text) {
        text_ = std::make_unique<std::string>(std::move(text));
        return *this;
    }
    ~NodeLabel() = default;

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& operator*() const noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    const std::string* get() const noexcept { return text_.get(); }  // null when absent

    friend bool operator==(const NodeLabel& label, const std::optional<std::string>& other) {
        return label.has_value() ? other == *label : !other.has_value();
    }

private:
    std::unique_ptr<std::string> text_;
};

}  // namespace nodeweave
