// The build driver: brings one configuration and everything it depends on up to date.
// The driver's thread runs the phases in order and plans the steps of each; the steps run on
// workers, and each output is recorded with what it was made from, so the next build
// rebuilds exactly what changed. Dependencies are built on threads of their own and shared by
// every consumer of the run; a consumer's units start once the dependencies' module files are
// current, and only its link waits for the rest of their builds.
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Steps;
import :Planning;
import :Toolkit;
import :Toolchain;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The state of one Build call, shared with its workers. Whatever way the driver leaves, the
// destructor stops work that has not started and joins every thread first.
// A dependency as a consumer sees it: when its module files are current, and when it is done.
struct DependencyBuild {
    Configuration* configuration;
    std::shared_future<BuildResult> modules;
    std::shared_future<BuildResult> done;
};

struct BuildState {
    Configuration& configuration;
    BuildFutures& futures;
    std::mutex& futuresMutex;
    // Set when a consumer waits for this build's module files; kept until they are announced.
    std::shared_ptr<std::promise<BuildResult>> modulesPromise;
    std::once_flag modulesAnnounced;
    std::vector<DependencyBuild> dependencyBuilds;
    std::atomic<bool> failed = false;
    std::string error;
    fs::path buildDir;
    fs::path binDir;
    fs::path pcmDir;
    CompileCommandParts parts;
    std::optional<BuildFolderLock> lock;
    std::optional<BuildRecord> record;
    StatCache stats;
    std::optional<StepContext> context;
    UnitFileNames names;
    std::unordered_set<std::string> liveOutputs;
    std::unordered_set<std::string> dependencyLinkFlags;
    std::unordered_set<std::string> dependencyCompileFlags;
    std::vector<ExternalBuildResult> externalResults;
    std::vector<std::thread> work;
    std::vector<std::thread> externals;
    std::vector<std::thread> dependencies;
    // A configuration without dependencies plans its units before any step starts, so the
    // progress total is known from the first step on.
    std::shared_ptr<std::vector<BuildStep>> earlyUnits;
    std::vector<bool> earlyChosen;
    bool linkExpected = false;
    // A configuration that waits for its dependencies plans its units after them; until
    // then the progress total counts the units whose objects are missing, and the link.
    int provisionalSteps = 0;
    bool foreignStale = false; // a C or CUDA source compiles, so the output links again
    // Appended to the labels of its steps when this is not the run's own project (a test,
    // a dependency), so a line says whose main.cpp is compiling.
    std::string labelSuffix;

    ~BuildState()
    {
        bool running = std::ranges::any_of(work, &std::thread::joinable) ||
                       std::ranges::any_of(externals, &std::thread::joinable) ||
                       std::ranges::any_of(dependencies, &std::thread::joinable);
        if (running) failed.store(true);
        JoinAll();
    }

    void Join(std::vector<std::thread>& threads)
    {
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
        list.emplace_back([this, what = std::move(what), body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& exception) {
                FailBuild(failed, error, std::format("{} threw: {}", what, exception.what()));
            } catch (...) {
                FailBuild(failed, error, std::format("{} threw an unknown exception", what));
            }
        });
    }

    BuildResult Failure()
    {
        failed.store(true);
        JoinAll();
        return BuildResult{error};
    }

    // Plans steps whose outputs belong to this build; outputs the record knows but no
    // planned step makes any more are removed before the units compile.
    std::vector<BuildStep> Claim(std::vector<BuildStep> steps)
    {
        for (const BuildStep& step : steps) liveOutputs.insert(step.output);
        return steps;
    }

    std::vector<BuildStep> CopySteps(const FileCopies& copies, bool generatedSources)
    {
        std::vector<BuildStep> steps;
        for (const auto& [source, destination] : copies) steps.push_back(CopyStep(source, destination, generatedSources));
        return Claim(std::move(steps));
    }

    // Runs the steps that must run; on a work thread, its own progress step labels them.
    // The steps it will show are added to the progress total before the first starts.
    void RunNow(const std::vector<BuildStep>& steps)
    {
        if (failed.load()) return;
        std::vector<bool> chosen = StepsToRun(steps, *context);
        Progress::Expect(ProgressStepsOf(steps, chosen));
        RunSteps(steps, chosen, *context);
    }

    // Tells the consumers waiting for this build's module files that they are current, with
    // the compile flags their units need, or that the build failed. Only the first call counts.
    void AnnounceModules(const BuildResult& result)
    {
        if (!modulesPromise) return;
        std::call_once(modulesAnnounced, [&] {
            BuildResult modules;
            // The text of a failure is the dependency's final result; this only tells that
            // there is one, without reading `error` while a worker may still be writing it.
            modules.error = !result.error.empty() ? result.error : failed.load() ? "failed" : "";
            modules.compileFlags = result.compileFlags;
            modulesPromise->set_value(std::move(modules));
        });
    }

    void Label(std::vector<BuildStep>& steps) const
    {
        if (labelSuffix.empty()) return;
        for (BuildStep& step : steps)
            if (!step.task.empty()) step.task += labelSuffix;
    }
};

std::vector<fs::path> CollectShaderIncludeDirs(const Configuration& configuration)
{
    std::vector<const Configuration*> visited{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(visited));
    std::vector<fs::path> dirs;
    std::unordered_set<std::string> kept;
    for (const Configuration* each : visited) {
        for (const fs::path& entry : each->shaderIncludeDirs) {
            fs::path dir = fs::is_directory(entry) ? entry : entry.parent_path();
            if (kept.insert(dir.string()).second) dirs.push_back(dir);
        }
    }
    return dirs;
}

void StartShaders(BuildState& state)
{
    if (state.configuration.shaders.empty()) return;
    auto steps = std::make_shared<std::vector<BuildStep>>(state.Claim(ShaderSteps(
        state.configuration, CollectShaderIncludeDirs(state.configuration), state.binDir, state.buildDir, state.failed,
        state.error)));
    auto chosen = std::make_shared<std::vector<bool>>(StepsToRun(*steps, *state.context));
    Progress::Expect(ProgressStepsOf(*steps, *chosen));
    state.Start(state.work, "Compiling shaders", [&state, steps, chosen] {
        if (!state.failed.load()) RunSteps(*steps, *chosen, *state.context);
    });
}

void StartAssets(BuildState& state)
{
    if (state.configuration.assets.empty()) return;
    auto steps = std::make_shared<std::vector<BuildStep>>(
        state.Claim(AssetSteps(state.configuration, state.binDir, state.failed, state.error)));
    auto chosen = std::make_shared<std::vector<bool>>(StepsToRun(*steps, *state.context));
    Progress::Expect(ProgressStepsOf(*steps, *chosen));
    state.Start(state.work, "Converting assets", [&state, steps, chosen] {
        if (!state.failed.load()) RunSteps(*steps, *chosen, *state.context);
    });
}

// The configuration's files are copied on a work thread; its progress step shows always.
void StartFileCopies(BuildState& state)
{
    std::shared_ptr<std::vector<BuildStep>> steps;
    try {
        steps = std::make_shared<std::vector<BuildStep>>(
            state.CopySteps(ConfigurationFileCopies(state.configuration, state.binDir), false));
    } catch (const std::exception& exception) {
        FailBuild(state.failed, state.error, exception.what());
    }
    if (!steps || steps->empty()) return;
    auto chosen = std::make_shared<std::vector<bool>>(StepsToRun(*steps, *state.context));
    bool copying = std::ranges::contains(*chosen, true);
    if (copying) Progress::Expect(1);
    state.Start(state.work, "Copying files", [&state, steps, chosen, copying] {
        std::optional<Progress::Task> task;
        if (copying) task.emplace(std::format("Copying files for {}", state.configuration.name));
        if (state.failed.load()) return;
        // Folders are copied with their whole tree, empty folders included.
        for (const fs::path& entry : state.configuration.files) {
            fs::path from = InConfigurationFolder(state.configuration, entry);
            if (!fs::is_directory(from)) continue;
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from))
                if (entry.is_directory()) fs::create_directories(state.binDir / from.filename() / fs::relative(entry.path(), from));
        }
        if (copying) RunSteps(*steps, *chosen, *state.context);
    });
}

void StartExternals(BuildState& state)
{
    const auto& entries = state.configuration.externalDependencies;
    state.externalResults.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string name = entries[i].name.empty() ? DeriveName(entries[i].source) : entries[i].name;
        std::string label = std::format("Building external dep {}", name);
        state.Start(state.externals, label, [&state, i, label] {
            Progress::Task task(label);
            if (state.failed.load()) return;
            state.externalResults[i] =
                BuildExternal(state.configuration.externalDependencies[i], state.configuration.target, state.failed);
            if (!state.externalResults[i].error.empty()) FailBuild(state.failed, state.error, state.externalResults[i].error);
        });
    }
}

// The libraries that the external dependencies built are inputs of every unit and of the
// link, so that a library its own build remade recompiles the units and relinks.
void AddExternalLibraryInputs(const BuildState& state, BuildStep& step)
{
    for (const ExternalBuildResult& external : state.externalResults)
        for (const fs::path& library : external.libraryFiles) step.generated.push_back(AbsolutePath(library));
}

// Brings the std module up to date in the cache and copies it into the module folder.
// Returns the reason on failure.
std::string PrepareStdModule(BuildState& state)
{
    const Configuration& configuration = state.configuration;
    fs::path stdPcmDir = StdPcmDir(configuration);
    fs::create_directories(stdPcmDir);
    std::string problem = BuildStdPcm(configuration, stdPcmDir / "std.pcm",
                                      std::format("Building std PCM ({}-{})", configuration.target, configuration.march));
    if (problem.empty() && ImportsStdCompat(configuration))
        problem = BuildStdCompatPcm(configuration, stdPcmDir / "std.compat.pcm",
                                    std::format("Building std.compat PCM ({}-{})", configuration.target, configuration.march));
    if (!problem.empty()) return problem;
    // Tests use the std module in the cache, so test builds keep no copy of their own; nor
    // does a configuration without C++ units, whose module folder nobody imports from.
    if (configuration.isTest || (configuration.interfaces.empty() && configuration.implementations.empty())) return {};
    std::vector<BuildStep> copy = state.CopySteps({{stdPcmDir / "std.pcm", state.pcmDir / "std.pcm"}}, true);
    if (StepsToRun(copy, *state.context)[0]) return RunStep(copy[0], *state.context);
    return {};
}

BuildResult BuildAnnouncingModules(Configuration& configuration, BuildFutures& futures, std::mutex& futuresMutex,
                                   std::shared_ptr<std::promise<BuildResult>> modulesPromise);

// A dependency is built by the first consumer that asks for it, on a thread of that
// consumer's; every other consumer waits for the same shared results.
void StartDependencies(BuildState& state)
{
    for (Configuration* dependency : state.configuration.dependencies) {
        DependencyBuild build{dependency, {}, {}};
        std::shared_ptr<std::promise<BuildResult>> done;
        std::shared_ptr<std::promise<BuildResult>> modules;
        {
            std::lock_guard lock(state.futuresMutex);
            fs::path key = dependency->PcmDir();
            if (auto it = state.futures.find(key); it != state.futures.end()) {
                build.done = it->second;
                auto ready = state.futures.modulesReady.find(key);
                build.modules = ready != state.futures.modulesReady.end() ? ready->second : it->second;
            } else {
                done = std::make_shared<std::promise<BuildResult>>();
                modules = std::make_shared<std::promise<BuildResult>>();
                build.done = done->get_future().share();
                build.modules = modules->get_future().share();
                state.futures.modulesReady.emplace(key, build.modules);
                state.futures.emplace(std::move(key), build.done);
            }
        }
        state.dependencyBuilds.push_back(build);
        if (!done) continue;
        state.dependencies.emplace_back([&state, dependency, done, modules] {
            try {
                done->set_value(BuildAnnouncingModules(*dependency, state.futures, state.futuresMutex, modules));
            } catch (...) {
                // Whoever still waits for the module files learns of the failure as well.
                try {
                    modules->set_exception(std::current_exception());
                } catch (const std::future_error&) {
                }
                done->set_exception(std::current_exception());
            }
        });
    }
}

// Waits for one of the dependencies' results; a failed dependency fails this build with its
// error, and one that threw with "dep build for <path> threw: <text>".
std::optional<BuildResult> DependencyResult(BuildState& state, const DependencyBuild& build,
                                            const std::shared_future<BuildResult>& future)
{
    try {
        const BuildResult& result = future.get();
        if (!result.error.empty()) FailBuild(state.failed, state.error, result.error);
        return result;
    } catch (const std::exception& exception) {
        FailBuild(state.failed, state.error,
                  std::format("dep build for {} threw: {}", build.configuration->path.string(), exception.what()));
    } catch (...) {
        FailBuild(state.failed, state.error,
                  std::format("dep build for {} threw an unknown exception", build.configuration->path.string()));
    }
    return std::nullopt;
}

// What the units need: the dependencies' module files current and their compile flags.
void WaitForDependencyModules(BuildState& state)
{
    for (const DependencyBuild& build : state.dependencyBuilds) {
        try {
            const BuildResult& modules = build.modules.get();
            state.dependencyCompileFlags.insert(modules.compileFlags.begin(), modules.compileFlags.end());
            if (modules.error.empty()) continue;
        } catch (...) {
        }
        // A failed dependency: its final result carries the error this build reports.
        DependencyResult(state, build, build.done);
        if (!state.failed.load())
            FailBuild(state.failed, state.error, std::format("dep build for {} failed", build.configuration->path.string()));
    }
}

// What the link needs: the dependencies done, and their link flags.
void WaitForDependencies(BuildState& state)
{
    for (const DependencyBuild& build : state.dependencyBuilds)
        if (std::optional<BuildResult> result = DependencyResult(state, build, build.done))
            state.dependencyLinkFlags.insert(result->linkFlags.begin(), result->linkFlags.end());
    state.Join(state.dependencies);
}

// C and CUDA sources need nothing the dependencies make, so they compile while those build.
StepPlan StartForeignSources(BuildState& state)
{
    auto steps = std::make_shared<std::vector<BuildStep>>(
        state.Claim(ForeignSourceSteps(state.configuration, state.parts, state.names)));
    state.Label(*steps);
    if (steps->empty()) return steps;
    auto chosen = std::make_shared<std::vector<bool>>(StepsToRun(*steps, *state.context));
    state.foreignStale = std::ranges::contains(*chosen, true);
    Progress::Expect(ProgressStepsOf(*steps, *chosen));
    state.Start(state.work, "Compiling C sources", [&state, steps, chosen] {
        if (!state.failed.load()) RunSteps(*steps, *chosen, *state.context);
    });
    return steps;
}

// Outputs that an earlier build of this folder made and no step makes any more (a unit or
// a file taken out of the project) are removed, so that nothing finds them.
void RemoveDeadOutputs(BuildState& state)
{
    std::string build = AbsolutePath(state.buildDir) + "/";
    std::string bin = AbsolutePath(state.binDir) + "/";
    for (const std::string& output : state.record->Outputs()) {
        if (state.liveOutputs.contains(output)) continue;
        std::error_code ignored;
        if (output.starts_with(build) || output.starts_with(bin)) fs::remove(output, ignored);
        // What a unit's step wrote beside its module file (the whole module file, or the
        // object of a one-pass compile) is recorded among its inputs.
        if (std::optional<RecordEntry> entry = state.record->Find(output))
            for (const RecordedInput& input : entry->inputs)
                if (input.path.starts_with(build) && (input.path.starts_with(build + "bmi/") || input.path.ends_with(".o")))
                    fs::remove(input.path, ignored);
        state.record->Forget(output);
    }
}

// Runs the link when its inputs or its command changed; the text it printed is the error.
std::string LinkOutput(BuildState& state, const BuildStep& link, bool& relinked)
{
    std::vector<BuildStep> steps{link};
    if (!StepsToRun(steps, *state.context)[0]) {
        if (state.linkExpected) Progress::Unexpect(1);
        return {};
    }
    if (!state.linkExpected) Progress::Expect(1);
    relinked = true;
    Configuration& configuration = state.configuration;
    if (configuration.type == ConfigurationType::Executable && IsMsvcTarget(configuration.target))
        (void)std::system(std::format("cp -f \"${{LIBCXX_DIR}}/lib/c++.dll\" {}",
                                      ShellQuote((state.binDir / "c++.dll").string()))
                              .c_str());
    // An archive is written anew, so members of units that are gone do not linger.
    if (configuration.type == ConfigurationType::Library) fs::remove(OutputPath(configuration));
    Progress::Task task(link.task);
    return RunStep(link, *state.context);
}

// Plans the units of a configuration that waits for nothing (no dependencies, no external
// builds: its compile command is complete now) and adds them, and the link they lead to, to
// the progress total before any step starts.
void PlanUnitsEarly(BuildState& state)
{
    state.earlyUnits = std::make_shared<std::vector<BuildStep>>(
        state.Claim(UnitSteps(state.configuration, state.parts.command, state.names)));
    state.Label(*state.earlyUnits);
    state.earlyChosen = StepsToRun(*state.earlyUnits, *state.context);
    int steps = ProgressStepsOf(*state.earlyUnits, state.earlyChosen);
    std::vector<BuildStep> foreign = ForeignSourceSteps(state.configuration, state.parts, state.names);
    bool foreignStale = std::ranges::contains(StepsToRun(foreign, *state.context), true);
    state.linkExpected = steps > 0 || foreignStale;
    Progress::Expect(steps + (state.linkExpected ? 1 : 0));
}

// The units and link of a configuration that must run whatever its dependencies do: those
// whose objects do not exist yet. Counted before the dependencies build, so a cold build's
// total is right from the first step; corrected once the units are planned.
void ExpectMissingOutputs(BuildState& state)
{
    const Configuration& configuration = state.configuration;
    int missing = 0;
    auto count = [&](const void* unit) {
        if (auto it = state.names.units.find(unit); it != state.names.units.end() && !state.stats.Get(it->second.object).stamp.exists)
            ++missing;
    };
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        count(module.get());
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) count(partition.get());
    }
    for (const Implementation& implementation : configuration.implementations) count(&implementation);
    bool link = missing > 0 || !state.stats.Get(AbsolutePath(OutputPath(configuration))).stamp.exists;
    state.provisionalSteps = missing + (link ? 1 : 0);
    Progress::Expect(state.provisionalSteps);
}

// Plans the units once the dependencies are built and brings the progress total from the
// provisional count to what will run.
void RunPlannedUnits(BuildState& state, const std::vector<BuildStep>& units, const std::function<void()>& modulesReady)
{
    if (state.failed.load()) return;
    std::vector<bool> chosen = StepsToRun(units, *state.context);
    int steps = ProgressStepsOf(units, chosen);
    state.linkExpected = steps > 0 || state.foreignStale ||
                         !state.stats.Get(AbsolutePath(OutputPath(state.configuration))).stamp.exists;
    int planned = steps + (state.linkExpected ? 1 : 0);
    if (planned > state.provisionalSteps) Progress::Expect(planned - state.provisionalSteps);
    else Progress::Unexpect(state.provisionalSteps - planned);
    RunSteps(units, chosen, *state.context, modulesReady);
}

BuildResult BuildConfiguration(BuildState& state)
{
    Configuration& configuration = state.configuration;
    state.buildDir = configuration.BuildDir();
    state.binDir = configuration.BinDir();
    state.pcmDir = configuration.PcmDir();
    fs::create_directories(state.buildDir);
    fs::create_directories(state.binDir);
    state.lock.emplace(state.buildDir);
    state.record.emplace(state.buildDir / ".build-record");
    state.context.emplace(*state.record, state.stats, state.failed, state.error, state.lock->Descriptor());
    state.names = NameUnitFiles(configuration);

    if (Configuration* parent = ParentProject(); parent != nullptr && parent != &configuration)
        state.labelSuffix = std::format(" for {}", configuration.name);

    if (std::string problem = PrepareStdModule(state); !problem.empty()) return BuildResult{problem};
    state.parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    if (configuration.dependencies.empty() && configuration.externalDependencies.empty()) PlanUnitsEarly(state);
    else ExpectMissingOutputs(state);

    StartShaders(state);
    StartAssets(state);
    StartFileCopies(state);
    StartExternals(state);
    StartDependencies(state);
    // C sources may include the headers of the external libraries, so with any they wait.
    bool foreignSourcesWait = !configuration.externalDependencies.empty();
    StepPlan foreignSources = foreignSourcesWait ? nullptr : StartForeignSources(state);

    WaitForDependencyModules(state);
    state.Join(state.externals);
    if (state.failed.load()) return state.Failure();

    BuildResult result;
    for (const std::string& flag : state.dependencyCompileFlags) state.parts.command += " " + flag;
    result.compileFlags = state.dependencyCompileFlags;
    for (const ExternalBuildResult& external : state.externalResults) {
        for (const std::string& flag : external.compileFlags) {
            state.parts.command += " " + flag;
            state.parts.extraCompileFlags += " " + flag;
            result.compileFlags.insert(flag);
        }
    }
    if (foreignSourcesWait) foreignSources = StartForeignSources(state);

    auto units = state.earlyUnits; // planned already when there are no externals
    if (!units) {
        units = std::make_shared<std::vector<BuildStep>>(state.Claim(UnitSteps(configuration, state.parts.command, state.names)));
        state.Label(*units);
        for (BuildStep& unit : *units) AddExternalLibraryInputs(state, unit);
    }
    std::vector<BuildStep> sharedLibraries = state.CopySteps(SharedLibraryCopies(configuration, state.binDir), true);
    state.liveOutputs.insert(AbsolutePath(OutputPath(configuration)));
    RemoveDeadOutputs(state);
    RememberCompileCommands(configuration, {units, foreignSources});

    // Consumers waiting for this build's module files may start once its precompiles are done.
    auto modulesReady = [&] { state.AnnounceModules(result); };
    if (state.earlyUnits) {
        if (!state.failed.load()) RunSteps(*units, state.earlyChosen, *state.context, modulesReady);
    } else {
        RunPlannedUnits(state, *units, modulesReady);
    }
    state.Join(state.work);
    WaitForDependencies(state);
    if (state.failed.load()) return BuildResult{state.error};

    if (configuration.type == ConfigurationType::Executable)
        state.RunNow(state.CopySteps(DependencyOutputCopies(configuration, state.binDir), true));
    if (state.failed.load()) return BuildResult{state.error};

    result.linkFlags = state.dependencyLinkFlags;
    result.linkFlags.insert(configuration.linkFlags.begin(), configuration.linkFlags.end());
    for (const ExternalBuildResult& external : state.externalResults)
        result.linkFlags.insert(external.linkFlags.begin(), external.linkFlags.end());
    BuildStep link = LinkStep(configuration, state.names, state.parts.command, result.linkFlags);
    AddExternalLibraryInputs(state, link);

    state.RunNow(sharedLibraries);
    if (state.failed.load()) return BuildResult{state.error};
    bool relinked = false;
    result.error = LinkOutput(state, link, relinked);
    result.relinked = relinked;
    state.record->Compact();
    if (configuration.type != ConfigurationType::Executable) {
        result.linkFlags.insert("-L" + ShellQuote(state.binDir.string()));
        result.linkFlags.insert(ShellWord("-l" + configuration.outputName));
    }
    return result;
}

BuildResult BuildAnnouncingModules(Configuration& configuration, BuildFutures& futures, std::mutex& futuresMutex,
                                   std::shared_ptr<std::promise<BuildResult>> modulesPromise)
{
    BuildResult result;
    if (std::string moved = FindMovedDependency(configuration); !moved.empty()) result.error = moved;
    else if (std::string cycle = FindDependencyCycle(configuration); !cycle.empty()) result.error = cycle;
    else if (std::string cycle = FindImportCycle(configuration); !cycle.empty()) result.error = cycle;
    else if (std::string missing = MissingForeignSource(configuration); !missing.empty()) result.error = missing;
    if (!result.error.empty()) {
        if (modulesPromise) modulesPromise->set_value(result);
        return result;
    }
    BuildState state{configuration, futures, futuresMutex, std::move(modulesPromise)};
    result = BuildConfiguration(state);
    state.AnnounceModules(result);
    return result;
}

} // namespace

BuildResult Build(Configuration& configuration, BuildFutures& futures, std::mutex& futuresMutex)
{
    return BuildAnnouncingModules(configuration, futures, futuresMutex, nullptr);
}

} // namespace Wendrel
