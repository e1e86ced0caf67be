// PyGraph.call: add's node for an ordinary function, wired by its parameters' names.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_functions/call_node_function.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_graph.hpp"
#include "values/conversion.hpp"

namespace nodeweave {

const char graph_call_doc[] =
    "call($self, function, label=None, *, returns=None, rename=None, params=None, cache=True, "
    "cache_version=None)\n--\n\n"
    "Add a node that calls an ordinary function, where add would put it\n\n"
    "Each named parameter of the function that params does not bind is read from the\n"
    "context variable of its name (or the name rename gives it); one with a default\n"
    "keeps it when the variable is not there. The return value is written to returns.\n\n"
    "Args:\n"
    "    function: A callable whose parameters are all named (no *args or **kwargs)\n"
    "    label: Optional string label for the node. Default: the function's __name__\n"
    "    returns: The variable the return value is written to, or a tuple or list of\n"
    "        names that a returned sequence of that length is unpacked into (an empty\n"
    "        one keeps nothing). Default: the function's __name__\n"
    "    rename: Optional mapping of parameter name -> the variable it reads\n"
    "    params: Optional mapping of parameter name -> a constant bound to this node\n"
    "    cache: False keeps the node out of a run's cache: it is always called. Default: True\n"
    "    cache_version: Optional str, part of the node's key in a run's cache: change it when\n"
    "        something the key cannot see has changed (a file the function reads)\n\n"
    "Returns:\n"
    "    None";

// The wiring of the last call node, which the next one shares when it calls the
// same plain function, unchanged, the same way: a chain of steps or a fan-out
// over files then reads the signature once, not once a node, and its nodes share
// one plan. Weak, so that the PyGraph owns no Python object through it.
struct LastCallPlan {
    std::weak_ptr<const CallNodeFunction> plan;
    std::optional<std::pair<std::vector<std::string>, bool>> returns;
    std::vector<std::pair<std::string, std::string>> rename;
    std::vector<std::string> bound;  // the names params bound
    std::optional<std::string> own_name;
    VariablePairs inputs;
    VariablePairs outputs;
};

namespace {

constexpr Parameters<7> call_parameters{
    "PyGraph.call()", {"function", "label", "returns", "rename", "params", "cache", "cache_version"}, 1, 2};

PyObjectRef attribute(PyObject* object, const char* name) { return checked(PyObject_GetAttrString(object, name)); }

// A TypeError "argument '<name>': <message>".
[[gnu::cold]] PythonError argument_type_error(const char* name, const std::string& message) {
    return PythonError(PyExc_TypeError, std::string("argument '") + name + "': " + message);
}

// How the function is named in messages: its __qualname__, else its repr.
std::string function_name(PyObject* function) {
    PyObjectRef name(PyObject_GetAttrString(function, "__qualname__"), PyObjectRef::steal);
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        name = checked(PyObject_Repr(function));
    }
    return utf8_text(name.get());
}

// The function's __name__ when it is an identifier: the default label and result.
std::optional<std::string> identifier_name(PyObject* function) {
    PyObjectRef name(PyObject_GetAttrString(function, "__name__"), PyObjectRef::steal);
    if (!name) {
        PyErr_Clear();  // a functools.partial, or any callable object without one
        return std::nullopt;
    }
    if (!PyUnicode_Check(name.get()) || !PyUnicode_IsIdentifier(name.get())) {
        return std::nullopt;  // "<lambda>"
    }
    return utf8_text(name.get());
}

// How to run an async def function from a node, in Python the user can write:
// named after the function a functools.partial wraps, as inspect sees through
// partials too, and said without code when there is no name to write it with.
std::string sync_wrapper_advice(PyObject* function) {
    PyObjectRef functools = checked(PyImport_ImportModule("functools"));
    PyObjectRef partial_type = attribute(functools.get(), "partial");
    PyObjectRef wrapped(function, PyObjectRef::borrow);
    for (;;) {
        const int is_partial = PyObject_IsInstance(wrapped.get(), partial_type.get());
        if (is_partial < 0) {
            throw PythonError::fetch();
        }
        if (is_partial == 0) {
            break;
        }
        wrapped = attribute(wrapped.get(), "func");
    }
    const std::optional<std::string> name = identifier_name(wrapped.get());
    if (!name) {
        return "call a plain function that runs it with asyncio.run";
    }
    return "call a plain function that runs it, e.g. def " + *name + "_sync(...): return asyncio.run(" + *name +
           "(...))";
}

bool call_inspect(const char* predicate, PyObject* function) {
    PyObjectRef inspect = checked(PyImport_ImportModule("inspect"));
    PyObjectRef result = checked(PyObject_CallMethod(inspect.get(), predicate, "O", function));
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
        throw PythonError::fetch();
    }
    return truth != 0;
}

// `rename` or `params`: None or a mapping with str keys, as (key, value) pairs in order.
std::vector<std::pair<std::string, PyObjectRef>> mapping_items(const char* argument_name, PyObject* argument) {
    std::vector<std::pair<std::string, PyObjectRef>> entries;
    if (is_absent(argument)) {
        return entries;
    }
    if (!PyDict_Check(argument) && !PyObject_HasAttrString(argument, "keys")) {
        throw argument_error(argument_name, conversion_error(argument, "Mapping"));
    }
    PyObjectRef items = checked(PyMapping_Items(argument));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* const pair = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            throw argument_type_error(argument_name, "items() must give (key, value) pairs");
        }
        PyObject* const key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            throw argument_type_error(argument_name,
                                      std::string("parameter names must be str, not ") + Py_TYPE(key)->tp_name);
        }
        entries.emplace_back(utf8_text(key), PyObjectRef(PyTuple_GET_ITEM(pair, 1), PyObjectRef::borrow));
    }
    return entries;
}

// `returns`: None, a str, or a tuple or list of str; with whether it unpacks.
std::optional<std::pair<std::vector<std::string>, bool>> to_result_names(PyObject* argument) {
    if (is_absent(argument)) {
        return std::nullopt;
    }
    if (PyUnicode_Check(argument)) {
        return std::pair{std::vector<std::string>{utf8_text(argument)}, false};
    }
    if (!PyTuple_Check(argument) && !PyList_Check(argument)) {
        throw argument_type_error("returns", std::string("must be a str or a tuple of str, not ") +
                                                 Py_TYPE(argument)->tp_name);
    }
    PyObjectRef items = checked(PySequence_Tuple(argument));
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* const item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            throw argument_type_error("returns", std::string("names must be str, not ") + Py_TYPE(item)->tp_name);
        }
        std::string name = utf8_text(item);
        for (const std::string& earlier : names) {
            if (earlier == name) {
                throw PythonError(PyExc_ValueError, "argument 'returns': '" + name + "' is named twice");
            }
        }
        names.push_back(std::move(name));
    }
    return std::pair{std::move(names), true};
}

// `cache` and `cache_version`: a bool, and None or a str.
CallNodeFunction::Caching to_caching(PyObject* cache_argument, PyObject* version_argument) {
    CallNodeFunction::Caching caching;
    if (cache_argument != nullptr) {
        if (!PyBool_Check(cache_argument)) {
            throw argument_type_error("cache", std::string("must be True or False, not ") +
                                                   Py_TYPE(cache_argument)->tp_name);
        }
        caching.cached = cache_argument == Py_True;
    }
    if (!is_absent(version_argument)) {
        if (!PyUnicode_Check(version_argument)) {
            throw argument_type_error("cache_version", std::string("must be a str or None, not ") +
                                                           Py_TYPE(version_argument)->tp_name);
        }
        caching.version = utf8_text(version_argument);
    }
    return caching;
}

// One named parameter as inspect.signature gives it.
struct SignatureParameter {
    PyObjectRef name;
    std::string text;
    bool positional_only;
    PyObjectRef default_value;  // null when it has none
};

// inspect.Parameter's kinds, in its own numbering.
enum ParameterKind : long { positional_only = 0, positional_or_keyword = 1, var_positional = 2, keyword_only = 3 };

// The function's named parameters, in order; read once, here.
std::vector<SignatureParameter> read_signature(PyObject* function, const std::string& name) {
    PyObjectRef inspect = checked(PyImport_ImportModule("inspect"));
    PyObjectRef signature = checked(PyObject_CallMethod(inspect.get(), "signature", "O", function));
    PyObjectRef empty = attribute(attribute(inspect.get(), "Parameter").get(), "empty");
    PyObjectRef parameters = checked(PyObject_CallMethod(attribute(signature.get(), "parameters").get(), "values", nullptr));
    PyObjectRef iterator = checked(PyObject_GetIter(parameters.get()));
    std::vector<SignatureParameter> result;
    while (PyObjectRef parameter{PyIter_Next(iterator.get()), PyObjectRef::steal}) {
        PyObjectRef parameter_name = attribute(parameter.get(), "name");
        const long kind = PyLong_AsLong(attribute(parameter.get(), "kind").get());
        if (kind == -1 && PyErr_Occurred()) {
            throw PythonError::fetch();
        }
        if (kind == var_positional || kind > keyword_only) {
            throw argument_type_error(
                "function", name + " takes " + (kind == var_positional ? "*" : "**") + utf8_text(parameter_name.get()) +
                                ", which call() cannot fill: name each parameter it reads, or add the function with "
                                "PyGraph.add, which passes the inputs as a dict");
        }
        PyObjectRef default_value = attribute(parameter.get(), "default");
        if (default_value.get() == empty.get()) {
            default_value = PyObjectRef();
        }
        PyObject* interned = Py_NewRef(parameter_name.get());
        PyUnicode_InternInPlace(&interned);
        std::string text = utf8_text(interned);
        result.push_back({PyObjectRef(interned, PyObjectRef::steal), std::move(text), kind == positional_only,
                          std::move(default_value)});
    }
    if (PyErr_Occurred()) {
        throw PythonError::fetch();
    }
    return result;
}

const SignatureParameter* find_parameter(const std::vector<SignatureParameter>& parameters, std::string_view text) {
    for (const SignatureParameter& parameter : parameters) {
        if (parameter.text == text) {
            return &parameter;
        }
    }
    return nullptr;
}

// Whether `function` is a plain function whose signature is all its code and
// defaults say: a function with anything in its __dict__ (__wrapped__,
// __signature__, a marker) may be read otherwise by inspect, and is read anew
// each time.
bool plain_function(PyObject* function) {
    if (!PyFunction_Check(function)) {
        return false;
    }
    PyObjectRef dict = checked(PyObject_GetAttrString(function, "__dict__"));
    return PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) == 0;
}

// What a plain function's signature is read from, for a later node of it to
// compare with.
std::optional<CallNodeFunction::SignatureSource> signature_source(PyObject* function) {
    if (!plain_function(function)) {
        return std::nullopt;
    }
    auto held = [](PyObject* object) {
        return object != nullptr ? PyObjectRef(object, PyObjectRef::borrow) : PyObjectRef();
    };
    PyObject* const keyword_defaults = PyFunction_GetKwDefaults(function);
    return CallNodeFunction::SignatureSource{
        held(PyFunction_GetCode(function)), held(PyFunction_GetDefaults(function)),
        keyword_defaults != nullptr ? checked(PyDict_Copy(keyword_defaults)) : PyObjectRef()};
}

// Whether the dict `now` holds the entries the dict `then` held, in the same
// order, each under the very same key object and with the very same value.
// Identity, not ==: a default's own __eq__ may fail or say anything, and an
// entry put back anew is then merely read anew. Either may be null (no dict).
bool same_entries(PyObject* then, PyObject* now) noexcept {
    if (then == nullptr || now == nullptr) {
        return then == now;
    }
    if (PyDict_GET_SIZE(then) != PyDict_GET_SIZE(now)) {
        return false;
    }
    Py_ssize_t then_position = 0;
    Py_ssize_t now_position = 0;
    PyObject *then_key = nullptr, *then_value = nullptr, *now_key = nullptr, *now_value = nullptr;
    while (PyDict_Next(then, &then_position, &then_key, &then_value)) {
        if (!PyDict_Next(now, &now_position, &now_key, &now_value) || then_key != now_key || then_value != now_value) {
            return false;
        }
    }
    return true;
}

// Whether `function` is still a plain function whose signature is made of what
// it was made of when `read` was taken from it: the same code and defaults, and
// keyword defaults with the same entries (their dict may have been changed in
// place since).
bool signature_unchanged(const CallNodeFunction::SignatureSource& read, PyObject* function) {
    return plain_function(function) && read.code.get() == PyFunction_GetCode(function) &&
           read.defaults.get() == PyFunction_GetDefaults(function) &&
           same_entries(read.keyword_defaults.get(), PyFunction_GetKwDefaults(function));
}

// The texts of rename's entries, or nothing when one is not a str (call's
// checks then say so).
std::optional<std::vector<std::pair<std::string, std::string>>> rename_texts(
    const std::vector<std::pair<std::string, PyObjectRef>>& rename) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [parameter_name, variable] : rename) {
        if (!PyUnicode_Check(variable.get())) {
            return std::nullopt;
        }
        texts.emplace_back(parameter_name, utf8_text(variable.get()));
    }
    return texts;
}

std::vector<std::string> bound_names(const std::vector<std::pair<std::string, PyObjectRef>>& params) {
    std::vector<std::string> names;
    for (const auto& entry : params) {
        names.push_back(entry.first);
    }
    return names;
}

// The plan of the builder's last call node, when this node calls the same
// function, unchanged since, the same way.
std::shared_ptr<const CallNodeFunction> reusable_plan(
    const PyGraphObject& builder, PyObject* function,
    const std::optional<std::pair<std::vector<std::string>, bool>>& returns,
    const std::vector<std::pair<std::string, PyObjectRef>>& rename,
    const std::vector<std::pair<std::string, PyObjectRef>>& params, const CallNodeFunction::Caching& caching) {
    if (!builder.last_call) {
        return nullptr;
    }
    const LastCallPlan& last = *builder.last_call;
    std::shared_ptr<const CallNodeFunction> plan = last.plan.lock();
    // While the plan lives it holds the function and its signature's source, so
    // equal addresses are the same objects.
    if (!plan || plan->function() != function || !plan->signature_source() || plan->caching() != caching) {
        return nullptr;
    }
    // The name too, even with returns given: it is the node's default label.
    if (!signature_unchanged(*plan->signature_source(), function) || last.returns != returns ||
        last.rename != rename_texts(rename) || last.bound != bound_names(params) ||
        last.own_name != identifier_name(function)) {
        return nullptr;
    }
    return plan;
}

PyObjectRef call_impl(PyGraphObject& builder, PyObject* function, PyObject* label_argument,
                      PyObject* returns_argument, PyObject* rename_argument, PyObject* params_argument,
                      PyObject* cache_argument, PyObject* version_argument) {
    if (!PyCallable_Check(function)) {
        throw argument_type_error("function", std::string("'") + Py_TYPE(function)->tp_name +
                                                  "' object is not callable");
    }
    std::optional<std::string> label;
    if (!is_absent(label_argument)) {
        label = convert_argument("label", [&] { return utf8_text(label_argument); });
    }
    auto result_names = to_result_names(returns_argument);
    const auto rename = mapping_items("rename", rename_argument);
    const auto params = mapping_items("params", params_argument);
    CallNodeFunction::Caching caching = to_caching(cache_argument, version_argument);
    if (!builder.graph) {
        throw PythonError(PyExc_ValueError, "Graph has already been built or consumed");
    }

    ValueMap node_params;
    if (auto plan = reusable_plan(builder, function, result_names, rename, params, caching)) {
        for (const auto& [parameter_name, value] : params) {
            node_params.assign(parameter_name, Value(value));
        }
        if (!label) {
            label = builder.last_call->own_name;
        }
        builder.graph->add(NodeFunction(std::move(plan)), std::move(label), builder.last_call->inputs,
                           builder.last_call->outputs, std::move(node_params));
        return PyObjectRef(Py_None, PyObjectRef::borrow);
    }

    const std::string name = function_name(function);
    if (call_inspect("iscoroutinefunction", function) || call_inspect("isasyncgenfunction", function)) {
        throw argument_type_error("function", name + " is an async def function, which a node cannot run: " +
                                                  sync_wrapper_advice(function));
    }
    const std::vector<SignatureParameter> signature = read_signature(function, name);

    // Which variable each parameter reads, and which ones the node's parameters bind.
    std::vector<std::string> variables;
    for (const SignatureParameter& parameter : signature) {
        variables.push_back(parameter.text);
    }
    for (const auto& [parameter_name, variable] : rename) {
        const SignatureParameter* parameter = find_parameter(signature, parameter_name);
        if (parameter == nullptr) {
            throw argument_type_error("rename", name + "() has no parameter '" + parameter_name + "'");
        }
        if (!PyUnicode_Check(variable.get())) {
            throw argument_type_error("rename", "variable names must be str, not " +
                                                    std::string(Py_TYPE(variable.get())->tp_name));
        }
        variables[static_cast<std::size_t>(parameter - signature.data())] = utf8_text(variable.get());
    }
    std::vector<bool> bound(signature.size(), false);
    for (const auto& [parameter_name, value] : params) {
        const SignatureParameter* parameter = find_parameter(signature, parameter_name);
        if (parameter == nullptr) {
            throw argument_type_error("params", name + "() has no parameter '" + parameter_name + "'");
        }
        for (const auto& renamed : rename) {
            if (renamed.first == parameter_name) {
                throw argument_type_error("params", "'" + parameter_name +
                                                        "' is in both rename and params: a parameter is either "
                                                        "read from the context or bound to a constant");
            }
        }
        bound[static_cast<std::size_t>(parameter - signature.data())] = true;
        node_params.assign(parameter_name, Value(value));
    }

    const std::optional<std::string> own_name = identifier_name(function);
    bool unpacks = false;
    std::vector<std::string> results;
    if (result_names) {
        results = result_names->first;
        unpacks = result_names->second;
    } else if (own_name) {
        results.push_back(*own_name);
    } else {
        throw argument_type_error("returns", name + " has no name to write its result under: give returns");
    }
    if (!label) {
        label = own_name;
    }

    VariablePairs inputs;
    std::vector<CallNodeFunction::Parameter> parameters;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const SignatureParameter& parameter = signature[i];
        if (!bound[i]) {
            for (const auto& [variable, earlier] : inputs) {
                if (variable == variables[i]) {
                    throw PythonError(PyExc_ValueError, "argument 'rename': parameters '" + earlier + "' and '" +
                                                            parameter.text + "' of " + name + " both read '" +
                                                            variable + "'");
                }
            }
            inputs.emplace_back(variables[i], parameter.text);
        }
        parameters.push_back({parameter.name, parameter.text, variables[i], parameter.default_value,
                              parameter.positional_only, bound[i]});
    }
    VariablePairs outputs;
    for (const std::string& result : results) {
        outputs.emplace_back(result, result);
    }
    auto source = signature_source(function);
    const bool shareable = source.has_value();
    auto plan = std::make_shared<const CallNodeFunction>(PyObjectRef(function, PyObjectRef::borrow),
                                                         std::move(parameters), std::move(results), unpacks,
                                                         std::move(source), std::move(caching));
    if (shareable) {
        builder.last_call = std::make_shared<LastCallPlan>(LastCallPlan{
            plan, std::move(result_names), *rename_texts(rename), bound_names(params), own_name, inputs, outputs});
    }
    builder.graph->add(NodeFunction(std::move(plan)), std::move(label), inputs, outputs, std::move(node_params));
    return PyObjectRef(Py_None, PyObjectRef::borrow);
}

}  // namespace

PyObject* graph_call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyGraphObject& builder = graph_self(self);
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [function, label, returns, rename, params, cache, cache_version] =
            extract_arguments(call_parameters, args, nargsf, kwnames);
        return call_impl(builder, function, label, returns, rename, params, cache, cache_version);
    });
}

}  // namespace nodeweave
