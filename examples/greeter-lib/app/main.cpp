// Uses the greeter library.
import std;
import Greeter;

int main()
{
    std::println("{}", Greeter::Greeting("user"));
    std::println("(linked against the greeter {})", Greeter::Kind());
    return 0;
}
