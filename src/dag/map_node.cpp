// A map node's call: its items run one after another, several at once on a
// parallel run's pooled threads, or as another scheduler's tasks, and what they gather.
#include "dag/map_node.hpp"

#include <algorithm>
#include <mutex>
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

// What every item of one map call runs with, read on the map node's thread as
// the call starts: the pipeline and what the map gathers, the outer values,
// and the ways of the run the node is part of.
class ItemRuns {
public:
    ItemRuns(const MapDefinition& definition, const KeptVariables& gathered, ValueMap outer_values,
             const RunOptions* run)
        : pipeline_(definition.pipeline),
          item_name_(definition.item),
          key_(definition.key),
          gathered_(gathered),
          outer_values_(std::move(outer_values)),
          stops_at_first_failure_(node_failure_handling() == FailureHandling::raise) {
        if (run != nullptr) {
            observer_ = run->observer;
            clock_ = run->clock;
            cache_ = run->cache;
            item_path_ = run->item_path;
            item_keys_ = run->item_keys;
            // A run that calls only what its outputs need does so inside the
            // items too; any other runs every node of every item, as it runs
            // every node of its own: a node nothing gathers may save a file
            // or reject a bad item.
            prunes_ = run->prune;
        }
    }

    bool stops_at_first_failure() const noexcept { return stops_at_first_failure_; }

    // Runs the pipeline on `item`, item `index` of the call. In a run that
    // stops at the first failure, the item's failure is thrown, enclosed in
    // the item; in any other it is the outcome's. Items may run at once.
    MapItemOutcome run(std::size_t index, const Value& item) const {
        RunOptions options;
        options.initial_context = outer_values_;
        options.initial_context.assign(item_name_, item);
        options.stop_at_first_failure = stops_at_first_failure_;
        options.collect_failures = !stops_at_first_failure_;
        options.observer = observer_;
        options.clock = clock_;
        options.cache = cache_;  // the items' nodes are cached, each by what it reads
        options.outputs = &gathered_;  // what an item made and nothing gathers goes as soon as it may
        options.prune = prunes_;
        options.lean_order = true;
        options.checks_results = true;
        // The key is called at most once per item: as the item starts when the
        // observer tells its nodes by it, else only if the item fails.
        std::optional<MapItemKey> item_key;
        if (observer_ != nullptr) {
            // Only what the observer tells needs the path: unwatched items cost no copy of it.
            if (key_) {
                item_key = map_item_key(key_, item);
            }
            options.item_path.reserve(item_path_.size() + 1);
            options.item_path = item_path_;
            options.item_path.push_back(index);
            options.item_keys.reserve(item_keys_.size() + 1);
            options.item_keys = item_keys_;
            options.item_keys.push_back(item_key ? std::optional<std::string>(item_key->text) : std::nullopt);
        }
        MapItemOutcome outcome;
        try {
            outcome.gathered = pipeline_->execute(false, std::nullopt, std::move(options));
        } catch (RunFailed& failed) {
            std::vector<NodeFailure>& failures = failed.failures();
            if (key_ && !item_key) {
                item_key = map_item_key(key_, item);
            }
            const std::string item_text = enclose_in_map_item(failures, index, item_key ? &*item_key : nullptr);
            if (!failed.collected()) {
                // Raised by a run that stops at the first failure, or by the
                // observer, which ends any run: the node's own failure.
                throw std::move(failures.front());
            }
            for (const std::string& name : failed.skipped_names()) {
                outcome.skipped.push_back(name + " of " + item_text + " of ");
            }
            outcome.skipped_unnamed = failed.skipped_count() - failed.skipped_names().size();
            outcome.failures = std::move(failures);
        }
        return outcome;
    }

private:
    std::shared_ptr<const Dag> pipeline_;
    std::string item_name_;
    PyObjectRef key_;
    KeptVariables gathered_;
    ValueMap outer_values_;
    bool stops_at_first_failure_;
    bool prunes_ = false;
    const NodeObserver* observer_ = nullptr;  // the run's, which outlives the call
    const ResultCache* cache_ = nullptr;      // the run's too
    std::shared_ptr<const RunClock> clock_;
    std::vector<std::uint64_t> item_path_;
    std::vector<std::optional<std::string>> item_keys_;
};

// One call of a map node: how each item ended, kept as the lists will hold
// it (a column of values per gathered variable) with only the failed items
// apart. Shared with the item nodes of a parallel call, which a run given up
// at a second interruption leaves running. Items of distinct indices may end
// at once: each writes only its own places.
class MapCall {
public:
    MapCall(const MapDefinition& definition, std::size_t item_count, bool stops_at_first_failure)
        : gather_(definition.gather),
          succeeded_variable_(definition.succeeded),
          stops_at_first_failure_(stops_at_first_failure),
          columns_(gather_.size(), std::vector<Value>(item_count)),
          succeeded_(item_count, 0) {}

    std::size_t item_count() const noexcept { return succeeded_.size(); }
    bool stops_at_first_failure() const noexcept { return stops_at_first_failure_; }

    // Item `index` ended with `outcome`.
    void take_outcome(std::size_t index, MapItemOutcome outcome) {
        if (outcome.gathered) {
            for (std::size_t i = 0; i < gather_.size(); ++i) {
                // A variable the item did not write is gathered as None.
                if (Value* value = outcome.gathered->find(gather_[i].first)) {
                    columns_[i][index] = std::move(*value);
                }
            }
            succeeded_[index] = 1;
            return;
        }
        if (outcome.failures.empty()) {
            return;  // never ran: the run stopped first
        }
        std::lock_guard lock(failed_items_mutex_);
        // In item order, whichever thread ran them.
        const auto place = std::upper_bound(failed_items_.begin(), failed_items_.end(), index,
                                            [](std::size_t i, const FailedItem& other) { return i < other.index; });
        failed_items_.insert(place, FailedItem{index, std::move(outcome)});
    }

    // The lists gathered from the items that succeeded, in item order, and
    // their indices when the map asks for them; when some failed, thrown with
    // their failures as PartlyFailed. In a run that stops at the first
    // failure, an item whose failure came back as its outcome (from an item
    // runner) gives the node's failure: the earliest.
    ValueMap gather() {
        PartlyFailed partly;
        for (FailedItem& item : failed_items_) {
            if (stops_at_first_failure_) {
                throw std::move(item.outcome.failures.front());
            }
            for (NodeFailure& failure : item.outcome.failures) {
                partly.failures.push_back(std::move(failure));
            }
            partly.skipped.insert(partly.skipped.end(), item.outcome.skipped.begin(), item.outcome.skipped.end());
            partly.skipped_unnamed += item.outcome.skipped_unnamed;
        }
        for (std::size_t i = 0; i < gather_.size(); ++i) {
            std::vector<Value>& column = columns_[i];
            if (!failed_items_.empty()) {
                std::size_t kept = 0;
                for (std::size_t index = 0; index < column.size(); ++index) {
                    if (succeeded_[index] != 0) {
                        column[kept++] = std::move(column[index]);
                    }
                }
                column.resize(kept);
            }
            partly.results.assign(gather_[i].second, gathered_list(std::move(column)));
        }
        if (succeeded_variable_) {
            partly.results.assign(*succeeded_variable_, indices_of_set(succeeded_));
        }
        if (!partly.failures.empty()) {
            partly.none_succeeded = std::find(succeeded_.begin(), succeeded_.end(), 1) == succeeded_.end();
            throw partly;
        }
        return std::move(partly.results);
    }

private:
    struct FailedItem {
        std::size_t index;
        MapItemOutcome outcome;
    };

    std::vector<std::pair<std::string, std::string>> gather_;
    std::optional<std::string> succeeded_variable_;
    bool stops_at_first_failure_;
    // By gathered variable, then by item; a failed item's places stay None.
    std::vector<std::vector<Value>> columns_;
    std::vector<std::uint8_t> succeeded_;  // by item
    std::mutex failed_items_mutex_;
    std::vector<FailedItem> failed_items_;  // in item order
};

// A map call that runs its items itself: its items, and how each runs.
struct LocalItems {
    LocalItems(ItemRuns item_runs, std::vector<Value> values, const MapDefinition& definition)
        : runs(std::move(item_runs)),
          items(std::move(values)),
          call(definition, items.size(), runs.stops_at_first_failure()) {}

    void run_item(std::size_t index) { call.take_outcome(index, runs.run(index, items[index])); }

    ItemRuns runs;
    std::vector<Value> items;
    MapCall call;
};

// The node that runs one item of a parallel map call, in a DAG of one such
// node per item with no dependencies: the parallel engine runs them as it
// runs any nodes, on its pooled threads, at most its bound at once.
class ItemNodeFunction final : public NodeCallable {
public:
    ItemNodeFunction(std::shared_ptr<LocalItems> call, std::size_t index) noexcept
        : call_(std::move(call)), index_(index) {}

    ValueMap call(const ValueMap&, const ValueMap&) const override {
        call_->run_item(index_);
        return ValueMap();
    }

private:
    std::shared_ptr<LocalItems> call_;
    std::size_t index_;
};

// Places a run lent for as long as this lives.
class ThreadLoan {
public:
    ThreadLoan(ThreadLender& lender, std::uint64_t wanted) noexcept
        : lender_(lender), lent_(lender.lend(wanted)) {}
    ~ThreadLoan() { lender_.take_back(lent_); }
    ThreadLoan(const ThreadLoan&) = delete;
    ThreadLoan& operator=(const ThreadLoan&) = delete;

    std::uint64_t lent() const noexcept { return lent_; }

private:
    ThreadLender& lender_;
    std::uint64_t lent_;
};

// Runs the items of `call` on a parallel run's threads, at most `limit` at once,
// starting none once `run_stopping`, the stop of the run of the map node, is set.
void run_items_in_parallel(const std::shared_ptr<LocalItems>& call, std::uint64_t limit,
                           const std::atomic<bool>* run_stopping) {
    std::vector<Node> nodes(call->items.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = i;
        nodes[i].function = NodeFunction(std::make_shared<const ItemNodeFunction>(call, i));
    }
    // Held by the run's owner as well: a run given up at a second
    // interruption leaves its item nodes running with them.
    const auto items = std::make_shared<const Dag>(Dag::build_dag(std::move(nodes)));
    RunOptions options;
    // An item node throws only what ends the map node: an item's failure in a
    // run that stops at the first, or on_node's failure in any.
    options.stop_at_first_failure = true;
    options.data_flow = &items->data_flow();
    options.run_stopping = run_stopping;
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

namespace {

// The pipelines that the outermost map node being destroyed on this thread has
// still to let go of; null when none is.
thread_local std::vector<std::shared_ptr<const Dag>>* pipelines_to_release = nullptr;

}  // namespace

MapNodeFunction::~MapNodeFunction() {
    // A pipeline's last owner destroys its map nodes, which destroy their
    // pipelines in turn: maps nested many thousands deep would recurse past the
    // stack. The outermost map node being destroyed on a thread lets go of the
    // pipelines one after another instead; those nested in it only queue theirs.
    if (pipelines_to_release != nullptr) {
        pipelines_to_release->push_back(std::move(definition_.pipeline));
        return;
    }
    std::vector<std::shared_ptr<const Dag>> pending;
    pending.push_back(std::move(definition_.pipeline));
    pipelines_to_release = &pending;
    while (!pending.empty()) {
        std::shared_ptr<const Dag> next = std::move(pending.back());
        pending.pop_back();
        next.reset();  // may queue the pipelines of the maps it held
    }
    pipelines_to_release = nullptr;
}

ValueMap MapNodeFunction::call(const ValueMap& inputs, const ValueMap&) const {
    ensure_stack_for_items();
    std::vector<Value> items = map_items(inputs.find(definition_.over), definition_.over);
    ValueMap outer_values;
    for (const std::string& name : definition_.outer_reads) {
        if (const Value* value = inputs.find(name)) {
            outer_values.assign(name, *value);
        }
    }
    const RunOptions* const run = current_run_options;
    if (run != nullptr && run->item_runner != nullptr && !items.empty()) {
        // Another scheduler's tasks run the items; their outcomes come back in item order.
        MapCall call(definition_, items.size(), node_failure_handling() == FailureHandling::raise);
        std::vector<MapItemOutcome> outcomes = run->item_runner->run_items(items, outer_values);
        for (std::size_t index = 0; index < outcomes.size(); ++index) {
            call.take_outcome(index, std::move(outcomes[index]));
        }
        return call.gather();
    }
    const auto local =
        std::make_shared<LocalItems>(ItemRuns(definition_, gathered_, std::move(outer_values), run), std::move(items),
                                     definition_);
    const std::size_t item_count = local->items.size();
    if (run != nullptr && run->parallel && item_count > 1) {
        const std::uint64_t wanted =
            std::min<std::uint64_t>(run->max_threads.value_or(unbounded_items_at_once), item_count);
        if (run->thread_lender == nullptr) {
            run_items_in_parallel(local, wanted, run->run_stopping);
        } else {
            // The node's own place and what the run lends beside it: the
            // run's bound holds for its nodes and these items together.
            const ThreadLoan loan(*run->thread_lender, wanted - 1);
            run_items_in_parallel(local, 1 + loan.lent(), run->run_stopping);
        }
    } else {
        const std::atomic<bool>* const run_stopping = run != nullptr ? run->run_stopping : nullptr;
        for (std::size_t index = 0; index < item_count; ++index) {
            if (run_stopping != nullptr && run_stopping->load(std::memory_order_acquire)) {
                break;  // the run drops what this node makes: no more items
            }
            local->run_item(index);
        }
    }
    return local->call.gather();
}

MapItemOutcome MapNodeFunction::run_item(std::size_t index, const Value& item, ValueMap outer_values) const {
    return ItemRuns(definition_, gathered_, std::move(outer_values), current_run_options).run(index, item);
}

namespace {

// Whether `test` holds for the callable of some node of `pipeline` that reads
// `input` from outside it, asked by the name that node reads it under.
template <class Test>
bool some_outside_reader(const Dag& pipeline, std::string_view input, Test&& test) {
    const DataFlow& flow = pipeline.data_flow();
    for (const Node& node : pipeline.nodes()) {
        for (const DataFlow::Read& read : flow.reads(node.id)) {
            if (read.var == input && read.sources.empty() && test(node.function.callable(), read.impl)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool MapNodeFunction::reads_optionally(std::string_view input) const noexcept {
    return input != definition_.over &&
           !some_outside_reader(*definition_.pipeline, input, [](const NodeCallable& reader, std::string_view name) {
               return !reader.reads_optionally(name);
           });
}

bool MapNodeFunction::needs(std::string_view input) const noexcept {
    return input == definition_.over ||
           some_outside_reader(*definition_.pipeline, input, [](const NodeCallable& reader, std::string_view name) {
               return reader.needs(name);
           });
}

int MapNodeFunction::visit_python_objects(PythonObjectTraversal& traversal) const {
    traversal.queue(*definition_.pipeline);
    return traversal.visit(definition_.key.get());
}

}  // namespace nodeweave
