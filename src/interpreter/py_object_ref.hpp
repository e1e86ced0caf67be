// PyObjectRef: one owned Python reference that may be copied and released on any thread.
#pragma once

#include <utility>

// The core never sees Python.h; this declaration matches the interpreter's own.
struct _object;
typedef struct _object PyObject;

namespace nodeweave {

// The garbage collector's visit function, as the interpreter declares it.
using PythonObjectVisitor = int (*)(PyObject* object, void* argument);

// Accounts for exactly one reference count of its object. A copy or release on a
// thread that does not hold the interpreter lock through this module is queued in
// PendingRefCounts and applied by the next thread that takes the lock.
//
//     PyObjectRef result(PyObject_Call(...), PyObjectRef::steal);
class PyObjectRef {
public:
    struct StealTag {};
    struct BorrowTag {};
    static constexpr StealTag steal{};
    static constexpr BorrowTag borrow{};

    PyObjectRef() noexcept = default;
    // Takes over a reference the caller owns (a new reference returned by the C API).
    PyObjectRef(PyObject* owned, StealTag) noexcept : object_(owned) {}
    // Adds a reference to an object the caller only borrows.
    PyObjectRef(PyObject* borrowed, BorrowTag) : object_(borrowed) {
        if (object_ != nullptr) {
            add_reference(object_);
        }
    }

    PyObjectRef(const PyObjectRef& other) : object_(other.object_) {
        if (object_ != nullptr) {
            add_reference(object_);
        }
    }
    PyObjectRef(PyObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyObjectRef& operator=(PyObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyObjectRef() {
        if (object_ != nullptr) {
            give_back_reference(object_);
        }
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller; this handle becomes null.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    static void add_reference(PyObject* object);
    static void give_back_reference(PyObject* object) noexcept;

    PyObject* object_ = nullptr;
};

}  // namespace nodeweave
