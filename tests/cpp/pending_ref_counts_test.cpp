// Deferred reference counting: copies and releases of Python objects made
// without the interpreter lock wait in PendingRefCounts until a thread takes the
// lock through the module.
#include <doctest/doctest.h>

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/py_object_ref.hpp"
#include "values/value.hpp"

using nodeweave::InterpreterLockGuard;
using nodeweave::PyObjectRef;
using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

// Reads the count with the lock taken directly from the interpreter, not
// through the module, so the queued changes stay queued.
Py_ssize_t count_without_applying(PyObject* object) {
    PyGILState_STATE state = PyGILState_Ensure();
    const Py_ssize_t count = Py_REFCNT(object);
    PyGILState_Release(state);
    return count;
}

Py_ssize_t count_after_applying(PyObject* object) {
    InterpreterLockGuard lock;
    return Py_REFCNT(object);
}

PyObjectRef new_list() {
    InterpreterLockGuard lock;
    PyObject* list = PyList_New(0);
    REQUIRE(list != nullptr);
    return PyObjectRef(list, PyObjectRef::steal);
}

void release_with_lock(PyObjectRef& object) {
    InterpreterLockGuard lock;
    object = PyObjectRef();
}

}  // namespace

TEST_CASE("copies and releases without the lock wait for the next module acquisition") {
    REQUIRE_FALSE(nodeweave::this_thread_holds_interpreter_lock());
    PyObjectRef object = new_list();
    const Py_ssize_t before = count_after_applying(object.get());

    std::vector<Value> copies;
    {
        const Value held = Value::PyObject(object);
        for (int i = 0; i < 3; ++i) {
            copies.push_back(held);
        }
        ValueMap nested;
        nested.insert("inner", Value(Value::Map()));
        (**nested.find("inner")->get_if<Value::Map>()).insert("object", held);
        const ValueMap nested_copy = nested;
        CHECK(count_without_applying(object.get()) == before);
    }
    // Six copies made; `held` and the two nested ones released: three remain.
    CHECK(count_without_applying(object.get()) == before);
    CHECK(count_after_applying(object.get()) == before + 3);

    copies.clear();
    CHECK(count_without_applying(object.get()) == before + 3);
    CHECK(count_after_applying(object.get()) == before);

    release_with_lock(object);
}

TEST_CASE("copies and releases with the lock held through the module apply at once") {
    PyObjectRef object = new_list();
    InterpreterLockGuard lock;
    const Py_ssize_t before = Py_REFCNT(object.get());
    {
        PyObjectRef copy = object;
        CHECK(Py_REFCNT(object.get()) == before + 1);
    }
    CHECK(Py_REFCNT(object.get()) == before);
    object = PyObjectRef();
}

TEST_CASE("queued increments are applied before queued decrements") {
    PyObjectRef owner;
    PyObjectRef weak;
    {
        InterpreterLockGuard lock;
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObjectRef defined(PyRun_String("class Probe: pass", Py_file_input, globals, globals), PyObjectRef::steal);
        REQUIRE(defined);
        PyObjectRef type(PyRun_String("Probe", Py_eval_input, globals, globals), PyObjectRef::steal);
        REQUIRE(type);
        owner = PyObjectRef(PyObject_CallNoArgs(type.get()), PyObjectRef::steal);
        REQUIRE(owner);
        REQUIRE(Py_REFCNT(owner.get()) == 1);
        weak = PyObjectRef(PyWeakref_NewRef(owner.get(), nullptr), PyObjectRef::steal);
        REQUIRE(weak);
    }

    // The release is queued before the new reference: applied in queue order the
    // count would reach zero in between and free the object.
    PyObject* const object = owner.get();
    owner = PyObjectRef();
    PyObjectRef revived(object, PyObjectRef::borrow);

    {
        InterpreterLockGuard lock;
        CHECK(PyWeakref_GetObject(weak.get()) == object);
        CHECK(Py_REFCNT(object) == 1);
        revived = PyObjectRef();
        CHECK(PyWeakref_GetObject(weak.get()) == Py_None);
        weak = PyObjectRef();
    }
}

TEST_CASE("a copy made on one thread and released on another is balanced at the next acquisition") {
    PyObjectRef object = new_list();
    // A second reference keeps the list alive should the release be applied alone.
    PyObjectRef keep_alive;
    Py_ssize_t before = 0;
    {
        InterpreterLockGuard lock;
        keep_alive = object;
        before = Py_REFCNT(object.get());
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PyObjectRef> handed_over;
    bool may_end = false;
    std::thread copier([&] {
        PyObjectRef copy = object;  // queued: this thread does not hold the lock
        std::unique_lock lock(mutex);
        handed_over.emplace(std::move(copy));
        changed.notify_all();
        // Stays alive, and so keeps whatever it holds back, until the check is done.
        changed.wait(lock, [&] { return may_end; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return handed_over.has_value(); });
    }
    handed_over.reset();  // the release, queued on this thread

    const Py_ssize_t balanced = count_after_applying(object.get());
    {
        std::lock_guard lock(mutex);
        may_end = true;
    }
    changed.notify_all();
    copier.join();
    CHECK(balanced == before);
    CHECK(count_after_applying(object.get()) == before);

    InterpreterLockGuard lock;
    object = PyObjectRef();
    keep_alive = PyObjectRef();
}

TEST_CASE("many threads copy and release one object while others apply the queue") {
    PyObjectRef object = new_list();
    const Py_ssize_t before = count_after_applying(object.get());

    ValueMap shared;
    shared.insert("object", Value(Value::PyObject(object)));
    shared.insert("nested", Value(Value::Map()));
    (**shared.find("nested")->get_if<Value::Map>()).insert("object", Value(Value::PyObject(object)));

    constexpr int copier_count = 6;
    constexpr int rounds = 2000;
    std::atomic<int> copiers_running{copier_count};
    std::vector<std::thread> threads;
    for (int t = 0; t < copier_count; ++t) {
        threads.emplace_back([&shared, &copiers_running] {
            std::vector<ValueMap> kept;
            for (int i = 0; i < rounds; ++i) {
                kept.push_back(shared);  // read concurrently by every copier
                if (kept.size() == 8) {
                    kept.clear();
                }
            }
            copiers_running.fetch_sub(1);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&copiers_running] {
            do {
                InterpreterLockGuard lock;
            } while (copiers_running.load() > 0);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    InterpreterLockGuard lock;
    // The two references held by `shared` are still counted, nothing more.
    CHECK(Py_REFCNT(object.get()) == before + 2);
    shared = ValueMap();
    CHECK(Py_REFCNT(object.get()) == before);
    object = PyObjectRef();
}
