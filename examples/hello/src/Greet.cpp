// The greeting itself.
module Hello;
import std;

namespace Hello {

std::string Greet(std::string_view who)
{
    return std::format("{}, {}!", kSalutation, who);
}

// The preprocessor picks the text when this unit is compiled, so running the program cannot change
// it.
std::string_view BuildKind()
{
#ifdef WENDREL_BUILD_CONFIGURATION_DEBUG
    return "debug build";
#else
    return "optimised build";
#endif
}

} // namespace Hello
