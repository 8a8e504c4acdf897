// Crash handler: the install switch, the dump file name and pruning of the crash folder.
#include "utils/crash_handler.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// setCrashFolder is called from a subclass constructor, so the pruning tests can point the handler
// at a temporary folder.
class FolderCrashHandler : public CrashHandler {
public:
    explicit FolderCrashHandler(const std::string& folder) { setCrashFolder(folder); }
};

// Both platform hooks report failure, for checking that install and remove then leave the
// process-wide state as it was.
class FailingHooks : public CrashHandler {
public:
    bool platform_install() override { return false; }
    bool platform_remove() override { return false; }
};

// Both access and modification times are set to mtime seconds, so the pruning order comes from the
// given time and not from when the test ran.
void makeFile(const std::string& path, time_t mtime) {
    std::ofstream(path) << "core";
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Regular files are collected from subfolders too, and the names are sorted so comparisons do not
// depend on directory order.
std::vector<std::string> remaining(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Expected names core(100+from) to core(100+to); for example, names(3, 11) gives core103 to
// core111, sorted as remaining() sorts.
std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("core" + std::to_string(100 + i));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Separate handlers share one installed flag: b sees a's install, a second install or remove still
// succeeds, and a scoped handler clears the flag when destroyed.
TEST(CrashHandler, InstallSwitchIsProcessWide) {
    CrashHandler a;
    EXPECT_FALSE(a.isInstalled());
    EXPECT_TRUE(a.install());
    EXPECT_TRUE(a.install());
    EXPECT_TRUE(a.isInstalled());
    CrashHandler b;
    EXPECT_TRUE(b.isInstalled());
    EXPECT_TRUE(a.remove());
    EXPECT_FALSE(a.isInstalled());
    EXPECT_TRUE(a.remove());
    EXPECT_FALSE(b.isInstalled());

    {
        CrashHandler scoped;
        ASSERT_TRUE(scoped.install());
    }
    EXPECT_FALSE(a.isInstalled());  // destruction removes the installation
}

// f's failed install sets nothing, and f's failed remove leaves ok's installation in place.
TEST(CrashHandler, FailingHooksLeaveTheSwitchAsItWas) {
    FailingHooks f;
    EXPECT_FALSE(f.install());
    EXPECT_FALSE(f.isInstalled());

    CrashHandler ok;
    ASSERT_TRUE(ok.install());
    EXPECT_FALSE(f.remove());
    EXPECT_TRUE(ok.isInstalled());
    EXPECT_TRUE(ok.remove());
}

TEST(CrashHandler, DumpFileNameIsFixedByTheFirstCall) {
    CrashHandler h;
    EXPECT_EQ(h.getCrashFolder(), "");
    // The first call sets the folder to "/cores" and joins "ttravo-", 7 and "x"; the second call's
    // arguments are ignored.
    EXPECT_EQ(h.build_dump_file_name(7, "x"), "/cores/ttravo-7x");
    EXPECT_EQ(h.getCrashFolder(), "/cores");
    EXPECT_EQ(h.build_dump_file_name(8, ".dmp"), "/cores/ttravo-7x");
}

TEST(CrashHandler, WithoutACrashFolderNothingIsListedOrCreated) {
    TempDir dir;
    for (int i = 0; i < 12; ++i) makeFile(dir / ("core" + std::to_string(100 + i)), 1000000 + i);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);  // an empty folder name must not mean "here"
    CrashHandler h;
    // With no folder set, the call still succeeds and deletes none of the 12 files in the current
    // folder, although 12 is over the limit of nine.
    EXPECT_TRUE(h.manageCrashFiles());
    std::filesystem::current_path(cwd);
    EXPECT_EQ(remaining(dir.path).size(), 12u);

    // Building the name creates nothing either.
    const bool hadCores = std::filesystem::exists("/cores");
    h.build_dump_file_name(1, "");
    // /cores is compared before and after rather than checked as absent, since the host may
    // already have it.
    EXPECT_EQ(std::filesystem::exists("/cores"), hadCores);
}

TEST(CrashHandler, PruningKeepsTheNineNewest) {
    struct Case {
        int files;
        bool sameSecond;
        std::vector<std::string> kept;
    };
    // With 12 files at 1000000 + i*10 seconds, core100 to core102 are the oldest and go; with 10
    // files only core100 goes.
    const Case cases[] = {
        {12, false, names(3, 11)},  // the 3 oldest go
        {10, false, names(1, 9)},
        {9, false, names(0, 8)},    // below the limit: nothing goes
        {0, false, {}},
        {12, true, {}},             // all in one second: 3 go, which ones is not defined
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (int i = 0; i < c.files; ++i)
            makeFile(dir / ("core" + std::to_string(100 + i)), c.sameSecond ? 1000000 : 1000000 + i * 10);
        FolderCrashHandler h(dir.path);
        EXPECT_TRUE(h.manageCrashFiles());
        const std::vector<std::string> left = remaining(dir.path);
        // Equal times leave the deletion order undefined, so only the count of nine is checked.
        if (c.sameSecond) {
            EXPECT_EQ(left.size(), 9u);
        } else {
            EXPECT_EQ(left, c.kept) << c.files << " files";
        }
    }
}

TEST(CrashHandler, PruningLooksIntoSubfoldersButDeletesOnlyFiles) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    for (int i = 0; i < 6; ++i) makeFile(dir / ("core" + std::to_string(100 + i)), 1000000 + i);
    for (int i = 6; i < 11; ++i) makeFile(dir / ("sub/core" + std::to_string(100 + i)), 1000000 + i);
    FolderCrashHandler h(dir.path);
    EXPECT_TRUE(h.manageCrashFiles());
    // There are 11 files, 6 on top and 5 in "sub"; the two oldest, core100 and core101, are on top
    // and go, and the other nine remain across both folders.
    EXPECT_EQ(remaining(dir.path), names(2, 10));
    // The subfolder itself must survive pruning.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
}

TEST(CrashHandler, PruningLogsTheCountAndEachRemovedFile) {
    std::shared_ptr<LogCapture> capture = LogCapture::install(LL_DEBUG);
    TempDir dir;
    for (int i = 0; i < 11; ++i) makeFile(dir / ("core" + std::to_string(100 + i)), 1000000 + i);
    FolderCrashHandler h(dir.path);
    EXPECT_TRUE(h.manageCrashFiles());
    // Under the tag "crash_handler", the count before pruning is logged first, then one line with
    // the full path for each removed file, oldest first.
    EXPECT_EQ(capture->texts("crash_handler"),
              (std::vector<std::string>{"number of existing core files: 11", "removing file: " + (dir / "core100"),
                                        "removing file: " + (dir / "core101")}));
}
