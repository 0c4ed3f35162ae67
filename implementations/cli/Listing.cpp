// `list`: what a project builds, its outputs and its tests.
module Wendrel.Build;
import std;
import :Model;
import :CommandLine;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string_view KindOf(const Configuration& configuration)
{
    switch (configuration.type) {
    case ConfigurationType::Library: return "static library";
    case ConfigurationType::SharedLibrary: return "shared library";
    // Any type without a case of its own lands here, so a new kind of library is listed as an
    // executable until it gets one.
    default: return "executable";
    }
}

} // namespace

// Without words the text has one line per configuration built, then one per test; with `tests` it
// has bare test names, one a line. Any other word, or a second one, throws the usage message.
std::string ListConfigurations(const Configuration& configuration, std::span<const std::string> words)
{
    if (words.size() > 1 || (words.size() == 1 && words.front() != "tests"))
        throw std::runtime_error("usage: list [tests]");
    std::string text;
    std::vector<const Test*> tests = ProjectTests(configuration);
    if (!words.empty()) {
        for (const Test* test : tests) text += test->config.name + "\n";
        return text;
    }
    std::vector<const Configuration*> built;
    for (const Configuration* output : ProjectOutputs(configuration)) {
        // The search compares pointers and the vector keeps the order of discovery: outputs A and
        // B that both reach only C are listed as A, C, B, with C shown once, under the first
        // output that needs it.
        if (!std::ranges::contains(built, output)) built.push_back(output);
        for (const Configuration* dependency : ReachableDependencies(*output))
            if (!std::ranges::contains(built, dependency)) built.push_back(dependency);
    }
    for (const Configuration* each : built)
        text += std::format("{} ({}, {}): {}\n", each->name, KindOf(*each), each->target, ShownPath(OutputPath(*each)));
    for (const Test* test : tests) {
        // A command test runs a program of the project; a test run, its driver's.
        const Configuration* program = test->program != nullptr ? test->program : &test->config;
        // A test with a driver has no program path shown; its line names the test whose program it
        // runs.
        std::string runs = test->driver.empty() ? ShownPath(OutputPath(*program)) : std::format("the program of test {}", test->driver);
        text += std::format("test {} ({}): {}\n", test->config.name, test->config.target, runs);
    }
    return text;
}

} // namespace Wendrel
