// A small library module: greetings, and what kind of library delivered them.
export module Greeter;
import std;

export namespace Greeter {

std::string Greeting(std::string_view who);
// "static library" or "shared library", as this library was built.
std::string_view Kind();

} // namespace Greeter
