// What the path registry stands on: its JSON read and written strictly,
// UTF-8 and UTF-16, and paths compared as the platform compares them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "files.h"
#include "strict_json.h"
#include "path_registry.h"

namespace {

std::string TempDir(const char *name) {
    const char *base = std::getenv("TEST_TMPDIR");
    return std::string(base ? base : "/tmp") + "/registry-" + name + "-" + std::to_string(std::random_device()());
}

TEST(StrictJson, ReadAndWrittenBackKeepsEverythingButSpacing) {
    const std::string text =
        "\xEF\xBB\xBF{ \"z\": [1, 2.50, -3e+2, 0.1e-7, 18446744073709551615, -9223372036854775808],"
        " \"a\": {\"nested\": [[], {}, null], \"z\": 1},\n"
        "  \"s\": \"tab\\t quote\\\" slash\\/ \\u043a\\u0438 \\ud83d\\ude00 \xE7\x94\xA8\", \"t\": true, \"f\": false "
        "}";
    strict_json::Value v;
    std::string error;
    ASSERT_TRUE(strict_json::Parse(text, &v, &error)) << error;
    ASSERT_EQ(v.size(), 5u);
    std::vector<std::string> order;
    for (auto it = v.begin(); it != v.end(); ++it)
        order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "s", "t", "f"}));  // as written
    EXPECT_EQ(v["z"][1], 2.5);  // numbers keep their value
    EXPECT_EQ(v["z"][2], -300.0);
    EXPECT_EQ(v["z"][4], 18446744073709551615u);
    EXPECT_EQ(v["z"][5], INT64_MIN);
    EXPECT_EQ(v["s"], "tab\t quote\" slash/ \xD0\xBA\xD0\xB8 \xF0\x9F\x98\x80 \xE7\x94\xA8");
    std::string written, again;
    ASSERT_TRUE(strict_json::Write(v, &written, &error)) << error;
    strict_json::Value reread;
    ASSERT_TRUE(strict_json::Parse(written, &reread, &error)) << error;
    EXPECT_EQ(reread, v);
    ASSERT_TRUE(strict_json::Write(reread, &again, &error)) << error;
    EXPECT_EQ(again, written);
    EXPECT_EQ(written.compare(0, 7, "{\n\t\"z\":"), 0) << written;  // tabs, one member a line
    EXPECT_EQ(written.back(), '\n');
    EXPECT_NE(written.find("\xE7\x94\xA8"), std::string::npos);  // UTF-8 stays UTF-8
    EXPECT_NE(written.find("18446744073709551615"), std::string::npos);
    EXPECT_LT(written.find("\"z\""), written.find("\"a\""));
}

// The file is another program's: its numbers go back as they were written,
// wherever they are, and a number changed since is written as its value.
TEST(StrictJson, NumbersWrittenBackAsWritten) {
    const std::string kept[] = {
        "123456789012345678901", "-9223372036854775809", "1e-400", "1E2", "1e2", "-0", "2.50", "-3E+2", "0.1e-7"};
    const std::string plain[] = {"1", "0.5", "-7", "18446744073709551615", "-9223372036854775808", "2.5", "-0.0"};
    std::string list;
    for (const std::string &n : kept)
        list += n + ", ";
    for (const std::string &n : plain)
        list += n + ", ";
    const std::string text = "{\"n\": [" + list + "[1e2]], \"a/~b\": {\"\": 1E2, \"x\": \"1E2 -0\"}, \"z\": 1e2}";
    strict_json::Value v;
    strict_json::Numbers numbers;
    std::string error, written;
    ASSERT_TRUE(strict_json::Parse(text, &v, &error, &numbers)) << error;
    EXPECT_EQ(numbers.size(), std::size(kept) + 3) << "only what the library would write otherwise";
    EXPECT_EQ(numbers.at("/a~1~0b/").second, "1E2");
    EXPECT_EQ(numbers.at("/n/" + std::to_string(std::size(kept) + std::size(plain)) + "/0").second, "1e2");
    EXPECT_EQ(v["z"], 100.0);  // the value is the library's as before
    ASSERT_TRUE(strict_json::Write(v, &written, &error, &numbers)) << error;
    for (const std::string &n : kept)
        EXPECT_NE(written.find("\t" + n + ",\n"), std::string::npos) << n << " in " << written;
    for (const std::string &n : plain)
        EXPECT_NE(written.find("\t" + n + ",\n"), std::string::npos) << n << " in " << written;
    EXPECT_NE(written.find("\t\t\"\": 1E2,\n\t\t\"x\": \"1E2 -0\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\t\"z\": 1e2\n}\n"), std::string::npos) << written;
    strict_json::Value reread;
    strict_json::Numbers again;
    ASSERT_TRUE(strict_json::Parse(written, &reread, &error, &again)) << error;
    EXPECT_EQ(reread, v);
    EXPECT_EQ(again, numbers);
    // Laid out as the library lays it out.
    const strict_json::Value shapes = strict_json::Value::parse(
        "{\"a\": [[], {}, [1, {\"b\": null, \"c\": [true, \"\\u00e9\\t\"]}]], \"d\": {}, \"e\": 2.5}");
    std::string library, ours;
    ASSERT_TRUE(strict_json::Write(shapes, &library, &error)) << error;
    ASSERT_TRUE(strict_json::Write(shapes, &ours, &error, &numbers)) << error;
    EXPECT_EQ(ours, library);
    // A value changed, or moved to where another number was: its own value.
    v["z"] = 101;
    v["a/~b"][""] = 100;
    v["n"].erase(0);
    ASSERT_TRUE(strict_json::Write(v, &written, &error, &numbers)) << error;
    EXPECT_NE(written.find("\t\"z\": 101\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\t\t\"\": 1E2,"), std::string::npos) << "100 is the value 1E2 reads as";
    EXPECT_EQ(written.find("123456789012345678901"), std::string::npos) << written;
    EXPECT_NE(written.find("\t\t-9.223372036854776e+18,\n"), std::string::npos) << "another number's place";
}

// What the library reads one way and other readers another, or refuse, is
// refused; every refusal says where or which.
TEST(StrictJson, RefusalsSayWhereAndWhy) {
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "line 1, column 1: unexpected end of input"},
        {"{\"a\": }", "line 1, column 7: unexpected '}'"},
        {"{\n  \"a\": [1,]\n}", "line 2, column 11: unexpected ']'"},
        {"{\"a\": 1} x", "line 1, column 10: "},
        {"{\"a\": 01}", "line 1, column 8: "},
        {"{\"a\": \"\x01\"}", "control character U+0001"},
        {"{\"a\": \"\\x\"}", "forbidden character after backslash"},
        {"[1.]", "line 1, column 4: invalid number"},
        {"{a: 1}", "line 1, column 2: "},
        {"[1e400]", "number overflow"},
        // A member name twice: the library keeps one, other readers the other.
        {"{\"external_drivers\": [], \"runtime\": [], \"external_drivers\": [\"x\"]}",
         "the member name \"external_drivers\" appears twice in the outermost object"},
        {"{\"zeta\": {\"b\": [1, {\"k\": 1, \"k\": 2}]}}", "\"k\" appears twice in the object at \"zeta\".\"b\"[1]"},
        // NUL is not white space; the library would stop at it.
        {std::string("{\"a\":\0 1}", 9), "line 1, column 6: a NUL byte"},
        {std::string("{}\0", 3), "line 1, column 3: a NUL byte"},
        {std::string("{\n\"a\": [\"x\"]\n}\n\0junk", 20), "line 4, column 1: a NUL byte"},
        // Lone surrogate escapes: no character, and no UTF-8 to write back.
        {"[\"\\ud800\"]", "line 1, column 9: invalid string: surrogate U+D800..U+DBFF must be followed by"},
        {"[\"\\udc80\"]", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"[\"\\ud800\\u0041\"]", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        // Not UTF-8: a stray continuation byte, an overlong form, an encoded
        // surrogate, past U+10FFFF, a cut sequence, a byte outside any string.
        {"[\"a\x80\"]", "line 1, column 4: invalid string: ill-formed UTF-8 byte"},
        {"[\"\xC0\xAF\"]", "ill-formed UTF-8 byte"},
        {"[\"\xED\xA0\x80\"]", "ill-formed UTF-8 byte"},
        {"[\"\xF4\x90\x80\x80\"]", "ill-formed UTF-8 byte"},
        {"[\"\xE7\x94\"]", "ill-formed UTF-8 byte"},
        {"[1]\xFF", "line 1, column 4: "},
        {deep, "nested more than 64 deep"},
    };
    for (const auto &c : cases) {
        strict_json::Value v;
        std::string error;
        EXPECT_FALSE(strict_json::Parse(c.text, &v, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
        EXPECT_TRUE(files::IsUtf8(error)) << error;  // printable, whatever the file held
    }
    // What is near those and fine: one name in two objects, 64 deep.
    strict_json::Value v;
    std::string error;
    EXPECT_TRUE(strict_json::Parse("{\"k\": {\"k\": 1}, \"j\": [{\"k\": 2}, {\"k\": 3}]}", &v, &error)) << error;
    EXPECT_TRUE(strict_json::Parse(std::string(64, '[') + std::string(64, ']'), &v, &error)) << error;
}

TEST(StrictJson, WritesOnlyUtf8) {
    for (const char *bad : {"a\x80", "\xED\xA0\x80"}) {
        std::string out, error;
        EXPECT_FALSE(strict_json::Write(strict_json::Value{{"external_drivers", {bad}}}, &out, &error)) << bad;
        EXPECT_FALSE(strict_json::Write(strict_json::Value{{bad, 1}}, &out, &error)) << bad;
        EXPECT_NE(error.find("not UTF-8"), std::string::npos) << error;
    }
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

// Text that is not UTF-8 (a registry's entry, an argument) names no file on
// Windows, where the library's own conversion throws: here nothing throws,
// and such a folder is not one to register.
TEST(Paths, TextThatIsNotUtf8NamesNothingAndThrowsNothing) {
    const std::string base = files::Normal(TempDir("not-utf8"));
    for (const std::string bad : {"a\x80", "\xC0\xAF", "\xED\xB2\x80", "\xF4\x90\x80\x80"}) {
        const std::string path = files::Join(base, bad);
        EXPECT_FALSE(files::IsUtf8(path)) << path;
#if defined(_WIN32)
        EXPECT_FALSE(files::CanName(path)) << path;
#else
        EXPECT_TRUE(files::CanName(path)) << path;  // Linux names are bytes
#endif
        EXPECT_FALSE(files::IsFile(path));
        EXPECT_FALSE(files::IsFolder(path));
        EXPECT_FALSE(files::Exists(path));
        std::string text, error;
        EXPECT_FALSE(files::Read(path, &text, &error));
        EXPECT_TRUE(files::SubFolders(path, 10).empty());
        EXPECT_NE(files::Normal(path), "");
        EXPECT_NE(files::Join(path, "zolvik_controller"), "");
        files::Parent(path);
        files::FileName(path);
        EXPECT_FALSE(files::SamePath(path, base));
        const std::string problem = path_registry::FolderProblem(path);
        EXPECT_NE(problem.find("is not UTF-8 text, which the path registry cannot hold"), std::string::npos) << problem;
    }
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

// A registry with a filler member: a torn or
// short copy shows as one that does not read, or whose filler is cut.
struct BigRegistry {
    std::string dir, path, filler;
    BigRegistry(const char *name, const std::string &drivers, size_t size) : dir(files::Normal(TempDir(name))) {
#if !defined(_WIN32)
        // In memory where there is such a folder: each write waits for the
        // disk, which a busy machine makes slow, and renames work the same.
        if (files::IsFolder("/dev/shm") && access("/dev/shm", W_OK) == 0)
            dir = "/dev/shm/" + files::FileName(dir);
#endif
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        path = files::Join(dir, "openvrpaths.vrpath");
        filler.assign(size, 'x');
        std::string error;
        EXPECT_TRUE(files::Replace(
            path,
            "{\"runtime\": [], \"filler\": \"" + filler + "\", \"n\": 1E2, \"external_drivers\": " + drivers + "}",
            &error))
            << error;
    }
    ~BigRegistry() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);  // memory, where it is in /dev/shm
    }
    // The entries in these bytes; false when they are not a whole file.
    bool Entries(const std::string &raw, std::vector<std::string> *out) const {
        path_registry::Registry registry;
        std::string error;
        if (!path_registry::Parse(path, raw, &registry, &error) || registry.root["filler"] != filler ||
            registry.raw.find("\"n\": 1E2") == std::string::npos)
            return false;
        out->clear();
        for (const auto &entry : registry.root["external_drivers"])
            out->push_back(entry.get<std::string>());
        return true;
    }
    bool Entries(std::vector<std::string> *out) const {
        std::string raw;
        return files::Read(path, &raw) && Entries(raw, out);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

path_registry::Registry Loaded(const std::string &path) {
    path_registry::Registry registry;
    bool missing = false;
    std::string error;
    EXPECT_TRUE(path_registry::Load(path, &registry, &missing, &error)) << error;
    return registry;
}

// Another program writes the registry between our read and our write: its
// change stays, ours is made on top, and the backup holds what we replaced.
TEST(PathRegistry, AChangeMadeMeanwhileIsKept) {
    const BigRegistry big("meanwhile", "[\"/d/old\"]", 1000);
    const auto other = [&](const std::function<void(path_registry::Registry *)> &change) {
        path_registry::Registry registry = Loaded(big.path);
        change(&registry);
        std::string text, error;
        ASSERT_TRUE(path_registry::Text(registry, &text, &error)) << error;
        ASSERT_TRUE(files::Replace(big.path, text, &error)) << error;  // as the runtime would: no lock
    };
    std::string backup, target, error, before;
    std::vector<std::string> entries;

    path_registry::Registry ours = Loaded(big.path);
    ASSERT_TRUE(path_registry::AddEntry(&ours, "/d/ours"));
    other([](path_registry::Registry *r) { path_registry::AddEntry(r, "/d/theirs"); });
    ASSERT_TRUE(files::Read(big.path, &before));
    ASSERT_TRUE(path_registry::Save(ours, &backup, &target, &error)) << error;
    ASSERT_TRUE(big.Entries(&entries));
    const std::string theirs = files::Normal("/d/theirs"), third = files::Normal("/d/third");
    EXPECT_EQ(entries, (std::vector<std::string>{"/d/old", theirs, files::Normal("/d/ours")}));
    std::string kept;
    ASSERT_TRUE(files::Read(backup, &kept));
    EXPECT_TRUE(kept == before);

    // An unregister the same way: theirs stays, the entry it removes goes.
    ours = Loaded(big.path);
    EXPECT_EQ(path_registry::RemoveEntries(&ours, {"/d/old", "/d/ours"}), 2u);
    other([](path_registry::Registry *r) { path_registry::AddEntry(r, "/d/third"); });
    ASSERT_TRUE(path_registry::Save(ours, &backup, &target, &error)) << error;
    ASSERT_TRUE(big.Entries(&entries));
    EXPECT_EQ(entries, (std::vector<std::string>{theirs, third}));

    // Left so that it no longer reads: refused, and left as it is.
    ours = Loaded(big.path);
    ASSERT_TRUE(path_registry::AddEntry(&ours, "/d/ours"));
    ASSERT_TRUE(files::Replace(big.path, "{\"runtime\": [", &error)) << error;
    EXPECT_FALSE(path_registry::Save(ours, &backup, &target, &error));
    EXPECT_NE(error.find("another program changed it meanwhile: the runtime's path registry " + big.path +
                         " is not valid JSON"),
              std::string::npos)
        << error;
    ASSERT_TRUE(files::Read(big.path, &kept));
    EXPECT_EQ(kept, "{\"runtime\": [");
    EXPECT_EQ(big.Files(), (std::vector<std::string>{"openvrpaths.vrpath", "openvrpaths.vrpath.zolvik-backup"}));
}

// Writers at once (the PC page, --register in a terminal, another bridge):
// each says truly whether its change is in, none is lost, and a reader (the
// runtime starting) only ever finds a whole file. The plain replace under
// them too: writers of one file never take each other's new file.
TEST(PathRegistry, WritersAtOnce) {
    constexpr size_t kSize = 1 << 18;
    const BigRegistry big("writers", "[]", kSize);
    const std::string plain = files::Join(big.dir, "plain");
    std::string error;
    ASSERT_TRUE(files::Replace(plain, std::string(kSize, '0'), &error)) << error;
    constexpr int kWriters = 3, kEach = 2;
    std::atomic<int> writing{kWriters};
    std::atomic<int> torn{0}, unopened{0}, reads{0}, plainFailed{0};
    std::vector<std::vector<std::pair<std::string, bool>>> outcomes(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const std::string folder = "/w/" + std::to_string(w) + "/" + std::to_string(i);
                path_registry::Registry registry = Loaded(big.path);
                path_registry::AddEntry(&registry, folder);
                std::string backup, target, why;
                const bool saved = path_registry::Save(registry, &backup, &target, &why);
                EXPECT_TRUE(saved) << why;
                outcomes[w].push_back({folder, saved});
                if (!files::Replace(plain, std::string(kSize, static_cast<char>('a' + w)), &why))
                    ++plainFailed;
            }
            --writing;
        });
    threads.emplace_back([&] {
        while (writing > 0) {
            std::vector<std::string> entries;
            std::string text;
            if (!files::Read(big.path, &text))
                ++unopened;
            else if (!big.Entries(text, &entries))
                ++torn;
            if (!files::Read(plain, &text))
                ++unopened;
            else if (text.size() != kSize || text.find_first_not_of(text[0]) != std::string::npos)
                ++torn;
            reads += 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
#if !defined(_WIN32)
    // Windows (Wine at least) may refuse an open in the moment of a rename
    // over the file: a reader tries again, and never gets part of a file.
    EXPECT_EQ(unopened, 0) << "of " << reads << " reads";
#endif
    EXPECT_EQ(plainFailed, 0);
    std::set<std::string> reported, found;
    for (const auto &writer : outcomes)
        for (const auto &[folder, saved] : writer)
            if (saved)
                reported.insert(files::Normal(folder));
    std::vector<std::string> entries;
    ASSERT_TRUE(big.Entries(&entries));
    found.insert(entries.begin(), entries.end());
    EXPECT_EQ(found, reported);
    EXPECT_EQ(entries.size(), size_t{kWriters * kEach});
    EXPECT_EQ(big.Files(),
              (std::vector<std::string>{"openvrpaths.vrpath", "openvrpaths.vrpath.zolvik-backup", "plain"}));
}

}  // namespace
