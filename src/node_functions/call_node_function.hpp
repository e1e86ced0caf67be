// CallNodeFunction: a node function that calls an ordinary Python function with
// its parameters by name and keeps its return value under a variable's name.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "interpreter/py_object_ref.hpp"
#include "node_functions/node_function.hpp"

namespace nodeweave {

// What a run's cache makes of a call node: PyGraph.call's cache= and cache_version=.
struct CallNodeCaching {
    bool cached = true;
    // Part of the node's key: bumped by hand when something the key cannot
    // see (a file the function reads) has changed.
    std::optional<std::string> version;
    bool operator==(const CallNodeCaching&) const = default;
};

// What PyGraph.call made of a function's signature, read once when the node was
// added. Each named parameter is filled from the node's parameters (the second
// argument of every call) when it is bound there, else from the node's inputs,
// which the node's input mapping names after the parameters:
//
//     def clean(raw, /, *, strict=False): ...     graph.call(clean, params={"strict": True})
//     --> clean(inputs["raw"], strict=params["strict"])  -->  {"clean": <its return value>}
//
// The function is called directly, by vectorcall, with what it reads: positional-only
// parameters by position, the others by keyword. No dict is built for the
// arguments or the result.
class CallNodeFunction final : public NodeCallable {
public:
    struct Parameter {
        PyObjectRef name;            // an interned str
        std::string key;             // its text: its key among the inputs or the node's parameters
        std::string variable;        // what the node reads for it, for the failure's message
        PyObjectRef default_value;   // null when it has none
        bool positional_only = false;
        bool bound = false;          // filled from the node's parameters
    };

    // What a plain function's signature is made of: its code and its defaults.
    // Held, so that while this callable lives no other object takes their
    // addresses, and a later node of the same function may tell by identity
    // that the signature is still the one read for this one. The code and the
    // tuple of defaults cannot change; __kwdefaults__ is a dict that can, in
    // place, so it is held as a copy of its entries when the signature was read.
    struct SignatureSource {
        PyObjectRef code;
        PyObjectRef defaults;          // null when it has none
        PyObjectRef keyword_defaults;  // a copy; null when it has none
    };

    using Caching = CallNodeCaching;

    // `parameters` in the signature's order, positional-only ones first;
    // `results` the variables the return value goes to: one takes the value,
    // several (`unpacks`) take the items of a returned sequence of that length,
    // none ignores it. The lock is held.
    CallNodeFunction(PyObjectRef function, std::vector<Parameter> parameters, std::vector<std::string> results,
                     bool unpacks, std::optional<SignatureSource> signature_source = std::nullopt,
                     Caching caching = {});

    ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const override;

    // Its node's input mapping names the variables its parameters read, and its
    // output mapping writes each result under its own name: the context can be
    // read and written directly.
    bool calls_in_context() const noexcept override { return true; }
    void call_in_context(ValueMap& context, const ValueMap& variant_params) const override;

    int visit_python_objects(PythonObjectTraversal& traversal) const override;
    bool reads_optionally(std::string_view input) const noexcept override;
    bool needs(std::string_view input) const noexcept override;

    PyObject* function() const noexcept { return function_.get(); }
    const std::vector<Parameter>& parameters() const noexcept { return parameters_; }
    const std::vector<std::string>& results() const noexcept { return results_; }
    bool unpacks() const noexcept { return unpacks_; }
    const std::optional<SignatureSource>& signature_source() const noexcept { return signature_source_; }
    const Caching& caching() const noexcept { return caching_; }

private:
    // Calls the function with the argument that `find_argument(parameter)` gives
    // for each parameter (null: not there). The lock is held.
    template <class FindArgument>
    PyObjectRef invoke(FindArgument&& find_argument) const;
    // Writes the return value under the result names, all of them or none. The lock is held.
    void write_results(PyObjectRef returned, ValueMap& into) const;

    PyObjectRef function_;
    std::vector<Parameter> parameters_;
    std::size_t positional_only_count_ = 0;
    PyObjectRef keyword_names_;  // tuple of the other parameters' names, for a call that passes them all
    std::vector<std::string> results_;
    bool unpacks_;
    std::optional<SignatureSource> signature_source_;
    Caching caching_;
};

}  // namespace nodeweave
