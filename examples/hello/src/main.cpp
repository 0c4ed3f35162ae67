// Greets the world, or the people named on the command line.
import std;
import Hello;

int main(int argc, char** argv)
{
    if (argc < 2) std::println("{}", Hello::Greet("world"));
    for (int i = 1; i < argc; ++i) std::println("{}", Hello::Greet(argv[i]));
    std::println("({})", Hello::BuildKind());
    return 0;
}
