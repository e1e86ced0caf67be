// What an abi3 build (the limited API, Py_LIMITED_API >= 3.12) would cost the
// node step, measured without porting the module. Force-included ahead of every
// source file,
//
//     cmake -S . -B build/limited-costs -G Ninja -DCMAKE_BUILD_TYPE=Release \
//         -DCMAKE_CXX_FLAGS="-isystem <python include dir> -include $PWD/bench/limited_api_costs.h"
//
// it makes the ordinary build call into libpython wherever the limited API
// would: reference counting, and the tuple, list, dict and bytes accessors.
// bench/limited_api_cost.py compares that build with the ordinary one. Only
// these calls are priced: a real port would also have to replace the functions
// outside the limited API (docs/installation.md, "One wheel per CPython").
#include <Python.h>

#undef Py_INCREF
#define Py_INCREF(op) Py_IncRef(_PyObject_CAST(op))
#undef Py_DECREF
#define Py_DECREF(op) Py_DecRef(_PyObject_CAST(op))
#undef Py_XINCREF
#define Py_XINCREF(op) Py_IncRef(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) Py_DecRef(_PyObject_CAST(op))
static inline PyObject* limited_new_ref(PyObject* op) { Py_IncRef(op); return op; }
static inline PyObject* limited_xnew_ref(PyObject* op) { Py_IncRef(op); return op; }
#undef Py_NewRef
#define Py_NewRef(op) limited_new_ref(_PyObject_CAST(op))
#undef Py_XNewRef
#define Py_XNewRef(op) limited_xnew_ref(_PyObject_CAST(op))
#undef PyTuple_GET_ITEM
#define PyTuple_GET_ITEM(op, i) PyTuple_GetItem(_PyObject_CAST(op), i)
#undef PyTuple_GET_SIZE
#define PyTuple_GET_SIZE(op) PyTuple_Size(_PyObject_CAST(op))
#undef PyTuple_SET_ITEM
#define PyTuple_SET_ITEM(op, i, v) PyTuple_SetItem(_PyObject_CAST(op), i, v)
#undef PyList_GET_ITEM
#define PyList_GET_ITEM(op, i) PyList_GetItem(_PyObject_CAST(op), i)
#undef PyList_GET_SIZE
#define PyList_GET_SIZE(op) PyList_Size(_PyObject_CAST(op))
#undef PyList_SET_ITEM
#define PyList_SET_ITEM(op, i, v) PyList_SetItem(_PyObject_CAST(op), i, v)
#undef PyDict_GET_SIZE
#define PyDict_GET_SIZE(op) PyDict_Size(_PyObject_CAST(op))
#undef PyBytes_AS_STRING
#define PyBytes_AS_STRING(op) PyBytes_AsString(_PyObject_CAST(op))
#undef PyBytes_GET_SIZE
#define PyBytes_GET_SIZE(op) PyBytes_Size(_PyObject_CAST(op))
