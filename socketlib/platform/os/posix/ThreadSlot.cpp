// Each thread's slot, emptied with the thread by the C++ runtime.

#include <socketlib/platform/os/Platform.h>

namespace socketlib {
namespace platform {

namespace {

struct Slot {
    void* value = nullptr;
    void (*destroy)(void*) = nullptr;

    ~Slot() { Set(nullptr, nullptr); }

    void Set(void* newValue, void (*newDestroy)(void*))
    {
        void* const old = value;
        void (*const oldDestroy)(void*) = destroy;
        value = newValue;
        destroy = newDestroy;
        if (old)
            oldDestroy(old);
    }
};

thread_local Slot t_slot;

}  // namespace

void* ThreadSlot() { return t_slot.value; }

void SetThreadSlot(void* value, void (*destroy)(void*)) { t_slot.Set(value, destroy); }

}  // namespace platform
}  // namespace socketlib
