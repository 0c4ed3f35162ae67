// Remembered source scans: the scan of a source is a value the build record keeps with the
// source's stamp and digest, so a run in which nothing changed opens no source. Loading a
// project keeps them in the project's record; other callers in the record of the session.
module Wendrel.Build;
import std;
import :Record;
import :Graph;
import :Session;
import :Scanning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

thread_local BuildRecord* t_scanRecord = nullptr;

// Changes whenever the scanner would read the same text differently.
constexpr std::string_view kScannerVersion = "module scanner 3";

std::string Field(std::string_view text) { return std::format("{}:{}", text.size(), text); }

// Reads "<size>:<bytes>"; false when the text is not that.
bool TakeField(std::string_view& text, std::string& field)
{
    std::size_t colon = text.find(':');
    std::size_t size = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(text.data(), text.data() + colon, size).ec != std::errc() || text.size() - colon - 1 < size)
        return false;
    field = text.substr(colon + 1, size);
    text.remove_prefix(colon + 1 + size);
    return true;
}

std::string Encode(const SourceScan& scan)
{
    std::string text = std::format("{} {} {} {}\n", static_cast<int>(scan.kind), scan.globalModuleFragment ? 1 : 0,
                                   scan.imports.size(), scan.definesMain ? 1 : 0);
    text += Field(scan.moduleName) + Field(scan.partitionName);
    for (const ScannedImport& import : scan.imports)
        text += std::format("{}{}", (import.partition ? 1 : 0) + (import.exported ? 2 : 0), Field(import.name) + Field(import.module));
    return text;
}

std::optional<SourceScan> Decode(std::string_view text)
{
    SourceScan scan;
    int kind = 0;
    int fragment = 0;
    std::size_t count = 0;
    int definesMain = 0;
    std::size_t line = text.find('\n');
    if (line == std::string_view::npos) return std::nullopt;
    std::istringstream head{std::string(text.substr(0, line))};
    if (!(head >> kind >> fragment >> count >> definesMain) || kind < 0 || kind > 4) return std::nullopt;
    text.remove_prefix(line + 1);
    scan.kind = static_cast<ModuleUnitKind>(kind);
    scan.globalModuleFragment = fragment != 0;
    scan.definesMain = definesMain != 0;
    if (!TakeField(text, scan.moduleName) || !TakeField(text, scan.partitionName)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (text.empty()) return std::nullopt;
        int flags = text.front() - '0';
        text.remove_prefix(1);
        ScannedImport import;
        import.partition = (flags & 1) != 0;
        import.exported = (flags & 2) != 0;
        if (!TakeField(text, import.name) || !TakeField(text, import.module)) return std::nullopt;
        scan.imports.push_back(std::move(import));
    }
    if (!text.empty()) return std::nullopt;
    return scan;
}

} // namespace

BuildRecord* ScanRecordScope::Active()
{
    return t_scanRecord;
}

ScanRecordScope::ScanRecordScope(BuildRecord& record) : previous(t_scanRecord)
{
    t_scanRecord = &record;
}

ScanRecordScope::~ScanRecordScope()
{
    t_scanRecord = previous;
}

std::optional<SourceScan> ScanModuleSourceFile(const fs::path& file)
{
    std::error_code error;
    std::string path = fs::absolute(file, error).lexically_normal().string();
    if (error) return std::nullopt;
    // A kept scan is of a regular file (one is made of nothing else) that has kept its stamp
    // since, so only a scan made anew asks what the file is.
    SessionScope session;
    BuildRecord& record = t_scanRecord != nullptr ? *t_scanRecord : session->Records().For({});
    std::vector<std::string> inputs{path};
    std::optional<std::string> value =
        session->Recall(record, "scan:" + path, StringHash(kScannerVersion), inputs, [&]() -> std::optional<std::string> {
            std::error_code kind;
            if (!fs::is_regular_file(path, kind)) return std::nullopt;
            return Encode(ScanModuleSource(ReadFileText(path)));
        });
    if (!value) return std::nullopt;
    if (std::optional<SourceScan> scan = Decode(*value)) return scan;
    // A kept value this scanner cannot read: scan again.
    return ScanModuleSource(ReadFileText(path));
}

} // namespace Wendrel
