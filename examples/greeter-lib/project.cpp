// A library used by an executable. The library is static; `--shared` makes it a shared
// library, which is staged beside the executable. `wendrel-build -r` builds both and runs
// the executable; `--lib` alone builds only the library.
import std;
import Wendrel.Build;

namespace {

// The library must outlive the build, which points at it from the executable.
Wendrel::Configuration g_greeter;

} // namespace

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

    g_greeter = Wendrel::Configuration();
    g_greeter.path = here;
    g_greeter.name = "greeter";
    g_greeter.outputName = "greeter";
    g_greeter.type = Wendrel::ConfigurationType::Library;
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(g_greeter, args);
    std::vector<std::filesystem::path> libraryInterfaces = {"greeter/Greeter"};
    std::vector<std::filesystem::path> libraryImplementations = {"greeter/Greeter"};
    g_greeter.GetInterfacesAndImplementations(libraryInterfaces, libraryImplementations);
    if (query.Has("--lib")) return std::move(g_greeter);

    Wendrel::Configuration app;
    app.path = here;
    app.name = "greet";
    app.outputName = "greet";
    app.target = g_greeter.target;
    app.march = g_greeter.march;
    app.mtune = g_greeter.mtune;
    app.debug = g_greeter.debug;
    // Defines name the variant folder, so the executable linked against the shared
    // library and the one linked against the static one do not overwrite each other.
    if (g_greeter.type == Wendrel::ConfigurationType::SharedLibrary) app.defines.push_back({"GREETER_SHARED", "1"});
    // The library's kind is settled before the executable's imports are resolved, since
    // it decides where the library's module files live.
    app.dependencies.push_back(&g_greeter);
    std::vector<std::filesystem::path> appInterfaces;
    std::vector<std::filesystem::path> appImplementations = {"app/main"};
    app.GetInterfacesAndImplementations(appInterfaces, appImplementations);
    return app;
}
