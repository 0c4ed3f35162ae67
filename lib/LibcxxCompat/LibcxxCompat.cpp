// The libc++ 22 headers call a few functions that older libc++ runtimes (Debian ships
// libc++-22-dev with the libc++ 19 runtime) do not have: the memory hash behind every
// std::hash of a string or pointer, and the new entry points of atomic wait and notify.
// They are defined here on top of what the older runtime has, with the same behaviour,
// so that the library and everything linked against it load on either runtime.
#include <cstddef>
#include <functional>

// The address-keyed wait and notify functions that every libc++ runtime since 11 has.
extern "C" void WendrelNotifyAll(const volatile void*) noexcept __asm__("_ZNSt3__123__cxx_atomic_notify_allEPVKv");
extern "C" void WendrelNotifyOne(const volatile void*) noexcept __asm__("_ZNSt3__123__cxx_atomic_notify_oneEPVKv");
extern "C" int WendrelMonitor(const volatile void*) noexcept __asm__("_ZNSt3__123__libcpp_atomic_monitorEPVKv");
extern "C" void WendrelWait(const volatile void*, int) noexcept __asm__("_ZNSt3__120__libcpp_atomic_waitEPVKvi");

_LIBCPP_BEGIN_NAMESPACE_STD

[[gnu::visibility("default")]] size_t __hash_memory(_LIBCPP_NOESCAPE const void* pointer, size_t size) noexcept
{
    return __murmur2_or_cityhash<size_t>()(pointer, size);
}

[[gnu::visibility("default")]] int __atomic_monitor_global(void const* address) noexcept
{
    return WendrelMonitor(address);
}

[[gnu::visibility("default")]] void __atomic_wait_global_table(void const* address, int monitor) noexcept
{
    WendrelWait(address, monitor);
}

[[gnu::visibility("default")]] void __atomic_notify_one_global_table(void const* address) noexcept
{
    WendrelNotifyOne(address);
}

[[gnu::visibility("default")]] void __atomic_notify_all_global_table(void const* address) noexcept
{
    WendrelNotifyAll(address);
}

_LIBCPP_END_NAMESPACE_STD
