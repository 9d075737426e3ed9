/*
 * Binds a call's positional and keyword arguments to a fixed list of required names, raising
 * TypeError for a surplus, unknown, repeated or missing one. Positional values fill the output
 * slots first, keywords then fill empty slots, and a slot still null at the end counts as missing.
 */
#include "module/profiler_type.h"

#include <string>

namespace mavu {

namespace {

std::string quoted_list(const char* const* names, const bool* missing, int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) {
        if (missing[i]) items.push_back(std::string("'") + names[i] + "'");
    }
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // Two items give "'a' and 'b'"; three give "'a', 'b', and 'c'".
        if (i > 0) out += items.size() == 2 ? " and " : (i + 1 == items.size() ? ", and " : ", ");
        out += items[i];
    }
    return out;
}

}  // namespace

// On false a TypeError is set and out may be partly filled. The pointers in out are borrowed from
// args and kwargs, so they need their own references to outlive those.
bool parse_required_args(const char* callable, PyObject* args, PyObject* kwargs,
                         const char* const* arg_names, int count, PyObject** out) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", callable, count,
                     count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }
    for (int i = 0; i < count; ++i) out[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int index = -1;
            for (int i = 0; i < count; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, arg_names[i]) == 0) {
                    index = i;
                    break;
                }
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callable, key);
                return false;
            }
            // Positional values are already in place, so with first name a, f(1, a=2) finds slot 0
            // taken and stops here.
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", callable,
                             arg_names[index]);
                return false;
            }
            out[index] = value;
        }
    }
    // One flag per name, so count must not exceed 8.
    bool missing[8] = {};
    int missing_count = 0;
    for (int i = 0; i < count; ++i) {
        missing[i] = out[i] == nullptr;
        missing_count += missing[i];
    }
    if (missing_count > 0) {
        std::string list = quoted_list(arg_names, missing, count);
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", callable,
                     missing_count, missing_count == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

}  // namespace mavu
