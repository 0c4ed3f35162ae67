// The standard project switches and tuning variables as a project file sees them.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdlib>
// Checks how ApplyStandardArgs turns switches and two environment variables into fields of a
// Configuration, and how the ArgQuery it returns looks arguments up. The first test walks a table,
// applying each row to a new Configuration and comparing the fields. The environment belongs to
// the whole process, so both variables are set or cleared before each call and cleared after the
// loop.
module Wendrel.Build;
import std;

using Wendrel::ConfigurationType;

namespace {

// The defaults describe a call without arguments or variables, so a row names just its inputs and
// the results that differ. declared is the type before the call and type the one expected after
// it.
struct Case {
    std::string name;
    std::vector<std::string_view> args;
    const char* marchEnv = nullptr; // nullptr: unset
    const char* mtuneEnv = nullptr;
    ConfigurationType declared = ConfigurationType::Executable;
    ConfigurationType type = ConfigurationType::Executable;
    bool debug = false;
    std::string target = "host";
    std::string march = "native";
    std::string mtune = "native";
};

void SetOrUnset(const char* name, const char* value)
{
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

} // namespace

TEST_CASE("ApplyStandardArgs applies the switches and the tuning variables")
{
    using enum ConfigurationType;
    // The two rows with --lib and --shared show that their order does not matter. Taken one by
    // one, --shared would leave the executable alone and --lib would then give Library, not
    // SharedLibrary.
    std::vector<Case> cases = {
        {.name = "nothing"},
        {.name = "lib", .args = {"--lib"}, .type = Library},
        {.name = "shared alone keeps an executable", .args = {"--shared"}},
        {.name = "shared turns a library shared", .args = {"--shared"}, .declared = Library, .type = SharedLibrary},
        {.name = "lib then shared", .args = {"--lib", "--shared"}, .type = SharedLibrary},
        {.name = "shared then lib", .args = {"--shared", "--lib"}, .type = SharedLibrary},
        {.name = "lib keeps a shared library", .args = {"--lib"}, .declared = SharedLibrary, .type = SharedLibrary},
        {.name = "debug", .args = {"--debug"}, .debug = true},
        {.name = "debug spelled otherwise", .args = {"--Debug", "--debug=1", "-debug"}},
        {.name = "target, last wins", .args = {"--target=a", "--target=wasm32-wasip1"}, .target = "wasm32-wasip1"},
        {.name = "march and mtune", .args = {"--march=znver4", "--mtune=haswell"}, .march = "znver4", .mtune = "haswell"},
        {.name = "empty march", .args = {"--march="}, .march = ""},
        {.name = "environment", .marchEnv = "haswell", .mtuneEnv = "skylake", .march = "haswell", .mtune = "skylake"},
        {.name = "empty environment", .marchEnv = "", .mtuneEnv = ""},
        {.name = "arguments override the environment", .args = {"--march=znver4"}, .marchEnv = "haswell",
         .mtuneEnv = "skylake", .march = "znver4", .mtune = "skylake"},
        {.name = "case matters", .args = {"--LIB", "--Shared", "--Target=x", "--march"}},
        {.name = "everything", .args = {"--debug", "--lib", "--shared", "--target=aarch64-linux-gnu", "--mtune="},
         .type = SharedLibrary, .debug = true, .target = "aarch64-linux-gnu", .mtune = ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // A null value removes the variable and "" sets it empty. Both expect native, while the
        // argument --march= does give an empty march.
        SetOrUnset("WENDREL_BUILD_MARCH", c.marchEnv);
        SetOrUnset("WENDREL_BUILD_MTUNE", c.mtuneEnv);
        Wendrel::Configuration configuration;
        configuration.type = c.declared;
        Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(configuration, c.args);
        CHECK(configuration.type == c.type);
        CHECK(configuration.debug == c.debug);
        // "host" in the table stands for HostTarget(), which depends on the machine.
        CHECK(configuration.target == (c.target == "host" ? Wendrel::HostTarget() : c.target));
        CHECK(configuration.march == c.march);
        CHECK(configuration.mtune == c.mtune);
        CHECK(query.args.size() == c.args.size());
    }
    ::unsetenv("WENDREL_BUILD_MARCH");
    ::unsetenv("WENDREL_BUILD_MTUNE");
}

TEST_CASE("ArgQuery reads a project's own switches from all arguments")
{
    std::vector<std::string_view> args = {"--lib", "--target=a", "--target=b", "--name=", "--greeting=hi"};
    Wendrel::Configuration configuration;
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(configuration, args);
    CHECK(query.Has("--lib"));
    CHECK_FALSE(query.Has("--li"));
    // Get returns the first match, "a", although the configuration takes the last, "b".
    CHECK(query.Get("--target=") == "a");
    CHECK(configuration.target == "b");
    CHECK(query.Get("--name=") == "");
    CHECK(query.Get("--greeting=") == "hi");
    CHECK_FALSE(query.Get("--missing=").has_value());
    // Every argument starts with the empty prefix, so the first comes back whole; an empty query
    // has none to return.
    CHECK(query.Get("") == "--lib");
    CHECK_FALSE(Wendrel::ArgQuery{}.Get("").has_value());
}
