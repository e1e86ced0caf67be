// The call node: named parameters in by vectorcall, the return value out by name.
#include "node_functions/call_node_function.hpp"

#include <array>
#include <string>
#include <utility>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/python_node_function.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// The argument array of one vectorcall: a free slot in front (the callee may use
// it to prepend `self` without copying), then the arguments, borrowed. A value
// that is not already a Python object is converted and owned here until the call
// has returned. Most functions take a few parameters: those need no allocation.
class ArgumentVector {
public:
    explicit ArgumentVector(std::size_t capacity) {
        if (capacity + 1 > inline_capacity) {
            heap_.resize(capacity + 1);
            slots_ = heap_.data();
        }
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    void push(const Value& value) {
        if (const auto* object = value.get_if<Value::PyObject>()) {
            push_borrowed(object->get());
        } else {
            converted_.push_back(value_to_python(value));
            push_borrowed(converted_.back().get());
        }
    }
    void push_borrowed(PyObject* object) noexcept { slots_[1 + size_++] = object; }

    std::size_t size() const noexcept { return size_; }
    PyObject* const* arguments() const noexcept { return slots_ + 1; }

private:
    static constexpr std::size_t inline_capacity = 9;

    std::array<PyObject*, inline_capacity> inline_;  // not zero-filled: a node step would pay for it
    std::vector<PyObject*> heap_;
    PyObject** slots_ = inline_.data();
    std::size_t size_ = 0;
    std::vector<PyObjectRef> converted_;
};

[[gnu::cold]] NodeFailure missing_variable(const std::string& variable) {
    return NodeFailure::of_node(PyExc_TypeError,
                                " reads '" + variable + "', which is not in the context");
}

// Called with the lock held, after the function raised.
[[gnu::cold]] NodeFailure callable_failed() {
    PythonError error = PythonError::fetch();  // a PanicException resumes here
    end_run_if_interrupted(error);
    return NodeFailure(std::move(error), NodeFailure::Source::callable);
}

// The items of a returned value that is neither a list nor a tuple, as a list.
// Only a value that offers no iteration at all is the wrong kind of result; an
// exception raised while it is iterated, a TypeError too, is the function's
// own failure and is kept as it was raised. The lock is held.
PyObjectRef unpacked_items(PyObject* returned, std::size_t expected) {
    if (Py_TYPE(returned)->tp_iter == nullptr && !PySequence_Check(returned)) {
        throw NodeFailure::of_node(PyExc_TypeError, std::string(" returned ") + Py_TYPE(returned)->tp_name +
                                                        ", expected a sequence of " + std::to_string(expected) +
                                                        (expected == 1 ? " value" : " values"));
    }
    PyObjectRef iterator(PyObject_GetIter(returned), PyObjectRef::steal);
    PyObjectRef items(iterator ? PySequence_List(iterator.get()) : nullptr, PyObjectRef::steal);
    if (!items) {
        throw callable_failed();
    }
    return items;
}

}  // namespace

CallNodeFunction::CallNodeFunction(PyObjectRef function, std::vector<Parameter> parameters,
                                   std::vector<std::string> results, bool unpacks,
                                   std::optional<SignatureSource> signature_source, Caching caching)
    : function_(std::move(function)),
      parameters_(std::move(parameters)),
      results_(std::move(results)),
      unpacks_(unpacks),
      signature_source_(std::move(signature_source)),
      caching_(std::move(caching)) {
    while (positional_only_count_ < parameters_.size() && parameters_[positional_only_count_].positional_only) {
        ++positional_only_count_;
    }
    keyword_names_ =
        checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(parameters_.size() - positional_only_count_)));
    for (std::size_t i = positional_only_count_; i < parameters_.size(); ++i) {
        PyTuple_SET_ITEM(keyword_names_.get(), static_cast<Py_ssize_t>(i - positional_only_count_),
                         Py_NewRef(parameters_[i].name.get()));
    }
}

int CallNodeFunction::visit_python_objects(PythonObjectTraversal& traversal) const {
    if (const int result = traversal.visit(function_.get())) {
        return result;
    }
    for (const Parameter& parameter : parameters_) {
        if (const int result = traversal.visit(parameter.default_value.get())) {
            return result;
        }
    }
    if (signature_source_) {
        for (const PyObjectRef* object :
             {&signature_source_->code, &signature_source_->defaults, &signature_source_->keyword_defaults}) {
            if (const int result = traversal.visit(object->get())) {
                return result;
            }
        }
    }
    return 0;
}

bool CallNodeFunction::reads_optionally(std::string_view input) const noexcept {
    for (const Parameter& parameter : parameters_) {
        if (parameter.key == input) {
            return static_cast<bool>(parameter.default_value);
        }
    }
    return false;
}

bool CallNodeFunction::needs(std::string_view input) const noexcept {
    for (const Parameter& parameter : parameters_) {
        if (parameter.key == input && !parameter.bound) {
            return !parameter.default_value;
        }
    }
    return false;
}

ValueMap CallNodeFunction::call(const ValueMap& inputs, const ValueMap& variant_params) const {
    InterpreterLockGuard lock;
    PyObjectRef returned = invoke([&](const Parameter& parameter) {
        return (parameter.bound ? variant_params : inputs).find(parameter.key);
    });
    ValueMap results;
    write_results(std::move(returned), results);
    return results;
}

void CallNodeFunction::call_in_context(ValueMap& context, const ValueMap& variant_params) const {
    InterpreterLockGuard lock;  // also over the writes: the values they replace are released at once
    PyObjectRef returned = invoke([&](const Parameter& parameter) {
        return parameter.bound ? variant_params.find(parameter.key) : context.find(parameter.variable);
    });
    write_results(std::move(returned), context);
}

template <class FindArgument>
PyObjectRef CallNodeFunction::invoke(FindArgument&& find_argument) const {
    ArgumentVector arguments(parameters_.size());
    // Positional-only parameters: a missing one with a default takes its default
    // when a later one is passed, and is left out at the end.
    std::size_t passed_positionally = 0;
    for (std::size_t i = 0; i < positional_only_count_; ++i) {
        const Parameter& parameter = parameters_[i];
        const Value* value = find_argument(parameter);
        if (value != nullptr) {
            while (arguments.size() < i) {
                arguments.push_borrowed(parameters_[arguments.size()].default_value.get());
            }
            arguments.push(*value);
            passed_positionally = i + 1;
        } else if (!parameter.default_value) {
            throw missing_variable(parameter.variable);
        }
    }
    // The others by keyword; a missing one with a default is left out.
    PyObject* keyword_names = keyword_names_.get();
    PyObjectRef fewer_keyword_names;  // when some are left out
    bool keywords_left_out = false;
    std::vector<PyObject*> passed_keywords;
    for (std::size_t i = positional_only_count_; i < parameters_.size(); ++i) {
        const Parameter& parameter = parameters_[i];
        const Value* value = find_argument(parameter);
        if (value == nullptr) {
            if (!parameter.default_value) {
                throw missing_variable(parameter.variable);
            }
            if (!keywords_left_out) {
                keywords_left_out = true;
                for (std::size_t j = positional_only_count_; j < i; ++j) {
                    passed_keywords.push_back(parameters_[j].name.get());
                }
            }
            continue;
        }
        arguments.push(*value);
        if (keywords_left_out) {
            passed_keywords.push_back(parameter.name.get());
        }
    }
    if (keywords_left_out) [[unlikely]] {
        fewer_keyword_names = checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(passed_keywords.size())));
        for (std::size_t k = 0; k < passed_keywords.size(); ++k) {
            PyTuple_SET_ITEM(fewer_keyword_names.get(), static_cast<Py_ssize_t>(k), Py_NewRef(passed_keywords[k]));
        }
        keyword_names = fewer_keyword_names.get();
    }
    const std::size_t keyword_count = arguments.size() - passed_positionally;
    PyObjectRef returned;
    {
        InheritedContextScope context;
        returned = PyObjectRef(PyObject_Vectorcall(function_.get(), arguments.arguments(),
                                                   passed_positionally | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   keyword_count > 0 ? keyword_names : nullptr),
                               PyObjectRef::steal);
    }
    if (!returned) {
        throw callable_failed();
    }
    return returned;
}

void CallNodeFunction::write_results(PyObjectRef returned, ValueMap& into) const {
    if (!unpacks_) {
        into.assign(results_.front(), Value(std::move(returned)));
        return;
    }
    if (results_.empty()) {
        return;  // returns=(): the value is not kept
    }
    const bool list_or_tuple = PyList_Check(returned.get()) || PyTuple_Check(returned.get());
    PyObjectRef items = list_or_tuple ? std::move(returned) : unpacked_items(returned.get(), results_.size());
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (static_cast<std::size_t>(count) != results_.size()) {
        throw NodeFailure::of_node(PyExc_ValueError, " returned " + std::to_string(count) +
                                                         (count == 1 ? " value" : " values") + ", expected " +
                                                         std::to_string(results_.size()));
    }
    // Checked before the first write: a failing node writes nothing.
    PyObject** const item = PySequence_Fast_ITEMS(items.get());
    for (std::size_t i = 0; i < results_.size(); ++i) {
        into.assign(results_[i], Value(PyObjectRef(item[i], PyObjectRef::borrow)));
    }
}

}  // namespace nodeweave
