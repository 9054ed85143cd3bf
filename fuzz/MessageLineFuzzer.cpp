// sockcat's message lines: the splitter, the parser and the two formatters (AppendHexLine
// and the hex output of MessageOutput) against any text.
//
// The input is read twice. As text: it is cut into lines, all at once and in pieces whose
// sizes its own bytes choose, and both cuts must give the lines that its '\n' bytes delimit.
// Every line is parsed; it must not crash, a blank line is one of spaces and tabs, an error
// comes with a reason, and a `TYPE HEX` line, formatted again, parses back to the same
// message, also with its digits in upper case and with a '\r' behind it. Turning it into a
// message with a length limit keeps it exactly when it fits. (`TYPE @PATH` lines are
// parsed but not opened: nothing here touches a file.)
// As messages: the input is cut into messages, which are formatted into one text, cut into
// lines and parsed back; each must come back unchanged, in order.

#include "MessageLine.h"
#include "MessageOutput.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sockcat::InputLine;
using sockcat::Message;

// The lines of a text as its '\n' bytes delimit them; a last line without one counts.
std::vector<std::string> LinesOf(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        lines.emplace_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

// The lines a LineSplitter makes of the text, fed in pieces of the sizes given (cycled; a
// size of 0 feeds an empty piece).
std::vector<std::string> SplitInPieces(std::string_view text, const std::vector<std::size_t>& sizes)
{
    std::vector<std::string> lines;
    auto keep = [&lines](std::string_view line) { lines.emplace_back(line); };
    sockcat::LineSplitter splitter;
    std::size_t nPos = 0;
    for (std::size_t i = 0; nPos < text.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], text.size() - nPos);
        splitter.Feed(text.data() + nPos, n, keep);
        nPos += n;
    }
    splitter.Finish(keep);
    return lines;
}

std::string HexLine(std::uint16_t type, const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    sockcat::AppendHexLine(type, bytes.data(), bytes.size(), out);
    return out;
}

// What MessageOutput writes for one message without a save directory.
std::string OutputLine(std::uint16_t type, const std::vector<std::uint8_t>& bytes)
{
    char* pText = nullptr;
    std::size_t nText = 0;
    std::FILE* file = open_memstream(&pText, &nText);
    FUZZ_CHECK(file != nullptr);
    sockcat::MessageOutput output(file, "");
    std::string error;
    FUZZ_CHECK(output.Write(type, bytes.data(), bytes.size(), error));
    std::fclose(file);
    std::string text(pText, nText);
    std::free(pText);
    return text;
}

// A formatted line parses back to its message.
void CheckParsesBack(std::string_view formatted, std::uint16_t type,
                     const std::vector<std::uint8_t>& bytes)
{
    FUZZ_CHECK(!formatted.empty() && formatted.back() == '\n');
    formatted.remove_suffix(1);
    FUZZ_CHECK(formatted.find('\n') == std::string_view::npos);
    const InputLine back = sockcat::ParseInputLine(formatted);
    FUZZ_CHECK(back.kind == InputLine::Kind::Hex);
    FUZZ_CHECK(back.type == type && back.bytes == bytes);
}

void CheckLine(const std::string& line, std::size_t maxLength)
{
    const InputLine parsed = sockcat::ParseInputLine(line);
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    const bool bBlank = text.find_first_not_of(" \t") == std::string_view::npos;
    FUZZ_CHECK((parsed.kind == InputLine::Kind::Blank) == bBlank);
    if (parsed.kind == InputLine::Kind::Error)
        FUZZ_CHECK(!parsed.error.empty());
    if (parsed.kind == InputLine::Kind::File) {
        FUZZ_CHECK(!parsed.path.empty());
        return;
    }

    Message message;
    std::string error;
    const bool bMessage = sockcat::MessageFromLine(line, maxLength, message, error);
    if (parsed.kind != InputLine::Kind::Hex) {
        FUZZ_CHECK(!bMessage && error.empty() == bBlank);
        return;
    }
    FUZZ_CHECK(bMessage == (parsed.bytes.size() <= maxLength));
    FUZZ_CHECK(bMessage == error.empty());
    if (bMessage)
        FUZZ_CHECK(message.type == parsed.type && message.bytes == parsed.bytes);

    const std::string formatted = HexLine(parsed.type, parsed.bytes);
    CheckParsesBack(formatted, parsed.type, parsed.bytes);
    FUZZ_CHECK(OutputLine(parsed.type, parsed.bytes) == formatted);
    std::string upper = formatted;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CheckParsesBack(upper, parsed.type, parsed.bytes);
    CheckParsesBack(formatted.substr(0, formatted.size() - 1) + "\r\n", parsed.type, parsed.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    const std::string_view text(reinterpret_cast<const char*>(pData), nSize);

    // As text.
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < std::min<std::size_t>(nSize, 8); ++i)
        sizes.push_back(pData[i] % 17);
    if (sizes.empty() || *std::max_element(sizes.begin(), sizes.end()) == 0)
        sizes = {1};
    const std::vector<std::string> lines = LinesOf(text);
    FUZZ_CHECK(SplitInPieces(text, {text.size() + 1}) == lines);
    FUZZ_CHECK(SplitInPieces(text, sizes) == lines);
    const std::size_t maxLength = nSize > 0 ? pData[0] : 0;
    for (const std::string& line : lines)
        CheckLine(line, maxLength);

    // As messages: a length byte, a data type, then the bytes.
    std::vector<Message> messages;
    std::string formatted;
    for (std::size_t nPos = 0; nPos < nSize;) {
        Message message;
        const std::size_t nLen = pData[nPos++];
        for (int i = 0; i < 2 && nPos < nSize; ++i)
            message.type = static_cast<std::uint16_t>(message.type << 8 | pData[nPos++]);
        const std::size_t nTake = std::min(nLen, nSize - nPos);
        message.bytes.assign(pData + nPos, pData + nPos + nTake);
        nPos += nTake;
        sockcat::AppendHexLine(message.type, message.bytes.data(), message.bytes.size(), formatted);
        messages.push_back(std::move(message));
    }
    const std::vector<std::string> back = SplitInPieces(formatted, sizes);
    FUZZ_CHECK(back.size() == messages.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        const InputLine line = sockcat::ParseInputLine(back[i]);
        FUZZ_CHECK(line.kind == InputLine::Kind::Hex);
        FUZZ_CHECK(line.type == messages[i].type && line.bytes == messages[i].bytes);
    }
    return 0;
}
