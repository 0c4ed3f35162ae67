// The lock file: the commit each git source of a project resolved to, so that later builds
// check out the same commits without asking the origin, and `update` moves them on purpose.
module Wendrel.Build;
import std;
import :Toolkit;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# The commit each git source of this project resolved to. Builds check out these commits\n"
    "# and ask no remote while the cache has them; `wendrel-build update [name...]` fetches and\n"
    "# moves them. Keep this file under version control.\n";

// One instance serves the whole process, and `mutex` guards all its fields. The mutex is not
// recursive, so code that holds it may call the helpers of this namespace, which take the Lock or
// an entry, but not public functions such as LockFileInUse, which lock it again.
struct Lock {
    std::mutex mutex;
    fs::path file;                       // empty: no lock file, every fetch resolves afresh
    std::vector<LockedSource> entries;   // sorted
    std::optional<std::vector<std::string>> updating; // names to update; empty list: all
    // What RecordCommit noted since the last UseLockFile, in the order the fetches finished.
    std::vector<LockChange> changes;
    // The URLs seen for each checkout name; a second URL under one name makes SourceLabel qualify
    // it.
    std::map<std::string, std::set<std::string>, std::less<>> urlsByName;
};

Lock& TheLock()
{
    static Lock* lock = new Lock; // fetches may run on threads still going at exit
    return *lock;
}

// An entry is identified by what the source asks for, not by its name or resolved commit. Changing
// a source's branch or pin therefore matches no old entry, and the source is resolved afresh.
bool SameSource(const LockedSource& entry, const GitSource& source)
{
    return entry.url == source.url && entry.branch == source.branch && entry.pin == source.commit;
}

std::string Serialise(const std::vector<LockedSource>& entries)
{
    std::string text(kHeader);
    for (const LockedSource& entry : entries) {
        text += std::format("\n[{}]\nurl = {}\n", entry.name, entry.url);
        // Empty branch and pin are left out; Parse leaves a key it doesn't meet empty, so the
        // entry still compares equal to its source after a round trip.
        if (!entry.branch.empty()) text += std::format("branch = {}\n", entry.branch);
        if (!entry.pin.empty()) text += std::format("pin = {}\n", entry.pin);
        text += std::format("commit = {}\n", entry.commit);
    }
    return text;
}

// The format has one value per line, so a line break inside a value would be read back as a
// separate line. An entry refused here still holds in memory for this run; Save just leaves it out
// of the file.
bool Storable(const LockedSource& entry)
{
    auto plain = [](const std::string& text) { return !text.contains('\n') && !text.contains('\r'); };
    return plain(entry.name) && !entry.name.contains(']') && plain(entry.url) && plain(entry.branch) && plain(entry.pin);
}

// The result is a view into the caller's text and must not outlive it. '\r' is cut at the end
// only, which lets a file with CRLF line ends parse.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool IsFullCommit(std::string_view text)
{
    return text.size() == 40 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Reads what Serialise writes, and hand edits of it: blank lines and lines starting with '#' are
// skipped, keys may come in any order, and a repeated key keeps its last value. Anything else
// throws instead of being dropped, since a lost entry would silently be resolved to a newer
// commit.
std::vector<LockedSource> Parse(const fs::path& file, std::string_view text)
{
    std::vector<LockedSource> entries;
    int number = 0;
    auto fail = [&](std::string_view why) {
        throw std::runtime_error(std::format("{}:{}: {} (fix the line, or delete the file and build to write it anew)",
                                             file.string(), number, why));
    };
    // An entry is complete only when the next header or the end of the text is reached, so this
    // runs at both places. The line number in its message is thus where the entry ended, not where
    // the value is lacking.
    auto finish = [&] {
        if (entries.empty()) return;
        const LockedSource& last = entries.back();
        if (last.url.empty()) fail(std::format("the entry [{}] has no url", last.name));
        if (!IsFullCommit(last.commit)) fail(std::format("the entry [{}] has no 40-digit commit", last.name));
    };
    for (auto piece : std::views::split(text, '\n')) {
        ++number;
        std::string_view line = Trimmed(std::string_view(piece.begin(), piece.end()));
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with('[') && line.ends_with(']')) {
            finish();
            // A line that both starts with '[' and ends with ']' has at least two characters, so
            // the subtraction cannot wrap.
            entries.push_back({.name = std::string(line.substr(1, line.size() - 2))});
            continue;
        }
        // Only the first '=' separates: "url = a=b" gives the key "url" and the value "a=b".
        std::size_t equals = line.find('=');
        // A key before the first header has no entry to go to; `fail` throws, which keeps
        // entries.back() below from running on an empty vector.
        if (equals == std::string_view::npos || entries.empty())
            fail(std::format("expected '[name]' or 'key = value', found '{}'", line));
        std::string_view key = Trimmed(line.substr(0, equals));
        std::string value(Trimmed(line.substr(equals + 1)));
        LockedSource& entry = entries.back();
        if (key == "url") entry.url = value;
        else if (key == "branch") entry.branch = value;
        else if (key == "pin") entry.pin = value;
        else if (key == "commit") entry.commit = value;
        else fail(std::format("unknown key '{}'", key));
    }
    finish();
    // The same order as in RecordCommit, so the order of a hand-edited file doesn't matter.
    std::ranges::sort(entries, {}, [](const LockedSource& entry) { return std::tie(entry.name, entry.url, entry.branch, entry.pin); });
    return entries;
}

// The caller holds the lock's mutex.
void Save(Lock& lock)
{
    if (lock.file.empty()) return;
    std::vector<LockedSource> stored;
    std::ranges::copy_if(lock.entries, std::back_inserter(stored), Storable);
    std::string text = Serialise(stored);
    std::error_code error;
    // An unchanged file isn't touched, so its modification time stays.
    if (fs::exists(lock.file, error) && ReadFileText(lock.file) == text) return;
    WriteFileAtomically(lock.file, text);
}

// No `updating` means no update was asked for; an empty list means all sources. Otherwise a source
// can be picked by its stored name, its checkout name or its URL: an entry stored as "team/json"
// is matched by "json" too when that is the checkout's name.
bool Selected(const Lock& lock, const LockedSource& entry, std::string_view name)
{
    if (!lock.updating) return false;
    if (lock.updating->empty()) return true;
    return std::ranges::any_of(*lock.updating, [&](const std::string& wanted) {
        return wanted == entry.name || wanted == name || wanted == entry.url;
    });
}

// "parent/name" from the URL: what tells two repositories of one name apart.
std::string QualifiedLabel(std::string_view name, std::string url)
{
    while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.pop_back();
    if (url.ends_with(".git")) url.resize(url.size() - 4);
    // ':' counts as a separator for URLs of the form host:path. "host:team/json.git" loses ".git",
    // `last` is 10 and `before` is 4, so the parent is the five characters "team" plus none of the
    // separators, giving "team/json".
    std::size_t last = url.find_last_of("/\\:");
    // With `last` at 0 there is no parent, and `last - 1` below would wrap around.
    if (last == std::string::npos || last == 0) return std::string(name);
    std::size_t before = url.find_last_of("/\\:", last - 1);
    std::string parent = url.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1));
    return parent.empty() ? std::string(name) : std::format("{}/{}", parent, name);
}

} // namespace

// Starts over with another lock file; an empty path turns locking off. `updating` is left alone,
// so UpdateLockedSources may be called before or after this.
void UseLockFile(const fs::path& file)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    lock.file = file;
    lock.entries.clear();
    lock.changes.clear();
    lock.urlsByName.clear();
    std::error_code error;
    // `file` is already set here: a lock file that doesn't exist yet counts as in use, and the
    // first RecordCommit creates it.
    if (file.empty() || !fs::exists(file, error)) return;
    lock.entries = Parse(file, ReadFileText(file));
    // Keyed by the name derived from the URL, because the stored name may already be qualified.
    // Knowing the locked URLs up front lets the first source asked for get its qualified label
    // too.
    for (const LockedSource& entry : lock.entries) lock.urlsByName[DeriveName({entry.url, "", ""})].insert(entry.url);
}

void UpdateLockedSources(std::vector<std::string> names)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    lock.updating = std::move(names);
}

bool LockFileInUse()
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    return !lock.file.empty();
}

// Empty when there is no lock file, no entry, or the entry is selected for update; in each case
// Fetch::Wanted has no locked commit to go by.
std::optional<std::string> LockedCommit(const GitSource& source, std::string_view name)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    if (lock.file.empty()) return std::nullopt;
    for (const LockedSource& entry : lock.entries)
        if (SameSource(entry, source)) return Selected(lock, entry, name) ? std::nullopt : std::optional(entry.commit);
    return std::nullopt;
}

bool UpdateRequested(const GitSource& source, std::string_view name)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    // A source not locked yet can be selected as well, so a temporary entry stands for it; the
    // loop gives it the stored name if there is one.
    LockedSource entry{.name = std::string(name), .url = source.url, .branch = source.branch, .pin = source.commit};
    for (const LockedSource& each : lock.entries)
        if (SameSource(each, source)) entry.name = each.name;
    return Selected(lock, entry, name);
}

void RecordCommit(const GitSource& source, std::string_view name, const std::string& commit)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    if (lock.file.empty()) return;
    auto found = std::ranges::find_if(lock.entries, [&](const LockedSource& entry) { return SameSource(entry, source); });
    std::string before;
    if (found != lock.entries.end()) {
        before = found->commit;
        if (before == commit) {
            // An update that found nothing newer is still reported, with equal commits before and
            // after; the file needs no write.
            if (Selected(lock, *found, name)) lock.changes.push_back({found->name, source.url, before, commit});
            return;
        }
        found->commit = commit;
    } else {
        lock.entries.push_back({std::string(name), source.url, source.branch, source.commit, commit});
        std::ranges::sort(lock.entries, {}, [](const LockedSource& entry) {
            return std::tie(entry.name, entry.url, entry.branch, entry.pin);
        });
    }
    // `before` is empty for a source locked for the first time.
    lock.changes.push_back({std::string(name), source.url, before, commit});
    Save(lock);
}

std::vector<LockChange> LockChanges()
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    return lock.changes;
}

std::vector<std::string> LockedNames()
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    std::vector<std::string> names;
    for (const LockedSource& entry : lock.entries) names.push_back(entry.name);
    return names;
}

// The answer depends on the URLs seen so far: the first "json" may get the plain name, and once a
// second URL shares it, both are qualified. Asking again with the same URL adds nothing to the
// set.
std::string SourceLabel(const GitSource& source, std::string_view name)
{
    Lock& lock = TheLock();
    std::lock_guard guard(lock.mutex);
    std::set<std::string>& urls = lock.urlsByName[std::string(name)];
    urls.insert(source.url);
    return urls.size() > 1 ? QualifiedLabel(name, source.url) : std::string(name);
}

// The first pin asked for in this process claims the shared folder; another pin gets a folder of
// its own, so the two don't switch one checkout back and forth. For the pins "a", "b", "a" the
// result is shared, pinned, shared.
fs::path ClaimCheckoutFolder(const fs::path& base, std::string_view name, const std::string& sharedKey,
                             const std::string& pinnedKey, const std::string& pin)
{
    static std::mutex mutex;
    static std::map<fs::path, std::string> claims;
    fs::path shared = base / std::format("{}-{:016x}", name, StringHash(sharedKey));
    std::lock_guard guard(mutex);
    // try_emplace leaves an earlier claim as it is, so `claim->second` is the pin that came first.
    auto [claim, first] = claims.try_emplace(shared, pin);
    if (first || claim->second == pin) return shared;
    return base / std::format("{}-{:016x}", name, StringHash(pinnedKey));
}

} // namespace Wendrel
