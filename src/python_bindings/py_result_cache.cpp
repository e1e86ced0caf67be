// A run's nodes looked up in, and stored to, a nodeweave.Cache through its _CacheRun.
#include "python_bindings/py_result_cache.hpp"

#include <string>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/run_interrupts.hpp"
#include "node_functions/call_node_function.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/state_tuples.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// Interned once: each node step calls a method by one of these.
PyObject* method_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        python_api_call_failed();
    }
    return name;
}

// An exception the cache's own code raised: the cache catches its faults, so
// this one is unforeseen, and fails the node it was asked for, under its name.
[[noreturn, gnu::cold]] void cache_raised() {
    PythonError error = PythonError::fetch();
    end_run_if_interrupted(error);
    throw NodeFailure(std::move(error), NodeFailure::Source::callable);
}

// How a call node calls its function, beyond what its mappings say: each
// parameter's (name, variable, has a default, positional-only, bound), its
// results and whether it unpacks them.
PyObjectRef call_plan(const CallNodeFunction& call) {
    PyObjectRef parameters = state_tuple_of(call.parameters(), [](const CallNodeFunction::Parameter& parameter) {
        return state_tuple(PyObjectRef(parameter.name.get(), PyObjectRef::borrow), state_text(parameter.variable),
                           state_flag(static_cast<bool>(parameter.default_value)),
                           state_flag(parameter.positional_only), state_flag(parameter.bound));
    });
    PyObjectRef results = state_tuple_of(call.results(), [](const std::string& name) { return state_text(name); });
    return state_tuple(std::move(parameters), std::move(results), state_flag(call.unpacks()));
}

// The run's key of what `node` calls (_CacheRun.node), None when the run does
// not cache it.
PyObjectRef ask_node_key(PyObject* run, const Node& node) {
    static PyObject* const node_method = method_name("node");
    const NodeCallable& callable = node.function.callable();
    const char* kind = nullptr;
    PyObject* function = nullptr;
    PyObjectRef plan(Py_None, PyObjectRef::borrow);
    PyObjectRef version(Py_None, PyObjectRef::borrow);
    if (const auto* python = dynamic_cast<const PythonNodeFunction*>(&callable)) {
        kind = "add";
        function = python->function();
    } else if (const auto* call = dynamic_cast<const CallNodeFunction*>(&callable)) {
        if (!call->caching().cached) {
            return PyObjectRef(Py_None, PyObjectRef::borrow);
        }
        kind = "call";
        function = call->function();
        plan = call_plan(*call);
        if (call->caching().version) {
            version = make_str(*call->caching().version);
        }
    } else {
        return PyObjectRef(Py_None, PyObjectRef::borrow);
    }
    DictConversion params = map_to_dict(node.variant_params());
    if (params.error) {
        throw std::move(*params.error);
    }
    PyObjectRef name = make_str(NodeFailure::node_text(node.id, node.label.get()));
    PyObjectRef key(PyObject_CallMethodObjArgs(run, node_method, name.get(), make_str(kind).get(), function,
                                               params.dict.get(), state_pairs(node.input_mapping).get(),
                                               state_pairs(node.output_mapping).get(), plan.get(), version.get(),
                                               nullptr),
                    PyObjectRef::steal);
    if (!key) {
        cache_raised();
    }
    return key;
}

}  // namespace

PythonResultCache::PythonResultCache(PyObject* cache) {
    static PyObject* const begin_run_method = method_name("_begin_run");
    run_ = checked(PyObject_CallMethodNoArgs(cache, begin_run_method));
}

PyObject* PythonResultCache::node_key(const Node& node) const {
    auto known = node_keys_.find(&node);
    if (known == node_keys_.end()) {
        // Another thread may make the same key meanwhile: the first one stays.
        PyObjectRef key = ask_node_key(run_.get(), node);
        known = node_keys_.try_emplace(&node, std::move(key)).first;
    }
    return known->second.get() == Py_None ? nullptr : known->second.get();
}

CachedResults PythonResultCache::look_up(const Node& node, const ValueMap& inputs) const {
    InterpreterLockGuard lock;  // before the name: it is made under the lock
    static PyObject* const look_up_method = method_name("look_up");
    CachedResults found;
    PyObject* const key_of_node = node_key(node);
    if (key_of_node == nullptr) {
        return found;
    }
    DictConversion reads = map_to_dict(inputs);
    if (reads.error) {
        throw std::move(*reads.error);
    }
    PyObjectRef answer(PyObject_CallMethodObjArgs(run_.get(), look_up_method, key_of_node, reads.dict.get(), nullptr),
                       PyObjectRef::steal);
    if (!answer) {
        cache_raised();
    }
    if (answer.get() == Py_None) {
        return found;  // a value it reads has no fingerprint
    }
    PyObject* const stored = PyTuple_GET_ITEM(answer.get(), 1);
    found.key = Value(PyObjectRef(PyTuple_GET_ITEM(answer.get(), 0), PyObjectRef::borrow));
    if (stored == Py_None) {
        found.outcome = CachedResults::Outcome::miss;
    } else {
        found.outcome = CachedResults::Outcome::hit;
        found.writes = python_result_to_map(stored);
    }
    return found;
}

void PythonResultCache::store(const Node& node, const Value& key, const ValueMap& writes) const {
    InterpreterLockGuard lock;
    static PyObject* const store_method = method_name("store");
    DictConversion results = map_to_dict(writes);
    if (results.error) {
        return;  // results that cannot even be a dict are not stored
    }
    PyObjectRef done(PyObject_CallMethodObjArgs(run_.get(), store_method, node_key(node),
                                                key.get_if<Value::PyObject>()->get(), results.dict.get(), nullptr),
                     PyObjectRef::steal);
    if (!done) {
        cache_raised();
    }
}

void PythonResultCache::end(bool finished) {
    static PyObject* const close_method = method_name("close");
    node_keys_.clear();
    checked(PyObject_CallMethodOneArg(run_.get(), close_method, finished ? Py_True : Py_False));
}

void CacheRunEnd::end(PythonError* run_failure) {
    ended_ = true;
    if (cache_ == nullptr) {
        return;
    }
    try {
        cache_->end();
    } catch (PythonError& error) {
        if (run_failure != nullptr) {
            PyException_SetContext(error.exception(), Py_NewRef(run_failure->exception()));
        }
        throw;
    }
}

PyObject* to_cache_argument(PyObject* argument) {
    if (argument == nullptr || argument == Py_None) {
        return nullptr;
    }
    static PyObject* const cache_type = [] {
        PyObjectRef companion = checked(PyImport_ImportModule("_nodeweave_cache"));
        return checked(PyObject_GetAttrString(companion.get(), "Cache")).release();  // kept for the process
    }();
    const int is_cache = PyObject_IsInstance(argument, cache_type);
    if (is_cache < 0) {
        throw PythonError::fetch();
    }
    if (is_cache == 0) {
        throw PythonError(PyExc_TypeError, std::string("expected a nodeweave.Cache or None, not ") +
                                               Py_TYPE(argument)->tp_name);
    }
    return argument;
}

}  // namespace nodeweave
