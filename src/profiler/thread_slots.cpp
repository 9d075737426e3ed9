#include "profiler/thread_slots.h"

#include "profiler/raised.h"

#include <algorithm>
#include <atomic>

namespace mavu {
namespace {

// Profilers whose slots are still alive, by serial. A per-thread owner uses
// it to give a slot back only to a profiler that still exists.
Lock g_registry_lock;
std::unordered_map<uint64_t, ThreadSlots*>* g_registry = nullptr;  // never freed
std::atomic<uint64_t> g_next_serial{1};

struct SlotCache {
    PyThreadState* tstate = nullptr;
    uint64_t tstate_id = 0;
    uint64_t serial = 0;
    ThreadSlot* slot = nullptr;
};
thread_local SlotCache t_cache;

// The object kept in the interpreter's per-thread dictionary.
struct SlotOwner {
    PyObject_HEAD
    std::vector<std::pair<uint64_t, ThreadSlot*>>* entries;
};

PyObject* g_owner_key = nullptr;

void owner_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<SlotOwner*>(self);
    std::vector<std::unique_ptr<ThreadSlot>> dropped;
    if (owner->entries != nullptr) {
        LockGuard g(g_registry_lock);
        for (auto& [serial, slot] : *owner->entries) {
            auto it = g_registry->find(serial);
            if (it != g_registry->end()) {
                if (auto s = it->second->detach(slot)) dropped.push_back(std::move(s));
            }
            if (t_cache.slot == slot) t_cache = SlotCache{};
        }
        delete owner->entries;
        owner->entries = nullptr;
    }
    // Frame references go back outside every lock: releasing them can run
    // arbitrary finalisers.
    dropped.clear();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* g_owner_type = nullptr;  // heap type, lives for the process

uint64_t tstate_id(PyThreadState* ts) {
    return ts->id;
}

}  // namespace

int init_thread_slot_owner_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec owner_type_spec = {"mavu._mavu._ThreadSlotOwner", sizeof(SlotOwner), 0,
                                          Py_TPFLAGS_DEFAULT, slots};
    g_owner_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&owner_type_spec));
    if (g_owner_type == nullptr) return -1;
    g_owner_key = PyUnicode_InternFromString("mavu._mavu.thread_slots");
    if (g_owner_key == nullptr) return -1;
    if (g_registry == nullptr) g_registry = new std::unordered_map<uint64_t, ThreadSlots*>();
    return 0;
}

ThreadSlots::ThreadSlots() : serial_(g_next_serial.fetch_add(1)) {
    LockGuard g(g_registry_lock);
    (*g_registry)[serial_] = this;
}

ThreadSlots::~ThreadSlots() {
    {
        LockGuard g(g_registry_lock);
        g_registry->erase(serial_);
    }
    std::vector<std::unique_ptr<ThreadSlot>> dropped;
    {
        LockGuard g(lock_);
        dropped.swap(slots_);
    }
    dropped.clear();
}

std::unique_ptr<ThreadSlot> ThreadSlots::detach(ThreadSlot* slot) {
    LockGuard g(lock_);
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [slot](const auto& p) { return p.get() == slot; });
    if (it == slots_.end()) return nullptr;
    std::unique_ptr<ThreadSlot> out = std::move(*it);
    *it = std::move(slots_.back());
    slots_.pop_back();
    return out;
}

ThreadSlot::ThreadSlot() = default;
ThreadSlot::~ThreadSlot() = default;

int ThreadSlots::visit_frames(visitproc visit, void* arg) const {
    for (const auto& slot : slots_) {
        for (const CallFrame& entry : slot->call_frames) Py_VISIT(entry.frame.get());
        if (slot->raised) {
            if (int rc = visit_raised_state(*slot->raised, visit, arg)) return rc;
        }
    }
    return 0;
}

std::vector<CallFrame> ThreadSlots::take_all_frames() {
    std::vector<CallFrame> out;
    for (auto& slot : slots_) {
        for (CallFrame& entry : slot->call_frames) out.push_back(std::move(entry));
        slot->call_frames.clear();
    }
    return out;
}

std::vector<Ref> ThreadSlots::take_raised_references() {
    std::vector<Ref> out;
    for (auto& slot : slots_) {
        if (slot->raised) mavu::take_raised_references(*slot->raised, out);
    }
    return out;
}

size_t ThreadSlots::live_slot_count() {
    LockGuard g(lock_);
    return slots_.size();
}

ThreadSlot& ThreadSlots::current() { return *lookup(true); }
ThreadSlot* ThreadSlots::current_if_exists() { return lookup(false); }

ThreadSlot* ThreadSlots::lookup(bool create) {
    PyThreadState* ts = PyThreadState_Get();
    SlotCache& c = t_cache;
    if (c.serial == serial_ && c.tstate == ts && c.tstate_id == tstate_id(ts)) return c.slot;

    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (dict == nullptr) throw InternalFault("the thread has no state dictionary");
    PyObject* found = PyDict_GetItemWithError(dict, g_owner_key);  // borrowed
    if (found == nullptr && PyErr_Occurred()) fault_with_error("thread state lookup failed", PyErr::fetch());
    if (found == nullptr) {
        if (!create) return nullptr;
        auto* owner = PyObject_New(SlotOwner, g_owner_type);
        if (owner == nullptr) fault_with_error("cannot make the per-thread slot owner", PyErr::fetch());
        owner->entries = new std::vector<std::pair<uint64_t, ThreadSlot*>>();
        Ref owner_ref = Ref::steal(reinterpret_cast<PyObject*>(owner));
        if (PyDict_SetItem(dict, g_owner_key, owner_ref.get()) < 0) {
            fault_with_error("cannot store the per-thread slot owner", PyErr::fetch());
        }
        found = owner_ref.get();  // the dictionary keeps it alive
    }
    auto& entries = *reinterpret_cast<SlotOwner*>(found)->entries;
    ThreadSlot* slot = nullptr;
    for (auto& [serial, s] : entries) {
        if (serial == serial_) {
            slot = s;
            break;
        }
    }
    if (slot == nullptr) {
        if (!create) return nullptr;
        auto fresh = std::make_unique<ThreadSlot>();
        slot = fresh.get();
        {
            LockGuard g(g_registry_lock);
            // Entries of profilers that are gone are dropped here, so a
            // long-lived thread that sees many profilers stays small.
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [](const auto& e) { return g_registry->count(e.first) == 0; }),
                          entries.end());
            LockGuard g2(lock_);
            slots_.push_back(std::move(fresh));
        }
        entries.emplace_back(serial_, slot);
    }
    c = SlotCache{ts, tstate_id(ts), serial_, slot};
    return slot;
}

void ThreadSlots::reset_locks_after_fork() {
    g_registry_lock.reset_after_fork();
    if (g_registry == nullptr) return;
    for (auto& [serial, slots] : *g_registry) slots->lock_.reset_after_fork();
}

}  // namespace mavu
