// Wiring findings: the data flow's, from the core, and the type findings, which
// need the call nodes' functions and so are found here. Annotations are read and
// compared by the companion module _nodeweave_wiring, in Python, where typing is.
#include "python_bindings/wiring_check.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "dag/data_flow.hpp"
#include "dag/finding_text.hpp"
#include "dag/map_node.hpp"
#include "dag/run_plan.hpp"
#include "interpreter/internal_failure.hpp"
#include "node_functions/call_node_function.hpp"
#include "node_functions/map_items.hpp"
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

const MapNodeFunction* map_function(const Node& node) {
    return node.function.is_no_op() ? nullptr : MapNodeFunction::of(node);
}

// How the writer of a typed read gives the variable, which its finding tells.
enum class Written {
    returned,        // a call node's return value
    returned_item,   // an item of a call node's return value, unpacked into several variables
    gathered_list,   // a list a map node gathers
};

// A read of a call node's parameter from another call node's result, or from
// a list a map node gathers.
struct TypedRead {
    std::size_t pipeline;  // the DAG both nodes are in: an index into TypeQuestions' pipelines
    NodeId reader;
    NodeId writer;
    std::string_view variable;
    Written written;
};

// The (reader, parameter, writer, item, items) that annotation_mismatches
// takes: `writer` is the callable whose return annotation is compared, `item`
// -1 for the whole return value.
PyObjectRef question(const CallNodeFunction& reader, const CallNodeFunction::Parameter& parameter, PyObject* writer,
                     Py_ssize_t item, Py_ssize_t items) {
    PyObjectRef fields[] = {
        PyObjectRef(reader.function(), PyObjectRef::borrow),
        parameter.name,
        PyObjectRef(writer, PyObjectRef::borrow),
        number(item),
        number(items),
    };
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(std::size(fields))));
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), fields[i].release());
    }
    return tuple;
}

// The reads of a DAG's call nodes to compare, and those of the pipelines of
// its maps however deep they nest, asked of the companion in one call, which
// reads each function's annotations once for them all.
//
// Each read of a call node compares with one writer: the newest of its
// possible sources that is a call node or a map node. Either writes all it
// makes whenever it ends, a map node a list for each variable it gathers, so
// the older sources are never read past it; a node added with add may leave
// the variable alone, so the read looks past it, and its dict has no
// annotations to compare. Inputs the caller provides have none either, nor
// the item and outer variables an item's run starts from.
class TypeQuestions {
public:
    explicit TypeQuestions(const Dag& dag) : questions_(checked(PyList_New(0))) {
        pipelines_.push_back({&dag, nullptr, 0});
        ask_about(0);
    }

    // Each fails every run: a call node's parameter takes what its writer
    // makes, which the annotations say it cannot take.
    std::vector<WiringFinding> findings() const {
        std::vector<WiringFinding> findings;
        if (reads_.empty()) {
            return findings;
        }
        PyObjectRef answers = checked(
            PyObject_CallOneArg(wiring_companion("annotation_mismatches").get(), questions_.get()));
        if (!PyList_Check(answers.get()) ||
            PyList_GET_SIZE(answers.get()) != static_cast<Py_ssize_t>(reads_.size())) {
            throw InternalFailure("annotation_mismatches did not answer each question");
        }
        for (std::size_t i = 0; i < reads_.size(); ++i) {
            PyObject* const answer = PyList_GET_ITEM(answers.get(), static_cast<Py_ssize_t>(i));
            if (answer == Py_None) {
                continue;
            }
            if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 2) {
                throw InternalFailure("annotation_mismatches answered with something other than a pair");
            }
            const TypedRead& read = reads_[i];
            const Dag& dag = *pipelines_[read.pipeline].dag;
            std::string finding = where(read.pipeline) + describe_node(dag.nodes()[read.reader]) + " reads " +
                                  quoted(read.variable) + " as " + utf8_text(PyTuple_GET_ITEM(answer, 0)) + ", but " +
                                  describe_node(dag.nodes()[read.writer]);
            if (read.written == Written::gathered_list) {
                finding += " gathers it as a " + utf8_text(PyTuple_GET_ITEM(answer, 1));
            } else {
                finding += " returns " + utf8_text(PyTuple_GET_ITEM(answer, 1)) +
                           (read.written == Written::returned_item ? " for it" : "");
            }
            findings.push_back({std::move(finding), node_of_checked_dag(read), true});
        }
        return findings;
    }

private:
    // A DAG whose reads are compared: the one checked, or the pipeline of a
    // map node of another of them.
    struct Pipeline {
        const Dag* dag;
        const Node* map_node;   // null for the DAG checked
        std::size_t enclosing;  // the pipeline that map node is in
    };

    // Asks about the reads of pipeline `index` in the data flow findings'
    // order, a map's pipeline where its map node stands.
    void ask_about(std::size_t index) {
        const Dag& dag = *pipelines_[index].dag;  // pipelines_ grows meanwhile
        const DataFlow& flow = dag.data_flow();
        for (std::size_t k = 0; k < dag.level_count(); ++k) {
            std::vector<NodeId> members(dag.level(k).begin(), dag.level(k).end());
            std::sort(members.begin(), members.end());
            for (const NodeId id : members) {
                if (const CallNodeFunction* reader = call_function(dag.nodes()[id])) {
                    ask_about_reads(index, *reader, flow.reads(id), id);
                } else if (const MapNodeFunction* map = map_function(dag.nodes()[id])) {
                    ensure_stack_to_check_pipeline();
                    pipelines_.push_back({map->definition().pipeline.get(), &dag.nodes()[id], index});
                    ask_about(pipelines_.size() - 1);
                }
            }
        }
    }

    void ask_about_reads(std::size_t index, const CallNodeFunction& reader, std::span<const DataFlow::Read> reads,
                         NodeId id) {
        const Dag& dag = *pipelines_[index].dag;
        const auto& parameters = reader.parameters();
        for (const DataFlow::Read& read : reads) {
            const auto parameter =
                std::find_if(parameters.begin(), parameters.end(), [&](const auto& p) { return p.key == read.impl; });
            const auto source = std::find_if(read.sources.begin(), read.sources.end(), [&](NodeId writer) {
                return call_function(dag.nodes()[writer]) != nullptr || map_function(dag.nodes()[writer]) != nullptr;
            });
            if (parameter == parameters.end() || source == read.sources.end()) {
                continue;
            }
            TypedRead typed{index, id, *source, read.var, Written::gathered_list};
            PyObjectRef asked;
            if (const CallNodeFunction* writer = call_function(dag.nodes()[*source])) {
                const auto& results = writer->results();
                const auto item = std::find(results.begin(), results.end(), read.var) - results.begin();
                typed.written = writer->unpacks() ? Written::returned_item : Written::returned;
                asked = question(reader, *parameter, writer->function(), writer->unpacks() ? item : -1,
                                 static_cast<Py_ssize_t>(results.size()));
            } else {
                // A class stands for its instances: the list type for the lists gathered.
                asked = question(reader, *parameter, reinterpret_cast<PyObject*>(&PyList_Type), -1, 1);
            }
            if (PyList_Append(questions_.get(), asked.get()) < 0) {
                throw PythonError::fetch();
            }
            reads_.push_back(typed);
        }
    }

    // "in the pipeline of node 2 \"per file\": ", outermost map first, as
    // check_data_flow names the findings inside a map; empty for the DAG checked.
    std::string where(std::size_t index) const {
        std::vector<const Node*> maps;  // innermost first
        for (; pipelines_[index].map_node != nullptr; index = pipelines_[index].enclosing) {
            maps.push_back(pipelines_[index].map_node);
        }
        std::string text;
        for (auto map = maps.rbegin(); map != maps.rend(); ++map) {
            text += "in the pipeline of " + describe_node(**map) + ": ";
        }
        return text;
    }

    // The node of the DAG checked that `read` is in: its reader, or the map
    // node whose pipeline holds it, however deep.
    NodeId node_of_checked_dag(const TypedRead& read) const {
        NodeId node = read.reader;
        for (std::size_t index = read.pipeline; pipelines_[index].map_node != nullptr;
             index = pipelines_[index].enclosing) {
            node = pipelines_[index].map_node->id;
        }
        return node;
    }

    std::vector<Pipeline> pipelines_;
    std::vector<TypedRead> reads_;
    PyObjectRef questions_;  // one (reader, parameter, writer, item, items) per read
};

}  // namespace

std::vector<WiringFinding> wiring_findings(const Dag& dag, const std::vector<std::string>& provided) {
    std::vector<WiringFinding> findings = dag.data_flow_findings(provided);
    for (WiringFinding& finding : TypeQuestions(dag).findings()) {
        findings.push_back(std::move(finding));
    }
    return findings;
}

PythonError wiring_error(std::span<const WiringFinding> findings) {
    PyObjectRef list = checked(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    for (std::size_t i = 0; i < findings.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(findings[i].text).release());
    }
    return PythonError::of(checked(PyObject_CallOneArg(wiring_companion("WiringError").get(), list.get())));
}

void refuse_failing_run(const Dag& dag, std::vector<std::string> input_names, const KeptVariables* pruned_to,
                        bool sequential) {
    std::sort(input_names.begin(), input_names.end());
    input_names.erase(std::unique(input_names.begin(), input_names.end()), input_names.end());
    const Dag::RunVerdict verdict = dag.run_verdict(std::move(input_names), [&dag](const auto& names) {
        std::vector<WiringFinding> failing = wiring_findings(dag, names);
        std::erase_if(failing, [](const WiringFinding& finding) { return !finding.fails_every_run; });
        return failing;
    });
    if (verdict->empty()) {
        return;  // the usual verdict, and the whole cost of a run that was judged before
    }
    if (pruned_to == nullptr) {
        throw wiring_error(*verdict);
    }
    // Only what the run calls can fail it.
    const std::vector<bool> called = needed_nodes(dag.nodes(), dag.data_flow(), *pruned_to, sequential);
    std::vector<WiringFinding> failing;
    std::copy_if(verdict->begin(), verdict->end(), std::back_inserter(failing),
                 [&](const WiringFinding& finding) { return called[finding.node]; });
    if (!failing.empty()) {
        throw wiring_error(failing);
    }
}

}  // namespace nodeweave
