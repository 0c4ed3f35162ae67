// An executable made of one module with a partition, an implementation unit and main.
// Build and run it from this folder with `wendrel-build -r`; `--debug` and the other
// standard switches apply.
import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration hello;
    // Sources are found beside this file wherever wendrel-build is started.
    hello.path = std::filesystem::path(__FILE__).parent_path();
    hello.name = "hello";
    hello.outputName = "hello";
    Wendrel::ApplyStandardArgs(hello, args);

    std::vector<std::filesystem::path> interfaces = {"src/Hello", "src/Hello-Greeting"};
    std::vector<std::filesystem::path> implementations = {"src/Greet", "src/main"};
    hello.GetInterfacesAndImplementations(interfaces, implementations);
    return hello;
}
