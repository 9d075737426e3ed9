// Conversions of Python values into native ones, with the interpreter's
// usual exception types: TypeError for a wrong type, OverflowError for a
// number out of range, the codec's error for text that is not UTF-8.
#pragma once

#include "utils/pyref.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {

// TypeError "'<type>' object cannot be converted to '<target>'".
PyErr conversion_error(Borrowed obj, const char* target);

// UTF-8 view of a str (valid while the str lives).
Result<std::string_view> str_view(Borrowed obj);
Result<std::string> to_text(Borrowed obj);
// str() of any object as UTF-8; characters that cannot be encoded become
// U+FFFD. If str() raises, the error goes to the unraisable hook (a
// KeyboardInterrupt is kept for redelivery instead) and the text is
// "<unprintable TYPE object>".
std::string text_of(Borrowed obj);

// An int, or any object with __index__, from 0 to 2**64-1.
Result<uint64_t> to_u64(Borrowed obj);
// True or False, or a NumPy boolean by its truth value.
Result<bool> to_strict_bool(Borrowed obj);
// A sequence of str that is not itself a str.
Result<std::vector<std::string>> to_text_list(Borrowed obj);
// A dict or subclass.
Status require_dict(Borrowed obj);

// Call helpers.
Result<Ref> getattr(Borrowed obj, PyObject* name);
Result<Ref> call0(Borrowed fn);
Result<Ref> call1(Borrowed fn, Borrowed a);
Result<Ref> import_module(PyObject* name);

}  // namespace mavu
