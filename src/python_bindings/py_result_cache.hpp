// PythonResultCache: the engine's ResultCache over a nodeweave.Cache, for one run.
#pragma once

#include <Python.h>

#include <unordered_map>

#include "dag/result_cache.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// One run's use of a nodeweave.Cache: its _CacheRun (the companion
// _nodeweave_cache fingerprints, looks up and stores), asked by the node steps
// of the run and of its map nodes' items. Its methods take the interpreter lock.
//
// A node is cached when it calls a Python function (add's or call's, unless
// call(cache=False) made it); a function-less node and a map node are not (a
// map's items' nodes are, each by what it reads).
class PythonResultCache final : public ResultCache {
public:
    // Begins a run's use of `cache`, a nodeweave.Cache (to_cache_argument).
    // A folder that another user may write is refused with a PermissionError.
    // The lock is held.
    explicit PythonResultCache(PyObject* cache);
    PythonResultCache(const PythonResultCache&) = delete;
    PythonResultCache& operator=(const PythonResultCache&) = delete;

    CachedResults look_up(const Node& node, const ValueMap& inputs) const override;
    void store(const Node& node, const Value& key, const ValueMap& writes) const override;

    // Ends the run's use: its hits count as used, the folder is kept within its
    // bound, and each of its warnings is said once, here, on the thread that
    // ran it (a warning that a filter makes an error is raised). The lock is held.
    // A run cut short (`finished` false, as by Ctrl-C) waits for no other
    // process's lock on the index: it files its entries only if it can at once.
    void end(bool finished = true);

private:
    // The run's key of what `node` calls, made on its first step; null for a
    // node that the run does not cache. The lock is held.
    PyObject* node_key(const Node& node) const;

    PyObjectRef run_;  // the _CacheRun
    // Several threads may ask at once: the map is read and written under the lock.
    mutable std::unordered_map<const Node*, PyObjectRef> node_keys_;
};

// Ends the run's use of its cache however the run ends. A warning that a
// filter makes an error is raised after a run that succeeded, and after a
// failed one with the run's failure as its context; after an interruption,
// the interruption stands.
class CacheRunEnd {
public:
    // `cache` may be null: a run without a cache.
    explicit CacheRunEnd(PythonResultCache* cache) noexcept : cache_(cache) {}
    CacheRunEnd(const CacheRunEnd&) = delete;
    CacheRunEnd& operator=(const CacheRunEnd&) = delete;
    ~CacheRunEnd() {
        // Without the lock only while the interpreter ends this thread at
        // shutdown: the run's thread unwinds, and must not call into Python.
        if (!ended_ && cache_ != nullptr && interpreter_lock_still_held()) {
            try {
                cache_->end(false);
            } catch (...) {  // the run's own exception is on its way
            }
        }
    }

    // Ends it now, after a run that succeeded (`run_failure` null) or failed.
    void end(PythonError* run_failure);

private:
    PythonResultCache* cache_;
    bool ended_ = false;
};

// `cache`: None or absent for none, else a nodeweave.Cache, borrowed; null for none.
PyObject* to_cache_argument(PyObject* argument);

}  // namespace nodeweave
