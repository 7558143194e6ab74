// What the path registry stands on: the order-keeping JSON model, UTF-8 and
// UTF-16, and paths compared as the platform compares them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "files.h"
#include "json.h"
#include "path_registry.h"

namespace {

std::string TempDir(const char *name) {
    const char *base = std::getenv("TEST_TMPDIR");
    return std::string(base ? base : "/tmp") + "/registry-" + name + "-" + std::to_string(std::random_device()());
}

TEST(Json, ReadAndWrittenBackKeepsEverythingButSpacing) {
    const std::string text =
        "\xEF\xBB\xBF{ \"z\": [1, 2.50, -3e+2, 0.1e-7], \"a\": {\"nested\": [[], {}, null]},\n"
        "  \"s\": \"tab\\t quote\\\" slash\\/ \\u043a\\u0438 \\ud83d\\ude00 \xE7\x94\xA8\", \"t\": true, \"f\": false,"
        " \"z\": \"twice\" }";
    json::Value v;
    std::string error;
    ASSERT_TRUE(json::Parse(text, &v, &error)) << error;
    ASSERT_EQ(v.members.size(), 6u);
    EXPECT_EQ(v.members[0].first, "z");  // order and duplicates as written
    EXPECT_EQ(v.members[5].first, "z");
    EXPECT_EQ(v.Find("z")->items[1].text, "2.50");  // numbers keep their text
    EXPECT_EQ(v.Find("s")->text, "tab\t quote\" slash/ \xD0\xBA\xD0\xB8 \xF0\x9F\x98\x80 \xE7\x94\xA8");
    const std::string written = json::Write(v);
    json::Value again;
    ASSERT_TRUE(json::Parse(written, &again, &error)) << error;
    EXPECT_EQ(json::Write(again), written);
    EXPECT_NE(written.find("2.50"), std::string::npos);
    EXPECT_NE(written.find("-3e+2"), std::string::npos);
    EXPECT_NE(written.find("\xE7\x94\xA8"), std::string::npos);  // UTF-8 stays UTF-8
    EXPECT_LT(written.find("\"z\""), written.find("\"a\""));
}

TEST(Json, ErrorsSayWhere) {
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "line 1, column 1: unexpected end of text"},
        {"{\"a\": }", "line 1, column 7: unexpected character"},
        {"{\n  \"a\": [1,]\n}", "line 2, column 11: unexpected character"},
        {"{\"a\": 1} x", "line 1, column 10: unexpected text after the value"},
        {"{\"a\": 01}", "line 1, column 8: expected ',' or '}'"},
        {"{\"a\": \"\x01\"}", "control character"},
        {"{\"a\": \"\\x\"}", "bad escape"},
        {"[1.]", "expected a digit"},
        {"{a: 1}", "expected a member name"},
    };
    for (const auto &c : cases) {
        json::Value v;
        std::string error;
        EXPECT_FALSE(json::Parse(c.text, &v, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
    }
    std::string deep(100, '[');
    json::Value v;
    std::string error;
    EXPECT_FALSE(json::Parse(deep + std::string(100, ']'), &v, &error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos);
}

TEST(Utf16, BothWays) {
    const struct {
        const char *utf8;
        std::wstring utf16;
    } cases[] = {
        {"", L""},
        {"C:\\Users\\a", L"C:\\Users\\a"},
        {"\xD0\x9F\xD0\xBE", {0x41F, 0x43E}},  // По
        {"\xE7\x94\xA8\xE6\x88\xB7", {0x7528, 0x6237}},  // 用户
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // outside the first plane: a surrogate pair
    };
    for (const auto &c : cases) {
        std::wstring wide;
        EXPECT_TRUE(files::Widen(c.utf8, &wide)) << c.utf8;
        EXPECT_EQ(wide, c.utf16) << c.utf8;
        EXPECT_EQ(files::Narrow(c.utf16), c.utf8);
    }
    // Not UTF-8: a stray continuation byte, a cut sequence, an overlong form,
    // an encoded surrogate, past U+10FFFF.
    for (const char *bad : {"a\x80", "\xD0", "\xE7\x94", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        std::wstring wide;
        EXPECT_FALSE(files::Widen(bad, &wide)) << bad;
    }
    EXPECT_EQ(files::Narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(Paths, SameFolderAsWritten) {
    const std::string base = files::Normal(TempDir("same"));
    const std::string folder = files::Join(base, "zolvik_controller");
    EXPECT_TRUE(files::SamePath(folder, folder + "/"));
    EXPECT_TRUE(files::SamePath(folder, files::Join(files::Join(base, "x"), "../zolvik_controller")));
    EXPECT_TRUE(files::SamePath(folder, files::Join(files::Join(base, "."), "zolvik_controller")));
    EXPECT_FALSE(files::SamePath(folder, folder + "2"));
    EXPECT_FALSE(files::SamePath(folder, base));
    std::string upper = folder;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#if defined(_WIN32)
    EXPECT_TRUE(files::SamePath(folder, upper));
    EXPECT_TRUE(files::SamePath(folder, folder + "\\"));
#else
    EXPECT_FALSE(files::SamePath(folder, upper));
#endif
    EXPECT_EQ(files::Normal(folder + "/"), folder);
}

TEST(Paths, FilesUnderANonLatinName) {
    // On Windows only the wide-character functions reach such a folder.
    const std::string dir =
        files::Join(TempDir("files"), "\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7 \xE7\x94\xA8\xE6\x88\xB7");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string path = files::Join(dir, "openvrpaths.vrpath");
    std::string error, text;
    EXPECT_FALSE(files::Read(path, &text, &error));
    EXPECT_EQ(error, "does not exist");
    ASSERT_TRUE(files::Replace(path, "{}", &error)) << error;
    ASSERT_TRUE(files::Replace(path, "{\"a\":1}", &error)) << error;
    ASSERT_TRUE(files::Read(path, &text, &error)) << error;
    EXPECT_EQ(text, "{\"a\":1}");
    EXPECT_TRUE(files::IsFile(path));
    EXPECT_TRUE(files::IsFolder(dir));
    EXPECT_EQ(files::SubFolders(files::Parent(dir), 10), std::vector<std::string>{dir});
    EXPECT_FALSE(files::Exists(path + ".zolvik-new"));
}

}  // namespace
