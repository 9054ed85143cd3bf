/*
 * Exercises sockcat::MessageOutput against a temporary stream and a scratch directory, then checks
 * the exact text and files it leaves behind. Prepare comes first in each test, and Write follows
 * where Prepare succeeds; both return false and fill an error string on failure. The fixture owns
 * the stream, reads it back for comparison and removes the directory before and after the test.
 */
#include "MessageOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class SockcatMessageOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seed and the test name keep tests apart, but the same name can come up again in a
        // later run, so leftovers are removed before the test starts.
        m_dir =
            std::filesystem::temp_directory_path() /
            ("sockcat-output-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        m_stream = std::tmpfile();
        ASSERT_NE(m_stream, nullptr);
    }
    void TearDown() override
    {
        std::fclose(m_stream);
        std::filesystem::remove_all(m_dir);
    }

    // Everything written to the stream so far; the output flushes each line itself.
    std::string Written()
    {
        std::string text;
        // The position after the last write is the number of bytes written: "7 68656c6c6f\n" alone
        // gives 13. Reading that many bytes puts the position back at the end.
        const long end = std::ftell(m_stream);
        std::rewind(m_stream);
        text.resize(static_cast<std::size_t>(end));
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), m_stream), text.size());
        return text;
    }

    static std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
    {
        // A file that cannot be opened reads as an empty vector, so a test for an empty file must
        // also check that the file exists.
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // SetUp only picks this path; the directory appears when Prepare or the test itself makes it.
    std::filesystem::path m_dir;
    std::FILE* m_stream = nullptr;
};

TEST_F(SockcatMessageOutput, WritesOneHexLinePerMessage)
{
    sockcat::MessageOutput output(m_stream, "");
    std::string error;
    ASSERT_TRUE(output.Prepare(error));
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(output.Write(7, hello, sizeof hello, error)) << error;
    // A null pointer goes with length 0, and the line keeps the space behind the type: "3 \n".
    ASSERT_TRUE(output.Write(3, nullptr, 0, error)) << error;
    const std::uint8_t high[] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_TRUE(output.Write(65535, high, sizeof high, error)) << error;
    EXPECT_EQ(Written(), "7 68656c6c6f\n3 \n65535 deadbeef\n");
}

TEST_F(SockcatMessageOutput, SavesNumberedFilesAndNamesThem)
{
    const std::string dir = (m_dir / "nested" / "out").string();
    sockcat::MessageOutput output(m_stream, dir);
    std::string error;
    ASSERT_TRUE(output.Prepare(error)) << error;
    ASSERT_TRUE(std::filesystem::is_directory(dir));

    std::vector<std::uint8_t> big(100000);
    // Mixing in the higher bits makes neighbouring blocks of 256 bytes differ: byte 0 is 0 but
    // byte 256 is 1, so a repeated or misplaced block shows.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const std::uint8_t small[] = {1, 2, 3};
    ASSERT_TRUE(output.Write(9, small, sizeof small, error)) << error;
    ASSERT_TRUE(output.Write(0, nullptr, 0, error)) << error;
    ASSERT_TRUE(output.Write(65535, big.data(), big.size(), error)) << error;

    // Numbers follow the order of the writes, not the types, and an empty message uses one up too.
    EXPECT_EQ(Written(), "9 @" + dir + "/000001.bin\n0 @" + dir + "/000002.bin\n65535 @" + dir +
                             "/000003.bin\n");
    EXPECT_EQ(ReadFile(dir + "/000001.bin"), std::vector<std::uint8_t>(small, small + 3));
    EXPECT_TRUE(std::filesystem::exists(dir + "/000002.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir + "/000002.bin"), 0u);
    EXPECT_EQ(ReadFile(dir + "/000003.bin"), big);
    // Six digits are the least width, not a limit: a seven-digit number is written whole.
    EXPECT_EQ(output.SavePath(1234567), dir + "/1234567.bin");
}

TEST_F(SockcatMessageOutput, ReportsADirectoryThatCannotBeMade)
{
    std::filesystem::create_directories(m_dir);
    // A regular file as parent makes the directory impossible to create, whatever rights the test
    // runs with.
    const auto file = m_dir / "plain-file";
    std::ofstream(file) << "x";
    sockcat::MessageOutput output(m_stream, (file / "sub").string());
    std::string error;
    EXPECT_FALSE(output.Prepare(error));
    EXPECT_NE(error.find("cannot make the directory"), std::string::npos) << error;
}

TEST_F(SockcatMessageOutput, ReportsAFileThatCannotBeWritten)
{
    sockcat::MessageOutput output(m_stream, (m_dir / "gone").string());
    std::string error;
    ASSERT_TRUE(output.Prepare(error)) << error;
    // Prepare has already succeeded, so removing the directory now moves the failure into Write.
    std::filesystem::remove_all(m_dir);
    const std::uint8_t byte = 1;
    EXPECT_FALSE(output.Write(1, &byte, 1, error));
    // DIR/NNNNNN.bin, as the output lines name files, whatever the system's separator.
    EXPECT_NE(error.find("cannot write '" + (m_dir / "gone").string() + "/000001.bin'"),
              std::string::npos)
        << error;
    EXPECT_EQ(Written(), "") << "no line names a file that was not written";
}

}  // namespace
