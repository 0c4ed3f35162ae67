// Formats a greeting for a given name and reports which library kind a build-time macro selected.
module Greeter;
import std;

namespace Greeter {

std::string Greeting(std::string_view who)
{
    return std::format("Greetings, {}, from the greeter library.", who);
}

std::string_view Kind()
{
#ifdef WENDREL_BUILD_CONFIGURATION_TYPE_SHARED_LIBRARY
    return "shared library";
#else
    return "static library";
#endif
}

} // namespace Greeter
