// Benchmark of the build engine: generates a synthetic module project, builds it cold,
// again with nothing changed, and after touching one partition, and compares the cold
// build with the ideal schedule measured from the compiler commands it ran.
import std;
import Wendrel.Build;

using namespace Wendrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// With the two counts below this makes 30 x (6 + 1) = 210 interface units and 30 x 3 + 1 = 91
// implementation units, main.cpp included.
constexpr int kModules = 30;
constexpr int kPartitions = 6;
constexpr int kImplementations = 3;

void Write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Some work for the compiler in every unit: templates instantiated with std types.
std::string Body(const std::string& tag)
{
    // The text passes through std::format, so braces meant for the generated code are doubled and
    // {0} is the tag. The tag 4_2 defines Work_4_2, and it must be unique among the exported
    // functions.
    return std::format(R"(
inline std::string Work_{0}(int n)
{{
    std::map<std::string, std::vector<int>> table;
    for (int i = 0; i < n; ++i) table[std::format("{{}}-{{}}", "{0}", i)].push_back(i * 3);
    std::string text;
    for (const auto& [key, values] : table) text += key + std::to_string(std::ranges::fold_left(values, 0, std::plus<>()));
    return text;
}}
)", tag);
}

std::string ModuleName(int m) { return std::format("Bench{}", m); }

// Module m: partitions P0..P5; P1 imports P0, P2 imports P1, P3..P5 import P0; P0 imports
// the module (m - 1) / 3, so modules form a tree of import chains.
void Generate(const fs::path& root, std::vector<fs::path>& interfaces, std::vector<fs::path>& implementations)
{
    for (int m = 0; m < kModules; ++m) {
        std::string name = ModuleName(m);
        std::string primary = std::format("export module {};\n", name);
        for (int p = 0; p < kPartitions; ++p) {
            std::string imports = "import std;\n";
            if (p == 1 || p == 2) imports += std::format("import :P{};\n", p - 1);
            if (p >= 3) imports += "import :P0;\n";
            // Module 29 imports 9, which imports 2, which imports 0, so the deepest chain has four
            // modules. Bench0 imports no other module and ends every chain.
            if (p == 0 && m > 0) imports += std::format("import {};\n", ModuleName((m - 1) / 3));
            std::string file = std::format("{}-P{}", name, p);
            Write(root / (file + ".cppm"), std::format("export module {}:P{};\n{}export {{\n{}}}\n", name, p, imports,
                                                        Body(std::format("{}_{}", m, p))));
            // The lists hold names without an extension, although the files on disk have one.
            interfaces.emplace_back(file);
            // Re-exporting each partition is what lets a unit that imports the module call the
            // Work functions of its partitions.
            primary += std::format("export import :P{};\n", p);
        }
        Write(root / (name + ".cppm"), primary);
        interfaces.emplace_back(name);
        for (int i = 0; i < kImplementations; ++i) {
            std::string file = std::format("{}-impl{}", name, i);
            // Use_2_1 calls Work_2_1, the function of partition P1, which is visible because an
            // implementation unit implicitly imports its module's interface. The unit's own
            // function is Work_i2_1, hidden in the unnamed namespace. For this to compile,
            // kImplementations must not exceed kPartitions.
            Write(root / (file + ".cpp"), std::format("module {};\nimport std;\nnamespace {{\n{}}}\n"
                                                      "int Use_{}_{}() {{ return static_cast<int>(Work_{}_{}(4).size()); }}\n",
                                                      name, Body(std::format("i{}_{}", m, i)), m, i, m, i));
            implementations.emplace_back(file);
        }
    }
    Write(root / "main.cpp", "import std;\nimport Bench0;\nint main() { std::cout << Work_0_0(2).size() << '\\n'; }\n");
    implementations.emplace_back("main");
}

// One compiler run from the log, with its times converted to seconds.
struct Command {
    double start = 0;
    double end = 0;
    std::string text;
};

std::vector<Command> ReadCommands(const fs::path& log)
{
    std::vector<Command> commands;
    // A log that cannot be opened gives an empty list, not an error.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long long start = 0;
        long long end = 0;
        // Each line is two times in nanoseconds and then the command: 1000000000 and 3500000000
        // become 1.0 and 3.5 s.
        fields >> start >> end;
        std::string rest;
        std::getline(fields, rest);
        commands.push_back({start / 1e9, end / 1e9, rest});
    }
    return commands;
}

std::string UnitOf(const std::string& command, std::string_view suffix)
{
    // With the suffix ".cppm --precompile", a command containing /p/Bench4-P0.cppm --precompile
    // gives Bench4-P0; a command without the suffix gives an empty string.
    auto at = command.find(suffix);
    if (at == std::string::npos) return {};
    auto begin = command.rfind('/', at);
    return command.substr(begin + 1, at - begin - 1);
}

// The longest chain of precompiles along the imports, from the measured durations.
double PrecompileChain(const Configuration& configuration, const std::map<std::string, double>& precompile)
{
    // Keyed by untyped pointers so that modules and partitions share one table. Without it, a unit
    // imported by many others would have its chain walked again for each of them.
    std::map<const void*, double> memo;
    auto time = [&](const fs::path& path) {
        // The last part of the path must equal the name that UnitOf cut from the command; a unit
        // with no measured precompile counts as 0 s.
        auto it = precompile.find(path.filename().string());
        return it == precompile.end() ? 0.0 : it->second;
    };
    // Declared before partitionChain because the two call each other. The recursion ends because
    // C++ modules cannot import each other in a cycle.
    std::function<double(const Module*)> moduleChain;
    std::function<double(const ModulePartition*)> partitionChain = [&](const ModulePartition* partition) -> double {
        if (auto it = memo.find(partition); it != memo.end()) return it->second;
        double longest = 0;
        for (const ModulePartition* dependency : partition->partitionDependencies)
            longest = std::max(longest, partitionChain(dependency));
        for (const Module* dependency : partition->moduleDependencies) longest = std::max(longest, moduleChain(dependency));
        // A unit can start only after its slowest import: if P0 takes 1.0 s and P1 and P2 take 0.5
        // s each, the chain of P2 is 2.0 s.
        return memo[partition] = longest + time(partition->path);
    };
    moduleChain = [&](const Module* module) -> double {
        if (auto it = memo.find(module); it != memo.end()) return it->second;
        double longest = 0;
        for (const auto& partition : module->partitions) longest = std::max(longest, partitionChain(partition.get()));
        return memo[module] = longest + time(module->path);
    };
    double longest = 0;
    for (const auto& module : configuration.interfaces) longest = std::max(longest, moduleChain(module.get()));
    return longest;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double TimedBuild(Configuration& configuration, std::string_view what)
{
    BuildFutures futures;
    std::mutex futuresMutex;
    auto start = Clock::now();
    BuildResult result = Build(configuration, futures, futuresMutex);
    double seconds = Seconds(Clock::now() - start);
    // A failed build stops early, so its time would mean nothing; the exception ends the benchmark
    // in main.
    if (!result.error.empty()) throw std::runtime_error(std::format("{} build failed:\n{}", what, result.error));
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    // This folder is deleted with all its contents before the project is generated, so the
    // argument must not name a folder with anything worth keeping.
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("out/bench/project");
    // This program only empties and reads the log; the lines must come from the compiler commands
    // that the builds run.
    fs::path log = argc > 2 ? fs::path(argv[2]) : fs::path("out/bench/commands.log");
    try {
        Progress::SetVerbosity(Progress::Verbosity::Quiet);
        fs::remove_all(root);
        std::vector<fs::path> interfaces;
        std::vector<fs::path> implementations;
        Generate(root, interfaces, implementations);
        Configuration configuration;
        configuration.path = root;
        configuration.name = configuration.outputName = "bench";
        configuration.GetInterfacesAndImplementations(interfaces, implementations);
        std::size_t units = interfaces.size() + implementations.size();

        // The std module is made ready first so that it is not part of the measurement.
        Configuration warmup;
        warmup.path = root / "warmup";
        warmup.name = warmup.outputName = "warmup";
        Write(warmup.path / "main.cpp", "import std;\nint main() { std::cout << 1; }\n");
        std::vector<fs::path> warmupSources{"main"};
        warmup.GetInterfacesAndImplementations({}, warmupSources);
        TimedBuild(warmup, "warm-up");
        // Drops the commands of the warm-up, so the log then holds those of the cold build alone.
        std::ofstream(log, std::ios::trunc).close();

        double cold = TimedBuild(configuration, "cold");
        // Read before the later builds run, so that it describes the cold build.
        int peak = PeakBuildProcesses();
        // Must be read before the log is emptied again for the one-touch build.
        std::vector<Command> commands = ReadCommands(log);
        double noOp = TimedBuild(configuration, "no-op");
        // The other partitions of Bench4 depend on this one, directly or through P1, and modules
        // 13 to 15 import Bench4, so the change reaches beyond its own module.
        fs::path touched = root / std::format("{}-P0.cppm", ModuleName(4));
        // Only the time stamp changes; the contents stay the same.
        fs::last_write_time(touched, fs::file_time_type::clock::now());
        std::ofstream(log, std::ios::trunc).close();
        double touch = TimedBuild(configuration, "one-touch");
        std::size_t touchCommands = ReadCommands(log).size();

        double work = 0;
        std::map<std::string, double> precompile;
        for (const Command& command : commands) {
            // Sums the durations of all commands, which overlap, so the total can be far larger
            // than the cold build's elapsed time.
            work += command.end - command.start;
            if (std::string unit = UnitOf(command.text, ".cppm --precompile"); !unit.empty())
                precompile[unit] = command.end - command.start;
        }
        int cores = BuildProcessLimit();
        double chain = PrecompileChain(configuration, precompile);
        // No schedule can beat either bound. A chain of 6 s with 80 s of work on 16 processes
        // gives max(6, 5) = 6 s, and a cold build of 7.5 s then prints as 125%.
        double ideal = std::max(chain, work / cores);
        std::println("units: {} ({} interface, {} implementation), build processes allowed: {}", units,
                     interfaces.size(), implementations.size(), cores);
        std::println("cold build:        {:.2f} s ({} commands, {:.2f} s of compiler time)", cold, commands.size(), work);
        std::println("no-op build:       {:.3f} s", noOp);
        std::println("one-touch rebuild: {:.2f} s ({} commands, touched {})", touch, touchCommands, touched.filename().string());
        std::println("peak concurrent compiler processes: {}", peak);
        std::println("ideal schedule: max(precompile chain {:.2f} s, work / {} = {:.2f} s) = {:.2f} s; cold build is {:.0f}% of it",
                     chain, cores, work / cores, ideal, 100.0 * cold / ideal);
        return 0;
    } catch (const std::exception& exception) {
        std::println(std::cerr, "bench: {}", exception.what());
        return 1;
    }
}
