#include "profiler/thread_slots.h"

#include "utils/interrupts.h"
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

// Idle lanes kept per slot: enough for the tasks that take turns in a busy
// event loop (beyond it, each resumption names its lane again, a few Python
// calls), few enough that the contexts and greenlets they hold on to cost
// nothing worth counting.
constexpr size_t kIdleLanes = 256;

struct SlotCache {
    PyThreadState* tstate = nullptr;
    uint64_t tstate_id = 0;
    uint64_t serial = 0;
    ThreadSlot* slot = nullptr;
};

// Kept together: each access to a thread-local of a shared library is a call.
struct ThreadLocals {
    SlotCache cache;
    // The greenlet running now, as greenlet last reported a switch; null
    // for the thread's main greenlet and before any report. Borrowed: the
    // running greenlet is alive, and every switch replaces it.
    PyObject* greenlet = nullptr;
    bool greenlet_watched = false;  // the switch hook is installed, or greenlet has none
    Py_ssize_t modules_seen = -1;   // size of sys.modules when greenlet was last looked for
};
thread_local ThreadLocals t_locals;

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
            if (t_locals.cache.slot == slot) t_locals.cache = SlotCache{};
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
        Py_VISIT(slot->lane_context.get());
        Py_VISIT(slot->lane_greenlet.get());
        for (const auto& [key, lane] : slot->lanes) {
            for (const CallFrame& entry : lane.call_frames) Py_VISIT(entry.frame.get());
            Py_VISIT(lane.context.get());
            Py_VISIT(lane.greenlet.get());
        }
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
        for (auto& [key, lane] : slot->lanes) {
            for (CallFrame& entry : lane.call_frames) out.push_back(std::move(entry));
            lane.call_frames.clear();
        }
    }
    return out;
}

std::vector<Ref> ThreadSlots::take_lane_references() {
    std::vector<Ref> out;
    for (auto& slot : slots_) {
        out.push_back(std::move(slot->lane_context));
        out.push_back(std::move(slot->lane_greenlet));
        for (auto& [key, lane] : slot->lanes) {
            out.push_back(std::move(lane.context));
            out.push_back(std::move(lane.greenlet));
        }
        slot->lanes.clear();
        slot->idle_lanes.clear();
        // The next look-up starts the thread's own lane afresh.
        slot->lane_known = false;
        slot->lane_home = true;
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
    ThreadLocals& t = t_locals;
    SlotCache& c = t.cache;
    LaneKey now{compat::thread_context(ts), t.greenlet};
    if (c.serial == serial_ && c.tstate == ts && c.tstate_id == tstate_id(ts)) {
        ThreadSlot* slot = c.slot;
        if (slot->lane_context.get() != now.context || slot->lane_greenlet.get() != now.greenlet ||
            !slot->lane_known) {
            switch_lane(*slot, now);
        }
        return slot;
    }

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
    if (slot->lane_context.get() != now.context || slot->lane_greenlet.get() != now.greenlet || !slot->lane_known) {
        switch_lane(*slot, now);
    }
    return slot;
}

void ThreadSlots::switch_lane(ThreadSlot& slot, LaneKey now) {
    if (slot.in_use) return;  // never while the slot is read; the next look-up switches
    if (!slot.lane_known) {
        // The lane the thread starts recording in is the thread's own.
        slot.lane_known = true;
        slot.lane_home = true;
        slot.lane_context = Ref::take(now.context);
        slot.lane_greenlet = Ref::take(now.greenlet);
        return;
    }
    if (slot.lane_context.get() == nullptr && slot.lane_greenlet.get() == now.greenlet) {
        // A context made on first use (a thread's or a new greenlet's
        // first context variable) continues the lane that had none.
        slot.lane_context = Ref::take(now.context);
        return;
    }
    // Given back last: giving back a context can run finalisers of the
    // values it held.
    std::vector<Lane> released;
    LaneKey was{slot.lane_context.get(), slot.lane_greenlet.get()};
    bool idle = !slot.lane_home && slot.call_frames.empty();
    Lane& parked = slot.lanes[was];
    parked.context = std::move(slot.lane_context);
    parked.greenlet = std::move(slot.lane_greenlet);
    parked.home = slot.lane_home;
    parked.call_frames = std::move(slot.call_frames);
    parked.identity = std::move(slot.identity);
    if (idle) {
        slot.idle_lanes.push_back(was);
        while (slot.idle_lanes.size() > kIdleLanes) {
            auto old = slot.lanes.find(slot.idle_lanes.front());
            slot.idle_lanes.pop_front();
            if (old != slot.lanes.end() && !old->second.home && old->second.call_frames.empty()) {
                released.push_back(std::move(old->second));
                slot.lanes.erase(old);
            }
        }
    }
    slot.call_frames.clear();
    slot.identity.reset();
    auto it = slot.lanes.find(now);
    if (it != slot.lanes.end()) {
        Lane& lane = it->second;
        slot.lane_context = std::move(lane.context);
        slot.lane_greenlet = std::move(lane.greenlet);
        slot.lane_home = lane.home;
        slot.call_frames = std::move(lane.call_frames);
        slot.identity = std::move(lane.identity);
        slot.lanes.erase(it);
    } else {
        slot.lane_context = Ref::take(now.context);
        slot.lane_greenlet = Ref::take(now.greenlet);
        slot.lane_home = false;
    }
}

namespace {

// The thread's main greenlet is the one without a parent; its calls belong
// to the thread's own lanes.
bool is_main_greenlet(PyObject* g) {
    Ref parent = Ref::steal(PyObject_GetAttrString(g, "parent"));
    if (!parent) {
        clear_error_keeping_interrupt();
        return false;
    }
    return parent.get() == Py_None;
}

void set_running_greenlet(PyObject* g) {
    PyObject* next = g != nullptr && !is_main_greenlet(g) ? g : nullptr;
    // Held until the next switch: the greenlet that ran last may end while
    // no switch is reported (its hook replaced), and its address must not
    // name another greenlet meanwhile.
    Py_XINCREF(next);
    PyObject* old = std::exchange(t_locals.greenlet, next);
    Py_XDECREF(old);
}

PyObject* g_previous_hook_key = nullptr;

// greenlet's trace hook: (event, (origin, target)) at every switch and throw.
PyObject* greenlet_switched(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 2 && PyTuple_Check(args[1]) && PyTuple_GET_SIZE(args[1]) == 2) {
        set_running_greenlet(PyTuple_GET_ITEM(args[1], 1));
    }
    // A hook that was in place before this one is called as before.
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    PyObject* previous = dict != nullptr ? PyDict_GetItemWithError(dict, g_previous_hook_key) : nullptr;
    if (previous == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    Ref hold = Ref::take(previous);
    return PyObject_CallFunctionObjArgs(previous, nargs > 0 ? args[0] : Py_None, nargs > 1 ? args[1] : Py_None,
                                        nullptr);
}

PyMethodDef greenlet_hook_def = {
    "mavu_greenlet_switch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(greenlet_switched)), METH_FASTCALL, nullptr};
PyObject* g_greenlet_hook = nullptr;  // lives for the process
PyObject* g_greenlet_name = nullptr;

Status install_greenlet_hook(PyObject* module) {
    MAVU_TRY_ASSIGN(settrace, checked(PyObject_GetAttrString(module, "settrace")));
    MAVU_TRY_ASSIGN(getcurrent, checked(PyObject_GetAttrString(module, "getcurrent")));
    if (g_greenlet_hook == nullptr) {
        g_greenlet_hook = PyCFunction_New(&greenlet_hook_def, nullptr);
        if (g_greenlet_hook == nullptr) return PyErr::fetch();
    }
    if (g_previous_hook_key == nullptr) {
        g_previous_hook_key = PyUnicode_InternFromString("mavu._mavu.greenlet_previous_hook");
        if (g_previous_hook_key == nullptr) return PyErr::fetch();
    }
    MAVU_TRY_ASSIGN(current, checked(PyObject_CallFunctionObjArgs(getcurrent.get(), nullptr)));
    MAVU_TRY_ASSIGN(previous, checked(PyObject_CallFunctionObjArgs(settrace.get(), g_greenlet_hook, nullptr)));
    if (previous.get() != Py_None && previous.get() != g_greenlet_hook) {
        PyObject* dict = PyThreadState_GetDict();
        if (dict != nullptr) MAVU_TRY(checked_status(PyDict_SetItem(dict, g_previous_hook_key, previous.get())));
    }
    set_running_greenlet(current.get());
    return ok_status();
}

}  // namespace

void watch_greenlet_switches() {
    ThreadLocals& t = t_locals;
    if (t.greenlet_watched) return;
    if (g_greenlet_name == nullptr) {
        g_greenlet_name = PyUnicode_InternFromString("greenlet");
        if (g_greenlet_name == nullptr) return clear_error_keeping_interrupt();
    }
    // Looked for again only once more modules are imported.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!PyDict_Check(modules) || PyDict_GET_SIZE(modules) == t.modules_seen) return;
    t.modules_seen = PyDict_GET_SIZE(modules);
    PyObject* module = PyDict_GetItemWithError(modules, g_greenlet_name);  // borrowed
    if (module == nullptr) {
        if (PyErr_Occurred()) clear_error_keeping_interrupt();
        return;
    }
    t.greenlet_watched = true;
    Ref hold = Ref::take(module);
    // Without the hook (a greenlet too old to have one) greenlets share
    // the thread's lanes.
    Status s = install_greenlet_hook(module);
    if (!s.ok()) {
        std::move(s).error().restore();
        clear_error_keeping_interrupt();
    }
}

void ThreadSlots::reset_locks_after_fork() {
    g_registry_lock.reset_after_fork();
    if (g_registry == nullptr) return;
    for (auto& [serial, slots] : *g_registry) slots->lock_.reset_after_fork();
}

}  // namespace mavu
