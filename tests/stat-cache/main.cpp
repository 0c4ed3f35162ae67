// The stat cache on the real disk: a stamp taken through an opened folder is the stamp of the
// whole path, for every kind of path, and a folder that the build replaces is seen anew.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Record;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("stat-cache");
    return folder;
}

} // namespace

TEST_CASE("through opened folders, every kind of path has the stamp of its whole path")
{
    fs::path root = Scratch().path / "kinds";
    TestSupport::WriteText(root / "dir/file.txt", "text");
    TestSupport::WriteText(root / "dir/sub/deep.txt", "deep");
    fs::create_symlink(root / "dir/file.txt", root / "dir/link-to-file");
    fs::create_symlink(root / "dir/sub", root / "dir/link-to-folder");
    fs::create_symlink(root / "dir/gone", root / "dir/broken-link");
    std::string r = root.string();
    const std::vector<std::string> paths = {
        r + "/dir/file.txt",
        r + "/dir/missing.txt",
        r + "/dir/sub",
        r + "/dir/sub/",
        r + "/dir/sub/..",
        r + "/dir/sub/.",
        r + "/dir/sub/../file.txt",
        r + "/dir/link-to-file",
        r + "/dir/link-to-folder",
        r + "/dir/link-to-folder/deep.txt",
        r + "/dir/broken-link",
        r + "/dir/file.txt/under-a-file",
        r + "/no-such-folder/file.txt",
        "/",
        "/tmp",
        "",
        "relative-name-in-no-folder",
    };
    StatCache stats;
    stats.OpenFolders();
    for (const std::string& path : paths) {
        CAPTURE(path);
        FileStamp seen = stats.Get(path).stamp;
        CHECK(seen == StampOf(path));
    }
    stats.CloseFolders();
}

TEST_CASE("a folder replaced once the build writes is seen as it is now, not as it was opened")
{
    fs::path folder = Scratch().path / "replaced";
    TestSupport::WriteText(folder / "kept.txt", "old");
    TestSupport::WriteText(folder / "only-old.txt", "old");
    StatCache stats;
    stats.OpenFolders();
    REQUIRE(stats.Get((folder / "kept.txt").string()).stamp.exists);

    // A step that makes its output folder anew: the old one moved aside, a new one written.
    stats.StartWriting();
    fs::rename(folder, Scratch().path / "replaced.old");
    TestSupport::WriteText(folder / "kept.txt", "new, longer");
    TestSupport::WriteText(folder / "only-new.txt", "new");
    CHECK(stats.Get((folder / "only-new.txt").string()).stamp == StampOf(folder / "only-new.txt"));
    CHECK_FALSE(stats.Get((folder / "only-old.txt").string()).stamp.exists);
    CHECK(stats.Refresh((folder / "kept.txt").string()) == StampOf(folder / "kept.txt"));

    // A build nested in a running step opens no folders while the outer one writes.
    stats.OpenFolders();
    fs::rename(folder, Scratch().path / "replaced.second");
    TestSupport::WriteText(folder / "later.txt", "later");
    stats.Get((folder / "later.txt").string());
    fs::rename(folder, Scratch().path / "replaced.third");
    TestSupport::WriteText(folder / "latest.txt", "latest");
    CHECK(stats.Get((folder / "latest.txt").string()).stamp.exists);
    stats.CloseFolders();
    stats.StopWriting();
}
