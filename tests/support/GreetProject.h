// The two configurations of the fixture whose sources TestSupport::WriteFixtureSources
// writes: the library "greet" (module Greet with partitions Text and Format, and an
// implementation unit) and the executable "app" that depends on it (module App with three
// partitions, main.cpp and a C source). Include after `import Wendrel.Build;`.
#pragma once

namespace TestSupport {

inline std::vector<std::filesystem::path> Paths(std::initializer_list<const char*> names)
{
    return std::vector<std::filesystem::path>(names.begin(), names.end());
}

inline void DescribeGreetProject(const std::filesystem::path& root, Wendrel::ConfigurationType libType,
                                 Wendrel::Configuration& lib, Wendrel::Configuration& app)
{
    lib.path = root / "lib";
    lib.name = lib.outputName = "greet";
    lib.type = libType;
    lib.GetInterfacesAndImplementations(Paths({"Greet", "Greet-Text", "Greet-Format"}), Paths({"Greet"}));
    app.path = root / "app";
    app.name = app.outputName = "app";
    app.dependencies = {&lib};
    app.GetInterfacesAndImplementations(Paths({"App", "App-Words", "App-Banner", "App-Extra"}), Paths({"main"}));
    app.cFiles = {root / "app" / "util"};
}

// Builds a configuration as one run of its own.
inline Wendrel::BuildResult BuildRun(Wendrel::Configuration& configuration)
{
    return Wendrel::Build(configuration);
}

} // namespace TestSupport
