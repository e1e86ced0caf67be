// The Python callable node: dicts in, one call, dict out, failures to sys.stderr.
#include "node_functions/python_node_function.hpp"

#include <string>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "node_functions/node_failure.hpp"
#include "values/conversion.hpp"
#include "workers/worker_scope.hpp"

namespace nodeweave {
namespace {

// Builds one argument dict; reports the first failed store and gives up on the call.
PyObjectRef argument_dict(const ValueMap& map, const char* what, const InternedNames& known = {}) {
    DictConversion conversion = map_to_dict(map, known);
    if (conversion.error) {
        report_to_stderr(std::string("Error setting ") + what + " '" + conversion.failed_key +
                         "': " + describe_exception(conversion.error->exception()) + "\n");
    }
    return std::move(conversion.dict);
}

// The first key of `dict` that is not a str, borrowed, or null.
PyObject* first_key_not_str(PyObject* dict) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            return key;
        }
    }
    return nullptr;
}

[[gnu::cold]] NodeFailure key_not_str(PyObject* key) {
    PyObjectRef text(PyObject_Repr(key), PyObjectRef::steal);
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        // The key's own __repr__ failed: that is the failure to report.
        return NodeFailure(PythonError::fetch(), NodeFailure::Source::callable);
    }
    return NodeFailure::of_node(PyExc_TypeError, " returned a dict with a key that is not a str: " +
                                                     std::string(utf8, static_cast<std::size_t>(size)));
}

// Interned once: these look-ups run on every report.
PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        python_api_call_failed();
    }
    return name;
}

}  // namespace

InheritedContextScope::InheritedContextScope() {
    PyObject* const inherited = inherited_context();
    if (inherited == nullptr) {
        return;  // not a worker: the node runs in the thread's own context
    }
    context_ = PyObjectRef(PyContext_Copy(inherited), PyObjectRef::steal);
    if (!context_ || PyContext_Enter(context_.get()) < 0) {
        python_api_call_failed();
    }
}

InheritedContextScope::~InheritedContextScope() {
    // Not held any more only when the interpreter is ending this thread.
    if (!context_ || !interpreter_lock_still_held()) {
        return;
    }
    // The callable's own exception, if any, stays pending across the exit.
    PyObject* const pending = PyErr_GetRaisedException();
    if (PyContext_Exit(context_.get()) < 0) {
        PyErr_Clear();  // the context was left some other way: nothing to undo
    }
    PyErr_SetRaisedException(pending);
}

void report_to_stderr(std::string_view text) {
    static PyObject* const sys_name = interned("sys");
    static PyObject* const stderr_name = interned("stderr");
    static PyObject* const write_name = interned("write");

    auto lose_report = [] {
        // Fetching turns a PanicException back into an internal failure; any
        // other error is dropped with the report.
        (void)PythonError::fetch();
    };
    PyObjectRef sys(PyImport_Import(sys_name), PyObjectRef::steal);
    if (!sys) {
        return lose_report();
    }
    PyObjectRef stream(PyObject_GetAttr(sys.get(), stderr_name), PyObjectRef::steal);
    if (!stream) {
        return lose_report();
    }
    PyObjectRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())),
                        PyObjectRef::steal);
    if (!message) {
        return lose_report();
    }
    PyObjectRef written(PyObject_CallMethodOneArg(stream.get(), write_name, message.get()), PyObjectRef::steal);
    if (!written) {
        return lose_report();
    }
}

ValueMap PythonNodeFunction::call(const ValueMap& inputs, const ValueMap& variant_params) const {
    InterpreterLockGuard lock;

    PyObjectRef inputs_dict = argument_dict(inputs, "input", argument_names_);
    if (!inputs_dict) {
        return ValueMap();
    }
    PyObjectRef params_dict = argument_dict(variant_params, "variant param");
    if (!params_dict) {
        return ValueMap();
    }
    // Exactly two positional arguments and no keywords; the vectorcall protocol
    // passes them without building a tuple.
    PyObject* const arguments[] = {inputs_dict.get(), params_dict.get()};
    PyObjectRef result;
    {
        InheritedContextScope context;
        result = PyObjectRef(PyObject_Vectorcall(function_.get(), arguments, 2, nullptr), PyObjectRef::steal);
    }
    if (!result) {
        PythonError error = PythonError::fetch();  // a PanicException resumes here
        end_run_if_interrupted(error);
        if (node_failures_handed_back()) {
            throw NodeFailure(std::move(error), NodeFailure::Source::callable);
        }
        error.restore();
        PyErr_PrintEx(0);
        return ValueMap();
    }
    if (!PyDict_Check(result.get())) {
        if (node_failures_handed_back()) {
            throw NodeFailure::not_a_dict(result.get());
        }
        report_to_stderr(not_a_dict_report);
        return ValueMap();
    }
    if (node_results_checked()) [[unlikely]] {
        // Such an entry is dropped in silence by a printing run; a run that
        // raises or collects says so, whichever engine runs the node.
        if (PyObject* const key = first_key_not_str(result.get())) {
            throw key_not_str(key);
        }
    }
    return result_names_ ? python_results_named(result.get(), *result_names_) : python_result_to_map(result.get());
}

}  // namespace nodeweave
