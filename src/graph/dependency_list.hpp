// DependencyList: the ids a node waits for, with room for one inline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace nodeweave {

using NodeId = std::uint64_t;

// Nearly every node waits for exactly one other (a chain link, a branch's
// fork), so one id is kept in place, without an allocation; a join's longer
// list moves to the heap. Sixteen bytes against a vector's 24 plus its block:
//
//     size_ <= 1:  [size_][id          ]
//     size_ > 1:   [size_][heap_ ------]--> [capacity][id 0][id 1] ...
class DependencyList {
public:
    DependencyList() noexcept = default;
    DependencyList(std::initializer_list<NodeId> ids) { assign(ids.begin(), ids.end()); }
    DependencyList(const DependencyList& other) { assign(other.begin(), other.end()); }
    // Takes over the heap block, if there is one, as it is. Setting the other list's size to zero
    // makes its destructor and data() treat it as an empty inline list, so the block is freed only
    // once.
    DependencyList(DependencyList&& other) noexcept : size_(other.size_), storage_(other.storage_) {
        other.size_ = 0;
    }
    // Copy-and-swap: the copy is made before this list changes, so a failed allocation leaves it
    // as it was.
    DependencyList& operator=(const DependencyList& other) {
        if (this != &other) {
            DependencyList copy(other);
            swap(copy);
        }
        return *this;
    }
    // The old contents end up in `taken` and are freed when it goes out of scope.
    DependencyList& operator=(DependencyList&& other) noexcept {
        DependencyList taken(std::move(other));
        swap(taken);
        return *this;
    }
    DependencyList& operator=(std::initializer_list<NodeId> ids) {
        DependencyList copy(ids);
        swap(copy);
        return *this;
    }
    DependencyList& operator=(const std::vector<NodeId>& ids) {
        DependencyList copy;
        copy.assign(ids.begin(), ids.end());
        swap(copy);
        return *this;
    }
    ~DependencyList() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    NodeId* begin() noexcept { return data(); }
    NodeId* end() noexcept { return data() + size_; }
    const NodeId* begin() const noexcept { return data(); }
    const NodeId* end() const noexcept { return data() + size_; }
    // With two or more ids, the block's first slot holds the capacity, so the ids start one slot
    // past it.
    NodeId* data() noexcept { return size_ <= 1 ? &storage_.id : storage_.heap + 1; }
    const NodeId* data() const noexcept { return size_ <= 1 ? &storage_.id : storage_.heap + 1; }
    NodeId operator[](std::size_t i) const noexcept { return data()[i]; }

    void push_back(NodeId id) {
        if (size_ == 0) {
            storage_.id = id;
        } else if (size_ == 1) {
            NodeId* heap = allocate(4);
            heap[1] = storage_.id;
            heap[2] = id;
            storage_.heap = heap;
        } else {
            // A full block doubles: at size 4 and capacity 4, a block of 8 is made and the four
            // ids are copied into its slots 1 to 4.
            if (size_ == capacity()) {
                NodeId* grown = allocate(2 * size_);
                std::copy(begin(), end(), grown + 1);
                delete[] storage_.heap;
                storage_.heap = grown;
            }
            // The index is size_ + 1 because slot 0 is the capacity, so the fifth id goes to
            // heap[5].
            storage_.heap[size_ + 1] = id;
        }
        ++size_;
    }

    // The four-iterator std::equal returns false when the lengths differ.
    friend bool operator==(const DependencyList& list, const std::vector<NodeId>& ids) noexcept {
        return std::equal(list.begin(), list.end(), ids.begin(), ids.end());
    }

private:
    union Storage {
        NodeId id;
        NodeId* heap;  // heap[0] is the capacity, the ids follow
    };

    // One inline slot covers sizes 0 and 1; the stored capacity is read only once a block exists.
    std::size_t capacity() const noexcept { return size_ <= 1 ? 1 : static_cast<std::size_t>(storage_.heap[0]); }
    static NodeId* allocate(std::size_t capacity) {
        auto* heap = new NodeId[capacity + 1];
        heap[0] = capacity;
        return heap;
    }
    template <class Iterator>
    void assign(Iterator first, Iterator last) {
        const auto count = static_cast<std::size_t>(last - first);
        if (count > 1) {
            storage_.heap = allocate(count);
        }
        std::copy(first, last, count > 1 ? storage_.heap + 1 : &storage_.id);
        size_ = count;
    }
    // Frees only when size_ > 1, the one state in which the union holds a pointer.
    void release() noexcept {
        if (size_ > 1) {
            delete[] storage_.heap;
        }
        size_ = 0;
    }
    void swap(DependencyList& other) noexcept {
        std::swap(size_, other.size_);
        std::swap(storage_, other.storage_);
    }

    std::size_t size_ = 0;
    Storage storage_{0};
};

}  // namespace nodeweave
