// Reading a source's module declaration and imports, and remembering the scans.
module Wendrel.Build:Scanning;
import std;
import :Record;

namespace Wendrel {

// What a source file declares as a unit of a named module.
enum class ModuleUnitKind : std::uint8_t {
    None,                    // no module declaration
    Primary,                 // export module M;
    Partition,               // export module M:P;
    Implementation,          // module M;
    ImplementationPartition, // module M:P;
};

// One import of a named module (import M;) or of a partition of the unit's own module
// (import :P;, name without the colon). Header units are not module imports.
struct ScannedImport {
    std::string name;
    bool partition = false;
    bool exported = false;
    // For import M:P; (which only units of M may write, and then as import :P;): M.
    std::string module;
    bool operator==(const ScannedImport&) const = default;
};

// The module declaration and the imports of a source, in text order.
struct SourceScan {
    ModuleUnitKind kind = ModuleUnitKind::None;
    std::string moduleName;
    std::string partitionName;
    bool globalModuleFragment = false; // the unit begins with "module;"
    // The source defines the program's main function (int main( or auto main( outside any
    // namespace, class or function).
    bool definesMain = false;
    std::vector<ScannedImport> imports;
    bool operator==(const SourceScan&) const = default;
};

// Reads a source's module declaration and imports. Comments, string and character
// literals (raw ones too), line splices and preprocessor directive lines are skipped;
// blanks and line breaks between the tokens of a declaration do not matter; imports
// inside #if blocks count. Names are made of letters, digits, '_', '.' and '-'.
SourceScan ScanModuleSource(std::string_view text);

// The scan of a source file, or nothing when it cannot be read. A scan is a value the build
// record keeps with the file's stamp and digest, reused while they stay the same: in the
// record of the project being loaded on this thread (ScanRecordScope), else in the session's.
std::optional<SourceScan> ScanModuleSourceFile(const std::filesystem::path& file);

// While alive, ScanModuleSourceFile on this thread keeps its scans in record.
class ScanRecordScope {
public:
    // The record this thread keeps scans in now, if any (work handed to another thread, such
    // as a project function, keeps them there too).
    static BuildRecord* Active();
    explicit ScanRecordScope(BuildRecord& record);
    ~ScanRecordScope();
    ScanRecordScope(const ScanRecordScope&) = delete;
    ScanRecordScope& operator=(const ScanRecordScope&) = delete;

private:
    BuildRecord* previous;
};

} // namespace Wendrel
