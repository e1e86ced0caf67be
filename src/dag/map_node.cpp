// A map node's call: its items run one after another, or several at once on a
// parallel run's pooled threads, and what they gather.
#include "dag/map_node.hpp"

#include <algorithm>
#include <optional>

#include "dag/data_flow.hpp"
#include "interpreter/failure_handling.hpp"
#include "node_functions/map_items.hpp"
#include "node_functions/node_failure.hpp"

namespace nodeweave {
namespace {

std::vector<std::string> gathered_names(const MapDefinition& definition) {
    std::vector<std::string> names;
    for (const auto& [inner, outer] : definition.gather) {
        names.push_back(inner);
    }
    return names;
}

// One call of a map node: its items, what each item's run starts from and
// runs with, and how each item ended. Shared with the item nodes of a
// parallel call, which a run given up at a second interruption leaves running.
class MapCall {
public:
    MapCall(const MapDefinition& definition, const KeptVariables& gathered, std::vector<Value> items,
            ValueMap outer_values, const RunOptions* run)
        : pipeline_(definition.pipeline),
          item_name_(definition.item),
          key_(definition.key),
          gathered_(gathered),
          items_(std::move(items)),
          outer_values_(std::move(outer_values)),
          stops_at_first_failure_(node_failure_handling() == FailureHandling::raise),
          outcomes_(items_.size()) {
        if (run != nullptr) {
            observer_ = run->observer;
            clock_ = run->clock;
            cache_ = run->cache;
            item_path_ = run->item_path;
        }
    }

    std::size_t item_count() const noexcept { return items_.size(); }
    bool stops_at_first_failure() const noexcept { return stops_at_first_failure_; }

    // Runs the pipeline on item `index`. In a run that stops at the first
    // failure, the item's failure is thrown, enclosed in the item; in any
    // other it is kept for the end. Items of distinct indices may run at once.
    void run_item(std::size_t index) {
        RunOptions options;
        options.initial_context = outer_values_;
        options.initial_context.assign(item_name_, items_[index]);
        options.stop_at_first_failure = stops_at_first_failure_;
        options.collect_failures = !stops_at_first_failure_;
        options.observer = observer_;
        options.clock = clock_;
        options.cache = cache_;  // the items' nodes are cached, each by what it reads
        options.outputs = &gathered_;
        options.prune = true;
        options.lean_order = true;
        options.checks_results = true;
        options.item_path = item_path_;
        options.item_path.push_back(index);
        try {
            outcomes_[index].gathered = pipeline_->execute(false, std::nullopt, std::move(options));
        } catch (RunFailed& failed) {
            std::vector<NodeFailure>& failures = failed.failures();
            const std::string item_text = enclose_in_map_item(failures, index, key_, items_[index]);
            if (failed.collected()) {
                for (const std::string& name : failed.skipped_names()) {
                    outcomes_[index].skipped.push_back(name + " of " + item_text + " of ");
                }
                outcomes_[index].skipped_unnamed = failed.skipped_count() - failed.skipped_names().size();
            }
            if (!failed.collected()) {
                // Raised by a run that stops at the first failure, or by the
                // observer, which ends any run: the node's own failure.
                throw std::move(failures.front());
            }
            outcomes_[index].failures = std::move(failures);
        }
    }

    // The lists gathered from the items that succeeded, in item order; when
    // some failed, thrown with their failures as PartlyFailed.
    ValueMap gather(const std::vector<std::pair<std::string, std::string>>& gather) {
        PartlyFailed partly;
        std::vector<std::vector<Value>> columns(gather.size());
        for (ItemOutcome& outcome : outcomes_) {
            if (!outcome.gathered) {
                for (NodeFailure& failure : outcome.failures) {
                    partly.failures.push_back(std::move(failure));
                }
                partly.skipped.insert(partly.skipped.end(), outcome.skipped.begin(), outcome.skipped.end());
                partly.skipped_unnamed += outcome.skipped_unnamed;
                continue;
            }
            for (std::size_t i = 0; i < gather.size(); ++i) {
                // A variable the item did not write is gathered as None.
                Value* value = outcome.gathered->find(gather[i].first);
                columns[i].push_back(value != nullptr ? std::move(*value) : Value());
            }
            outcome.gathered.reset();  // its values are the lists' now
        }
        for (std::size_t i = 0; i < gather.size(); ++i) {
            partly.results.assign(gather[i].second, gathered_list(std::move(columns[i])));
        }
        if (!partly.failures.empty()) {
            throw partly;
        }
        return std::move(partly.results);
    }

private:
    struct ItemOutcome {
        std::optional<ExecutionContext> gathered;  // set when the item's run succeeded
        std::vector<NodeFailure> failures;
        std::vector<std::string> skipped;
        std::size_t skipped_unnamed = 0;
    };

    std::shared_ptr<const Dag> pipeline_;
    std::string item_name_;
    PyObjectRef key_;
    KeptVariables gathered_;
    std::vector<Value> items_;
    ValueMap outer_values_;
    bool stops_at_first_failure_;
    const NodeObserver* observer_ = nullptr;  // the run's, which outlives the call
    const ResultCache* cache_ = nullptr;      // the run's too
    std::shared_ptr<const RunClock> clock_;
    std::vector<std::uint64_t> item_path_;
    std::vector<ItemOutcome> outcomes_;
};

// The node that runs one item of a parallel map call, in a DAG of one such
// node per item with no dependencies: the parallel engine runs them as it
// runs any nodes, on its pooled threads, at most its bound at once.
class ItemNodeFunction final : public NodeCallable {
public:
    ItemNodeFunction(std::shared_ptr<MapCall> call, std::size_t index) noexcept
        : call_(std::move(call)), index_(index) {}

    ValueMap call(const ValueMap&, const ValueMap&) const override {
        call_->run_item(index_);
        return ValueMap();
    }

private:
    std::shared_ptr<MapCall> call_;
    std::size_t index_;
};

// Runs the items of `call` on a parallel run's threads, at most `limit` at once.
void run_items_in_parallel(const std::shared_ptr<MapCall>& call, std::uint64_t limit) {
    std::vector<Node> nodes(call->item_count());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = i;
        nodes[i].function = NodeFunction(std::make_shared<const ItemNodeFunction>(call, i));
    }
    // Held by the run's owner as well: a run given up at a second
    // interruption leaves its item nodes running with them.
    const auto items = std::make_shared<const Dag>(Dag::build_dag(std::move(nodes)));
    RunOptions options;
    options.stop_at_first_failure = call->stops_at_first_failure();
    options.data_flow = &items->data_flow();
    options.owner = items;
    try {
        items->execute(true, limit, std::move(options));
    } catch (RunFailed& failed) {
        // The started items' failures, in item order: the earliest is the node's.
        std::vector<NodeFailure>& failures = failed.failures();
        throw std::move(*std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
            return a.node_id() < b.node_id();
        }));
    }
}

}  // namespace

std::vector<std::string> reads_from_outside(const Dag& pipeline, std::string_view item) {
    std::vector<std::string> names;
    const DataFlow& flow = pipeline.data_flow();
    for (const NodeId id : pipeline.execution_order()) {
        for (const DataFlow::Read& read : flow.reads(id)) {
            if (read.sources.empty() && read.var != item &&
                std::find(names.begin(), names.end(), read.var) == names.end()) {
                names.emplace_back(read.var);
            }
        }
    }
    return names;
}

MapNodeFunction::MapNodeFunction(MapDefinition definition)
    : definition_(std::move(definition)), gathered_(gathered_names(definition_)) {}

ValueMap MapNodeFunction::call(const ValueMap& inputs, const ValueMap&) const {
    std::vector<Value> items = map_items(inputs.find(definition_.over), definition_.over);
    ValueMap outer_values;
    for (const std::string& name : definition_.outer_reads) {
        if (const Value* value = inputs.find(name)) {
            outer_values.assign(name, *value);
        }
    }
    const RunOptions* const run = current_run_options;
    const auto call = std::make_shared<MapCall>(definition_, gathered_, std::move(items), std::move(outer_values), run);
    if (run != nullptr && run->parallel && call->item_count() > 1) {
        run_items_in_parallel(call, run->max_threads.value_or(unbounded_items_at_once));
    } else {
        for (std::size_t index = 0; index < call->item_count(); ++index) {
            call->run_item(index);
        }
    }
    return call->gather(definition_.gather);
}

bool MapNodeFunction::reads_optionally(std::string_view input) const noexcept {
    if (input == definition_.over) {
        return false;
    }
    const DataFlow& flow = definition_.pipeline->data_flow();
    for (const Node& node : definition_.pipeline->nodes()) {
        for (const DataFlow::Read& read : flow.reads(node.id)) {
            if (read.var == input && read.sources.empty() && !node.function.callable().reads_optionally(read.impl)) {
                return false;
            }
        }
    }
    return true;
}

int MapNodeFunction::visit_python_objects(PythonObjectVisitor visit, void* argument) const {
    if (definition_.key) {
        if (const int result = visit(definition_.key.get(), argument)) {
            return result;
        }
    }
    return definition_.pipeline->visit_python_objects(visit, argument);
}

}  // namespace nodeweave
