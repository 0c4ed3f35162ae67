// The build driver: brings one configuration and everything it depends on up to date.
// The driver's thread runs the phases in order; every piece of work gets a thread of its
// own, and the only joins are the ones the work needs (dependencies before the units,
// everything before the link).
module Wendrel.Build:BuildDriver_impl;
import std;
import :Shader;
import :Platform;
import :Interface;
import :Implementation;
import :External;
import :Progress;
import :Asset;
import :Clang;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Guards g_builtCommands, because dependencies are built on parallel threads that each record
// their command.
std::mutex g_builtCommandsMutex;
// Maps a build folder to the final compile command used there in this process; BuiltCompileCommand
// reads it.
std::unordered_map<std::string, std::string> g_builtCommands;

// Returns true only for the call whose text was kept; later failures are dropped. The flag is
// raised before the text is written, so error must not be read until the threads that may call
// this are joined.
bool Fail(std::atomic<bool>& failed, std::string& error, std::string text)
{
    bool expected = false;
    if (!failed.compare_exchange_strong(expected, true)) return false;
    error = std::move(text);
    return true;
}

// Releases every unit's waiters; used when the driver gives up while workers may wait.
void AnnounceAllUnits(Configuration& configuration)
{
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) {
            // The store must come before the notification, since a woken waiter checks the value
            // again and would go back to sleep on an unchanged flag.
            partition->compiled.store(true);
            partition->compiled.notify_all();
        }
        module->compiled.store(true);
        module->compiled.notify_all();
    }
}

// The state of one Build call, shared with its workers. Whatever way the driver leaves,
// the destructor stops work that has not started and joins every thread first.
struct BuildState {
    Configuration& configuration;
    // Shared by the whole dependency graph and guarded by futuresMutex, so that a configuration
    // reached along two paths is built once.
    BuildFutures& futures;
    std::mutex& futuresMutex;
    // Once set it stays set for this build. Workers look at it before they begin, so a failure
    // stops work that is still waiting to run.
    std::atomic<bool> failed = false;
    std::string error;
    fs::path buildDir;
    fs::path binDir;
    fs::path pcmDir;
    // The command grows by the flags of dependencies and externals, and must be complete before
    // StartUnits hands out references to it.
    CompileCommandParts parts;
    // Guards the two flag sets below while the dependency threads merge their results.
    std::mutex dependencyMutex;
    std::unordered_set<std::string> dependencyLinkFlags;
    std::unordered_set<std::string> dependencyCompileFlags;
    std::atomic<bool> dependencyRelinked = false;
    // Has one slot per external dependency, sized before the threads start. Each thread writes
    // only its own slot, so no lock is needed.
    std::vector<ExternalBuildResult> externalResults;
    std::vector<std::thread> work;
    std::vector<std::thread> externals;
    std::vector<std::thread> dependencies;

    ~BuildState()
    {
        // After a normal build every thread is already joined and nothing is left to do. Otherwise
        // the threads must be joined here, because destroying a joinable std::thread ends the
        // process.
        bool running = std::ranges::any_of(work, &std::thread::joinable) ||
                       std::ranges::any_of(externals, &std::thread::joinable) ||
                       std::ranges::any_of(dependencies, &std::thread::joinable);
        if (!running) return;
        // The flag is raised before the waiters are released, so a woken worker that looks at it
        // finds the build given up.
        failed.store(true);
        AnnounceAllUnits(configuration);
        JoinAll();
    }

    void Join(std::vector<std::thread>& threads)
    {
        // Skipping joined threads makes repeated calls harmless, which lets JoinAll follow an
        // earlier Join of a single list.
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }
    void JoinAll()
    {
        Join(dependencies);
        Join(externals);
        Join(work);
    }

    // Starts body on a thread of list; an exception that leaves it fails the build with
    // "<what> threw: <text>" instead of ending the process.
    template <class Body>
    void Start(std::vector<std::thread>& list, std::string what, Body body)
    {
        // The thread owns its label and body but keeps a pointer to this state, so the state must
        // stay at one address until the threads are joined.
        list.emplace_back([this, what = std::move(what), body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& exception) {
                Fail(failed, error, std::format("{} threw: {}", what, exception.what()));
            } catch (...) {
                Fail(failed, error, std::format("{} threw an unknown exception", what));
            }
        });
    }

    BuildResult Failure()
    {
        // Joining first ensures that the winning thread has finished writing error before it is
        // copied into the result.
        JoinAll();
        return BuildResult{error};
    }
};

std::vector<fs::path> CollectShaderIncludeDirs(const Configuration& configuration)
{
    // The configuration itself comes first, so its directories precede those of its dependencies
    // in the result.
    std::vector<const Configuration*> visited{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(visited));
    std::vector<fs::path> dirs;
    std::unordered_set<std::string> kept;
    for (const Configuration* each : visited) {
        for (const fs::path& entry : each->shaderIncludeDirs) {
            // An entry may name a file, in which case its folder is used: "shaders/common.hlsl"
            // adds "shaders". Repeated directories keep their first position.
            fs::path dir = fs::is_directory(entry) ? entry : entry.parent_path();
            if (kept.insert(dir.string()).second) dirs.push_back(dir);
        }
    }
    return dirs;
}

void StartShaders(BuildState& state)
{
    if (state.configuration.shaders.empty()) return;
    // The workers share one list through the pointer, because it must live on after this function
    // returns.
    auto includeDirs = std::make_shared<std::vector<fs::path>>(CollectShaderIncludeDirs(state.configuration));
    for (const Shader& shader : state.configuration.shaders) {
        // True means up to date here, the opposite of the Check calls in StartUnits, where true
        // asks for a compile.
        if (shader.Check(state.binDir)) continue;
        std::string label = std::format("Compiling shader {}", shader.path.filename().string());
        // The worker refers to the element inside configuration.shaders, so that list must not
        // change while shaders compile.
        state.Start(state.work, label, [&state, &shader, includeDirs, label] {
            Progress::Task task(label);
            if (state.failed.load()) return;
            std::string problem = shader.Compile(state.binDir, *includeDirs);
            if (!problem.empty()) Fail(state.failed, state.error, std::move(problem));
        });
    }
}

void StartExternals(BuildState& state)
{
    const auto& entries = state.configuration.externalDependencies;
    // Sizing the results before any thread starts is essential: growing the vector later would
    // move slots that workers are writing to.
    state.externalResults.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string label = std::format("Building external dep {}", entries[i].name);
        state.Start(state.externals, label, [&state, i, label] {
            Progress::Task task(label);
            if (state.failed.load()) return;
            state.externalResults[i] =
                BuildExternal(state.configuration.externalDependencies[i], state.configuration.target, state.failed);
            if (!state.externalResults[i].error.empty()) Fail(state.failed, state.error, state.externalResults[i].error);
        });
    }
}

// Brings the std module up to date in the cache and copies it into the module folder.
// Returns the reason on failure.
std::string PrepareStdModule(BuildState& state)
{
    const Configuration& configuration = state.configuration;
    fs::path stdPcmDir = StdPcmDir(configuration);
    fs::create_directories(stdPcmDir);
    std::string problem;
    {
        Progress::Task task(std::format("Building std PCM ({}-{})", configuration.target, configuration.march));
        problem = BuildStdPcm(configuration, stdPcmDir / "std.pcm");
    }
    if (!problem.empty()) return problem;
    // StartUnits and the modules' checks read pcmDir, so this function must succeed before units
    // are scheduled.
    state.pcmDir = configuration.PcmDir();
    fs::path source = stdPcmDir / "std.pcm";
    fs::path copy = state.pcmDir / "std.pcm";
    std::error_code error;
    auto copyTime = fs::last_write_time(copy, error);
    // The copy is renewed when it is missing or older than the cached file. A missing copy is
    // settled by the error test, before its meaningless time would be compared.
    if (error || copyTime < fs::last_write_time(source)) CopyFileAtomically(source, copy);
    return {};
}

// A dependency is built by the first consumer that asks for it; every other consumer
// waits for the same shared result.
void BuildDependency(BuildState& state, Configuration& dependency)
{
    if (state.failed.load()) return;
    std::shared_future<BuildResult> future;
    std::shared_ptr<std::promise<BuildResult>> promise;
    {
        std::lock_guard lock(state.futuresMutex);
        // The module folder identifies a build: two dependencies with the same folder share one
        // result, even when they are separate objects.
        fs::path key = dependency.PcmDir();
        if (auto it = state.futures.find(key); it != state.futures.end()) {
            future = it->second;
        } else {
            // Only the thread that registers the future holds a promise, so a non-null promise
            // later marks the one that must build.
            promise = std::make_shared<std::promise<BuildResult>>();
            future = promise->get_future().share();
            state.futures.emplace(std::move(key), future);
        }
    }
    if (promise) {
        try {
            // The lock is released by now. The nested build takes the same mutex for its own
            // dependencies, and holding it here would deadlock.
            promise->set_value(Build(dependency, state.futures, state.futuresMutex));
        } catch (...) {
            // The exception is stored for all consumers. Each get() below rethrows it, and the
            // wrapper from Start turns it into that consumer's failure; without it the waiters
            // would not learn the cause.
            promise->set_exception(std::current_exception());
        }
    }
    BuildResult result = future.get();
    {
        std::lock_guard lock(state.dependencyMutex);
        state.dependencyLinkFlags.insert(result.linkFlags.begin(), result.linkFlags.end());
        state.dependencyCompileFlags.insert(result.compileFlags.begin(), result.compileFlags.end());
    }
    if (!result.error.empty()) Fail(state.failed, state.error, result.error);
    if (result.relinked) state.dependencyRelinked.store(true);
}

void StartDependencies(BuildState& state)
{
    // The pointer is captured by value because the loop variable ends with each pass; the
    // configuration it points to must outlive the build.
    for (Configuration* dependency : state.configuration.dependencies) {
        std::string what = std::format("dep build for {}", dependency->path.string());
        state.Start(state.dependencies, what, [&state, dependency] { BuildDependency(state, *dependency); });
    }
}

// Schedules the C and CUDA sources that are out of date; returns whether any was.
bool StartForeignSources(BuildState& state)
{
    bool scheduled = false;
    auto schedule = [&](const fs::path& source, std::string_view extension, std::string command) {
        // Sources are listed without their extension: "src/foo" is compared as src/foo.c with
        // foo_source.o in the build folder.
        std::string object = (state.buildDir / source.filename()).string() + "_source.o";
        std::error_code error;
        auto objectTime = fs::last_write_time(object, error);
        if (!error) {
            std::error_code missing;
            auto sourceTime = fs::last_write_time(source.string() + std::string(extension), missing);
            if (missing || !(objectTime < sourceTime)) return;
        }
        scheduled = true;
        std::string label = std::format("Compiling {}{}", source.filename().string(), extension);
        // The worker owns its finished command text, so the driver may go on extending
        // parts.command while C and CUDA sources compile.
        state.Start(state.work, label, [&state, label, object, command = std::move(command)] {
            Progress::Task task(label);
            if (state.failed.load()) return;
            std::string printed = RunCommand(command);
            // Any printed text, a warning included, fails the build. The object is then removed so
            // that the next build does not take it for up to date.
            if (printed.empty()) return;
            std::error_code ignored;
            fs::remove(object, ignored);
            Fail(state.failed, state.error, std::move(printed));
        });
    };
    for (const fs::path& source : state.configuration.cFiles)
        schedule(source, ".c", CSourceCommand(state.configuration, state.parts, source));
    for (const fs::path& source : state.configuration.cudaFiles)
        schedule(source, ".cu", CudaSourceCommand(state.configuration, source));
    return scheduled;
}

// Interface units first (their checks answer the implementation units' from the memo),
// then implementation units. Returns whether any unit was scheduled.
bool StartUnits(BuildState& state, fs::file_time_type newestInput)
{
    bool scheduled = false;
    // Unit workers keep a reference to this string instead of a copy, so it must not change until
    // they are joined.
    const std::string& command = state.parts.command;
    for (const std::unique_ptr<Module>& owned : state.configuration.interfaces) {
        Module* module = owned.get();
        // The checks run on the driver's thread; a worker is started only for a module that needs
        // compiling.
        if (!module->Check(state.pcmDir, newestInput)) continue;
        scheduled = true;
        state.Start(state.work, "Module::Compile", [&state, module, &command] {
            Progress::Task task(std::format("Compiling interface {}", module->path.filename().string()));
            module->Compile(command, state.pcmDir, state.buildDir, state.failed, state.error);
        });
    }
    for (const Implementation& owned : state.configuration.implementations) {
        const Implementation* unit = &owned;
        if (!unit->Check(state.buildDir, state.pcmDir, newestInput)) continue;
        scheduled = true;
        state.Start(state.work, "Implementation::Compile", [&state, unit, &command] {
            Progress::Task task(std::format("Compiling {}.cpp", unit->path.filename().string()));
            unit->Compile(command, state.buildDir, state.failed, state.error);
        });
    }
    return scheduled;
}

// Runs the link when the output must be produced again; the text it printed is the error.
std::string LinkOutput(BuildState& state, bool& relinked, const std::unordered_set<std::string>& linkFlags)
{
    Configuration& configuration = state.configuration;
    // relinked comes in true when a unit, a C or CUDA source or a dependency was rebuilt. Only
    // otherwise is the output itself examined, and the caller sees the final answer through the
    // reference.
    if (!relinked) relinked = OutputIsStale(configuration);
    if (!relinked) return {};
    bool executable = configuration.type == ConfigurationType::Executable;
    if (executable && IsMsvcTarget(configuration.target))
        (void)std::system(std::format("cp -f \"${{LIBCXX_DIR}}/lib/c++.dll\" {}",
                                      ShellQuote((state.binDir / "c++.dll").string()))
                              .c_str());
    else if (executable)
        CopySharedLibraries(configuration, state.binDir);
    fs::path output = OutputPath(configuration);
    // An archive is written anew, so members of units that are gone do not linger.
    if (configuration.type == ConfigurationType::Library) fs::remove(output);
    Progress::Task task(std::format("Linking {}", configuration.outputName));
    std::string printed = RunCommand(LinkCommand(configuration, state.parts.command, ObjectList(configuration),
                                                 LinkFlagText(configuration, linkFlags)));
    // An output that came with a warning is not kept, so the next build links again.
    if (!printed.empty()) fs::remove(output);
    return printed;
}

BuildResult BuildConfiguration(BuildState& state)
{
    Configuration& configuration = state.configuration;
    // These flags may remain from an earlier build of the same configuration. They are cleared
    // before any worker starts, so that old checks and finished marks are not taken for this
    // build's.
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        module->checkDone = false;
        module->compiled.store(false);
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) {
            partition->checkDone = false;
            partition->compiled.store(false);
        }
    }
    state.buildDir = configuration.BuildDir();
    state.binDir = configuration.BinDir();
    fs::create_directories(state.buildDir);
    fs::create_directories(state.binDir);

    // Shaders, assets, file copies and externals need no std module, so they are started first and
    // run while it is prepared.
    StartShaders(state);
    if (!configuration.assets.empty())
        StartAssetStep(configuration, state.binDir, state.work, state.failed, state.error);
    state.Start(state.work, "Copying files",
                [&state] { CopyConfigurationFiles(state.configuration, state.binDir, state.failed, state.error); });
    StartExternals(state);

    if (std::string problem = PrepareStdModule(state); !problem.empty()) {
        // Workers may still be running on this path. The flag stops those that have not begun, and
        // the destructor of the state joins the rest.
        state.failed.store(true);
        return BuildResult{problem};
    }
    state.parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    StartDependencies(state);
    bool relinked = StartForeignSources(state);

    // Both groups must finish before their flags, times and relink marks are read below. Shaders,
    // assets and copies in work keep running meanwhile.
    state.Join(state.dependencies);
    state.Join(state.externals);
    if (state.failed.load()) return state.Failure();

    // Only an executable has its dependencies' outputs placed beside it; a library passes link
    // flags on to its consumers instead.
    if (configuration.type == ConfigurationType::Executable) {
        try {
            StageDependencyOutputs(configuration, state.binDir);
        } catch (const fs::filesystem_error& exception) {
            state.failed.store(true);
            state.JoinAll();
            return BuildResult{exception.what()};
        }
    }

    BuildResult result;
    if (state.dependencyRelinked.load()) relinked = true;
    // The result carries the dependencies' flags as well as this configuration's own, so link
    // flags travel up the graph to every consumer.
    result.linkFlags = state.dependencyLinkFlags;
    result.linkFlags.insert(configuration.linkFlags.begin(), configuration.linkFlags.end());
    for (const std::string& flag : state.dependencyCompileFlags) state.parts.command += " " + flag;
    result.compileFlags = state.dependencyCompileFlags;
    // Starting from the smallest time leaves it in place when there are no externals. Otherwise
    // the newest library decides: times of 10:00 and 12:00 give 12:00, which is passed to each
    // unit's check.
    fs::file_time_type newestInput = fs::file_time_type::min();
    for (const ExternalBuildResult& external : state.externalResults) {
        for (const std::string& flag : external.compileFlags) {
            state.parts.command += " " + flag;
            result.compileFlags.insert(flag);
        }
        result.linkFlags.insert(external.linkFlags.begin(), external.linkFlags.end());
        newestInput = std::max(newestInput, external.newestLibraryTime);
    }
    {
        std::lock_guard lock(g_builtCommandsMutex);
        // Recorded only now, when all dependency and external flags have been added, so
        // BuiltCompileCommand returns the text the units are compiled with.
        g_builtCommands[state.buildDir.string()] = state.parts.command;
    }

    if (StartUnits(state, newestInput)) relinked = true;
    // This also waits for shaders, assets and copies, so a failure in any of them prevents the
    // link.
    state.Join(state.work);
    if (state.failed.load()) return BuildResult{state.error};

    // The link runs before the flags below are added, so a library is not told to link against
    // itself.
    result.error = LinkOutput(state, relinked, result.linkFlags);
    result.relinked = relinked;
    if (configuration.type != ConfigurationType::Executable) {
        // Consumers receive the folder and name of this library: an output name of "greeter" adds
        // -lgreeter.
        result.linkFlags.insert("-L" + ShellQuote(state.binDir.string()));
        result.linkFlags.insert(ShellWord("-l" + configuration.outputName));
    }
    return result;
}

} // namespace

// Gives nullopt until a build in this process has assembled the command for this build folder. The
// text is copied while the lock is held.
std::optional<std::string> BuiltCompileCommand(const Configuration& configuration)
{
    std::lock_guard lock(g_builtCommandsMutex);
    if (auto it = g_builtCommands.find(configuration.BuildDir().string()); it != g_builtCommands.end()) return it->second;
    return std::nullopt;
}

BuildResult Build(Configuration& configuration, BuildFutures& futures, std::mutex& futuresMutex)
{
    // The cycle check must precede any thread: in a dependency cycle, each build would wait for
    // the other's future and none would finish.
    if (std::string cycle = FindDependencyCycle(configuration); !cycle.empty()) return BuildResult{cycle};
    if (std::string cycle = FindImportCycle(configuration); !cycle.empty()) return BuildResult{cycle};
    // The state stays in this frame while its threads use it, and its destructor runs only after
    // the result has been made.
    BuildState state{configuration, futures, futuresMutex};
    return BuildConfiguration(state);
}

} // namespace Wendrel
