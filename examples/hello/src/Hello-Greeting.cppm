// The words of a greeting, kept in a partition of their own.
export module Hello:Greeting;
import std;

export namespace Hello {

constexpr std::string_view kSalutation = "Hello";

// How this program was built, for the last line of its output.
std::string_view BuildKind();

} // namespace Hello
