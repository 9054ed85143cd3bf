/*
 * Tests the text form of messages: a decimal type, a space, and then hex digits or @ with a file
 * path. ParseInputLine is checked on good, malformed and blank lines, and the Append functions on
 * output that it must read back. MessageFromLine is checked on files in a temporary directory and
 * with a size limit. LineSplitter must find the same lines however the text is cut into chunks.
 */
#include "MessageLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sockcat::InputLine;

// Takes ints so that the tables can mix characters and numbers without a cast for each.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

struct GoodLine {
    const char* text;
    std::uint16_t type;
    std::vector<std::uint8_t> bytes;
};

TEST(SockcatMessageLine, ParsesHexLines)
{
    // The type is decimal and may have leading zeros, and hex digits may be of either case. A
    // carriage return, space or tab at the end is dropped. With no digits left the message is
    // empty, with or without the space after the type.
    const GoodLine cases[] = {
        {"7 68656c6c6f", 7, Bytes({'h', 'e', 'l', 'l', 'o'})},
        {"3 ", 3, {}},
        {"3", 3, {}},
        {"0 00", 0, Bytes({0})},
        {"65535 ff", 65535, Bytes({0xff})},
        {"007 0a", 7, Bytes({0x0a})},
        {"1 ABcdEF", 1, Bytes({0xab, 0xcd, 0xef})},
        {"2 0102\r", 2, Bytes({1, 2})},
        {"2 0102 \t", 2, Bytes({1, 2})},
        {"9 \r", 9, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const InputLine line = sockcat::ParseInputLine(c.text);
        ASSERT_EQ(line.kind, InputLine::Kind::Hex) << line.error;
        EXPECT_EQ(line.type, c.type);
        EXPECT_EQ(line.bytes, c.bytes);
    }
}

TEST(SockcatMessageLine, RefusesMalformedLinesWithAReason)
{
    // Columns count from 1 over the whole line: in "7 0g" the g is the fourth character. Digits
    // are checked before their number: "7  00" leaves three characters after the first space, yet
    // the reason is the bad one at column 3. The twenty nines do not fit in 64 bits and must still
    // be reported as above 65535, not wrap round to a small type.
    const std::pair<const char*, const char*> cases[] = {
        {"zz", "must begin with a data type"},
        {" 7 00", "must begin with a data type"},
        {"-1 00", "must begin with a data type"},
        {"65536 00", "above 65535"},
        {"99999999999999999999 00", "above 65535"},
        {"7x00", "expected a space after the data type, found 'x'"},
        {"7\t00", "expected a space after the data type"},
        {"7 abc", "odd number of hex digits (3)"},
        {"7 0g", "bad hex digit 'g' at column 4"},
        {"7  00", "bad hex digit ' ' at column 3"},
        {"7 00 11", "bad hex digit ' ' at column 5"},
        {"7 \x01", "bad hex digit byte 0x01"},
        {"7 @", "missing file name"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const InputLine line = sockcat::ParseInputLine(text);
        ASSERT_EQ(line.kind, InputLine::Kind::Error);
        // Looks for a part of the text, so a reason may say more than the table does.
        EXPECT_NE(line.error.find(reason), std::string::npos) << line.error;
    }
}

TEST(SockcatMessageLine, BlankLinesAreNeitherMessagesNorErrors)
{
    for (const char* text : {"", "\r", "   ", " \t "})
        EXPECT_EQ(sockcat::ParseInputLine(text).kind, InputLine::Kind::Blank) << '"' << text << '"';
}

TEST(SockcatMessageLine, FileLinesKeepTheWholePath)
{
    // Just the first @ marks a file; spaces and a later @ belong to the path, while the carriage
    // return at the end does not.
    const InputLine line = sockcat::ParseInputLine("12 @dir with space/a@b.bin\r");
    ASSERT_EQ(line.kind, InputLine::Kind::File);
    EXPECT_EQ(line.type, 12);
    EXPECT_EQ(line.path, "dir with space/a@b.bin");
}

TEST(SockcatMessageLine, FormatsLowerCaseHexAndParsesItBack)
{
    std::string out;
    sockcat::AppendHexLine(7, reinterpret_cast<const std::uint8_t*>("hello"), 5, out);
    sockcat::AppendHexLine(3, nullptr, 0, out);
    sockcat::AppendFileLine(65535, "out/000001.bin", out);
    // The empty message keeps the space after its type, and the parser accepts "3 " as a message
    // without bytes.
    EXPECT_EQ(out, "7 68656c6c6f\n3 \n65535 @out/000001.bin\n");

    // Each byte value from 0 to 255 once, so each pair of hex digits is written and read back.
    std::vector<std::uint8_t> every(256);
    for (int i = 0; i < 256; ++i)
        every[i] = static_cast<std::uint8_t>(i);
    for (std::uint16_t type :
         {std::uint16_t(0), std::uint16_t(1), std::uint16_t(802), std::uint16_t(65535)}) {
        std::string line;
        sockcat::AppendHexLine(type, every.data(), every.size(), line);
        ASSERT_EQ(line.back(), '\n');
        // The parser is given a line without its newline, as LineSplitter would deliver it.
        line.pop_back();
        EXPECT_EQ(line.find_first_of("ABCDEF"), std::string::npos);
        const InputLine parsed = sockcat::ParseInputLine(line);
        ASSERT_EQ(parsed.kind, InputLine::Kind::Hex);
        EXPECT_EQ(parsed.type, type);
        EXPECT_EQ(parsed.bytes, every);
    }
}

// Gives each test a directory that carries the test's name, so that tests of this fixture do not
// meet in each other's files. It is made before the test and removed with its contents afterwards.
class SockcatMessageFromLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir =
            std::filesystem::temp_directory_path() /
            ("sockcat-line-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        const std::string path = (m_dir / name).string();
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(SockcatMessageFromLine, ReadsTheFileOfAnAtLine)
{
    // More than 65536 bytes, so a reader that stops after one 64 KiB block would fail. The bytes
    // run 3, 10, 17 and so on, keeping the low eight bits: index 37 gives 262, stored as 6.
    std::vector<std::uint8_t> contents(70000);
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string path = WriteFile("message.bin", contents);
    const std::string empty = WriteFile("empty.bin", {});

    sockcat::Message message;
    std::string error;
    ASSERT_TRUE(sockcat::MessageFromLine("9 @" + path, 1 << 20, message, error)) << error;
    EXPECT_EQ(message.type, 9);
    EXPECT_EQ(message.bytes, contents);

    // The same message object still holds the 70000 bytes of the first call, so this also shows
    // that an empty file replaces them.
    ASSERT_TRUE(sockcat::MessageFromLine("4 @" + empty, 1 << 20, message, error)) << error;
    EXPECT_EQ(message.type, 4);
    EXPECT_TRUE(message.bytes.empty());
}

TEST_F(SockcatMessageFromLine, RefusesWhatCannotBeSent)
{
    const std::string path = WriteFile("ten.bin", std::vector<std::uint8_t>(10, 0xaa));
    const std::string missing = (m_dir / "missing.bin").string();
    // The limit passed below is 9, so ten bytes are one too many, whether they come from the file
    // or from the twenty hex digits. The last case shows that the parser's own reason reaches the
    // caller.
    const std::pair<std::string, std::string> cases[] = {
        {"1 @" + missing, "cannot open '" + missing + "'"},
        {"1 @" + path, "holds 10 bytes, more than one message can carry here (9)"},
        {"1 @" + m_dir.string(), "'" + m_dir.string() + "' is a directory"},
        {"1 00112233445566778899",
         "message of 10 bytes is longer than one message can carry here (9)"},
        {"1 0", "odd number"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        sockcat::Message message;
        std::string error;
        EXPECT_FALSE(sockcat::MessageFromLine(line, 9, message, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
    sockcat::Message message;
    // Filled beforehand to show that the call clears it: false with an empty error is how a caller
    // tells a blank line from a bad one.
    std::string error = "stale";
    EXPECT_FALSE(sockcat::MessageFromLine("  ", 9, message, error));
    EXPECT_TRUE(error.empty()) << "a blank line is no error";
}

std::vector<std::string> Split(const std::vector<std::string>& chunks)
{
    sockcat::LineSplitter splitter;
    std::vector<std::string> lines;
    // Copies each view into a string of its own, so the result does not depend on how long the
    // splitter keeps its buffer.
    auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : chunks)
        splitter.Feed(chunk.data(), chunk.size(), keep);
    // Delivers a last line that has no newline; without this call it would be missing from the
    // result.
    splitter.Finish(keep);
    return lines;
}

TEST(SockcatLineSplitter, FindsLinesWhereverTheChunksEnd)
{
    // Blank lines and the carriage return come through unchanged, since dealing with them is left
    // to the parser.
    const std::string text = "7 0a0b\n\n3 \r\n65535 ffff\nlast without newline";
    const std::vector<std::string> expected = {"7 0a0b", "", "3 \r", "65535 ffff",
                                               "last without newline"};
    EXPECT_EQ(Split({text}), expected);

    std::vector<std::string> bytes;
    for (char c : text)
        bytes.emplace_back(1, c);
    EXPECT_EQ(Split(bytes), expected);

    // The text has 43 characters, so there are 44 cuts; at the first and the last one of the
    // chunks is empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(Split({text.substr(0, cut), text.substr(cut)}), expected) << "cut at " << cut;
}

TEST(SockcatLineSplitter, EndsWithoutAnEmptyLastLine)
{
    // The final newline ends "b" and starts no third line, and a chunk of no bytes gives no line.
    EXPECT_EQ(Split({"a\nb\n"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(Split({""}).empty());
}

}  // namespace
