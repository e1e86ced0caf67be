// Wiring findings: the data flow's, from the core, and the type findings, which
// need the call nodes' functions and so are found here. Annotations are read and
// compared by the companion module _nodeweave_wiring, in Python, where typing is.
#include "python_bindings/wiring_check.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "dag/data_flow.hpp"
#include "dag/finding_text.hpp"
#include "interpreter/internal_failure.hpp"
#include "node_functions/call_node_function.hpp"
#include "python_bindings/py_graph.hpp"

namespace nodeweave {
namespace {

PyObjectRef wiring_companion(const char* name) {
    PyObjectRef module = checked(PyImport_ImportModule("_nodeweave_wiring"));
    return checked(PyObject_GetAttrString(module.get(), name));
}

PyObjectRef text(std::string_view value) {
    return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

PyObjectRef number(Py_ssize_t value) { return checked(PyLong_FromSsize_t(value)); }

const CallNodeFunction* call_function(const Node& node) {
    return node.function.is_no_op() ? nullptr : dynamic_cast<const CallNodeFunction*>(&node.function.callable());
}

// A read of a call node's parameter from another call node's result.
struct TypedRead {
    NodeId reader;
    NodeId writer;
    std::string_view variable;
    bool unpacked;  // the writer's return value is unpacked into several variables
};

// The (reader, parameter, writer, item, items) that annotation_mismatches takes for `read`.
PyObjectRef question(const CallNodeFunction& reader, const CallNodeFunction::Parameter& parameter,
                     const CallNodeFunction& writer, std::string_view variable) {
    const auto& results = writer.results();
    const auto item = std::find(results.begin(), results.end(), variable) - results.begin();
    PyObjectRef fields[] = {
        PyObjectRef(reader.function(), PyObjectRef::borrow),
        parameter.name,
        PyObjectRef(writer.function(), PyObjectRef::borrow),
        number(writer.unpacks() ? item : -1),
        number(static_cast<Py_ssize_t>(results.size())),
    };
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(std::size(fields))));
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), fields[i].release());
    }
    return tuple;
}

// Each read of a call node compares with one writer: the newest of its possible
// sources that is a call node. A call node writes all its results whenever it
// returns, so the older sources are never read past it; a node added with add
// may leave the variable alone, so the read looks past it, and its dict has no
// annotations to compare. Inputs the caller provides have none either.
std::vector<std::string> type_findings(const Dag& dag) {
    const DataFlow& flow = dag.data_flow();
    std::vector<TypedRead> reads;
    PyObjectRef questions = checked(PyList_New(0));
    for (std::size_t k = 0; k < dag.level_count(); ++k) {
        std::vector<NodeId> members(dag.level(k).begin(), dag.level(k).end());
        std::sort(members.begin(), members.end());  // in the data flow findings' order
        for (const NodeId id : members) {
            const CallNodeFunction* reader = call_function(dag.nodes()[id]);
            if (reader == nullptr) {
                continue;
            }
            for (const DataFlow::Read& read : flow.reads(id)) {
                const auto& parameters = reader->parameters();
                const auto parameter = std::find_if(parameters.begin(), parameters.end(),
                                                    [&](const auto& p) { return p.key == read.impl; });
                const auto source = std::find_if(read.sources.begin(), read.sources.end(), [&](NodeId writer) {
                    return call_function(dag.nodes()[writer]) != nullptr;
                });
                if (parameter == parameters.end() || source == read.sources.end()) {
                    continue;
                }
                const CallNodeFunction& writer = *call_function(dag.nodes()[*source]);
                if (PyList_Append(questions.get(), question(*reader, *parameter, writer, read.var).get()) < 0) {
                    throw PythonError::fetch();
                }
                reads.push_back({id, *source, read.var, writer.unpacks()});
            }
        }
    }
    std::vector<std::string> findings;
    if (reads.empty()) {
        return findings;
    }
    PyObjectRef answers = checked(
        PyObject_CallOneArg(wiring_companion("annotation_mismatches").get(), questions.get()));
    if (!PyList_Check(answers.get()) || PyList_GET_SIZE(answers.get()) != static_cast<Py_ssize_t>(reads.size())) {
        throw InternalFailure("annotation_mismatches did not answer each question");
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        PyObject* const answer = PyList_GET_ITEM(answers.get(), static_cast<Py_ssize_t>(i));
        if (answer == Py_None) {
            continue;
        }
        if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 2) {
            throw InternalFailure("annotation_mismatches answered with something other than a pair");
        }
        const TypedRead& read = reads[i];
        findings.push_back(describe_node(dag.nodes()[read.reader]) + " reads " + quoted(read.variable) + " as " +
                           utf8_text(PyTuple_GET_ITEM(answer, 0)) + ", but " +
                           describe_node(dag.nodes()[read.writer]) + " returns " +
                           utf8_text(PyTuple_GET_ITEM(answer, 1)) + (read.unpacked ? " for it" : ""));
    }
    return findings;
}

}  // namespace

std::vector<std::string> wiring_findings(const Dag& dag, const std::vector<std::string>& provided) {
    std::vector<std::string> findings = dag.check_data_flow(provided);
    for (std::string& finding : type_findings(dag)) {
        findings.push_back(std::move(finding));
    }
    return findings;
}

PythonError wiring_error(const std::vector<std::string>& findings) {
    PyObjectRef list = checked(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    for (std::size_t i = 0; i < findings.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(findings[i]).release());
    }
    return PythonError::of(checked(PyObject_CallOneArg(wiring_companion("WiringError").get(), list.get())));
}

}  // namespace nodeweave
