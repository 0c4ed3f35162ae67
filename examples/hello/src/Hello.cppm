// The Hello module: greets someone by name.
export module Hello;
export import :Greeting;
import std;

export namespace Hello {

// "Hello, <who>!"
std::string Greet(std::string_view who);

} // namespace Hello
