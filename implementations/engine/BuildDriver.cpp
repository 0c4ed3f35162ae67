// The build driver: plans a configuration and everything it depends on into the run's one
// graph (the std module, external builds, shaders, assets, copies, units, the link), each
// configuration once, then runs it. A consumer's units wait for the module files they import,
// its link for the libraries it links: edges of the graph, not phases of a driver.
module Wendrel.Build;
import std;
import :Model;
import :Toolkit;
import :Toolchain;
import :Record;
import :Graph;
import :Session;
import :Steps;
import :Planning;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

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

template <class T>
void Append(std::vector<T>& list, const std::vector<T>& more)
{
    list.insert(list.end(), more.begin(), more.end());
}

// Names the files of the configuration's folders that are left over from steps it no longer
// has (a unit or a file taken out of the project, an output renamed): they are removed before
// anything runs, so that nothing finds them, unless a step of this run makes or reads them.
void RemoveDeadOutputs(BuildRecord& record, const std::unordered_set<std::string>& live, const std::string& buildDir,
                       const std::string& binDir)
{
    for (const std::string& key : record.Keys()) {
        if (live.contains(key)) continue;
        std::optional<RecordEntry> entry = record.Find(key);
        if (entry)
            for (const RecordedFile& output : entry->outputs) {
                bool ours = output.path.starts_with(buildDir + "/") || output.path.starts_with(binDir + "/");
                if (ours && !live.contains(output.path)) {
                    std::error_code ignored;
                    fs::remove(output.path, ignored);
                }
            }
        record.Forget(key);
    }
}

// Warnings fail the compiles of the project's own code unless the configuration says
// otherwise; code from elsewhere compiles with its warnings shown. Such a compile's identity
// says so, so that a change of the setting compiles it again and its warnings are seen.
std::vector<BuildStep> WithWarningPolicy(const Configuration& configuration, std::vector<BuildStep> steps)
{
    for (BuildStep& step : steps) {
        const BuildStep& compile = step.partOf == BuildStep::kNone ? step : steps[step.partOf];
        if (compile.sources.empty()) continue;
        if (configuration.warningsAreErrors && IsOwnCode(compile.sources.front())) continue;
        step.printedFails = false;
        step.commandHash = StringHash(std::format("{:016x}|warnings shown", step.commandHash != 0 ? step.commandHash : StringHash(step.command)));
    }
    return steps;
}

// Files that builds of an earlier layout left in a variant's folders and that nothing makes
// now: copies of the std module (35 MB each), the whole module files of two-pass compiles, the
// compile database's fingerprint.
void RemoveEarlierLayout(const Configuration& configuration)
{
    std::error_code ignored;
    for (const char* name : {"std.pcm", "std.compat.pcm"}) fs::remove(configuration.PcmDir() / name, ignored);
    fs::remove(configuration.BuildDir() / "compile-commands.fingerprint", ignored);
    fs::remove_all(configuration.BuildDir() / "bmi", ignored);
}

} // namespace

Planner::Planner(Session& session) : session(session) {}

const Configuration* Planner::OwnerOf(StepId step) const
{
    auto it = owners.find(step);
    return it == owners.end() ? nullptr : it->second;
}

const PlannedBuild& Planner::Plan(Configuration& configuration)
{
    std::string key = AbsolutePath(configuration.PcmDir());
    if (auto it = planned.find(key); it != planned.end()) return it->second;
    PlannedBuild& plan = planned[key];
    plan.configuration = &configuration;
    try {
        PlanInto(configuration, plan);
    } catch (const std::exception& exception) {
        plan.error = exception.what();
        plan.failure = std::current_exception();
    }
    return plan;
}

// The steps that make the std module (and std.compat when a unit imports it) for the
// configuration, in the cache folder its target and tuning share with other configurations.
void Planner::PlanStdModule(const Configuration& configuration, std::vector<BuildStep>& steps)
{
    fs::path folder = StdPcmDir(configuration);
    fs::create_directories(folder);
    session.Records().AddRoot(AbsolutePath(folder), folder / ".build-record");
    std::string label = std::format("Building std PCM ({}-{})", configuration.target, configuration.march);
    StdModulePlan std = Wendrel::PlanStdModule(configuration, folder / "std.pcm", label);
    if (!std.error.empty()) throw std::runtime_error(std.error);
    Append(steps, std.steps);
    if (ImportsStdCompat(configuration)) {
        StdModulePlan compat = PlanStdCompat(
            configuration, folder / "std.compat.pcm",
            std::format("Building std.compat PCM ({}-{})", configuration.target, configuration.march));
        if (!compat.error.empty()) throw std::runtime_error(compat.error);
        Append(steps, compat.steps);
    }
    if (configuration.type == ConfigurationType::Executable) {
        std::string problem;
        if (std::optional<BuildStep> support = WasiSupportStep(configuration, problem)) steps.push_back(*support);
        if (!problem.empty()) throw std::runtime_error(problem);
    }
}

void Planner::Add(PlannedBuild& plan, const std::vector<BuildStep>& steps, std::string_view labelSuffix)
{
    for (StepId id : AddSteps(session, steps, labelSuffix)) {
        plan.steps.push_back(id);
        owners.try_emplace(id, plan.configuration);
    }
}

void Planner::PlanInto(Configuration& configuration, PlannedBuild& plan)
{
    for (auto check : {FindMovedDependency, FindDependencyCycle, FindImportCycle, FindModuleWithTwoFiles, MissingForeignSource})
        if (std::string problem = check(configuration); !problem.empty()) {
            plan.error = problem;
            return;
        }

    // Dependencies first: their steps are what this configuration's steps wait for.
    std::vector<const PlannedBuild*> dependencies;
    for (Configuration* dependency : configuration.dependencies) {
        // An executable gives its dependants its units; one without units (a project that
        // holds only tests) gives nothing and has nothing to link.
        if (dependency->type == ConfigurationType::Executable && UnitSourceFiles(*dependency).empty()) continue;
        const PlannedBuild& built = Plan(*dependency);
        if (built.failure)
            plan.error = std::format("dep build for {} threw: {}", dependency->path.string(), built.error);
        else if (!built.error.empty())
            plan.error = built.error;
        if (!plan.error.empty()) return;
        dependencies.push_back(&built);
    }

    fs::path buildDir = configuration.BuildDir();
    fs::path binDir = configuration.BinDir();
    fs::create_directories(buildDir);
    fs::create_directories(binDir);
    session.HoldFolder(buildDir);
    RemoveEarlierLayout(configuration);
    std::string build = AbsolutePath(buildDir);
    std::string bin = AbsolutePath(binDir);
    session.Records().AddRoot(build, buildDir / ".build-record");
    session.Records().AddAlias(bin, build);

    std::string suffix;
    if (Configuration* parent = ParentProject(); parent != nullptr && parent != &configuration)
        suffix = std::format(" for {}", configuration.name);

    std::vector<BuildStep> steps;
    PlanStdModule(configuration, steps);
    Add(plan, steps, {});
    steps.clear();

    // The commands that make files for the configuration run before its units compile (one of
    // them may make a header they include), and so do those of its dependencies.
    std::vector<BuildStep> generators = FileCommandSteps(configuration);
    std::size_t before = plan.steps.size();
    Add(plan, generators, suffix);
    plan.generators.assign(plan.steps.begin() + static_cast<std::ptrdiff_t>(before), plan.steps.end());
    for (const PlannedBuild* dependency : dependencies) Append(plan.generators, dependency->generators);

    // The compile command: the configuration's own, then what its dependencies and its
    // external builds ask of every compile against them.
    CompileCommandParts parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    for (const PlannedBuild* dependency : dependencies)
        for (const std::string& flag : dependency->result.compileFlags) {
            AddCompileFlag(parts, flag);
            plan.result.compileFlags.push_back(flag);
        }
    std::vector<StepId> externalsDone;
    std::vector<std::string> librariesFiles;
    std::vector<std::string> linkFiles;
    std::vector<std::string> externalLinkFlags;
    for (const ExternalDependency& external : configuration.externalDependencies) {
        ExternalPlan planned = PlanExternal(external, configuration.target);
        if (!planned.error.empty()) throw std::runtime_error(planned.error);
        // One record for the cache's external checkouts, which other projects share.
        fs::path externals = ExternalCheckoutFolder(external, configuration.target).parent_path();
        fs::create_directories(externals);
        session.Records().AddRoot(AbsolutePath(externals), externals / ".build-record");
        Add(plan, planned.steps, {});
        externalsDone.push_back(plan.steps.back());
        if (!planned.librariesFile.empty()) librariesFiles.push_back(planned.librariesFile);
        if (!planned.linkFile.empty()) linkFiles.push_back(planned.linkFile);
        for (const std::string& flag : planned.flags.compileFlags) {
            AddCompileFlag(parts, flag);
            plan.result.compileFlags.push_back(flag);
        }
        Append(externalLinkFlags, planned.flags.linkFlags);
    }
    // Units and the link wait for the external code; the libraries an external build left are
    // read by each of them, so a library made again compiles the units and links again. Its
    // headers are inputs of the units that include them, by their dependency files.
    auto withExternals = [&](std::vector<BuildStep> list) {
        for (BuildStep& step : list) {
            Append(step.waitFor, externalsDone);
            Append(step.waitFor, plan.generators);
            if (!librariesFiles.empty())
                step.lateInputs = [librariesFiles] {
                    std::vector<std::string> libraries;
                    for (const std::string& file : librariesFiles) Append(libraries, ListedLibraries(file));
                    return libraries;
                };
        }
        return list;
    };

    UnitFileNames names = NameUnitFiles(configuration);
    std::atomic<bool> failed = false;
    std::string error;
    std::vector<BuildStep> shaders = ShaderSteps(configuration, CollectShaderIncludeDirs(configuration), binDir, buildDir,
                                                 failed, error);
    std::vector<BuildStep> assets = AssetSteps(configuration, binDir, failed, error);
    if (failed.load()) {
        plan.error = error;
        return;
    }
    std::vector<BuildStep> files;
    try {
        files = StagingSteps(configuration, binDir);
    } catch (const std::runtime_error& problem) {
        // A files entry that cannot be staged (a dangling link, a loop) is the project's fault.
        plan.error = problem.what();
        return;
    }
    auto foreign = std::make_shared<std::vector<BuildStep>>(
        WithWarningPolicy(configuration, withExternals(ForeignSourceSteps(configuration, parts, names))));
    auto units = std::make_shared<std::vector<BuildStep>>(
        WithWarningPolicy(configuration, withExternals(UnitSteps(configuration, parts.command, names))));

    // Link flags in their order: the configuration's own, its external builds', then each
    // dependency's, a dependency's own library before what it links itself.
    Append(plan.result.linkFlags, configuration.linkFlags);
    Append(plan.result.linkFlags, externalLinkFlags);
    for (const PlannedBuild* dependency : dependencies) Append(plan.result.linkFlags, dependency->result.linkFlags);
    std::vector<BuildStep> link = withExternals({LinkStep(configuration, names, parts.command, plan.result.linkFlags)});
    // A link does not wait for the commands, only for what it reads: the externals' response
    // files among it.
    std::erase_if(link.front().waitFor, [&](StepId step) { return std::ranges::contains(plan.generators, step); });
    // What the dependencies link of their externals, this link reads too.
    for (const PlannedBuild* dependency : dependencies) {
        Append(linkFiles, dependency->externalLinkFiles);
        Append(librariesFiles, dependency->externalLibrariesFiles);
    }
    Append(link.front().generated, linkFiles);
    if (!librariesFiles.empty())
        link.front().lateInputs = [librariesFiles] {
            std::vector<std::string> libraries;
            for (const std::string& file : librariesFiles) Append(libraries, ListedLibraries(file));
            return libraries;
        };
    plan.externalLinkFiles = linkFiles;
    plan.externalLibrariesFiles = librariesFiles;
    link.front().estimateMs = 500;
    if (configuration.type == ConfigurationType::Library) {
        // An archive is written anew, so members of units that are gone do not linger.
        std::string archive = AbsolutePath(OutputPath(configuration));
        link.front().command = std::format("rm -f {} && {}", ShellQuote(archive), link.front().command);
        link.front().commandHash = 0;
    }
    // An executable gets what its dependencies staged in their bin folders, and the shared
    // libraries it loads, beside it. Its own files win over theirs, the first dependency's
    // over a later one's.
    std::vector<BuildStep> staged;
    if (configuration.type == ConfigurationType::Executable) {
        std::unordered_set<std::string> destinations;
        for (const BuildStep& step : files) destinations.insert(step.output);
        auto stage = [&](BuildStep step) {
            if (destinations.insert(step.output).second) staged.push_back(std::move(step));
        };
        for (const Configuration* dependency : ReachableDependencies(configuration)) {
            auto it = planned.find(AbsolutePath(dependency->PcmDir()));
            if (it == planned.end()) continue;
            std::string depBin = AbsolutePath(dependency->BinDir());
            for (const std::string& file : it->second.staged)
                stage(CopyStep(file, binDir / fs::path(file).lexically_relative(depBin), true));
        }
        for (const auto& [source, destination] : SharedLibraryCopies(configuration, binDir))
            stage(CopyStep(source, destination, true));
        if (IsMsvcTarget(configuration.target)) staged.push_back(MsvcRuntimeCopy(binDir));
    }
    for (const std::vector<BuildStep>* list : {&shaders, &assets, &files})
        for (const BuildStep& step : *list) plan.staged.push_back(step.output);

    std::unordered_set<std::string> live;
    for (const std::vector<BuildStep>* list : {&generators, &shaders, &assets, &files, foreign.get(), units.get(), &link, &staged})
        for (const BuildStep& step : *list) {
            live.insert(step.output);
            if (!step.sideOutput.empty()) live.insert(step.sideOutput);
            live.insert(step.moreOutputs.begin(), step.moreOutputs.end());
        }
    RemoveDeadOutputs(session.Records().For(build + "/.build-record"), live, build, bin);

    for (const std::vector<BuildStep>* list : {&shaders, &assets, &files, foreign.get(), units.get(), &staged})
        Add(plan, *list, suffix);
    Add(plan, link, suffix);
    plan.link = plan.steps.back();
    std::unordered_set<StepId> taken;
    for (const PlannedBuild* dependency : dependencies)
        for (StepId step : dependency->targets)
            if (taken.insert(step).second) plan.targets.push_back(step);
    for (StepId step : plan.steps)
        if (taken.insert(step).second) plan.targets.push_back(step);
    RememberCompileCommands(configuration, {units, foreign});

    if (configuration.type != ConfigurationType::Executable) {
        plan.result.linkFlags.insert(plan.result.linkFlags.begin(),
                                     {"-L" + ShellQuote(binDir.string()), ShellWord("-l" + configuration.outputName)});
    }
}

std::string Planner::Explain(const BuildOutcome& outcome, const Configuration& root) const
{
    std::string text = outcome.error;
    std::set<std::string> failedConfigurations;
    std::vector<const Configuration*> reachable = ReachableDependencies(root);
    for (StepId step : outcome.failed)
        if (const Configuration* owner = OwnerOf(step); owner != nullptr && std::ranges::contains(reachable, owner))
            failedConfigurations.insert(ConfigurationLabel(*owner));
    for (const std::string& failed : failedConfigurations)
        text += std::format("{} was not built: its dependency {} failed\n", ConfigurationLabel(root), failed);
    return text;
}

BuildResult Build(Configuration& configuration)
{
    Configuration* one = &configuration;
    return BuildTogether(std::span(&one, 1));
}

BuildResult BuildTogether(std::span<Configuration* const> configurations)
{
    SessionScope session;
    Planner planner(*session);
    BuildResult result;
    std::vector<StepId> targets;
    std::unordered_set<StepId> taken;
    for (Configuration* configuration : configurations) {
        const PlannedBuild& plan = planner.Plan(*configuration);
        if (plan.failure && configuration == configurations.front()) std::rethrow_exception(plan.failure);
        if (!plan.error.empty()) {
            result.error = plan.error;
            return result;
        }
        for (StepId step : plan.targets)
            if (taken.insert(step).second) targets.push_back(step);
    }
    BuildOutcome outcome = session->Run(targets);
    if (!outcome.succeeded) {
        if (outcome.interrupted && outcome.error.empty()) {
            result.error = "interrupted";
            return result;
        }
        // The failures once, then what each configuration could not build because of them.
        result.error = outcome.error;
        std::set<std::string> lines;
        for (Configuration* configuration : configurations) {
            std::string explained = planner.Explain(outcome, *configuration).substr(outcome.error.size());
            for (auto line : std::views::split(std::string_view(explained), '\n'))
                if (!line.empty() && lines.insert(std::string(std::string_view(line.begin(), line.end()))).second)
                    result.error += std::string(std::string_view(line.begin(), line.end())) + "\n";
        }
        return result;
    }
    const PlannedBuild& first = planner.Plan(*configurations.front());
    result.relinked = session->State(first.link) == StepState::Ran;
    result.linkFlags = first.result.linkFlags;
    result.compileFlags = first.result.compileFlags;
    return result;
}

} // namespace Wendrel
