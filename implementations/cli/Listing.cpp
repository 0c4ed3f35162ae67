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
    default: return "executable";
    }
}

} // namespace

std::string ListConfigurations(const Configuration& configuration, std::span<const std::string> words)
{
    if (words.size() > 1 || (words.size() == 1 && words.front() != "tests"))
        throw std::runtime_error("usage: list [tests]");
    std::string text;
    if (!words.empty()) {
        for (const Test& test : configuration.tests) text += test.config.name + "\n";
        return text;
    }
    std::vector<const Configuration*> built{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(built));
    for (const Configuration* each : built)
        text += std::format("{} ({}, {}): {}\n", each->name, KindOf(*each), each->target, ShownPath(OutputPath(*each)));
    for (const Test& test : configuration.tests)
        text += std::format("test {} ({}): {}\n", test.config.name, test.config.target, ShownPath(OutputPath(test.config)));
    return text;
}

} // namespace Wendrel
