// MapNodeFunction: what a node made by PyGraph.map runs, a pipeline once per item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/run_options.hpp"
#include "interpreter/py_object_ref.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/node_function.hpp"

namespace nodeweave {

// What a map node maps: the variable whose items it runs `pipeline` on, the
// name each item takes inside, and what it gathers from the items' runs.
struct MapDefinition {
    std::shared_ptr<const Dag> pipeline;
    std::string over;
    std::string item;
    // Each pair: a variable of the pipeline, and the outer variable that gets
    // the list of its values, one per item, in item order.
    std::vector<std::pair<std::string, std::string>> gather;
    // The outer variable that gets the list of the indices of the items that
    // succeeded, in item order: what the gathered lists line up with when some
    // failed. None: no such list.
    std::optional<std::string> succeeded;
    // The variables of the run that the pipeline reads, as they stood when
    // the map node started: what it reads that none of its own nodes wrote
    // before, but the item.
    std::vector<std::string> outer_reads;
    PyObjectRef key;  // item -> the text failures name it by; may be null
};

// The variables `pipeline` reads that none of its nodes writes before (from
// the run's inputs, as data_flow() says), but `item`, in order of first reader.
std::vector<std::string> reads_from_outside(const Dag& pipeline, std::string_view item);

// How one item's run ended: the variables the map gathers from it, or its
// failures, enclosed in the item, and the nodes its run skipped, each named
// "node 1 'clean' of item 7 of ", for the map node's name to follow.
struct MapItemOutcome {
    std::optional<ExecutionContext> gathered;  // set when the item's run succeeded
    std::vector<NodeFailure> failures;
    std::vector<std::string> skipped;
    std::size_t skipped_unnamed = 0;
};

// Runs the items of a map node's call as tasks of another scheduler (the dask
// adapter's, on a cluster) rather than on the run's own threads: a node step
// that such a scheduler runs sets one as its run's RunOptions::item_runner.
class MapItemRunner {
public:
    virtual ~MapItemRunner() = default;
    // Each item's outcome, in item order, as MapNodeFunction::run_item gives
    // it where the item runs (a thrown failure made its outcome's). In a run
    // that stops at the first failure, they may end at the first failed item.
    virtual std::vector<MapItemOutcome> run_items(const std::vector<Value>& items,
                                                  const ValueMap& outer_values) const = 0;
};

// Runs the pipeline once per item, each item's run to its end before the next
// begins, in the way the run the node is part of runs (its failure handling
// and observer); in a parallel run, several items at once, each item's nodes
// one after another on one thread, at most max_threads items at a time.
// Each item's run calls every node of the pipeline (only what the map gathers
// needs, in a run that prunes to its outputs) and keeps only what the map
// gathers: everything else it made is let go as soon as no node reads it.
//
// The run's item runner, when it has one, runs the items instead.
//
// An item's failure, in a run that stops at the first, is the node's, with a
// note naming the item; in any other, the items that succeeded are gathered
// and the others' failures handed on with PartlyFailed (node_failure.hpp).
class MapNodeFunction final : public NodeCallable {
public:
    explicit MapNodeFunction(MapDefinition definition);
    // Lets go of the pipeline without recursing into the maps it nests.
    ~MapNodeFunction() override;
    MapNodeFunction(const MapNodeFunction&) = delete;
    MapNodeFunction& operator=(const MapNodeFunction&) = delete;

    ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const override;
    // One item's run as call() runs each, for an item runner's task: item
    // `index`, whose value is `item`, starting from the outer variables
    // `outer_values`, in the way the current run runs. In a run that stops at
    // the first failure, its failure is thrown, enclosed in the item.
    MapItemOutcome run_item(std::size_t index, const Value& item, ValueMap outer_values) const;
    // Visits the key and queues the pipeline, which may nest maps in turn.
    int visit_python_objects(PythonObjectTraversal& traversal) const override;
    // An outer variable that every node of the pipeline reading it may go without.
    bool reads_optionally(std::string_view input) const noexcept override;
    // `over`, and an outer variable that a node of the pipeline needs.
    bool needs(std::string_view input) const noexcept override;

    const MapDefinition& definition() const noexcept { return definition_; }

    bool runs_a_pipeline() const noexcept override { return true; }

    // The map of `node`, or null for a node that maps nothing.
    static const MapNodeFunction* of(const Node& node) noexcept {
        const NodeCallable& callable = node.function.callable();
        return callable.runs_a_pipeline() ? static_cast<const MapNodeFunction*>(&callable) : nullptr;
    }

    // How many items of a map a parallel run with no bound on its threads
    // runs at once: every item its own thread would be a thread per item.
    static constexpr std::uint64_t unbounded_items_at_once = 64;

private:
    MapDefinition definition_;
    KeptVariables gathered_;  // the pipeline's variables that the map gathers
};

}  // namespace nodeweave
