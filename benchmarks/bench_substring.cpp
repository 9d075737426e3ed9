// Substring searchers for the frame filter, timed on real file names.
//
// Reads one file name per line from the file given as argv[1] and, for each
// searcher, runs the filter's fixed fragment checks over every name (the
// library, frozen, own-package and generated-string fragments, stopping at
// the first fragment that occurs, as the filter does). Prints nanoseconds
// per file name for each searcher and checks that all searchers agree.
//
// Built and run by bench_substring.py; by hand:
//   c++ -O2 -std=c++20 -I src benchmarks/bench_substring.cpp -o /tmp/bench_substring
//   /tmp/bench_substring names.txt [rounds]
#include "utils/finder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::string> kFragments = {
    "lib/python", "/site-packages/", "<frozen ",
    "/mavu/config.py", "/mavu/db.py", "/mavu/django_schema.py", "/mavu/filters/",
    "/mavu/generate_tests/", "/mavu/git.py", "/mavu/__init__.py", "/mavu/__main__.py",
    "/mavu/middleware.py", "/mavu/profiler.py", "/mavu/pytest_plugin.py",
    "/mavu/serialize.py", "/mavu/utils.py", "/mavu/version.py",
    "<string>",
};

// Each candidate owns its needle, as a finder does, and answers only
// whether it occurs; a needle longer than the haystack is skipped first.
struct Memmem {
    explicit Memmem(std::string n) : needle(std::move(n)) {}
    bool occurs_in(std::string_view h) const {
        if (needle.size() > h.size()) return false;
        return ::memmem(h.data(), h.size(), needle.data(), needle.size()) != nullptr;
    }
    std::string needle;
};

struct ViewFind {
    explicit ViewFind(std::string n) : needle(std::move(n)) {}
    bool occurs_in(std::string_view h) const {
        if (needle.size() > h.size()) return false;
        return h.find(needle) != std::string_view::npos;
    }
    std::string needle;
};

// std::boyer_moore_horspool_searcher keeps iterators into its pattern, so
// the needle must not move after the searcher is made: hold it on the heap.
template <template <class...> class Searcher>
struct StdSearcher {
    explicit StdSearcher(std::string n)
        : needle(std::make_unique<std::string>(std::move(n))),
          searcher(needle->data(), needle->data() + needle->size()) {}
    bool occurs_in(std::string_view h) const {
        if (needle->size() > h.size()) return false;
        const char* end = h.data() + h.size();
        return searcher(h.data(), end).first != end;
    }
    std::unique_ptr<std::string> needle;
    Searcher<const char*> searcher;
};

template <class It>
using Horspool = std::boyer_moore_horspool_searcher<It>;
template <class It>
using BoyerMoore = std::boyer_moore_searcher<It>;
template <class It>
using Naive = std::default_searcher<It>;

template <class F>
std::vector<F> make(const std::vector<std::string>& texts) {
    std::vector<F> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

struct Timing {
    double ns_per_name;
    size_t matched;
};

template <class F>
Timing run(const std::vector<std::string>& names, int rounds) {
    const std::vector<F> finders = make<F>(kFragments);
    size_t matched = 0;
    double best = 1e300;
    // The best of several rounds: the least disturbed by other processes.
    for (int r = 0; r < rounds; ++r) {
        size_t m = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::string& name : names) {
            std::string_view h(name);
            for (const F& f : finders) {
                if (f.occurs_in(h)) {
                    ++m;
                    break;
                }
            }
        }
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns);
        matched = m;
    }
    return {best / double(names.size()), matched};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAMES_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::ifstream in(argv[1]);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
    }
    if (names.empty()) {
        std::fprintf(stderr, "no file names in %s\n", argv[1]);
        return 2;
    }
    size_t total = 0;
    for (const auto& n : names) total += n.size();
    std::printf("%zu names, mean length %.1f bytes, %d rounds (best round)\n", names.size(),
                double(total) / double(names.size()), rounds);

    struct Row {
        const char* label;
        Timing t;
    };
    std::vector<Row> rows = {
        {"mavu::Finder (Horspool, shipped)", run<mavu::Finder>(names, rounds)},
        {"memmem (glibc)", run<Memmem>(names, rounds)},
        {"string_view::find", run<ViewFind>(names, rounds)},
        {"boyer_moore_horspool_searcher", run<StdSearcher<Horspool>>(names, rounds)},
        {"boyer_moore_searcher", run<StdSearcher<BoyerMoore>>(names, rounds)},
        {"default_searcher", run<StdSearcher<Naive>>(names, rounds)},
    };
    int status = 0;
    for (const Row& row : rows) {
        std::printf("  %-32s %8.1f ns/name  (%zu of %zu matched)\n", row.label, row.t.ns_per_name, row.t.matched,
                    names.size());
        if (row.t.matched != rows[0].t.matched) status = 1;
    }
    if (status) std::printf("searchers disagree on the number of matches\n");
    return status;
}
