/*
 * Tests writeFileAtomically. It creates a file or replaces an existing one whole, and returns an
 * AtomicWriteResult whose opened flag and error code tell how far the write got. On success and on
 * failure alike, the folder holds only the target entry afterwards, so no temporary file survives.
 * Each test works inside its own TempDir.
 */
#include "utils/posix/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

// Counts every entry of folder, files and subfolders alike; the tests use it to show that the
// temporary written beside the target is gone.
size_t entriesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++n;
    return n;
}

TEST(AtomicFile, CreatesTheFileWithMode0644AndLeavesNoTemporary) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "store.txt";
    // With umask 077 a plain create would drop the group and other bits, so finding 0644 shows the
    // mode is not reduced by the umask; the old mask is restored right after the call.
    const mode_t old = ::umask(077);
    const AtomicWriteResult r = writeFileAtomically(path, "abc\n", 4);
    ::umask(old);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(readFileText(path), "abc\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entriesIn(dir.path), 1u);
}

TEST(AtomicFile, ReplacesAnOlderFileWhole) {
    TempDir dir;
    const std::string path = dir / "store.txt";
    std::ofstream(path) << "a much longer older content\n";
    ASSERT_TRUE(writeFileAtomically(path, "new", 3).ok());
    EXPECT_EQ(readFileText(path), "new");
    // Zero bytes is valid input and leaves an empty file, not a remnant of the older content.
    ASSERT_TRUE(writeFileAtomically(path, "", 0).ok());
    EXPECT_EQ(readFileText(path), "");
    EXPECT_EQ(entriesIn(dir.path), 1u);
}

TEST(AtomicFile, MissingFolderFailsBeforeOpening) {
    TempDir dir;
    const AtomicWriteResult r = writeFileAtomically(dir / "none/store.txt", "x", 1);
    EXPECT_FALSE(r.ok());
    // The missing folder is found before anything is opened, so opened stays false and error
    // carries ENOENT.
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, ENOENT);
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    // A non-empty folder at the target: the rename fails after the data was written.
    const std::string path = dir / "store";
    ASSERT_TRUE(std::filesystem::create_directory(path));
    std::ofstream(path + "/inside") << "kept";
    const AtomicWriteResult r = writeFileAtomically(path, "x", 1);
    EXPECT_TRUE(r.opened);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_EQ(readFileText(path + "/inside"), "kept");
    EXPECT_EQ(entriesIn(dir.path), 1u);
}

TEST(AtomicFile, RelativePathWritesInTheCurrentFolder) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    const AtomicWriteResult r = writeFileAtomically("plain.txt", "y", 1);
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(readFileText(dir / "plain.txt"), "y");
    EXPECT_EQ(entriesIn(dir.path), 1u);
}

}  // namespace
