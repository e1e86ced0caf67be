/* The floor of one-thread-per-node parallelism for Python nodes: per node, one
   new native thread, with the stack the engine gives its workers, that takes
   the interpreter lock with a fresh thread state, calls the node's callable
   with two empty dicts, and lets go. */
#define _GNU_SOURCE
#include <Python.h>
#include <pthread.h>
#include <stdlib.h>

/* The engine's rule: an ordinary Python thread's stack, 8 MiB, or the
   process's default thread stack when that is larger. */
size_t worker_stack_bytes(void) {
    const size_t ordinary_thread_stack = 8 * 1024 * 1024;
    size_t process_default = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &process_default);
        pthread_attr_destroy(&attributes);
    }
    return process_default > ordinary_thread_stack ? process_default : ordinary_thread_stack;
}

static void *call_once(void *callable) {
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject *inputs = PyDict_New();
    PyObject *params = PyDict_New();
    PyObject *result = PyObject_CallFunctionObjArgs((PyObject *)callable, inputs, params, NULL);
    if (result == NULL) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    Py_XDECREF(inputs);
    Py_XDECREF(params);
    PyGILState_Release(state);
    return NULL;
}

/* Starts `count` such threads at once, then joins them all; 0 on success. */
int run_floor(PyObject *callable, int count) {
    pthread_t *threads = malloc(sizeof(pthread_t) * (size_t)count);
    pthread_attr_t attributes;
    int started = 0;
    if (threads == NULL) {
        return -1;
    }
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes());
    Py_BEGIN_ALLOW_THREADS
    for (; started < count; ++started) {
        if (pthread_create(&threads[started], &attributes, call_once, callable) != 0) {
            break;
        }
    }
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    Py_END_ALLOW_THREADS
    pthread_attr_destroy(&attributes);
    free(threads);
    return started == count ? 0 : -1;
}
