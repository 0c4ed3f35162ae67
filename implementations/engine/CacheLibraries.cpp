// Opening the libraries a build cache needs when the cache is first used.
module;
#include <dlfcn.h>
// Thin wrappers over dlopen and dlsym that turn a failure into an exception naming the library, so
// callers never see a null result.
module Wendrel.Build;
import std;
import :Cache;

namespace Wendrel {

void* OpenLibrary(const char* soname, std::string_view neededFor)
{
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
    const char* why = ::dlerror();
    throw std::runtime_error(std::format("{} needs {}, which could not be loaded: {}",
                                         neededFor, soname, why != nullptr ? why : "unknown error"));
}

void* LibrarySymbol(void* library, const char* soname, const char* name)
{
    ::dlerror();
    // The call before this one clears any older error, so the text read after a failed lookup
    // belongs to this symbol.
    void* symbol = ::dlsym(library, name);
    if (symbol != nullptr) return symbol;
    const char* why = ::dlerror();
    throw std::runtime_error(std::format("{} has no {}: {}", soname, name, why != nullptr ? why : "unknown error"));
}

} // namespace Wendrel
